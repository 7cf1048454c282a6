// SPDX-License-Identifier: MIT
/*
 * zqsim.cpp - a machine's NFA run over sets of its states, for scans whose
 * superstates do not fit the cache.
 *
 * An unanchored automaton of many alternatives has superstates of
 * thousands of NFA states, nearly all of them the start's closure, which
 * every superstate holds again.  Superstates that are evicted as fast as
 * they are built cost their whole set each time.  Here a set is kept as a
 * flag for the part of the start's closure that recurs, plus the states
 * under way, in no order (sets are compared by stamping their members);
 * its transitions go by the machine's byte classes (bytes no edge tells
 * apart) and are memoised in a table of bounded size that starts over
 * when full, so the memory stays bounded whatever the text, and each step
 * costs the states under way, never the closure.
 *
 * Only machines without side effects are run here, each state having one
 * future; the sets found are those the superstates would stand for.
 */
#include <string.h>

#include <algorithm>

#include "automata/zqautomata.h"

namespace
{

struct sim_edge {
    uint32_t label; /* among the machine's distinct labels */
    uint32_t dest;
};

/* Where the cset edges of a state's closure lie: all a step reads of the
 * states it steps from, which it meets in no order, so kept apart from
 * the rest and small, to stay near. */
struct sim_range {
    uint32_t at; /* sim_no_closure until the closure is known */
    uint32_t count;
};

/* The rest of what the simulation knows of one NFA state. */
struct sim_state {
    uint32_t closure_at;
    uint32_t closure_count;
    uint32_t visit; /* met by the closure walk under way */
    /* Where a walk through it goes on: a state that is not kept and has
     * one edge, an epsilon one, holds nothing of a closure but what its
     * chain of such states leads to (a long alternation joins its ends
     * through one), so walks go to the end of the chain at once; other
     * states lead to themselves. */
    uint32_t onward;
    uint8_t keep;
    uint8_t is_final;
};

/* A cset edge of a closure, with where the closure of its end lies once
 * a step has looked it up. */
struct sim_reach {
    uint32_t label;
    uint32_t dest;
    uint32_t closure_at;
    uint32_t closure_count; /* sim_no_closure until looked up */
};

/* A state's mark: the generation that last stamped it, and whether it
 * belongs to the part of the start's closure that sets leave out.  One
 * word per state, so that the marks of a large machine stay near. */
constexpr uint32_t zq_sim_in_start = uint32_t{1} << 31;
constexpr uint32_t zq_sim_stamp_bits = zq_sim_in_start - 1;

/* A label as the set of byte classes it holds. */
struct sim_label {
    uint64_t classes[4];
};

struct sim_set {
    uint32_t hash;
    uint32_t members_at; /* in the member pool */
    uint32_t count;
    int32_t bucket_next;
    uint8_t with_start; /* the start's closure belongs to the set too */
    uint8_t is_final;
};

/* A growable array of plain values on the library's heap. */
template <class T> struct pool {
    T *items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;

    bool reserve(uint64_t want)
    {
        if (want <= capacity)
            return true;
        uint64_t grown = capacity ? capacity : 16;
        while (grown < want)
            grown *= 2;
        if (grown > UINT32_MAX / 2)
            return false;
        T *bigger = static_cast<T *>(zq_realloc(items, grown * sizeof(T)));
        if (!bigger)
            return false;
        items = bigger;
        capacity = static_cast<uint32_t>(grown);
        return true;
    }
    bool push(const T &value)
    {
        if (!reserve(uint64_t{count} + 1))
            return false;
        items[count++] = value;
        return true;
    }
    size_t bytes() const { return static_cast<size_t>(capacity) * sizeof(T); }
    /* The bytes reserve(want) would add. */
    size_t growth(uint64_t want) const
    {
        if (want <= capacity)
            return 0;
        uint64_t grown = capacity ? capacity : 16;
        while (grown < want)
            grown *= 2;
        return static_cast<size_t>(grown - capacity) * sizeof(T);
    }
    void release()
    {
        zq_free(items);
        items = nullptr;
        count = capacity = 0;
    }
};

constexpr int32_t sim_unknown = -1;
constexpr int32_t sim_dead = -2;
constexpr uint32_t sim_no_closure = UINT32_MAX;

/* The memo's room: a quarter of the cache's budget, and more for sets of many
 * members (on average) while it holds fewer than would be met again in a
 * text of many patterns, up to the most. */
constexpr uint32_t zq_sim_enough_sets = 8192;
constexpr uint32_t zq_sim_large_set = 64;
constexpr size_t zq_sim_least = size_t{1} << 16;
constexpr size_t zq_sim_most = size_t{1} << 25;
/* Steps per transition made from which a full memo doubles its room:
 * half the steps or more found their way in it. */
constexpr uint64_t zq_sim_reuse = 2;

} // namespace

struct zq_sim {
    uint32_t n; /* NFA states, ids 0 to n - 1 */
    zq_nfa_state_t **by_id;
    uint32_t *edge_at; /* n + 1 offsets into edges */
    sim_edge *edges;
    /* Edges test their label by class, in a table small enough to stay
     * near: a machine of many patterns has few distinct labels, and their
     * sets, each a block of its own, lie far apart. */
    sim_label *labels;
    uint32_t label_count;
    /* States a set is kept by: the final ones and those a set can be
     * entered at (the start, the ends of cset edges).  Every member of a
     * set lies in the closure of one entered, so the kept ones tell the
     * set; a step goes by the edges of their closures. */
    sim_state *states; /* by id */
    sim_range *ranges; /* by id */
    uint32_t *mark;    /* by id */
    uint32_t generation;

    /* Closures (the one future's destinations), made as kept states are
     * met: the kept states they hold, and the cset edges of all of their
     * states. */
    pool<uint32_t> closures;
    pool<sim_reach> reach;
    pool<uint32_t> walk; /* the closure walk's states to go */
    uint32_t visit_mark;

    uint32_t *start; /* the start's closure, by id */
    uint32_t start_count;
    bool start_final;

    zq_byte_classes bytes;

    /* What the start's closure does on each class: whether it reaches
     * the closure again, and the states it reaches besides. */
    bool *start_known;
    bool *start_again;
    uint32_t *start_step_at;
    uint32_t *start_step_count;
    pool<uint32_t> start_steps;

    /* The memo: sets, their members, their transitions by class. */
    pool<sim_set> sets;
    pool<uint32_t> members;
    pool<int32_t> moves;
    int32_t *buckets;
    uint32_t bucket_count; /* a power of two */
    size_t limit;          /* bytes the memo may hold before it starts over */

    pool<uint32_t> scratch;
    bool unsupported;

    /* Supersets scans started from lately, each held (so that its
     * address names it) with its number in the memo of that epoch. */
    struct known_set {
        zq_superset_t *set;
        int32_t number;
        uint32_t epoch;
    } known[4];
    uint32_t epoch; /* how many times the memo started over */
    /* Steps taken and transitions made since the memo last grew or
     * started over. */
    uint64_t stepped;
    uint64_t made;
    uint32_t known_next;
};

/* What the memo's pools hold. */
static size_t zq_sim_memo_bytes(const zq_sim *sim)
{
    return sim->sets.bytes() + sim->members.bytes() + sim->moves.bytes() +
           static_cast<size_t>(sim->bucket_count) * sizeof(int32_t);
}

static inline bool zq_sim_has(const zq_subset_t *set, unsigned c)
{
    return (set[c / 32] & zq_subset_singletons[c % 32]) != 0;
}

const size_t zq_sim_memo_most = zq_sim_most;

extern "C" size_t zq_sim_bytes(zq_t *machine)
{
    const zq_sim *sim = zq_machine_record_of(machine)->sim;
    if (!sim)
        return 0;
    return sizeof *sim + sim->n * (sizeof *sim->states + sizeof *sim->ranges + sizeof *sim->mark) +
           sim->label_count * sizeof *sim->labels +
           sim->closures.bytes() +
           sim->reach.bytes() + sim->walk.bytes() +
           sim->start_steps.bytes() + sim->sets.bytes() +
           sim->members.bytes() + sim->moves.bytes() + sim->scratch.bytes() +
           static_cast<size_t>(sim->bucket_count) * sizeof(int32_t);
}

extern "C" bool zq_sim_unsupported(const zq_sim *sim)
{
    return sim->unsupported;
}

extern "C" void zq_sim_free(zq_t *machine)
{
    zq_machine_record *record = zq_machine_record_of(machine);
    zq_sim *sim = record->sim;
    record->sim_credit = 0;
    record->sim_lease = 0;
    if (!sim)
        return;
    zq_free(sim->by_id);
    zq_free(sim->edge_at);
    zq_free(sim->edges);
    zq_free(sim->labels);
    zq_free(sim->states);
    zq_free(sim->ranges);
    zq_free(sim->mark);
    sim->closures.release();
    sim->reach.release();
    sim->walk.release();
    zq_free(sim->start);
    zq_free(sim->start_known);
    zq_free(sim->start_again);
    zq_free(sim->start_step_at);
    zq_free(sim->start_step_count);
    sim->start_steps.release();
    sim->sets.release();
    sim->members.release();
    sim->moves.release();
    zq_free(sim->buckets);
    sim->scratch.release();
    for (auto &k : sim->known)
        if (k.set)
            zq_release_superset(machine, k.set);
    zq_free(sim);
    record->sim = nullptr;
}

/* Each distinct label, as classes. */
static void zq_sim_labels(zq_sim *sim, const zq_subset_t *const *sets)
{
    for (uint32_t i = 0; i < sim->label_count; ++i) {
        sim_label &l = sim->labels[i];
        memset(&l, 0, sizeof l);
        for (int k = 0; k < sim->bytes.count; ++k)
            if (zq_sim_has(sets[i], sim->bytes.rep[k]))
                l.classes[k / 64] |= uint64_t{1} << (k % 64);
    }
}

/* Finds the closure of kept state id: the states its epsilon edges reach,
 * itself included, each met once (the machine has no other edges that
 * consume nothing); false without memory. */
static bool zq_sim_learn(zq_sim *sim, uint32_t id)
{
    if (++sim->visit_mark == 0) {
        for (uint32_t i = 0; i < sim->n; ++i)
            sim->states[i].visit = 0;
        sim->visit_mark = 1;
    }
    const uint32_t at = sim->closures.count;
    const uint32_t edges_at = sim->reach.count;
    pool<uint32_t> &todo = sim->walk;
    todo.count = 0;
    bool pushed = todo.push(id);
    sim->states[id].visit = sim->visit_mark;
    while (pushed && todo.count > 0) {
        const uint32_t m = todo.items[--todo.count];
        pushed = !sim->states[m].keep || sim->closures.push(m);
        for (uint32_t e = sim->edge_at[m]; pushed && e < sim->edge_at[m + 1]; ++e)
            pushed = sim->reach.push(
                sim_reach{sim->edges[e].label, sim->edges[e].dest, 0, sim_no_closure});
        for (zq_nfa_edge_t *e = sim->by_id[m]->edges; pushed && e; e = e->next) {
            if (e->kind != zq_edge_epsilon)
                continue;
            const uint32_t d = sim->states[e->dest->id].onward;
            if (sim->states[d].visit == sim->visit_mark)
                continue;
            sim->states[d].visit = sim->visit_mark;
            pushed = todo.push(d);
        }
    }
    if (!pushed) {
        sim->closures.count = at;
        sim->reach.count = edges_at;
        return false;
    }
    sim->states[id].closure_at = at;
    sim->states[id].closure_count = sim->closures.count - at;
    sim->ranges[id] = sim_range{edges_at, sim->reach.count - edges_at};
    return true;
}

/* A state that only passes on to the one state its epsilon edge leads to. */
static bool zq_sim_passes_on(const zq_sim *sim, uint32_t id)
{
    const zq_nfa_edge_t *e = sim->by_id[id]->edges;
    return !sim->states[id].keep && e && !e->next && e->kind == zq_edge_epsilon;
}

/* Fills every state's onward, following each chain once; false without
 * memory. */
static bool zq_sim_find_onward(zq_sim *sim)
{
    constexpr uint32_t unknown = UINT32_MAX;
    for (uint32_t id = 0; id < sim->n; ++id)
        sim->states[id].onward = zq_sim_passes_on(sim, id) ? unknown : id;
    pool<uint32_t> &chain = sim->walk;
    for (uint32_t id = 0; id < sim->n; ++id) {
        if (sim->states[id].onward != unknown)
            continue;
        /* Down the chain to a state whose onward is known; a chain that
         * comes back to itself ends where it closes. */
        chain.count = 0;
        uint32_t m = id;
        while (sim->states[m].onward == unknown && sim->states[m].visit == 0) {
            sim->states[m].visit = 1;
            if (!chain.push(m))
                return false;
            m = static_cast<uint32_t>(sim->by_id[m]->edges->dest->id);
        }
        const uint32_t end = sim->states[m].onward == unknown ? m : sim->states[m].onward;
        for (uint32_t j = 0; j < chain.count; ++j) {
            sim->states[chain.items[j]].onward = end;
            sim->states[chain.items[j]].visit = 0;
        }
    }
    return true;
}

static inline bool zq_sim_stamped(const zq_sim *sim, uint32_t id)
{
    return (sim->mark[id] & zq_sim_stamp_bits) == sim->generation;
}

static inline void zq_sim_stamp(zq_sim *sim, uint32_t id)
{
    sim->mark[id] = (sim->mark[id] & zq_sim_in_start) | sim->generation;
}

static inline bool zq_sim_in_start_p(const zq_sim *sim, uint32_t id)
{
    return (sim->mark[id] & zq_sim_in_start) != 0;
}

static inline bool zq_sim_known(zq_sim *sim, uint32_t id)
{
    return sim->ranges[id].at != sim_no_closure || zq_sim_learn(sim, id);
}

/* Adds what the closure of kept state id does on class k to the scratch
 * list; members of the start's closure are left out when with_start
 * holds. */
static bool zq_sim_step_state(zq_sim *sim, uint32_t id, int k, bool with_start)
{
    if (!zq_sim_known(sim, id))
        return false;
    const uint64_t bit = uint64_t{1} << (k % 64);
    const uint32_t first = sim->ranges[id].at;
    const uint32_t last = first + sim->ranges[id].count;
    for (uint32_t e = first; e < last; ++e) {
        sim_reach *edge = &sim->reach.items[e];
        if (!(sim->labels[edge->label].classes[k / 64] & bit))
            continue;
        if (edge->closure_count == sim_no_closure) {
            /* The pools may move while the closure is found. */
            const uint32_t dest = edge->dest;
            if (!zq_sim_known(sim, dest))
                return false;
            edge = &sim->reach.items[e];
            edge->closure_at = sim->states[dest].closure_at;
            edge->closure_count = sim->states[dest].closure_count;
        }
        const uint32_t *to = sim->closures.items + edge->closure_at;
        const uint32_t count = edge->closure_count;
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t d = to[j];
            if ((with_start && zq_sim_in_start_p(sim, d)) || zq_sim_stamped(sim, d))
                continue;
            zq_sim_stamp(sim, d);
            if (!sim->scratch.push(d))
                return false;
        }
    }
    return true;
}

static inline void zq_sim_next_generation(zq_sim *sim)
{
    if (++sim->generation > zq_sim_stamp_bits) {
        for (uint32_t id = 0; id < sim->n; ++id)
            sim->mark[id] &= zq_sim_in_start;
        sim->generation = 1;
    }
}

/* Whether the scratch list holds the whole start closure; if so, takes
 * its members out of the list. */
static bool zq_sim_fold_start(zq_sim *sim)
{
    if (sim->start_count == 0)
        return false;
    uint32_t held = 0;
    for (uint32_t j = 0; j < sim->scratch.count; ++j)
        held += zq_sim_in_start_p(sim, sim->scratch.items[j]);
    if (held != sim->start_count)
        return false;
    uint32_t kept = 0;
    for (uint32_t j = 0; j < sim->scratch.count; ++j)
        if (!zq_sim_in_start_p(sim, sim->scratch.items[j]))
            sim->scratch.items[kept++] = sim->scratch.items[j];
    sim->scratch.count = kept;
    return true;
}

static bool zq_sim_start_step(zq_sim *sim, int k)
{
    if (sim->start_known[k])
        return true;
    sim->scratch.count = 0;
    zq_sim_next_generation(sim);
    for (uint32_t j = 0; j < sim->start_count; ++j)
        if (!zq_sim_step_state(sim, sim->start[j], k, false))
            return false;
    const bool again = zq_sim_fold_start(sim);
    const uint32_t at = sim->start_steps.count;
    for (uint32_t j = 0; j < sim->scratch.count; ++j)
        if (!sim->start_steps.push(sim->scratch.items[j])) {
            sim->start_steps.count = at;
            return false;
        }
    sim->start_again[k] = again;
    sim->start_step_at[k] = at;
    sim->start_step_count[k] = sim->scratch.count;
    sim->start_known[k] = true;
    return true;
}

static void zq_sim_forget_memo(zq_sim *sim)
{
    sim->epoch += 1;
    sim->sets.count = 0;
    sim->members.count = 0;
    sim->moves.count = 0;
    for (uint32_t i = 0; i < sim->bucket_count; ++i)
        sim->buckets[i] = -1;
}

/* Independent of the order of the ids, which are found in no order. */
static uint32_t zq_sim_hash(bool with_start, const uint32_t *ids, uint32_t count)
{
    uint64_t h = with_start ? 0x9E3779B97F4A7C15u : 0x632BE59BD9B4E019u;
    for (uint32_t j = 0; j < count; ++j) {
        uint64_t x = (ids[j] + 1) * 0xBF58476D1CE4E5B9u;
        h += x ^ (x >> 31);
    }
    return static_cast<uint32_t>(h ^ (h >> 32));
}

static bool zq_sim_grow_buckets(zq_sim *sim)
{
    const uint32_t capacity = sim->bucket_count ? sim->bucket_count * 2 : 1024;
    int32_t *buckets = static_cast<int32_t *>(zq_malloc(capacity * sizeof(int32_t)));
    if (!buckets)
        return false;
    for (uint32_t i = 0; i < capacity; ++i)
        buckets[i] = -1;
    for (uint32_t s = 0; s < sim->sets.count; ++s) {
        sim_set &set = sim->sets.items[s];
        const uint32_t at = set.hash & (capacity - 1);
        set.bucket_next = buckets[at];
        buckets[at] = static_cast<int32_t>(s);
    }
    zq_free(sim->buckets);
    sim->buckets = buckets;
    sim->bucket_count = capacity;
    return true;
}

/* Whether the members of a set are all stamped in this generation. */
static bool zq_sim_all_stamped(const zq_sim *sim, const sim_set &set)
{
    const uint32_t *ids = sim->members.items + set.members_at;
    for (uint32_t j = 0; j < set.count; ++j)
        if (!zq_sim_stamped(sim, ids[j]))
            return false;
    return true;
}

/* The memo's number for the set of the scratch list, made when new; -1
 * without memory.  Every id of the list, and no other outside the
 * start's closure, is stamped with the present generation, so a set of as
 * many members, all stamped, is the same set.  A full memo starts over
 * first, so the numbers of earlier sets are gone when *forgot comes back
 * true. */
static int32_t zq_sim_intern(zq_sim *sim, bool with_start, bool *forgot)
{
    uint32_t *ids = sim->scratch.items;
    const uint32_t count = sim->scratch.count;
    const uint32_t hash = zq_sim_hash(with_start, ids, count);
    if (sim->bucket_count) {
        for (int32_t s = sim->buckets[hash & (sim->bucket_count - 1)]; s >= 0;
             s = sim->sets.items[s].bucket_next) {
            const sim_set &set = sim->sets.items[s];
            if (set.hash == hash && set.count == count && set.with_start == with_start &&
                zq_sim_all_stamped(sim, set))
                return s;
        }
    }
    /* Full when its pools would have to grow past its room, or past the
     * most: what a memo holds once full stays what it holds.  Small sets
     * are cheap to make again, but large ones cost all their members each
     * time: past its room the memo keeps enough of those to be met again. */
    const size_t grown = zq_sim_memo_bytes(sim) + sim->sets.growth(uint64_t{sim->sets.count} + 1) +
                         sim->members.growth(uint64_t{sim->members.count} + count) +
                         sim->moves.growth(uint64_t{sim->moves.count} +
                                           static_cast<uint32_t>(sim->bytes.count)) +
                         (sim->sets.count >= sim->bucket_count
                              ? static_cast<size_t>(sim->bucket_count) * 2 * sizeof(int32_t)
                              : 0);
    const bool large = sim->members.count >= zq_sim_large_set * uint64_t{sim->sets.count};
    auto full = [&] {
        return sim->sets.count > 0 && grown > zq_sim_memo_bytes(sim) &&
               ((grown > sim->limit && (!large || sim->sets.count >= zq_sim_enough_sets)) ||
                grown > zq_sim_most);
    };
    bool is_full = full();
    /* Most steps still finding their way in a full memo: the text goes
     * through more sets again than it holds, and it earns room. */
    if (is_full && sim->limit < zq_sim_most && sim->stepped >= zq_sim_reuse * sim->made) {
        sim->limit = std::min(sim->limit * 2, zq_sim_most);
        sim->stepped = sim->made = 0;
        is_full = full();
    }
    if (is_full) {
        zq_sim_forget_memo(sim);
        sim->stepped = sim->made = 0;
        *forgot = true;
    }
    if (sim->sets.count >= sim->bucket_count && !zq_sim_grow_buckets(sim))
        return -1;
    if (!sim->sets.reserve(uint64_t{sim->sets.count} + 1) ||
        !sim->members.reserve(uint64_t{sim->members.count} + count) ||
        !sim->moves.reserve(uint64_t{sim->moves.count} + static_cast<uint32_t>(sim->bytes.count)))
        return -1;
    sim_set set;
    set.hash = hash;
    set.members_at = sim->members.count;
    set.count = count;
    set.with_start = with_start ? 1 : 0;
    set.is_final = with_start && sim->start_final ? 1 : 0;
    for (uint32_t j = 0; j < count; ++j) {
        sim->members.items[sim->members.count++] = ids[j];
        if (sim->states[ids[j]].is_final)
            set.is_final = 1;
    }
    const int32_t number = static_cast<int32_t>(sim->sets.count);

    const uint32_t at = hash & (sim->bucket_count - 1);
    set.bucket_next = sim->buckets[at];
    sim->buckets[at] = number;
    sim->sets.items[sim->sets.count++] = set;
    for (int k = 0; k < sim->bytes.count; ++k)
        sim->moves.items[sim->moves.count++] = sim_unknown;
    return number;
}

/* Where set s goes on class k: a set's number, sim_dead, or -1 without
 * memory.  *forgot as for zq_sim_intern. */
static int32_t zq_sim_move(zq_sim *sim, int32_t s, int k, bool *forgot)
{
    sim->made += 1;
    const bool with = sim->sets.items[s].with_start != 0;
    if (with && !zq_sim_start_step(sim, k))
        return -1;
    sim->scratch.count = 0;
    zq_sim_next_generation(sim);
    bool with_next = false;
    if (with) {
        with_next = sim->start_again[k];
        const uint32_t *ids = sim->start_steps.items + sim->start_step_at[k];
        for (uint32_t j = 0; j < sim->start_step_count[k]; ++j) {
            zq_sim_stamp(sim, ids[j]);
            if (!sim->scratch.push(ids[j]))
                return -1;
        }
    }
    const uint32_t at = sim->sets.items[s].members_at;
    const uint32_t count = sim->sets.items[s].count;
    /* Members lie anywhere among the states: where their edges lie is
     * asked for a few members ahead. */
    constexpr uint32_t ahead = 8;
    for (uint32_t j = 0; j < count; ++j) {
        if (j + ahead < count)
            __builtin_prefetch(&sim->ranges[sim->members.items[at + j + ahead]]);
        if (!zq_sim_step_state(sim, sim->members.items[at + j], k, with_next))
            return -1;
    }
    if (!with_next)
        with_next = zq_sim_fold_start(sim);
    if (!with_next && sim->scratch.count == 0) {
        sim->moves.items[static_cast<size_t>(s) * sim->bytes.count + k] = sim_dead;
        return sim_dead;
    }
    const int32_t to = zq_sim_intern(sim, with_next, forgot);
    if (to >= 0 && !*forgot)
        sim->moves.items[static_cast<size_t>(s) * sim->bytes.count + k] = to;
    return to;
}

/* The simulation of a machine, made on first use; null without memory or
 * when the machine has side effects or ids that do not number its states. */
static zq_sim *zq_sim_of(zq_t *machine, size_t limit)
{
    zq_machine_record *record = zq_machine_record_of(machine);
    if (record->sim)
        return record->sim->unsupported ? nullptr : record->sim;
    zq_sim *sim = zq_new_zeroed<zq_sim>();
    if (!sim)
        return nullptr;
    record->sim = sim;
    uint32_t n = 0, edges = 0;
    for (zq_nfa_state_t *s = machine->states; s; s = s->next, ++n)
        for (zq_nfa_edge_t *e = s->edges; e; e = e->next) {
            if (e->kind == zq_edge_side_effect)
                sim->unsupported = true;
            if (e->kind == zq_edge_cset)
                ++edges;
        }
    if (sim->unsupported || n == 0 || !machine->start_state || machine->charset_size != 256)
        goto unsupported;
    sim->n = n;
    sim->by_id = static_cast<zq_nfa_state_t **>(zq_calloc(n, sizeof *sim->by_id));
    sim->edge_at = static_cast<uint32_t *>(zq_calloc(n + 1, sizeof *sim->edge_at));
    sim->edges = static_cast<sim_edge *>(zq_calloc(edges ? edges : 1, sizeof *sim->edges));
    sim->states = static_cast<sim_state *>(zq_calloc(n, sizeof *sim->states));
    sim->ranges = static_cast<sim_range *>(zq_calloc(n, sizeof *sim->ranges));
    sim->mark = static_cast<uint32_t *>(zq_calloc(n, sizeof *sim->mark));
    sim->start_known = static_cast<bool *>(zq_calloc(256, sizeof(bool)));
    sim->start_again = static_cast<bool *>(zq_calloc(256, sizeof(bool)));
    sim->start_step_at = static_cast<uint32_t *>(zq_calloc(256, sizeof(uint32_t)));
    sim->start_step_count = static_cast<uint32_t *>(zq_calloc(256, sizeof(uint32_t)));
    if (!sim->by_id || !sim->edge_at || !sim->edges || !sim->states || !sim->ranges || !sim->mark || !sim->start_known ||
        !sim->start_again || !sim->start_step_at || !sim->start_step_count)
        goto failed;
    for (zq_nfa_state_t *s = machine->states; s; s = s->next) {
        if (s->id < 0 || static_cast<uint32_t>(s->id) >= n || sim->by_id[s->id])
            goto unsupported;
        sim->by_id[s->id] = s;
        sim->states[s->id].is_final = (s->flags & ZQ_STATE_IS_FINAL) ? 1 : 0;
        sim->ranges[s->id].at = sim_no_closure;
    }
    {
        const zq_subset_t **sets =
            static_cast<const zq_subset_t **>(zq_malloc(2 * size_t{edges} * sizeof *sets));
        uint32_t *number = static_cast<uint32_t *>(zq_malloc(size_t{edges} * sizeof *number));
        long distinct = -1;
        if (sets && number) {
            uint32_t at = 0;
            for (uint32_t id = 0; id < n; ++id) {
                sim->edge_at[id] = at;
                for (zq_nfa_edge_t *e = sim->by_id[id]->edges; e; e = e->next)
                    if (e->kind == zq_edge_cset) {
                        sets[at] = reinterpret_cast<const zq_subset_t *>(e->label);
                        sim->edges[at++].dest = static_cast<uint32_t>(e->dest->id);
                        sim->states[e->dest->id].keep = 1;
                    }
                if (sim->states[id].is_final)
                    sim->states[id].keep = 1;
            }
            sim->edge_at[n] = at;
            sim->states[machine->start_state->id].keep = 1;
            distinct = zq_number_labels(sets, edges, number, sets + edges);
        }
        if (distinct >= 0)
            sim->labels = static_cast<sim_label *>(
                zq_malloc(static_cast<size_t>(distinct ? distinct : 1) * sizeof *sim->labels));
        if (sim->labels) {
            for (uint32_t e = 0; e < edges; ++e)
                sim->edges[e].label = number[e];
            sim->label_count = static_cast<uint32_t>(distinct);
            zq_byte_classes_of(&sim->bytes, sets + edges, sim->label_count);
            zq_sim_labels(sim, sets + edges);
        }
        zq_free(sets);
        zq_free(number);
        if (!sim->labels || !zq_sim_find_onward(sim))
            goto failed;
    }
    sim->generation = 1;
    {
        const uint32_t start_id = static_cast<uint32_t>(machine->start_state->id);
        if (!zq_sim_known(sim, start_id)) {
            if (sim->unsupported)
                goto unsupported;
            goto failed;
        }
        const uint32_t count = sim->states[start_id].closure_count;
        const uint32_t *ids = sim->closures.items + sim->states[start_id].closure_at;
        sim->start = static_cast<uint32_t *>(zq_malloc((count ? count : 1) * sizeof(uint32_t)));
        if (!sim->start)
            goto failed;
        memcpy(sim->start, ids, count * sizeof(uint32_t));
        /* The part of the start's closure that the commonest class leads
         * back to is what every set of an unanchored scan holds. */
        int common = 0, widest = 0;
        for (int k = 0; k < sim->bytes.count; ++k) {
            int bytes = 0;
            for (int b = 0; b < 256; ++b)
                bytes += sim->bytes.of[b] == k;
            if (bytes > widest) {
                widest = bytes;
                common = k;
            }
        }
        sim->scratch.count = 0;
        for (uint32_t j = 0; j < count; ++j)
            if (!zq_sim_step_state(sim, sim->start[j], common, false)) {
                if (sim->unsupported)
                    goto unsupported;
                goto failed;
            }
        uint32_t kept = 0;
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t id = sim->start[j];
            if (!zq_sim_stamped(sim, id))
                continue;
            sim->start[kept++] = id;
            sim->mark[id] |= zq_sim_in_start;
            if (sim->states[id].is_final)
                sim->start_final = true;
        }
        sim->start_count = kept;
    }
    sim->limit = limit;
    return sim;

unsupported:
    zq_sim_free(machine);
    sim = zq_new_zeroed<zq_sim>();
    if (sim) {
        sim->unsupported = true;
        record->sim = sim;
    }
    return nullptr;
failed:
    zq_sim_free(machine);
    return nullptr;
}

/* The memo's number for the members of a superset. */
static int32_t zq_sim_set_of(zq_t *machine, zq_sim *sim, zq_superset_t *set, bool *forgot)
{
    for (const auto &k : sim->known)
        if (k.set == set && k.epoch == sim->epoch)
            return k.number;
    sim->scratch.count = 0;
    zq_sim_next_generation(sim);
    for (zq_superset_t *m = set; m && m->state; m = m->rest) {
        const int32_t id = m->state->id;
        if (id < 0 || static_cast<uint32_t>(id) >= sim->n || sim->by_id[id] != m->state) {
            sim->unsupported = true;
            return -1;
        }
        if (!sim->states[id].keep || zq_sim_stamped(sim, id))
            continue;
        zq_sim_stamp(sim, id);
        if (!sim->scratch.push(static_cast<uint32_t>(id)))
            return -1;
    }
    const bool with = zq_sim_fold_start(sim);
    const int32_t number = zq_sim_intern(sim, with, forgot);
    if (number < 0)
        return number;
    auto &slot = sim->known[sim->known_next++ % 4];
    if (slot.set != set) {
        set->refs += 1;
        if (slot.set)
            zq_release_superset(machine, slot.set);
    }
    slot = {set, number, sim->epoch};
    return number;
}

/* The superset of memo set s, consed as zq_build_destination conses: from
 * the highest id down.  Its members are the closures of the kept ones.
 * Null without memory. */
static zq_superset_t *zq_sim_superset(zq_t *machine, zq_sim *sim, int32_t s)
{
    zq_superset_t *empty = zq_superset_cons(machine, nullptr, nullptr);
    if (!empty)
        return nullptr;
    const sim_set set = sim->sets.items[s];
    pool<uint32_t> ids;
    zq_sim_next_generation(sim);
    const uint32_t kept = set.count + (set.with_start ? sim->start_count : 0);
    for (uint32_t j = 0; j < kept; ++j) {
        const uint32_t id = j < set.count ? sim->members.items[set.members_at + j]
                                          : sim->start[j - set.count];
        /* Met in the closure of one before: its own lies in that too. */
        if (zq_sim_stamped(sim, id))
            continue;
        zq_nfa_state_t *state = sim->by_id[id];
        const zq_possible_future_t *f = zq_state_possible_futures(machine, state);
        if (!f && !(state->flags & ZQ_STATE_FUTURES_KNOWN)) {
            ids.release();
            return nullptr;
        }
        for (zq_state_set_t *d = f ? f->destinations : nullptr; d; d = d->rest) {
            const uint32_t m = static_cast<uint32_t>(d->state->id);
            if (zq_sim_stamped(sim, m))
                continue;
            zq_sim_stamp(sim, m);
            if (!ids.push(m)) {
                ids.release();
                return nullptr;
            }
        }
    }
    std::sort(ids.items, ids.items + ids.count);
    zq_superset_t *acc = empty;
    for (uint32_t j = ids.count; j-- > 0;) {
        zq_superset_t *cell = zq_superset_cons(machine, sim->by_id[ids.items[j]], acc);
        if (!cell) {
            if (acc != empty) {
                acc->refs += 1;
                zq_release_superset(machine, acc);
            }
            ids.release();
            return nullptr;
        }
        acc = cell;
    }
    ids.release();
    return acc;
}

/* The memo's room for a machine of this cache. */
static size_t zq_sim_limit(const zq_cache_t *cache)
{
    const size_t limit = cache ? static_cast<size_t>(cache->budget) / 4 : 0;
    return std::clamp(limit, zq_sim_least, zq_sim_most);
}

/* Where set s goes on every class, into to[]; false when the memo
 * started over on the way (the numbers are then stale) or memory ran
 * out. */
static bool zq_sim_targets(zq_sim *sim, int32_t s, int32_t *to)
{
    for (int k = 0; k < sim->bytes.count; ++k) {
        int32_t t = sim->moves.items[static_cast<size_t>(s) * sim->bytes.count + k];
        bool forgot = false;
        if (t == sim_unknown)
            t = zq_sim_move(sim, s, k, &forgot);
        if (forgot || t == -1)
            return false;
        to[k] = t;
    }
    return true;
}

extern "C" int zq_sim_idle_byte(zq_t *machine, zq_superset_t *start, unsigned char leaving[256])
{
    zq_sim *sim = zq_sim_of(machine, zq_sim_limit(machine->superstate_cache));
    if (!sim)
        return -1;
    bool forgot = false;
    const int32_t s = zq_sim_set_of(machine, sim, start, &forgot);
    int32_t to[256];
    if (s < 0 || !zq_sim_targets(sim, s, to))
        return -1;
    /* Few distinct targets: each is counted in a short list of those met
     * so far, in the order of their first bytes. */
    struct tally {
        int32_t target;
        int first;
        int count;
    } seen[256];
    int distinct = 0;
    for (int b = 0; b < 256; ++b) {
        const int32_t t = to[sim->bytes.of[b]];
        int k = 0;
        while (k < distinct && seen[k].target != t)
            ++k;
        if (k == distinct)
            seen[distinct++] = tally{t, b, 0};
        seen[k].count += 1;
    }
    int best = 0;
    for (int j = 1; j < distinct; ++j)
        if (seen[j].count > seen[best].count)
            best = j;
    const int32_t idle = seen[best].target;
    memset(leaving, 1, 256);
    if (idle >= 0) {
        if (!zq_sim_targets(sim, idle, to))
            return -1;
        for (int b = 0; b < 256; ++b)
            leaving[b] = to[sim->bytes.of[b]] != idle;
    }
    return seen[best].first;
}

extern "C" int zq_sim_scan(zq_t *machine, zq_superset_t *from, const unsigned char *text,
                           int first, int last, bool backwards, zq_superset_t *home,
                           const zq_byte_finder *leave, zq_sim_note_t note, void *closure,
                           zq_superset_t **reached, int *scanned)
{
    *scanned = 0;
    zq_sim *sim = zq_sim_of(machine, zq_sim_limit(machine->superstate_cache));
    if (!sim) {
        zq_sim *left = zq_machine_record_of(machine)->sim;
        return left && left->unsupported ? -3 : -1;
    }
    bool forgot = false;
    int32_t home_at = -1;
    if (home && leave && !backwards) {
        home_at = zq_sim_set_of(machine, sim, home, &forgot);
        if (home_at < 0)
            return sim->unsupported ? -3 : -1;
    }
    forgot = false;
    int32_t s = zq_sim_set_of(machine, sim, from, &forgot);
    if (s < 0)
        return sim->unsupported ? -3 : -1;
    if (forgot)
        home_at = -1;
    const uint8_t *class_of = sim->bytes.of;
    const int step = backwards ? -1 : 1;
    const int stop = backwards ? first - 1 : last;
    const int begin = backwards ? last - 1 : first;
    int i = begin;
    auto taken = [&] {
        const int t = backwards ? begin - i + 1 : i - begin + 1;
        sim->stepped += static_cast<uint64_t>(t);
        return t;
    };
    for (; i != stop; i += step) {
        if (s == home_at) {
            i = zq_byte_finder_next(leave, text, i, last);
            if (i >= last)
                break;
        }
        const int k = class_of[text[i]];
        int32_t to = sim->moves.items[static_cast<size_t>(s) * sim->bytes.count + k];
        if (to < 0) {
            if (to == sim_dead)
                return *scanned = taken(), 1;
            forgot = false;
            to = zq_sim_move(sim, s, k, &forgot);
            if (to == sim_dead)
                return *scanned = taken(), 1;
            if (to < 0)
                return *scanned = taken(), -1;
            if (forgot)
                home_at = -1;
        }
        s = to;
        if (sim->sets.items[s].is_final) {
            const int said = note(closure, i);
            if (said <= 0)
                return *scanned = taken(), said;
        }
    }
    *scanned = last - first;
    sim->stepped += static_cast<uint64_t>(*scanned);
    if (reached) {
        *reached = zq_sim_superset(machine, sim, s);
        if (!*reached)
            return -1;
    }
    return 2;
}
