// SPDX-License-Identifier: MIT
/*
 * zqsuperset.cpp - supersets: interned chains of NFA states ordered by state
 * id, so that one set of states of one machine is one record, and their
 * unions with the destination sets of futures.
 */
#include <string.h>

#include "automata/zqautomata.h"
#include "automata/zqsuperint.h"

extern "C" {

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
    zq_superset_record *r = static_cast<zq_superset_record *>(zq_cache_record(cache, zq_spare_set));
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
void zq_drop_if_unheld(zq_cache_t *cache, zq_superset_t *set)
{
    set->refs += 1;
    zq_release_superset_in_cache(cache, set);
}

/* The union of a superset with a destination-set list, both in ascending
 * order of state id.  The merge first collects the heads of the result
 * (every member that comes before the end of the list) and the tail that
 * can be shared unchanged, then conses the heads onto the tail from the
 * last one back.  No recursion, so a set of any size is fine. */
zq_superset_t *zq_superstate_eclosure_union(zq_t *machine, zq_superset_t *set, zq_state_set_t *list)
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

} /* extern "C" */
