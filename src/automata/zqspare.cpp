// SPDX-License-Identifier: MIT
/*
 * zqspare.cpp - each cache's private index of supersets, and the records of
 * the engine a cache keeps for reuse, both held in one finder per cache.
 */
#include <string.h>

#include <algorithm>
#include <mutex>

#include "automata/zqautomata.h"
#include "automata/zqsuperint.h"

/* The finders of caches other than the threads' own. */
static std::mutex zq_finders_lock;
static zq_superset_finder *zq_finders = nullptr;

extern "C" {

/* Only addresses and the machine id go in: a superset outlives the NFA
 * states of its machine, and leaving the index must not read them. */
static inline size_t zq_superset_mix(int machine_id, zq_nfa_state_t *state, zq_superset_t *rest)
{
    uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(state)) * 0x9E3779B97F4A7C15u;
    x ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rest)) +
         (static_cast<uint64_t>(static_cast<uint32_t>(machine_id)) << 40);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 32;
    return static_cast<size_t>(x);
}

static inline size_t zq_bucket_of(zq_superset_t *set, size_t capacity)
{
    return zq_superset_mix(set->machine_id, set->state, set->rest) & (capacity - 1);
}

/* Unlinks and frees a finder, giving its buckets back to its cache. */
static void zq_discard_finder(zq_superset_finder *f)
{
    if (f->cache == zq_thread.cache && zq_thread.cache_finder == f) {
        zq_thread.cache_finder = nullptr;
    } else {
        std::lock_guard<std::mutex> hold(zq_finders_lock);
        for (zq_superset_finder **link = &zq_finders; *link; link = &(*link)->next)
            if (*link == f) {
                *link = f->next;
                break;
            }
    }
    zq_free(f);
}

/* The finder of a cache, or null when it holds no indexed superset.  A
 * finder whose count disagrees with the population of the cache's root
 * was left by an earlier cache record at the same address whose supersets
 * were never given back; it is forgotten (its memory went with that
 * cache's accounting). */
zq_superset_finder *zq_finder_looked_up(zq_cache_t *cache)
{
    zq_superset_finder *f = nullptr;
    if (cache == zq_thread.cache) {
        f = zq_thread.cache_finder;
    } else {
        std::lock_guard<std::mutex> hold(zq_finders_lock);
        for (f = zq_finders; f && f->cache != cache; f = f->next)
            ;
    }
    if (f && f->count != static_cast<size_t>(cache->superset_index.population)) {
        zq_free(f->buckets);
        for (void *&list : f->spare)
            while (list) {
                void *next = *static_cast<void **>(list);
                zq_free(list);
                list = next;
            }
        zq_discard_finder(f);
        return nullptr;
    }
    return f;
}

int zq_spare_size(zq_cache_t *cache, int kind)
{
    switch (kind) {
    case zq_spare_superstate:
        return zq_superstate_size(cache->charset_size);
    case zq_spare_set:
        return static_cast<int>(sizeof(zq_superset_record));
    case zq_spare_edge:
        return static_cast<int>(sizeof(zq_dfa_edge_t));
    default:
        return zq_char_class_size(cache->charset_size);
    }
}

/* Frees one spare of a kind; false when there is none. */
bool zq_drop_spare(zq_superset_finder *f, int kind)
{
    if (!f || !f->spare[kind])
        return false;
    void *block = f->spare[kind];
    f->spare[kind] = *static_cast<void **>(block);
    f->spares[kind] -= 1;
    zq_cache_free(f->cache, zq_spare_size(f->cache, kind), block);
    return true;
}

void *zq_take_spare(zq_cache_t *cache, int kind)
{
    zq_superset_finder *f = zq_finder_of(cache);
    if (!f || !f->spare[kind])
        return nullptr;
    void *block = f->spare[kind];
    f->spare[kind] = *static_cast<void **>(block);
    f->spares[kind] -= 1;
    return block;
}

/* A record of a kind, a spare when there is one; charged either way. */
void *zq_cache_record(zq_cache_t *cache, int kind)
{
    void *block = zq_take_spare(cache, kind);
    return block ? block : zq_cache_malloc(cache, zq_spare_size(cache, kind));
}

/* Gives a record back: kept while its kind has room, else freed. */
void zq_cache_recycle(zq_cache_t *cache, int kind, void *block)
{
    zq_superset_finder *f = zq_finder_of(cache);
    if (f && f->spares[kind] < zq_spare_limits[kind]) {
        *static_cast<void **>(block) = f->spare[kind];
        f->spare[kind] = block;
        f->spares[kind] += 1;
        return;
    }
    zq_cache_free(cache, zq_spare_size(cache, kind), block);
}

void zq_drop_finder(zq_superset_finder *f)
{
    for (int kind = 0; kind < 4; ++kind)
        while (zq_drop_spare(f, kind))
            ;
    zq_cache_free(f->cache, static_cast<int>(f->capacity * sizeof *f->buckets), f->buckets);
    zq_discard_finder(f);
}

/* A finder with room for one more superset; null when memory ran out. */
zq_superset_finder *zq_finder_for_store(zq_cache_t *cache)
{
    zq_superset_finder *f = zq_finder_of(cache);
    if (f)
        return f;
    f = zq_new_zeroed<zq_superset_finder>();
    if (!f)
        return nullptr;
    zq_superset_record **buckets = static_cast<zq_superset_record **>(
        zq_cache_malloc(cache, static_cast<int>(zq_first_bucket_count * sizeof *buckets)));
    if (!buckets) {
        zq_free(f);
        return nullptr;
    }
    memset(buckets, 0, zq_first_bucket_count * sizeof *buckets);
    f->cache = cache;
    f->buckets = buckets;
    f->capacity = zq_first_bucket_count;
    if (cache == zq_thread.cache) {
        zq_thread.cache_finder = f;
    } else {
        std::lock_guard<std::mutex> hold(zq_finders_lock);
        f->next = zq_finders;
        zq_finders = f;
    }
    return f;
}

/* Moves the records into a bucket array of the given size.  When that
 * array cannot be had the old one stays: chains only get longer. */
static void zq_resize_finder(zq_superset_finder *f, size_t capacity)
{
    if (capacity * sizeof *f->buckets > 0x40000000u)
        return;
    zq_superset_record **buckets = static_cast<zq_superset_record **>(
        zq_cache_malloc(f->cache, static_cast<int>(capacity * sizeof *buckets)));
    if (!buckets)
        return;
    memset(buckets, 0, capacity * sizeof *buckets);
    for (size_t i = 0; i < f->capacity; ++i) {
        zq_superset_record *r = f->buckets[i];
        while (r) {
            zq_superset_record *next = r->bucket_next;
            size_t at = zq_bucket_of(&r->set, capacity);
            r->bucket_next = buckets[at];
            buckets[at] = r;
            r = next;
        }
    }
    zq_cache_free(f->cache, static_cast<int>(f->capacity * sizeof *f->buckets), f->buckets);
    f->buckets = buckets;
    f->capacity = capacity;
}

/* Compares keys only: the identity test of zq_superset_equal would let the
 * compiler return the probe itself, a local of the caller, where a stored
 * set equals it (it never does: probes are never stored). */
zq_superset_t *zq_find_superset(zq_superset_finder *f, zq_superset_t *probe)
{
    for (zq_superset_record *r = f->buckets[zq_bucket_of(probe, f->capacity)]; r;
         r = r->bucket_next)
        if (zq_superset_same_key(&r->set, probe))
            return &r->set;
    return nullptr;
}

/* Enters a new superset in both indexes. */
void zq_enter_superset(zq_cache_t *cache, zq_superset_finder *f, zq_superset_t *set, uint32_t hash)
{
    if (f->count >= f->capacity * zq_cells_per_bucket)
        zq_resize_finder(f, f->capacity * 2);
    zq_superset_record *r = zq_record_of(set);
    size_t at = zq_bucket_of(set, f->capacity);
    r->bucket_next = f->buckets[at];
    f->buckets[at] = r;
    f->count += 1;

    zq_hash_t *root = &cache->superset_index;
    void **slot = &root->slots[zq_hash_slot(hash, 0)];
    zq_hash_item_t *item = &set->hash_item;
    zq_hash_item_t *head = static_cast<zq_hash_item_t *>(*slot);
    item->hash = hash;
    item->home = root;
    item->chain_next = head;
    r->chain_prev = nullptr;
    if (head)
        zq_record_of(static_cast<zq_superset_t *>(head->key))->chain_prev = item;
    *slot = item;
    root->population += 1;
}

/* Takes a superset out of both indexes; the last one out takes the
 * cache's finder with it. */
void zq_leave_superset(zq_cache_t *cache, zq_superset_t *set)
{
    zq_superset_record *r = zq_record_of(set);
    zq_hash_t *root = &cache->superset_index;
    zq_hash_item_t *item = &set->hash_item;
    zq_hash_item_t *next = item->chain_next;
    if (r->chain_prev)
        r->chain_prev->chain_next = next;
    else
        root->slots[zq_hash_slot(item->hash, 0)] = next;
    if (next)
        zq_record_of(static_cast<zq_superset_t *>(next->key))->chain_prev = r->chain_prev;
    item->chain_next = nullptr;
    zq_superset_finder *f = zq_finder_of(cache);
    root->population -= 1;
    if (!f)
        return;
    zq_superset_record **link = &f->buckets[zq_bucket_of(set, f->capacity)];
    while (*link && *link != r)
        link = &(*link)->bucket_next;
    if (*link)
        *link = r->bucket_next;
    f->count -= 1;
    if (f->count == 0)
        zq_drop_finder(f);
    else if (f->capacity > zq_first_bucket_count && f->count * 4 < f->capacity)
        zq_resize_finder(f, std::max(f->capacity / 4, zq_first_bucket_count));
}

long zq_superset_index_bytes(zq_cache_t *cache)
{
    zq_superset_finder *f = zq_finder_of(cache);
    return f ? static_cast<long>(f->capacity * sizeof *f->buckets) : 0;
}

long zq_cache_spare_bytes(zq_cache_t *cache)
{
    zq_superset_finder *f = zq_finder_of(cache);
    long bytes = 0;
    for (int kind = 0; f && kind < 4; ++kind)
        bytes += static_cast<long>(f->spares[kind]) * zq_spare_size(cache, kind);
    return bytes;
}

} /* extern "C" */
