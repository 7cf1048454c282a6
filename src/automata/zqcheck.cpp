// SPDX-License-Identifier: MIT
/*
 * zqcheck.cpp - the consistency check of a superstate cache, for the tests:
 * its rings, records, tables, index and byte accounting.
 */

#include "automata/zqautomata.h"
#include "automata/zqsuperint.h"

extern "C" {

// Walks a superstate cache from its two superstate rings and its superset index, and returns a
// message for the first broken rule met, or null when the checks pass. zq_check_cache runs the
// live ring, then the probation ring; each superstate met goes through zq_check_superstate, which
// adds to one shared zq_check_totals. The index is walked next, with its finder and the spare
// records. Last come the checks that no single record can settle: counts taken from opposite ends
// of a link must agree, and the bytes of all that was found must equal the cache's charge.
static bool zq_same_step(const zq_transition_t *a, const zq_transition_t *b)
{
    return a->next_table == b->next_table && a->info == b->info && a->instruction == b->instruction;
}

// Gives the first class holding c. The overlap test in zq_check_superstate runs before its calls
// here, so at most one class can match. Null means that c has not been classified yet, or that no
// edge leaves on it, since zq_miss makes no class for an empty edge ring.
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
    // Counted from the source side, through the classes, while `incoming` is counted from the
    // destination side.
    long edges_with_destination;
    long incoming;
    long owned_supersets; /* supersets whose superstate is this one */
    long superstate_bytes;
};

// The order of the checks matters: the superset is tested before is_final is read through it, and
// the classes are proved disjoint before the table pass looks characters up in them.
static const char *zq_check_superstate(zq_cache_t *cache, zq_superstate_t *s, zq_check_totals *t)
{
    int n = cache->charset_size;
    if (s->pins < 0)
        return "superstate with a negative pin count";
    // An empty set of states gets no superstate: zq_build_destination turns such an edge into a
    // fail step instead.
    if (!s->superset || !s->superset->state)
        return "superstate without a non-empty superset";
    if (s->superset->refs < 1)
        return "superstate's superset is not held";
    // A mismatch is not reported here; it shows when zq_check_cache compares this count with the
    // supersets in the index that name a superstate.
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
            // An edge into a superstate on probation must miss and carry its own address, so that
            // following it reaches zq_miss, which rescues the destination. The codes are the plain
            // ZQ_INSTR values, so the check fits machines whose instructions table maps each code
            // to itself.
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
        // zq_compute_char_class starts from all characters and removes none that would take out
        // the byte being classified, so a class holds at least that byte.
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
        // This walk needs no step limit. If e1, e2, e3 led back to e2 instead of e1, e2 would have
        // two predecessors but one prev, and the test below would fail at e3.
        do {
            if (e->next->prev != e)
                return "broken class edge ring";
            if (e->source != s || e->char_class != cls)
                return "DFA edge names another source or class";
            t->edges += 1;
            if (e->destination)
                t->edges_with_destination += 1;
            // Holds for an edge without a destination too: zq_add_dfa_edges links it into a ring
            // of its own.
            if (e->next_into->prev_into != e)
                return "broken into-ring";
            e = e->next;
        } while (e != cls->dfa_edges);
    }

    /* A table of byte classes: every character class holds each byte
     * class whole, or none of it. */
    const zq_superstate_links *links = zq_links_of(s);
    const zq_byte_classes *classes = links->classes;
    if (classes ? links->entries != classes->count : links->machine && links->entries != n)
        return "table size differs from its machine's";
    t->superstate_bytes += zq_superstate_bytes(s);
    // rep holds the lowest byte of each byte class. If 97 to 99 form one, 98 and 99 are compared
    // with 97: all three must lie in the same character class, or all in none.
    if (classes)
        for (int c = 0; c < n; ++c)
            if (zq_class_of(s, static_cast<unsigned>(c)) !=
                zq_class_of(s, classes->rep[classes->of[c]]))
                return "character class that splits a byte class";

    /* Every table entry: a direct one must be the step of the single
     * effect-free edge of its character's class; the others must name
     * records of this superstate. */
    for (int c = 0; c < links->entries; ++c) {
        zq_transition_t *entry = &s->table[c];
        // The table index is a byte class number when there are byte classes, and is turned into a
        // byte here; otherwise it is the character itself.
        zq_char_class_t *cls = zq_class_of(s, classes ? classes->rep[c] : static_cast<unsigned>(c));
        // Null both for a character without a class and for a class with two or more edges, which
        // is why the cases below test cls as well.
        zq_dfa_edge_t *single =
            cls && cls->dfa_edges->next == cls->dfa_edges ? cls->dfa_edges : nullptr;
        // As the entry must equal the edge's step, and an edge into a superstate on probation has
        // no table in its step, no direct entry can lead into probation.
        if (entry->next_table) {
            if (!single || single->effects || !zq_same_step(entry, &single->step) ||
                !single->destination || entry->next_table != single->destination->table)
                return "direct entry that is not the step of its class's edge";
            continue;
        }
        switch (entry->instruction) {
        case ZQ_INSTR_MISS:
            // Zero info is allowed even when the class exists, because zq_handle_cache_miss fills
            // one 32-character word at a time. With a class of 0-9 and a-f met first at 'a' (97,
            // word 3), the entries of the digits (48 on, word 1) may still be plain misses.
            if (entry->info) {
                zq_dfa_edge_t *e = reinterpret_cast<zq_dfa_edge_t *>(entry->info);
                if (!single || e != single)
                    return "miss entry naming an edge outside its class";
            }
            break;
        case ZQ_INSTR_FAIL:
            // Two ways to fail: no class at all, or a class whose only edge was completed and
            // found no destination states.
            if (cls && !(single && single->step.instruction == ZQ_INSTR_FAIL))
                return "fail entry for a class that has a way on";
            break;
        case ZQ_INSTR_FORK:
            if (!cls || single || entry->info != reinterpret_cast<uintptr_t>(cls))
                return "fork entry that does not name its class";
            break;
        case ZQ_INSTR_EFFECTS:
            if (!single || !single->effects || entry->info != reinterpret_cast<uintptr_t>(single))
                return "effects entry that does not name its class's edge";
            break;
        // A go instruction without a table also ends here.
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
        // Bounds the walk by the cache's own count: with three superstates counted, a fourth step
        // is reported before that superstate is checked.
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
    // The loop below reads each slot as a chain of items, which holds only while the root has no
    // subtables.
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
            // The empty superset has no state, so it must stay out of the index; the cache keeps
            // it in empty_set and it is accounted for there.
            if (!set->state || !set->rest)
                return "indexed superset without a member";
            if (item->home != root || zq_hash_slot(item->hash, 0) != static_cast<uint32_t>(i))
                return "indexed superset in the wrong chain";
            if (zq_record_of(set)->chain_prev != prev)
                return "superset chain links disagree";
            if (item->value)
                return "superset item carries a value";
            // A superset may itself be unheld, but its rest is held at least by this cell.
            if (set->refs < 0 || set->rest->refs < 1)
                return "superset reference count out of range";
            // Asks for the same pointer, not just an equal set, so a second copy of an interned
            // superset is caught as well.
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
        // A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is
        // 64.
        if (f->capacity < zq_first_bucket_count || (f->capacity & (f->capacity - 1)))
            return "finder bucket count is not a power of two";
        // Each indexed superset was found above, so equal counts leave no room for an entry the
        // index lacks.
        if (static_cast<long>(f->count) != *sets)
            return "finder count differs from the index";
        *finder_bytes = static_cast<long>(f->capacity * sizeof *f->buckets);
        for (int kind = 0; kind < 4; ++kind) {
            int spares = 0;
            // Spare records are chained through their first word. They remain part of the cache's
            // charge, so their bytes are added to the finder's.
            for (void *b = f->spare[kind]; b; b = *static_cast<void **>(b))
                ++spares;
            if (spares != f->spares[kind] || spares > zq_spare_limits[kind])
                return "spare records miscounted";
            *finder_bytes += static_cast<long>(spares) * zq_spare_size(cache, kind);
        }
    }
    return nullptr;
}

// The result is a string literal or null, so the caller has nothing to free.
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
    // An edge given a destination but not linked into its incoming ring would leave the second
    // count one short.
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

    // Indexed supersets are counted at the size of a whole record, the empty one at that of a bare
    // zq_superset_t. The sum must match exactly, so a new kind of charged allocation has to be
    // added here too.
    long held = t.superstate_bytes + t.classes * zq_char_class_size(cache->charset_size) +
                t.edges * static_cast<long>(sizeof(zq_dfa_edge_t)) +
                sets * static_cast<long>(sizeof(zq_superset_record)) +
                (cache->empty_set ? static_cast<long>(sizeof(zq_superset_t)) : 0) + finder_bytes;
    if (held != cache->charged)
        return "charged bytes differ from what the cache holds";
    return nullptr;
}

} /* extern "C" */
