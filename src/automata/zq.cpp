// SPDX-License-Identifier: MIT
/*
 * zq.cpp - the machine record, its NFA states and edges.
 *
 * A machine owns its states (newest first in `states`), each state owns
 * its edges and its future records, and a cset edge owns its set.  The
 * effect lists and state sets the futures point to are interned per
 * machine and go when the automaton is released.
 */
#include "automata/zqautomata.h"

extern "C" {

/* Never reset, so superstates of a freed machine can never be mistaken
 * for those of a later one; taken atomically, since threads make machines
 * at the same time. */
uint32_t zq_machine_counter = 0;

zq_t *zq_make_zq(int charset_size)
{
    return zq_make_zq_in(zq_default_cache, charset_size);
}

zq_t *zq_make_zq_in(zq_cache_t *cache, int charset_size)
{
    zq_machine_record *record = zq_new_zeroed<zq_machine_record>();
    if (!record)
        return nullptr;
    zq_t *machine = &record->machine;
    machine->machine_id = __atomic_fetch_add(&zq_machine_counter, 1u, __ATOMIC_RELAXED);
    machine->superstate_cache = cache;
    machine->charset_size = charset_size;
    machine->instructions = zq_id_instruction_table;
    for (int b = 0; b < 256; ++b)
        record->byte_index[b] = static_cast<uint8_t>(b);
    return machine;
}

/* A machine past this many bytes is refused more, as if memory had run
 * out: a pattern too large to run gets REG_ESPACE, not gigabytes. */
size_t zq_machine_limit = (size_t)512 << 20;

zq_nfa_state_t *zq_nfa_state(zq_t *machine)
{
    zq_nfa_state_t *state =
        static_cast<zq_nfa_state_t *>(zq_machine_carve(machine, sizeof(zq_nfa_state_t)));
    if (!state)
        return nullptr;
    state->next = machine->states;
    machine->states = state;
    return state;
}

zq_nfa_edge_t *zq_nfa_edge(zq_t *machine, zq_nfa_edge_kind_t kind, zq_nfa_state_t *from,
                           zq_nfa_state_t *to)
{
    zq_nfa_edge_t *edge =
        static_cast<zq_nfa_edge_t *>(zq_machine_carve(machine, sizeof(zq_nfa_edge_t)));
    if (!edge)
        return nullptr;
    edge->kind = kind;
    edge->dest = to;
    edge->next = from->edges;
    from->edges = edge;
    return edge;
}

/* An entry of the record's two tables owns its key. */
static void free_interned_key(zq_hash_item_t *item)
{
    zq_free(item->key);
}

void zq_free_nfa(zq_t *machine)
{
    /* Its superstates name its states; nothing else reaches them. */
    zq_forget_superstates(machine);

    /* The machine holds one reference on the start superset the scanner
     * cached for it; give it back so the superset can be reclaimed. */
    zq_superset_t *start_set = machine->start_superset;
    if (start_set) {
        if (start_set->cached_by == machine)
            start_set->cached_by = nullptr;
        zq_release_superset(machine, start_set);
    }

    zq_free_hash_table(&machine->effect_lists, free_interned_key, &zq_effect_list_rules);
    machine->effect_lists = zq_hash_t{};
    zq_free_hash_table(&machine->state_sets, free_interned_key, &zq_state_set_rules);
    machine->state_sets = zq_hash_t{};
    zq_release_interned(machine);

    /* States, edges and futures are carved; only sets put on edges by
     * hand are the NFA's to free one by one. */
    for (zq_nfa_state_t *state = machine->states; state; state = state->next)
        for (zq_nfa_edge_t *edge = state->edges; edge; edge = edge->next)
            if (edge->kind == zq_edge_cset && edge->label && !zq_label_carved_with(edge))
                zq_free_cset(reinterpret_cast<zq_bitset_t>(edge->label));
    zq_release_carved(machine);
    machine->states = nullptr;
    zq_machine_record_of(machine)->bytes = 0;
    zq_sim_free(machine);

    /* Cleared so the machine can be built again. */
    machine->start_state = nullptr;
    machine->start_superset = nullptr;
}

void zq_free_zq(zq_t *machine)
{
    if (!machine)
        return;
    zq_free_nfa(machine);
    zq_free(machine);
}

} /* extern "C" */
