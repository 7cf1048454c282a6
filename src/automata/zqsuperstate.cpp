// SPDX-License-Identifier: MIT
/*
 * zqsuperstate.cpp - superstates: the DFA state of a superset, with its table of
 * transition entries, and their reclamation under the cache's budget
 * (a live ring, a probation ring, rescue, freeing).  Every direct entry
 * into a superstate is a copy of the step of a DFA edge in its incoming
 * ring, which is what lets demotion disarm all ways into it without
 * searching other tables.
 */
#include <string.h>

#include <algorithm>

#include "automata/zqautomata.h"
#include "automata/zqsuperint.h"

extern "C" {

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

void zq_install_word(zq_superstate_t *s, zq_transition_t *entry, zq_subset_t bits, int first)
{
    const zq_transition_t copy = *entry;
    const zq_byte_classes *classes = zq_links_of(s)->classes;
    if (classes) {
        for (; bits; bits &= bits - 1)
            s->table[classes->of[first + __builtin_ctz(bits)]] = copy;
        return;
    }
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
    /* A character class is a union of byte classes: its entry goes to
     * the classes whose first byte it holds. */
    const zq_byte_classes *classes = zq_links_of(s)->classes;
    if (classes) {
        const zq_transition_t copy = *entry;
        for (int k = 0; k < classes->count; ++k)
            if (zq_has_member(chars, classes->rep[k]))
                s->table[k] = copy;
        return;
    }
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

void zq_free_edge_ring(zq_cache_t *cache, zq_dfa_edge_t *ring)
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
    /* Spares are kept at the size of a table of one entry per byte. */
    if (zq_links_of(s)->entries == cache->charset_size)
        zq_cache_recycle(cache, zq_spare_superstate, zq_block_of(s));
    else
        zq_cache_free(cache, zq_superstate_bytes(s), zq_block_of(s));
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
            zq_fill_with_misses(s, links->entries, cache->instructions);
            /* The classes go with a machine that goes. */
            if (!keep_pinned)
                links->classes = nullptr;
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
    const int entries = zq_machine_table_entries(machine);
    s = zq_superstate_block(cache, zq_superstate_size(entries));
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
    zq_fill_with_misses(s, entries, machine->instructions);
    zq_machine_record *record = zq_machine_record_of(machine);
    zq_superstate_links *links = zq_links_of(s);
    links->machine = machine;
    links->members = -1;
    links->entries = entries;
    links->classes = record->by_class ? &record->classes : nullptr;
    links->prev = nullptr;
    links->next = record->superstates;
    if (links->next)
        zq_links_of(links->next)->prev = s;
    record->superstates = s;
    return s;
}

} /* extern "C" */
