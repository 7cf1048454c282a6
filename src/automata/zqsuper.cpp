// SPDX-License-Identifier: MIT
/*
 * zqsuper.cpp - the superstate engine's cache: its record, the library's own
 * cache, the byte accounting every record of the engine goes through, and
 * the end of a cache.  Supersets (zqsuperset.cpp) are found through an
 * index of each cache (zqspare.cpp), superstates are built and reclaimed
 * in zqsuperstate.cpp, cache misses fill their tables (zqmiss.cpp), and
 * zqcheck.cpp checks the whole for the tests.
 */
#include <string.h>

#include "automata/zqautomata.h"
#include "automata/zqsuperint.h"

extern "C" {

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

int zq_superstate_size(int charset_size)
{
    return static_cast<int>(offsetof(zq_superstate_t, table) +
                            static_cast<size_t>(charset_size) * sizeof(zq_transition_t) +
                            sizeof(zq_superstate_links));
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

int zq_superstate_entries(zq_superstate_t *s)
{
    return zq_links_of(s)->entries;
}

int zq_char_class_size(int charset_size)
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

} /* extern "C" */
