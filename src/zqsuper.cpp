/*
 * zqsuper.cpp - the superstate engine: the shared cache and its byte
 * budget, interned sets of NFA states (supersets), lazily built DFA states
 * (superstates) with their reclamation, and cache misses.
 */
#include <string.h>

#include "zqint.h"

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

int zq_superstate_size(int charset_size)
{
    return static_cast<int>(sizeof(zq_superstate_t) +
                            static_cast<size_t>(charset_size) * sizeof(zq_transition_t));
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

int zq_superset_equal(void *stored, void *probe)
{
    (void)stored;
    (void)probe;
    return 0;
}

zq_hash_item_t *zq_superset_make_item(zq_hash_rules_t *cache, void *probe)
{
    (void)cache;
    (void)probe;
    return nullptr;
}

static zq_cache_t zq_static_cache = {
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

zq_cache_t *zq_default_cache = &zq_static_cache;

} /* extern "C" */
