/* SPDX-License-Identifier: MIT */
/*
 * zqsuperint.h - what the files of the superstate engine share and
 * nothing else sees: the links in front of a superstate, the private
 * index of supersets each cache keeps, and the records kept for reuse.
 */
#ifndef ZQ_SUPERINT_H
#define ZQ_SUPERINT_H

#include "automata/zqautomata.h"

extern "C" {

/* What a superstate's block holds before the public record: the list of
 * its machine's superstates, through which they can all go at once.  In
 * front, so that it stands at the same place whatever the table's size. */
struct alignas(16) zq_superstate_links {
    zq_t *machine; /* null once the superstate is no longer listed */
    zq_superstate_t *next;
    zq_superstate_t *prev;
    int members; /* of its superset: what a miss on it costs, about */
    int entries; /* of its table */
    /* Its machine's byte classes when its table has an entry per class,
     * else null (an entry per byte). */
    const zq_byte_classes *classes;
};

inline zq_superstate_links *zq_links_of(zq_superstate_t *s)
{
    return reinterpret_cast<zq_superstate_links *>(s) - 1;
}

inline void *zq_block_of(zq_superstate_t *s)
{
    return zq_links_of(s);
}

/* What a superstate's block was charged: its table as it is. */
inline int zq_superstate_bytes(zq_superstate_t *s)
{
    return zq_superstate_size(zq_links_of(s)->entries);
}

inline zq_superstate_t *zq_superstate_in(void *block)
{
    return reinterpret_cast<zq_superstate_t *>(static_cast<zq_superstate_links *>(block) + 1);
}

inline zq_transition_t zq_make_step(zq_transition_t *next_table, uintptr_t info, int instruction)
{
    zq_transition_t step;
    step.next_table = next_table;
    step.info = info;
    step.instruction = instruction;
    return step;
}

inline int zq_has_member(zq_bitset_t set, unsigned c)
{
    return (set[c / 32] & zq_subset_singletons[c % 32]) != 0;
}

inline bool zq_edge_is_direct_capable(zq_dfa_edge_t *e)
{
    return !e->effects && e->next == e;
}

/* A character class record with its bitset of charset_size bits. */
int zq_char_class_size(int charset_size);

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

inline zq_superset_record *zq_record_of(zq_superset_t *set)
{
    return reinterpret_cast<zq_superset_record *>(set);
}

inline bool zq_superset_same_key(const zq_superset_t *a, const zq_superset_t *b)
{
    return a->machine_id == b->machine_id && a->state == b->state && a->rest == b->rest;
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

/* Chains of two cells on average are still short, and the bucket array is
 * charged to the budget that superstates need. */
inline constexpr size_t zq_first_bucket_count = 8;
inline constexpr size_t zq_cells_per_bucket = 2;

/* The kinds of records kept for reuse, and how many of each: few
 * superstates, since they count against the budget like live ones. */
enum zq_spare_kind { zq_spare_superstate, zq_spare_set, zq_spare_edge, zq_spare_class };
inline constexpr int zq_spare_limits[4] = {8, 64, 64, 64};

/* The finder of a cache, or null when it holds no indexed superset.  A
 * finder whose count disagrees with the population of the cache's root
 * was left by an earlier cache record at the same address whose supersets
 * were never given back; it is forgotten (its memory went with that
 * cache's accounting). */
zq_superset_finder *zq_finder_looked_up(zq_cache_t *cache);

/* The thread's own cache asks on every record it takes or gives back. */
inline zq_superset_finder *zq_finder_of(zq_cache_t *cache)
{
    if (cache == zq_thread.cache) {
        zq_superset_finder *own = zq_thread.cache_finder;
        if (!own || own->count == static_cast<size_t>(cache->superset_index.population))
            return own;
    }
    return zq_finder_looked_up(cache);
}

/* The bytes a record of a kind is charged. */
int zq_spare_size(zq_cache_t *cache, int kind);

/* Frees one spare of a kind; false when there is none. */
bool zq_drop_spare(zq_superset_finder *f, int kind);

/* A spare record of a kind, or null; it is charged already. */
void *zq_take_spare(zq_cache_t *cache, int kind);

/* A record of a kind, a spare when there is one; charged either way. */
void *zq_cache_record(zq_cache_t *cache, int kind);

/* Gives a record back: kept while its kind has room, else freed. */
void zq_cache_recycle(zq_cache_t *cache, int kind, void *block);

/* Gives back a finder's spares and buckets, and the finder. */
void zq_drop_finder(zq_superset_finder *f);

/* A finder with room for one more superset; null when memory ran out. */
zq_superset_finder *zq_finder_for_store(zq_cache_t *cache);

/* The indexed superset equal to probe, or null. */
zq_superset_t *zq_find_superset(zq_superset_finder *f, zq_superset_t *probe);

/* Enters a new superset in both indexes. */
void zq_enter_superset(zq_cache_t *cache, zq_superset_finder *f, zq_superset_t *set, uint32_t hash);

/* Takes a superset out of both indexes; the last one out takes the
 * cache's finder with it. */
void zq_leave_superset(zq_cache_t *cache, zq_superset_t *set);

/* Frees a superset that nobody holds (a cell made by a failed union). */
void zq_drop_if_unheld(zq_cache_t *cache, zq_superset_t *set);

/* Frees a ring of DFA edges, each out of its into-ring. */
void zq_free_edge_ring(zq_cache_t *cache, zq_dfa_edge_t *ring);

} /* extern "C" */

#endif
