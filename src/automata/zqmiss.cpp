// SPDX-License-Identifier: MIT
/*
 * zqmiss.cpp - cache misses: a byte met in a superstate is classified (its
 * character class and the DFA edges of the class), then an edge is
 * completed (its destination superstate built), and the table is filled
 * for every byte of the class.
 */
#include <string.h>

#include <algorithm>

#include "automata/zqautomata.h"
#include "automata/zqsuperint.h"

extern "C" {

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
static bool zq_goes_before(zq_t *machine, zq_effect_list_t *edge_effects, zq_effect_list_t *effects)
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

        zq_dfa_edge_t *edge = static_cast<zq_dfa_edge_t *>(zq_cache_record(cache, zq_spare_edge));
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

int zq_compute_char_class(zq_t *machine, zq_dfa_edge_t **ring, zq_bitset_t bits, zq_superstate_t *s,
                          unsigned c)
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
            : zq_cache_malloc(machine->superstate_cache,
                              zq_char_class_size(machine->charset_size)));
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

/* A state with its id beside it, so that sorting reads no state. */
struct zq_state_by_id {
    int32_t id;
    zq_nfa_state_t *state;
};

/* A growable array of NFA states, on the stack while it is small. */
struct zq_state_buffer {
    zq_state_by_id local[128];
    zq_state_by_id *states = local;
    int count = 0;
    int capacity = 128;

    /* A state already in is passed over: every state it holds carries
     * the gathered flag until the buffer goes. */
    bool push(zq_nfa_state_t *state)
    {
        if (state->flags & ZQ_STATE_GATHERED)
            return true;
        if (count == capacity) {
            int grown = capacity * 2;
            zq_state_by_id *bigger;
            if (states == local) {
                bigger = static_cast<zq_state_by_id *>(
                    zq_malloc(static_cast<size_t>(grown) * sizeof *bigger));
                if (bigger)
                    memcpy(bigger, local, sizeof local);
            } else {
                bigger = static_cast<zq_state_by_id *>(
                    zq_realloc(states, static_cast<size_t>(grown) * sizeof *bigger));
            }
            if (!bigger)
                return false;
            states = bigger;
            capacity = grown;
        }
        state->flags |= ZQ_STATE_GATHERED;
        states[count++] = {state->id, state};
        return true;
    }
    ~zq_state_buffer()
    {
        for (int i = 0; i < count; ++i)
            states[i].state->flags &= ~ZQ_STATE_GATHERED;
        if (states != local)
            zq_free(states);
    }
};

/* The destination superset of an edge is the union of the destination sets
 * of every future that carries the edge's side effects, of every NFA edge
 * that accepts the class.  The members are gathered once each, sorted by id and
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

    zq_state_by_id *states = found.states;
    std::sort(states, states + found.count,
              [](const zq_state_by_id &a, const zq_state_by_id &b) { return a.id < b.id; });
    zq_superset_t *acc = empty;
    for (int i = found.count - 1; i >= 0; --i) {
        zq_superset_t *cell = zq_superset_cons(machine, states[i].state, acc);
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
    zq_transition_t *e = &s->table[zq_machine_record_of(machine)->byte_index[c]];
    while (e && !e->next_table && e->instruction == ZQ_INSTR_MISS)
        e = zq_miss(machine, s, c, reinterpret_cast<zq_dfa_edge_t *>(e->info), whole);
    return e;
}

} /* extern "C" */
