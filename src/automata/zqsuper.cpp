// SPDX-License-Identifier: MIT
/*
 * zqsuper.cpp - the superstate engine: the shared cache and its byte
 * budget, interned sets of NFA states (supersets), lazily built DFA states
 * (superstates) with their reclamation, and cache misses.
 *
 * Everything here is charged to a zq_cache_t.  Supersets are hash-consed
 * chains ordered by NFA state id, so one set of states of one machine is
 * one record.  A superstate carries a transition table whose entries start
 * as miss markers; classification and completion of DFA edges fill it in.
 * Every direct entry into a superstate is a copy of the step of a DFA edge
 * in that superstate's incoming ring, which is what lets demotion disarm
 * all ways into it without searching other tables.
 */
#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "automata/zqautomata.h"

extern "C" {

/* ------------------------------------------------------------------ */
/* Cache and memory budget                                             */
/* ------------------------------------------------------------------ */

const int zq_id_instruction_table[6] = {0, 1, 2, 3, 4, 5};
const int zq_cache_bound = 3;
const zq_transition_t zq_fail_step = {nullptr, 0, ZQ_INSTR_FAIL};

void *zq_cache_malloc(zq_cache_t *cache, int size)
{
    void *block = zq_malloc(static_cast<size_t>(size));
    if (block)
        cache->charged += size;
    return block;
}

void zq_cache_free(zq_cache_t *cache, int size, void *block)
{
    zq_free(block);
    cache->charged -= size;
}

/* What a superstate's block holds before the public record: the list of
 * its machine's superstates, through which they can all go at once.  In
 * front, so that it stands at the same place whatever the table's size. */
struct alignas(16) zq_superstate_links {
    zq_t *machine; /* null once the superstate is no longer listed */
    zq_superstate_t *next;
    zq_superstate_t *prev;
    int members; /* of its superset: what a miss on it costs, about */
};

int zq_superstate_size(int charset_size)
{
    return static_cast<int>(offsetof(zq_superstate_t, table) +
                            static_cast<size_t>(charset_size) * sizeof(zq_transition_t) +
                            sizeof(zq_superstate_links));
}

static inline zq_superstate_links *zq_links_of(zq_superstate_t *s)
{
    return reinterpret_cast<zq_superstate_links *>(s) - 1;
}

/* Counted when first asked for: only scans that miss often ask. */
int zq_superstate_members(zq_superstate_t *s)
{
    zq_superstate_links *links = zq_links_of(s);
    if (links->members < 0) {
        links->members = 0;
        for (zq_superset_t *m = s->superset; m->state; m = m->rest)
            links->members += 1;
    }
    return links->members;
}

static inline void *zq_block_of(zq_superstate_t *s)
{
    return zq_links_of(s);
}

static inline zq_superstate_t *zq_superstate_in(void *block)
{
    return reinterpret_cast<zq_superstate_t *>(static_cast<zq_superstate_links *>(block) + 1);
}

static int zq_char_class_size(int charset_size)
{
    int words = static_cast<int>((static_cast<unsigned>(charset_size) + 31u) / 32u);
    return static_cast<int>(sizeof(zq_char_class_t) +
                            static_cast<size_t>(words) * sizeof(zq_subset_t));
}

static void *zq_superset_make_table(zq_hash_rules_t *rules)
{
    return zq_cache_malloc(reinterpret_cast<zq_cache_t *>(rules), sizeof(zq_hash_t));
}

static void zq_superset_drop_table(zq_hash_t *level, zq_hash_rules_t *rules)
{
    zq_cache_free(reinterpret_cast<zq_cache_t *>(rules), sizeof(zq_hash_t), level);
}

/* The item lives inside its superset, which goes through its own release. */
static void zq_superset_drop_item(zq_hash_item_t *, zq_hash_rules_t *) {}

static constexpr zq_cache_t zq_cache_initial = {
    {zq_superset_equal, zq_superset_make_table, zq_superset_drop_table, zq_superset_make_item,
     zq_superset_drop_item},
    nullptr,
    nullptr,
    nullptr,
    0,
    0,
    0,
    0,
    0x80000,
    0,
    256,
    zq_id_instruction_table,
    {},
};

static zq_cache_t zq_static_cache = zq_cache_initial;

zq_cache_t *zq_default_cache = &zq_static_cache;

zq_cache_t *zq_make_cache(int budget)
{
    zq_cache_t *cache = zq_new_zeroed<zq_cache_t>();
    if (!cache)
        return nullptr;
    *cache = zq_cache_initial;
    cache->budget = budget;
    return cache;
}

static inline zq_transition_t zq_make_step(zq_transition_t *next_table, uintptr_t info,
                                           int instruction)
{
    zq_transition_t step;
    step.next_table = next_table;
    step.info = info;
    step.instruction = instruction;
    return step;
}

static inline int zq_has_member(zq_bitset_t set, unsigned c)
{
    return (set[c / 32] & zq_subset_singletons[c % 32]) != 0;
}

/* ------------------------------------------------------------------ */
/* Supersets                                                           */
/* ------------------------------------------------------------------ */

/*
 * Finding supersets.  The 16-slot levels of `superset_index` choose a slot
 * from the low four bits of the hash alone, and superset cells are 16-byte
 * aligned, so every set would fall into one of a few chains by state id
 * and a probe would walk a sixteenth of all sets.  Supersets are therefore
 * found through a private index per cache: buckets chained through the
 * cell records, doubled as the count grows, with a hash that mixes every
 * bit of the key.  The bucket array is charged to the cache like any
 * other record.
 *
 * `superset_index` still lists every superset, so what reads it (counts,
 * lookups, the consistency check) sees the same sets: each cell sits in
 * the root level's chain of the slot its hash chooses there.  This module
 * alone writes it and never pushes a slot down, and each cell records the
 * item before it in its chain, so that leaving the chain costs one step.
 */
struct zq_superset_record {
    zq_superset_t set; /* first: the record is the superset */
    zq_superset_record *bucket_next;
    zq_hash_item_t *chain_prev; /* null at the head of its chain */
};

static inline zq_superset_record *zq_record_of(zq_superset_t *set)
{
    return reinterpret_cast<zq_superset_record *>(set);
}

/* The private index of one cache.  A thread's own cache keeps its finder
 * in the thread's context; other caches (those of the zq_* interface)
 * find theirs in a process-wide list by the cache's address, under a
 * lock, since two such caches may be in use on two threads at once.  An
 * entry exists while the cache holds indexed supersets and goes with the
 * last one, so a cache record can be dropped (and its address reused)
 * once its supersets are gone.  Finders are the library's own
 * bookkeeping, a few words per cache in use, and are charged to none. */
struct zq_superset_finder {
    zq_cache_t *cache;
    zq_superset_record **buckets;
    size_t capacity; /* a power of two */
    size_t count;
    zq_superset_finder *next; /* in the list of other caches' finders */
    /* Freed records of each kind, still charged to the cache, kept for
     * the next ones (chained through their first word): a cache that is
     * full frees a superstate, with its classes, edges and supersets, for
     * each one it builds, and the heap would take them all back only to
     * give them out again. */
    void *spare[4];
    int spares[4];
};

} /* extern "C" */

#include <mutex>

static std::mutex zq_finders_lock;
static zq_superset_finder *zq_finders = nullptr;

extern "C" {

/* Chains of two cells on average are still short, and the bucket array is
 * charged to the budget that superstates need. */
static constexpr size_t zq_first_bucket_count = 8;
static constexpr size_t zq_cells_per_bucket = 2;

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
static zq_superset_finder *zq_finder_looked_up(zq_cache_t *cache)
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

/* The thread's own cache asks on every record it takes or gives back. */
static inline zq_superset_finder *zq_finder_of(zq_cache_t *cache)
{
    if (cache == zq_thread.cache) {
        zq_superset_finder *own = zq_thread.cache_finder;
        if (!own || own->count == static_cast<size_t>(cache->superset_index.population))
            return own;
    }
    return zq_finder_looked_up(cache);
}

/* The kinds of records kept for reuse, and how many of each: few
 * superstates, since they count against the budget like live ones. */
enum zq_spare_kind { zq_spare_superstate, zq_spare_set, zq_spare_edge, zq_spare_class };
static constexpr int zq_spare_limits[4] = {8, 64, 64, 64};

static int zq_spare_size(zq_cache_t *cache, int kind)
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
static bool zq_drop_spare(zq_superset_finder *f, int kind)
{
    if (!f || !f->spare[kind])
        return false;
    void *block = f->spare[kind];
    f->spare[kind] = *static_cast<void **>(block);
    f->spares[kind] -= 1;
    zq_cache_free(f->cache, zq_spare_size(f->cache, kind), block);
    return true;
}

static void *zq_take_spare(zq_cache_t *cache, int kind)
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
static void *zq_cache_record(zq_cache_t *cache, int kind)
{
    void *block = zq_take_spare(cache, kind);
    return block ? block : zq_cache_malloc(cache, zq_spare_size(cache, kind));
}

/* Gives a record back: kept while its kind has room, else freed. */
static void zq_cache_recycle(zq_cache_t *cache, int kind, void *block)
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

static void zq_drop_finder(zq_superset_finder *f)
{
    for (int kind = 0; kind < 4; ++kind)
        while (zq_drop_spare(f, kind))
            ;
    zq_cache_free(f->cache, static_cast<int>(f->capacity * sizeof *f->buckets), f->buckets);
    zq_discard_finder(f);
}

/* A finder with room for one more superset; null when memory ran out. */
static zq_superset_finder *zq_finder_for_store(zq_cache_t *cache)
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

static inline bool zq_superset_same_key(const zq_superset_t *a, const zq_superset_t *b)
{
    return a->machine_id == b->machine_id && a->state == b->state && a->rest == b->rest;
}

/* Compares keys only: the identity test of zq_superset_equal would let the
 * compiler return the probe itself, a local of the caller, where a stored
 * set equals it (it never does: probes are never stored). */
static zq_superset_t *zq_find_superset(zq_superset_finder *f, zq_superset_t *probe)
{
    for (zq_superset_record *r = f->buckets[zq_bucket_of(probe, f->capacity)]; r;
         r = r->bucket_next)
        if (zq_superset_same_key(&r->set, probe))
            return &r->set;
    return nullptr;
}

/* Enters a new superset in both indexes. */
static void zq_enter_superset(zq_cache_t *cache, zq_superset_finder *f, zq_superset_t *set,
                              uint32_t hash)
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
static void zq_leave_superset(zq_cache_t *cache, zq_superset_t *set)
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

static inline uint32_t zq_superset_hash(zq_nfa_state_t *state, zq_superset_t *rest)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(state)) ^
           static_cast<uint32_t>(state->id) ^
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rest));
}

int zq_superset_equal(void *stored, void *probe)
{
    if (stored == probe)
        return 1;
    if (!stored || !probe)
        return 0;
    return zq_superset_same_key(static_cast<zq_superset_t *>(stored),
                                static_cast<zq_superset_t *>(probe));
}

zq_hash_item_t *zq_superset_make_item(zq_hash_rules_t *rules, void *probe)
{
    zq_cache_t *cache = reinterpret_cast<zq_cache_t *>(rules);
    zq_superset_t *from = static_cast<zq_superset_t *>(probe);
    zq_superset_record *r =
        static_cast<zq_superset_record *>(zq_cache_record(cache, zq_spare_set));
    if (!r)
        return nullptr;
    memset(r, 0, sizeof *r);
    zq_superset_t *set = &r->set;
    set->machine_id = from->machine_id;
    set->state = from->state;
    set->rest = from->rest;
    set->is_final = ((from->state->flags & ZQ_STATE_IS_FINAL) || from->rest->is_final) ? 1 : 0;
    set->rest->refs += 1;
    set->hash_item.key = set;
    set->hash_item.value = nullptr;
    return &set->hash_item;
}

zq_superset_t *zq_superset_cons(zq_t *machine, zq_nfa_state_t *state, zq_superset_t *rest)
{
    zq_cache_t *cache = machine->superstate_cache;
    if (!state && !rest) {
        if (!cache->empty_set) {
            zq_superset_t *empty =
                static_cast<zq_superset_t *>(zq_cache_malloc(cache, sizeof(zq_superset_t)));
            if (!empty)
                return nullptr;
            memset(empty, 0, sizeof *empty);
            /* Held by every one-state set; never meant to reach zero. */
            empty->refs = 1000;
            cache->empty_set = empty;
        }
        return cache->empty_set;
    }
    /* Only the key is read from a probe, so the rest stays unset. */
    zq_superset_t probe;
    probe.machine_id = static_cast<int>(machine->machine_id);
    probe.state = state;
    probe.rest = rest;
    zq_superset_finder *f = zq_finder_of(cache);
    if (f) {
        zq_superset_t *found = zq_find_superset(f, &probe);
        if (found)
            return found;
    }
    f = zq_finder_for_store(cache);
    if (!f)
        return nullptr;
    zq_hash_item_t *item = zq_superset_make_item(&cache->superset_rules, &probe);
    if (!item) {
        if (f->count == 0)
            zq_drop_finder(f);
        return nullptr;
    }
    zq_superset_t *set = static_cast<zq_superset_t *>(item->key);
    zq_enter_superset(cache, f, set, zq_superset_hash(state, rest));
    return set;
}

/* Gives back one reference.  A cell that drops to zero releases its rest
 * before it leaves the index, so a chain dies from its deepest dead cell
 * up.  Written as two loops: the first walks down dropping counts and
 * links each dead cell to the one above it (through its item's `value`,
 * unused in these items, since `rest` still locates the cell in the
 * finder), the second frees the dead cells along those links. */
void zq_release_superset_in_cache(zq_cache_t *cache, zq_superset_t *set)
{
    zq_superset_t *dead = nullptr;
    while (set) {
        set->refs -= 1;
        if (set->refs != 0 || !set->state)
            break; /* still held, or the shared empty set */
        set->hash_item.value = dead;
        dead = set;
        set = set->rest;
    }
    while (dead) {
        zq_superset_t *up = static_cast<zq_superset_t *>(dead->hash_item.value);
        dead->cached_by = nullptr;
        zq_leave_superset(cache, dead);
        zq_cache_recycle(cache, zq_spare_set, dead);
        dead = up;
    }
}

void zq_release_superset(zq_t *machine, zq_superset_t *set)
{
    zq_release_superset_in_cache(machine->superstate_cache, set);
}

/* Frees a superset that nobody holds (a cell made by a failed union). */
static void zq_drop_if_unheld(zq_cache_t *cache, zq_superset_t *set)
{
    set->refs += 1;
    zq_release_superset_in_cache(cache, set);
}

/* The union of a superset with a destination-set list, both in ascending
 * order of state id.  The merge first collects the heads of the result
 * (every member that comes before the end of the list) and the tail that
 * can be shared unchanged, then conses the heads onto the tail from the
 * last one back.  No recursion, so a set of any size is fine. */
zq_superset_t *zq_superstate_eclosure_union(zq_t *machine, zq_superset_t *set,
                                            zq_state_set_t *list)
{
    zq_cache_t *cache = machine->superstate_cache;
    zq_nfa_state_t *local[64];
    zq_nfa_state_t **heads = local;
    int capacity = 64;
    int count = 0;
    bool added = false;

    zq_superset_t *walk = set;
    while (list) {
        zq_nfa_state_t *head;
        if (!walk->state) {
            head = list->state;
            list = list->rest;
            added = true;
        } else if (list->state->id == walk->state->id) {
            list = list->rest;
            continue;
        } else if (list->state->id > walk->state->id) {
            head = walk->state;
            walk = walk->rest;
        } else {
            head = list->state;
            list = list->rest;
            added = true;
        }
        if (count == capacity) {
            int grown = capacity * 2;
            zq_nfa_state_t **bigger;
            if (heads == local) {
                bigger = static_cast<zq_nfa_state_t **>(
                    zq_malloc(static_cast<size_t>(grown) * sizeof *bigger));
                if (bigger)
                    memcpy(bigger, local, sizeof local);
            } else {
                bigger = static_cast<zq_nfa_state_t **>(
                    zq_realloc(heads, static_cast<size_t>(grown) * sizeof *bigger));
            }
            if (!bigger) {
                if (heads != local)
                    zq_free(heads);
                return nullptr;
            }
            heads = bigger;
            capacity = grown;
        }
        heads[count++] = head;
    }

    zq_superset_t *result = set;
    if (added) {
        /* `walk` is what the list left untouched: the shared tail. */
        result = walk;
        for (int i = count - 1; i >= 0; --i) {
            zq_superset_t *cell = zq_superset_cons(machine, heads[i], result);
            if (!cell) {
                if (result != walk)
                    zq_drop_if_unheld(cache, result);
                result = nullptr;
                break;
            }
            result = cell;
        }
    }
    if (heads != local)
        zq_free(heads);
    return result;
}

/* ------------------------------------------------------------------ */
/* Superstates and reclamation                                         */
/* ------------------------------------------------------------------ */

static void zq_ring_unlink(zq_superstate_t **head, zq_superstate_t *s, bool head_goes_back)
{
    if (s->ring_next == s) {
        *head = nullptr;
    } else {
        s->ring_prev->ring_next = s->ring_next;
        s->ring_next->ring_prev = s->ring_prev;
        if (*head == s)
            *head = head_goes_back ? s->ring_prev : s->ring_next;
    }
    s->ring_next = s->ring_prev = s;
}

/* Puts s just before the head: the most recently used end of the live
 * ring, the last-to-be-freed end of the probation ring. */
static void zq_ring_append(zq_superstate_t **head, zq_superstate_t *s)
{
    zq_superstate_t *h = *head;
    if (!h) {
        s->ring_next = s->ring_prev = s;
        *head = s;
        return;
    }
    s->ring_next = h;
    s->ring_prev = h->ring_prev;
    h->ring_prev->ring_next = s;
    h->ring_prev = s;
}

static inline bool zq_edge_is_direct_capable(zq_dfa_edge_t *e)
{
    return !e->effects && e->next == e;
}

void zq_install_word(zq_superstate_t *s, zq_transition_t *entry, zq_subset_t bits, int first)
{
    const zq_transition_t copy = *entry;
    zq_transition_t *row = s->table + first;
    if (bits == ~zq_subset_t{0}) {
        for (int k = 0; k < 32; ++k)
            row[k] = copy;
        return;
    }
    while (bits) {
        row[__builtin_ctz(bits)] = copy;
        bits &= bits - 1;
    }
}

void zq_install_class(zq_superstate_t *s, zq_transition_t *entry, zq_bitset_t chars)
{
    for (int w = 0; w < 256 / 32; ++w)
        if (chars[w])
            zq_install_word(s, entry, chars[w], 32 * w);
}

/* Every edge into s becomes a miss marker naming itself, in its source
 * table as well when the source would otherwise hold a direct entry. */
static void zq_disarm_incoming(zq_cache_t *cache, zq_superstate_t *s)
{
    zq_dfa_edge_t *first = s->incoming;
    if (!first)
        return;
    zq_dfa_edge_t *e = first;
    do {
        e->step = zq_make_step(nullptr, reinterpret_cast<uintptr_t>(e),
                               cache->instructions[ZQ_INSTR_MISS]);
        if (zq_edge_is_direct_capable(e))
            zq_install_class(e->source, &e->step, e->char_class->chars);
        e = e->next_into;
    } while (e != first);
}

void zq_rescue_superstate(zq_cache_t *cache, zq_superstate_t *s)
{
    zq_dfa_edge_t *first = s->incoming;
    if (first) {
        zq_dfa_edge_t *e = first;
        do {
            e->step = zq_make_step(s->table, static_cast<uintptr_t>(s->superset->is_final),
                                   cache->instructions[ZQ_INSTR_GO]);
            if (zq_edge_is_direct_capable(e))
                zq_install_class(e->source, &e->step, e->char_class->chars);
            e = e->next_into;
        } while (e != first);
    }
    /* The head moves back, so the superstate demoted most recently is
     * the next to go. */
    zq_ring_unlink(&cache->probation, s, true);
    zq_ring_append(&cache->live, s);
    s->on_probation = 0;
    cache->probation_count -= 1;
}

void zq_touch_superstate(zq_cache_t *cache, zq_superstate_t *s)
{
    if (s->on_probation) {
        zq_rescue_superstate(cache, s);
        return;
    }
    zq_superstate_t *head = cache->live;
    if (s == head) {
        cache->live = s->ring_next;
    } else if (s != head->ring_prev) {
        zq_ring_unlink(&cache->live, s, false);
        zq_ring_append(&cache->live, s);
    }
}

void zq_demote_superstate(zq_cache_t *cache)
{
    if (cache->probation_count == cache->superstate_count)
        return;
    int live_count = cache->superstate_count - cache->probation_count;
    int looked = 0;
    while (cache->live->pins > 0) {
        /* A pinned head becomes the most recently used. */
        cache->live = cache->live->ring_next;
        if (++looked == live_count)
            return;
    }
    zq_superstate_t *s = cache->live;
    zq_ring_unlink(&cache->live, s, false);
    zq_ring_append(&cache->probation, s);
    s->on_probation = 1;
    cache->probation_count += 1;
    zq_disarm_incoming(cache, s);
}

static void zq_free_dfa_edge(zq_cache_t *cache, zq_dfa_edge_t *e)
{
    zq_superstate_t *dest = e->destination;
    if (dest && dest->incoming == e)
        dest->incoming = e->next_into == e ? nullptr : e->next_into;
    e->prev_into->next_into = e->next_into;
    e->next_into->prev_into = e->prev_into;
    zq_cache_recycle(cache, zq_spare_edge, e);
}

static void zq_free_edge_ring(zq_cache_t *cache, zq_dfa_edge_t *ring)
{
    if (!ring)
        return;
    ring->prev->next = nullptr;
    while (ring) {
        zq_dfa_edge_t *next = ring->next;
        zq_free_dfa_edge(cache, ring);
        ring = next;
    }
}

static void zq_unlist_superstate(zq_superstate_t *s)
{
    zq_superstate_links *links = zq_links_of(s);
    if (!links->machine)
        return;
    zq_machine_record *record = zq_machine_record_of(links->machine);
    if (links->prev)
        zq_links_of(links->prev)->next = links->next;
    else
        record->superstates = links->next;
    if (links->next)
        zq_links_of(links->next)->prev = links->prev;
    links->machine = nullptr;
    links->next = links->prev = nullptr;
}

/* Frees a superstate out of every ring but the cache's, with no class and
 * no way into it left. */
static void zq_free_bare_superstate(zq_cache_t *cache, zq_superstate_t *s)
{
    if (s->on_probation) {
        zq_ring_unlink(&cache->probation, s, false);
        cache->probation_count -= 1;
    } else {
        zq_ring_unlink(&cache->live, s, false);
    }
    if (s->superset->superstate == s)
        s->superset->superstate = nullptr;
    zq_release_superset_in_cache(cache, s->superset);
    cache->superstate_count -= 1;
    zq_cache_recycle(cache, zq_spare_superstate, zq_block_of(s));
}

static void zq_fill_with_misses(zq_superstate_t *s, int n, const int *instructions)
{
    /* Filled by doubling copies: a store per entry costs several times
     * as much for a table this large. */
    if (n <= 0)
        return;
    s->table[0] = zq_make_step(nullptr, 0, instructions[ZQ_INSTR_MISS]);
    for (int done = 1; done < n; done *= 2)
        memcpy(&s->table[done], &s->table[0],
               static_cast<size_t>(std::min(done, n - done)) * sizeof(zq_transition_t));
}

/* Frees every superstate of the machine; the pinned ones are emptied
 * instead, and stay listed when keep_pinned says the machine lives on. */
static void zq_drop_superstates(zq_t *machine, bool keep_pinned)
{
    zq_machine_record *record = zq_machine_record_of(machine);
    zq_cache_t *cache = machine->superstate_cache;
    if (!record->superstates || !cache)
        return;
    const int n = cache->charset_size;
    /* Every edge leaves and enters superstates of this machine, so they
     * all go first, with no ring to keep up. */
    for (zq_superstate_t *s = record->superstates; s; s = zq_links_of(s)->next) {
        zq_char_class_t *c = s->classes;
        while (c) {
            zq_char_class_t *next = c->next;
            zq_dfa_edge_t *e = c->dfa_edges;
            if (e) {
                e->prev->next = nullptr;
                while (e) {
                    zq_dfa_edge_t *after = e->next;
                    zq_cache_recycle(cache, zq_spare_edge, e);
                    e = after;
                }
            }
            zq_cache_recycle(cache, zq_spare_class, c);
            c = next;
        }
        s->classes = nullptr;
        s->incoming = nullptr;
    }
    zq_superstate_t *s = record->superstates;
    zq_superstate_t *kept = nullptr; /* pinned ones, for a machine that lives on */
    while (s) {
        zq_superstate_t *next = zq_links_of(s)->next;
        zq_superstate_links *links = zq_links_of(s);
        links->machine = nullptr;
        links->next = links->prev = nullptr;
        if (s->pins > 0) {
            zq_fill_with_misses(s, n, cache->instructions);
            if (keep_pinned) {
                links->machine = machine;
                links->next = kept;
                if (kept)
                    zq_links_of(kept)->prev = s;
                kept = s;
            }
        } else {
            zq_free_bare_superstate(cache, s);
        }
        s = next;
    }
    record->superstates = kept;
}

void zq_forget_superstates(zq_t *machine)
{
    zq_drop_superstates(machine, false);
}

void zq_shed_superstates(zq_t *machine)
{
    zq_drop_superstates(machine, true);
}

/* A machine nobody uses whose superstates no scanner rests on. */
static zq_t *zq_idle_machine_of(zq_superstate_t *s)
{
    zq_t *machine = s ? zq_links_of(s)->machine : nullptr;
    if (!machine || !zq_machine_record_of(machine)->idle)
        return nullptr;
    for (zq_superstate_t *m = zq_machine_record_of(machine)->superstates; m;
         m = zq_links_of(m)->next)
        if (m->pins > 0)
            return nullptr;
    return machine;
}

/* One reclamation step: demote up to three, free the oldest demoted one.
 * A pinned superstate on probation (a scanner may rest on a start
 * superstate it found there, or on one detached from its superset) is left
 * in place and the next one is freed instead. */
int zq_reclaim_superstate(zq_cache_t *cache)
{
    if (cache->superstate_count == 0)
        return 0;
    while (cache->superstate_count < cache->hit_count + cache->miss_count) {
        cache->hit_count >>= 1;
        cache->miss_count >>= 1;
    }
    /* The next to go belongs to an automaton nobody uses: all of its
     * superstates go, with no entry to disarm, since only they reach one
     * another. */
    zq_t *idle = zq_idle_machine_of(cache->probation);
    if (!idle)
        idle = zq_idle_machine_of(cache->live);
    if (idle) {
        zq_forget_superstates(idle);
        return 1;
    }
    for (int i = 0; i < 3; ++i)
        zq_demote_superstate(cache);
    if (!cache->probation)
        return 0;

    zq_superstate_t *s = cache->probation;
    while (s->pins > 0) {
        s = s->ring_next;
        if (s == cache->probation)
            return 0;
    }

    /* The edges into s stay linked as an ownerless ring; completing any
     * of them later gives all of them the new destination. */
    zq_dfa_edge_t *first = s->incoming;
    if (first) {
        zq_dfa_edge_t *e = first;
        do {
            e->step = zq_make_step(nullptr, reinterpret_cast<uintptr_t>(e),
                                   cache->instructions[ZQ_INSTR_MISS]);
            e->destination = nullptr;
            e = e->next_into;
        } while (e != first);
        s->incoming = nullptr;
    }

    zq_char_class_t *c = s->classes;
    while (c) {
        zq_char_class_t *next = c->next;
        zq_free_edge_ring(cache, c->dfa_edges);
        zq_cache_recycle(cache, zq_spare_class, c);
        c = next;
    }

    zq_unlist_superstate(s);
    zq_free_bare_superstate(cache, s);
    return 1;
}

void zq_cache_destroy(zq_cache_t *cache)
{
    if (!cache)
        return;
    /* With no machine left, nothing pins a superstate; each superstate
     * gives back its superset, and the last superset its finder. */
    while (cache->superstate_count > 0) {
        const int before = cache->superstate_count;
        for (int i = 0; i < before; ++i)
            zq_demote_superstate(cache);
        while (zq_reclaim_superstate(cache))
            ;
        if (cache->superstate_count == before)
            break;
    }
    if (cache->empty_set)
        zq_cache_free(cache, sizeof(zq_superset_t), cache->empty_set);
    if (cache == zq_thread.cache && zq_thread.cache_finder) {
        for (int kind = 0; kind < 4; ++kind)
            while (zq_drop_spare(zq_thread.cache_finder, kind))
                ;
        zq_free(zq_thread.cache_finder->buckets);
        zq_free(zq_thread.cache_finder);
        zq_thread.cache_finder = nullptr;
    }
    zq_free(cache);
}

void *zq_cache_alloc_bounded(zq_cache_t *cache, int size)
{
    while (cache->budget < cache->charged + size)
        if (!zq_drop_spare(zq_finder_of(cache), zq_spare_superstate) &&
            !zq_reclaim_superstate(cache))
            break;
    return zq_cache_malloc(cache, size);
}

/* A superstate's block: a spare when there is one or reclamation frees
 * one, else a new one, with the budget kept as zq_cache_alloc_bounded
 * keeps it (a spare in hand is charged already). */
static zq_superstate_t *zq_superstate_block(zq_cache_t *cache, int size)
{
    /* Spares are as large as the cache's own superstates. */
    const bool fits = size == zq_superstate_size(cache->charset_size);
    void *block = nullptr;
    for (;;) {
        if (!block && fits)
            block = zq_take_spare(cache, zq_spare_superstate);
        if (cache->budget >= cache->charged + (block ? 0 : size))
            break;
        if (block && zq_drop_spare(zq_finder_of(cache), zq_spare_superstate))
            continue;
        if (!zq_reclaim_superstate(cache))
            break;
    }
    if (!block)
        block = zq_cache_malloc(cache, size);
    return block ? zq_superstate_in(block) : nullptr;
}

zq_superstate_t *zq_superstate(zq_t *machine, zq_superset_t *set)
{
    zq_cache_t *cache = machine->superstate_cache;
    zq_superstate_t *s = set->superstate;
    if (s) {
        if (s->machine_id == static_cast<int>(machine->machine_id)) {
            cache->hit_count += 1;
            zq_touch_superstate(cache, s);
            return s;
        }
        /* Built for another machine: make it the next one freed, with
         * every entry into it disarmed so nothing can reach it then. */
        if (!s->on_probation) {
            zq_ring_unlink(&cache->live, s, false);
            zq_ring_append(&cache->probation, s);
            cache->probation = s;
            s->on_probation = 1;
            cache->probation_count += 1;
            zq_disarm_incoming(cache, s);
        }
        set->superstate = nullptr;
    }

    cache->miss_count += 1;
    if (cache == zq_thread.cache)
        ++zq_thread.superstates_built;
    int size = zq_superstate_size(machine->charset_size);
    s = zq_superstate_block(cache, size);
    if (!s)
        return nullptr;
    cache->superstate_count += 1;
    zq_ring_append(&cache->live, s);

    s->machine_id = static_cast<int>(machine->machine_id);
    s->incoming = nullptr;
    s->pins = 0;
    s->on_probation = 0;
    s->superset = set;
    set->superstate = s;
    set->refs += 1;
    s->classes = nullptr;
    zq_fill_with_misses(s, machine->charset_size, machine->instructions);
    zq_machine_record *record = zq_machine_record_of(machine);
    zq_superstate_links *links = zq_links_of(s);
    links->machine = machine;
    links->members = -1;
    links->prev = nullptr;
    links->next = record->superstates;
    if (links->next)
        zq_links_of(links->next)->prev = s;
    record->superstates = s;
    return s;
}

/* ------------------------------------------------------------------ */
/* Cache misses                                                        */
/* ------------------------------------------------------------------ */

/* A state's futures; false only when they could not be computed (an
 * empty list is a valid answer). */
static bool zq_futures_of(zq_t *machine, zq_nfa_state_t *state, zq_possible_future_t **out)
{
    *out = zq_state_possible_futures(machine, state);
    return *out || (state->flags & ZQ_STATE_FUTURES_KNOWN);
}

/* Where a future with `effects` goes among the edges already in a class's
 * ring: before the first edge it must precede.  Without a client order
 * the lists are ranked by the effect-list comparison, so the result does
 * not depend on the order in which NFA edges are met. */
static bool zq_goes_before(zq_t *machine, zq_effect_list_t *edge_effects,
                           zq_effect_list_t *effects)
{
    if (machine->effect_order)
        return machine->effect_order(machine, edge_effects, effects) > 0;
    return zq_effect_list_compare(effects, edge_effects) > 0;
}

/* Adds the futures of nfa_state to the ring of a class being computed;
 * 0 when memory ran out (the edges made so far stay in the ring). */
int zq_add_dfa_edges(zq_t *machine, zq_dfa_edge_t **ring, zq_nfa_state_t *nfa_state,
                     zq_superstate_t *s)
{
    zq_cache_t *cache = machine->superstate_cache;
    zq_possible_future_t *f;
    if (!zq_futures_of(machine, nfa_state, &f))
        return 0;
    for (; f; f = f->next) {
        zq_dfa_edge_t *head = *ring;
        zq_dfa_edge_t *at = nullptr;
        bool present = false;
        if (head) {
            zq_dfa_edge_t *e = head;
            do {
                if (e->effects == f->effects) {
                    present = true;
                    break;
                }
                if (zq_goes_before(machine, e->effects, f->effects)) {
                    at = e;
                    break;
                }
                e = e->next;
            } while (e != head);
        }
        if (present)
            continue;

        zq_dfa_edge_t *edge =
            static_cast<zq_dfa_edge_t *>(zq_cache_record(cache, zq_spare_edge));
        if (!edge)
            return 0;
        if (!head) {
            edge->next = edge->prev = edge;
            *ring = edge;
        } else {
            zq_dfa_edge_t *before = at ? at : head;
            edge->next = before;
            edge->prev = before->prev;
            before->prev->next = edge;
            before->prev = edge;
            if (at == head)
                *ring = edge;
        }
        edge->next_into = edge->prev_into = edge;
        edge->source = s;
        edge->destination = nullptr;
        edge->char_class = nullptr;
        edge->step = zq_make_step(nullptr, reinterpret_cast<uintptr_t>(edge),
                                  machine->instructions[ZQ_INSTR_MISS]);
        edge->effects_step = zq_make_step(nullptr, reinterpret_cast<uintptr_t>(edge),
                                          machine->instructions[ZQ_INSTR_EFFECTS]);
        edge->effects = f->effects;
    }
    return 1;
}

int zq_compute_char_class(zq_t *machine, zq_dfa_edge_t **ring, zq_bitset_t bits,
                          zq_superstate_t *s, unsigned c)
{
    int size = machine->charset_size;
    zq_bitset_universe(size, bits);
    *ring = nullptr;
    for (zq_superset_t *m = s->superset; m->state; m = m->rest) {
        for (zq_nfa_edge_t *e = m->state->edges; e; e = e->next) {
            if (e->kind != zq_edge_cset)
                continue;
            zq_bitset_t label = reinterpret_cast<zq_bitset_t>(e->label);
            if (!zq_has_member(label, c)) {
                zq_bitset_difference(size, bits, label);
                continue;
            }
            if (!zq_add_dfa_edges(machine, ring, e->dest, s)) {
                zq_free_edge_ring(machine->superstate_cache, *ring);
                *ring = nullptr;
                return 0;
            }
            zq_bitset_intersection(size, bits, label);
        }
    }
    return 1;
}

zq_char_class_t *zq_make_char_class(zq_t *machine, zq_superstate_t *s, zq_bitset_t bits,
                                    zq_dfa_edge_t *ring)
{
    zq_char_class_t *cls = static_cast<zq_char_class_t *>(
        machine->charset_size == machine->superstate_cache->charset_size
            ? zq_cache_record(machine->superstate_cache, zq_spare_class)
            : zq_cache_malloc(machine->superstate_cache, zq_char_class_size(machine->charset_size)));
    if (!cls)
        return nullptr;
    cls->next = s->classes;
    s->classes = cls;
    cls->fork_step = zq_make_step(nullptr, reinterpret_cast<uintptr_t>(cls),
                                  machine->instructions[ZQ_INSTR_FORK]);
    cls->chars = reinterpret_cast<zq_bitset_t>(cls + 1);
    zq_bitset_assign(machine->charset_size, cls->chars, bits);
    cls->dfa_edges = ring;
    zq_dfa_edge_t *e = ring;
    do {
        e->char_class = cls;
        e = e->next;
    } while (e != ring);
    return cls;
}

/* The entry that stands for a class in a transition table. */
static zq_transition_t *zq_class_entry(zq_char_class_t *cls)
{
    zq_dfa_edge_t *e = cls->dfa_edges;
    if (e->next != e)
        return &cls->fork_step;
    return e->effects ? &e->effects_step : &e->step;
}

/* A growable array of NFA states, on the stack while it is small. */
struct zq_state_buffer {
    zq_nfa_state_t *local[128];
    zq_nfa_state_t **states = local;
    int count = 0;
    int capacity = 128;

    bool push(zq_nfa_state_t *state)
    {
        if (count == capacity) {
            int grown = capacity * 2;
            zq_nfa_state_t **bigger;
            if (states == local) {
                bigger = static_cast<zq_nfa_state_t **>(
                    zq_malloc(static_cast<size_t>(grown) * sizeof *bigger));
                if (bigger)
                    memcpy(bigger, local, sizeof local);
            } else {
                bigger = static_cast<zq_nfa_state_t **>(
                    zq_realloc(states, static_cast<size_t>(grown) * sizeof *bigger));
            }
            if (!bigger)
                return false;
            states = bigger;
            capacity = grown;
        }
        states[count++] = state;
        return true;
    }
    ~zq_state_buffer()
    {
        if (states != local)
            zq_free(states);
    }
};

/* The destination superset of an edge is the union of the destination sets
 * of every future that carries the edge's side effects, of every NFA edge
 * that accepts the class.  The members are gathered, sorted by id and
 * consed once from the highest id down, rather than unioned set by set:
 * the result is the same interned superset, without the intermediate
 * accumulators that a union per future would make and free again. */
int zq_build_destination(zq_t *machine, zq_dfa_edge_t *edge)
{
    int size = machine->charset_size;
    zq_superset_t *empty = zq_superset_cons(machine, nullptr, nullptr);
    if (!empty)
        return 0;
    zq_state_buffer found;
    zq_bitset_t chars = edge->char_class->chars;
    for (zq_superset_t *m = edge->source->superset; m->state; m = m->rest) {
        for (zq_nfa_edge_t *e = m->state->edges; e; e = e->next) {
            if (e->kind != zq_edge_cset ||
                !zq_bitset_is_subset(size, chars, reinterpret_cast<zq_bitset_t>(e->label)))
                continue;
            zq_possible_future_t *f;
            if (!zq_futures_of(machine, e->dest, &f))
                return 0;
            for (; f; f = f->next) {
                if (f->effects != edge->effects)
                    continue;
                for (zq_state_set_t *d = f->destinations; d; d = d->rest)
                    if (!found.push(d->state))
                        return 0;
            }
        }
    }
    if (found.count == 0) {
        edge->step = zq_make_step(nullptr, 0, ZQ_INSTR_FAIL);
        return 1;
    }

    zq_nfa_state_t **states = found.states;
    std::sort(states, states + found.count,
              [](zq_nfa_state_t *a, zq_nfa_state_t *b) { return a->id < b->id; });
    zq_superset_t *acc = empty;
    for (int i = found.count - 1; i >= 0; --i) {
        if (i + 1 < found.count && states[i]->id == states[i + 1]->id)
            continue;
        zq_superset_t *cell = zq_superset_cons(machine, states[i], acc);
        if (!cell) {
            if (acc != empty)
                zq_drop_if_unheld(machine->superstate_cache, acc);
            return 0;
        }
        acc = cell;
    }
    acc->refs += 1;
    zq_superstate_t *dest = zq_superstate(machine, acc);
    zq_release_superset(machine, acc);
    if (!dest)
        return 0;

    zq_transition_t go = zq_make_step(dest->table, static_cast<uintptr_t>(dest->superset->is_final),
                                      machine->instructions[ZQ_INSTR_GO]);
    zq_dfa_edge_t *e = edge;
    do {
        e->destination = dest;
        e->step = go;
        e = e->next_into;
    } while (e != edge);

    zq_dfa_edge_t *into = dest->incoming;
    if (!into) {
        dest->incoming = edge;
    } else {
        zq_dfa_edge_t *into_last = into->prev_into;
        zq_dfa_edge_t *edge_last = edge->prev_into;
        into_last->next_into = edge;
        edge->prev_into = into_last;
        edge_last->next_into = into;
        into->prev_into = edge_last;
    }
    return 1;
}

/* A miss, with the entry installed for the byte's word only (whole
 * false), as scanning wants, or for its whole class. */
static zq_transition_t *zq_miss(zq_t *machine, zq_superstate_t *s, unsigned char c,
                                zq_dfa_edge_t *edge, bool whole)
{
    zq_cache_t *cache = machine->superstate_cache;
    int w = c / 32;
    int first = 32 * w;
    auto install = [&](zq_transition_t *entry, zq_bitset_t chars) {
        if (whole)
            zq_install_class(s, entry, chars);
        else
            zq_install_word(s, entry, chars[w], first);
    };

    if (edge) {
        if (edge->destination) {
            if (edge->destination->on_probation)
                zq_rescue_superstate(cache, edge->destination);
            if (whole && zq_edge_is_direct_capable(edge))
                zq_install_class(s, &edge->step, edge->char_class->chars);
            return &edge->step;
        }
        s->pins += 1;
        if (!zq_build_destination(machine, edge)) {
            s->pins -= 1;
            return nullptr;
        }
        if (zq_edge_is_direct_capable(edge))
            install(&edge->step, edge->char_class->chars);
        s->pins -= 1;
        return &edge->step;
    }

    for (zq_char_class_t *cls = s->classes; cls; cls = cls->next) {
        if (zq_has_member(cls->chars, c)) {
            zq_transition_t *entry = zq_class_entry(cls);
            install(entry, cls->chars);
            return entry;
        }
    }
    int words = static_cast<int>((static_cast<unsigned>(machine->charset_size) + 31u) / 32u);
    if (words > 256)
        return nullptr;

    s->pins += 1;
    zq_subset_t bits[256];
    zq_dfa_edge_t *ring;
    if (!zq_compute_char_class(machine, &ring, bits, s, c)) {
        s->pins -= 1;
        return nullptr;
    }
    zq_transition_t *entry;
    if (!ring) {
        entry = const_cast<zq_transition_t *>(&zq_fail_step);
    } else {
        zq_char_class_t *cls = zq_make_char_class(machine, s, bits, ring);
        if (!cls) {
            zq_free_edge_ring(cache, ring);
            s->pins -= 1;
            return nullptr;
        }
        entry = zq_class_entry(cls);
    }
    install(entry, bits);
    s->pins -= 1;
    return entry;
}

zq_transition_t *zq_handle_cache_miss(zq_t *machine, zq_superstate_t *s, unsigned char c,
                                      zq_dfa_edge_t *edge)
{
    return zq_miss(machine, s, c, edge, false);
}

zq_transition_t *zq_complete_entry(zq_t *machine, zq_superstate_t *s, unsigned char c)
{
    const bool whole = machine->charset_size == 256;
    zq_transition_t *e = &s->table[c];
    while (e && !e->next_table && e->instruction == ZQ_INSTR_MISS)
        e = zq_miss(machine, s, c, reinterpret_cast<zq_dfa_edge_t *>(e->info), whole);
    return e;
}

/* ------------------------------------------------------------------ */
/* Consistency check (tests)                                           */
/* ------------------------------------------------------------------ */

static bool zq_same_step(const zq_transition_t *a, const zq_transition_t *b)
{
    return a->next_table == b->next_table && a->info == b->info &&
           a->instruction == b->instruction;
}

static zq_char_class_t *zq_class_of(zq_superstate_t *s, unsigned c)
{
    for (zq_char_class_t *cls = s->classes; cls; cls = cls->next)
        if (zq_has_member(cls->chars, c))
            return cls;
    return nullptr;
}

struct zq_check_totals {
    long superstates;
    long classes;
    long edges;
    long edges_with_destination;
    long incoming;
    long owned_supersets; /* supersets whose superstate is this one */
};

static const char *zq_check_superstate(zq_cache_t *cache, zq_superstate_t *s,
                                       zq_check_totals *t)
{
    int n = cache->charset_size;
    if (s->pins < 0)
        return "superstate with a negative pin count";
    if (!s->superset || !s->superset->state)
        return "superstate without a non-empty superset";
    if (s->superset->refs < 1)
        return "superstate's superset is not held";
    if (s->superset->superstate == s)
        t->owned_supersets += 1;

    /* The incoming ring: every edge names this superstate, and the step
     * it carries is direct exactly while the superstate is live. */
    if (s->incoming) {
        zq_dfa_edge_t *e = s->incoming;
        long guard = 0;
        do {
            if (e->next_into->prev_into != e)
                return "broken incoming ring";
            if (e->destination != s)
                return "incoming edge names another destination";
            zq_transition_t want =
                s->on_probation
                    ? zq_make_step(nullptr, reinterpret_cast<uintptr_t>(e), ZQ_INSTR_MISS)
                    : zq_make_step(s->table, static_cast<uintptr_t>(s->superset->is_final),
                                   ZQ_INSTR_GO);
            if (!zq_same_step(&e->step, &want))
                return s->on_probation ? "edge into a superstate on probation is armed"
                                       : "edge into a live superstate is not direct";
            t->incoming += 1;
            e = e->next_into;
            if (++guard > 100000000)
                return "incoming ring does not close";
        } while (e != s->incoming);
    }

    for (zq_char_class_t *cls = s->classes; cls; cls = cls->next) {
        t->classes += 1;
        if (zq_bitset_empty(n, cls->chars))
            return "empty character class";
        if (cls->fork_step.next_table || cls->fork_step.info != reinterpret_cast<uintptr_t>(cls) ||
            cls->fork_step.instruction != ZQ_INSTR_FORK)
            return "class fork entry does not name its class";
        for (zq_char_class_t *other = cls->next; other; other = other->next)
            for (int w = 0; w < (n + 31) / 32; ++w)
                if (cls->chars[w] & other->chars[w])
                    return "character classes overlap";
        zq_dfa_edge_t *e = cls->dfa_edges;
        if (!e)
            return "class without DFA edges";
        do {
            if (e->next->prev != e)
                return "broken class edge ring";
            if (e->source != s || e->char_class != cls)
                return "DFA edge names another source or class";
            t->edges += 1;
            if (e->destination)
                t->edges_with_destination += 1;
            if (e->next_into->prev_into != e)
                return "broken into-ring";
            e = e->next;
        } while (e != cls->dfa_edges);
    }

    /* Every table entry: a direct one must be the step of the single
     * effect-free edge of its character's class; the others must name
     * records of this superstate. */
    for (int c = 0; c < n; ++c) {
        zq_transition_t *entry = &s->table[c];
        zq_char_class_t *cls = zq_class_of(s, static_cast<unsigned>(c));
        zq_dfa_edge_t *single = cls && cls->dfa_edges->next == cls->dfa_edges ? cls->dfa_edges
                                                                              : nullptr;
        if (entry->next_table) {
            if (!single || single->effects || !zq_same_step(entry, &single->step) ||
                !single->destination || entry->next_table != single->destination->table)
                return "direct entry that is not the step of its class's edge";
            continue;
        }
        switch (entry->instruction) {
        case ZQ_INSTR_MISS:
            if (entry->info) {
                zq_dfa_edge_t *e = reinterpret_cast<zq_dfa_edge_t *>(entry->info);
                if (!single || e != single)
                    return "miss entry naming an edge outside its class";
            }
            break;
        case ZQ_INSTR_FAIL:
            if (cls && !(single && single->step.instruction == ZQ_INSTR_FAIL))
                return "fail entry for a class that has a way on";
            break;
        case ZQ_INSTR_FORK:
            if (!cls || single || entry->info != reinterpret_cast<uintptr_t>(cls))
                return "fork entry that does not name its class";
            break;
        case ZQ_INSTR_EFFECTS:
            if (!single || !single->effects ||
                entry->info != reinterpret_cast<uintptr_t>(single))
                return "effects entry that does not name its class's edge";
            break;
        default:
            return "entry with an unknown instruction";
        }
    }
    return nullptr;
}

static const char *zq_check_ring(zq_cache_t *cache, zq_superstate_t *head, int on_probation,
                                 long *count, zq_check_totals *t)
{
    *count = 0;
    if (!head)
        return nullptr;
    zq_superstate_t *s = head;
    do {
        if (s->ring_next->ring_prev != s)
            return "broken superstate ring";
        if (s->on_probation != on_probation)
            return on_probation ? "live superstate in the probation ring"
                                : "superstate on probation in the live ring";
        if (++*count > cache->superstate_count)
            return "ring holds more superstates than counted";
        const char *fault = zq_check_superstate(cache, s, t);
        if (fault)
            return fault;
        s = s->ring_next;
    } while (s != head);
    return nullptr;
}

/* The superset index: every cell in the root's chain of its slot, linked
 * back to its predecessor, found through the cache's finder, and nothing
 * in the finder that the root does not list. */
static const char *zq_check_index(zq_cache_t *cache, long *sets, long *finder_bytes,
                                  long *with_superstate)
{
    zq_hash_t *root = &cache->superset_index;
    if (root->up || root->subtable_bits)
        return "superset index has levels below its root";
    zq_superset_finder *f = zq_finder_of(cache);
    for (int i = 0; i < ZQ_HASH_SLOTS; ++i) {
        zq_hash_item_t *prev = nullptr;
        for (zq_hash_item_t *item = static_cast<zq_hash_item_t *>(root->slots[i]); item;
             item = item->chain_next) {
            zq_superset_t *set = static_cast<zq_superset_t *>(item->key);
            if (!set || &set->hash_item != item)
                return "index entry that is not a superset's own item";
            if (!set->state || !set->rest)
                return "indexed superset without a member";
            if (item->home != root || zq_hash_slot(item->hash, 0) != static_cast<uint32_t>(i))
                return "indexed superset in the wrong chain";
            if (zq_record_of(set)->chain_prev != prev)
                return "superset chain links disagree";
            if (item->value)
                return "superset item carries a value";
            if (set->refs < 0 || set->rest->refs < 1)
                return "superset reference count out of range";
            if (!f || zq_find_superset(f, set) != set)
                return "indexed superset that the finder does not find";
            if (set->superstate)
                *with_superstate += 1;
            *sets += 1;
            prev = item;
        }
    }
    if (*sets != root->population)
        return "superset index population differs from its chains";
    if (f) {
        if (f->capacity < zq_first_bucket_count || (f->capacity & (f->capacity - 1)))
            return "finder bucket count is not a power of two";
        if (static_cast<long>(f->count) != *sets)
            return "finder count differs from the index";
        *finder_bytes = static_cast<long>(f->capacity * sizeof *f->buckets);
        for (int kind = 0; kind < 4; ++kind) {
            int spares = 0;
            for (void *b = f->spare[kind]; b; b = *static_cast<void **>(b))
                ++spares;
            if (spares != f->spares[kind] || spares > zq_spare_limits[kind])
                return "spare records miscounted";
            *finder_bytes += static_cast<long>(spares) * zq_spare_size(cache, kind);
        }
    }
    return nullptr;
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

const char *zq_check_cache(zq_cache_t *cache)
{
    if (cache->probation_count < 0 || cache->probation_count > cache->superstate_count)
        return "probation count out of range";
    zq_check_totals t = {};
    long live = 0, probation = 0;
    const char *fault = zq_check_ring(cache, cache->live, 0, &live, &t);
    if (!fault)
        fault = zq_check_ring(cache, cache->probation, 1, &probation, &t);
    if (fault)
        return fault;
    if (probation != cache->probation_count)
        return "probation ring length differs from probation_count";
    if (live + probation != cache->superstate_count)
        return "ring lengths differ from superstate_count";
    if (t.incoming != t.edges_with_destination)
        return "edges with a destination and incoming rings disagree";

    long sets = 0, finder_bytes = 0, with_superstate = 0;
    fault = zq_check_index(cache, &sets, &finder_bytes, &with_superstate);
    if (fault)
        return fault;
    if (with_superstate != t.owned_supersets)
        return "supersets name superstates that do not name them";
    if (cache->empty_set && (cache->empty_set->state || cache->empty_set->rest))
        return "empty superset has members";

    long held = (live + probation) * zq_superstate_size(cache->charset_size) +
                t.classes * zq_char_class_size(cache->charset_size) +
                t.edges * static_cast<long>(sizeof(zq_dfa_edge_t)) +
                sets * static_cast<long>(sizeof(zq_superset_record)) +
                (cache->empty_set ? static_cast<long>(sizeof(zq_superset_t)) : 0) + finder_bytes;
    if (held != cache->charged)
        return "charged bytes differ from what the cache holds";
    return nullptr;
}

} /* extern "C" */
