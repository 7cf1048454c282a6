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
    const zq_subset_t *label;
    uint32_t dest;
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
    uint8_t *is_final;
    /* States a set is kept by: those that consume, the final ones, and
     * those a set can be entered at (the start, the ends of cset edges).
     * The rest only pass on to others: every member of a set is reached
     * from one kept, so the kept ones tell the set. */
    uint8_t *keep;
    uint8_t *in_start;
    uint32_t *stamp;
    uint32_t generation;

    /* Closures (the one future's destinations), made as states are met. */
    uint32_t *closure_at; /* sim_no_closure until known */
    uint32_t *closure_count;
    pool<uint32_t> closures;

    uint32_t *start; /* the start's closure, by id */
    uint32_t start_count;
    bool start_final;

    uint8_t class_of[256];
    uint8_t class_rep[256];
    int classes;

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
    return sizeof *sim + sim->n + sim->closures.bytes() + sim->start_steps.bytes() + sim->sets.bytes() +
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
    zq_free(sim->is_final);
    zq_free(sim->keep);
    zq_free(sim->in_start);
    zq_free(sim->stamp);
    zq_free(sim->closure_at);
    zq_free(sim->closure_count);
    sim->closures.release();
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

/* Bytes no cset edge tells apart share a class: each label splits the
 * classes it cuts. */
static void zq_sim_classes(zq_sim *sim)
{
    memset(sim->class_of, 0, sizeof sim->class_of);
    int classes = 1;
    const zq_subset_t *previous = nullptr;
    for (uint32_t i = 0; i < sim->edge_at[sim->n] && classes < 256; ++i) {
        const zq_subset_t *label = sim->edges[i].label;
        if (previous && memcmp(previous, label, 8 * sizeof(zq_subset_t)) == 0)
            continue;
        previous = label;
        int16_t split[256];
        for (int k = 0; k < classes; ++k)
            split[k] = -1;
        /* A class keeps its number for its bytes outside the label. */
        bool outside[256] = {};
        for (int b = 0; b < 256; ++b)
            if (!zq_sim_has(label, static_cast<unsigned>(b)))
                outside[sim->class_of[b]] = true;
        int next = classes;
        for (int b = 0; b < 256; ++b) {
            if (!zq_sim_has(label, static_cast<unsigned>(b)))
                continue;
            const int k = sim->class_of[b];
            if (!outside[k])
                continue;
            if (split[k] < 0)
                split[k] = static_cast<int16_t>(next++);
            sim->class_of[b] = static_cast<uint8_t>(split[k]);
        }
        classes = next;
    }
    sim->classes = classes;
    for (int b = 255; b >= 0; --b)
        sim->class_rep[sim->class_of[b]] = static_cast<uint8_t>(b);
}

/* The closure of a state, as ids; null with *count 0 when it could not be
 * had (memory) or is not one effect-free future. */
static const uint32_t *zq_sim_closure(zq_t *machine, zq_sim *sim, uint32_t id, uint32_t *count,
                                      bool *failed)
{
    if (sim->closure_at[id] == sim_no_closure) {
        zq_nfa_state_t *state = sim->by_id[id];
        zq_possible_future_t *f = zq_state_possible_futures(machine, state);
        if (!f && !(state->flags & ZQ_STATE_FUTURES_KNOWN)) {
            *failed = true;
            *count = 0;
            return nullptr;
        }
        if (f && (f->next || f->effects)) {
            sim->unsupported = true;
            *failed = true;
            *count = 0;
            return nullptr;
        }
        const uint32_t at = sim->closures.count;
        uint32_t k = 0;
        for (zq_state_set_t *d = f ? f->destinations : nullptr; d; d = d->rest) {
            if (!sim->keep[d->state->id])
                continue;
            ++k;
            if (!sim->closures.push(static_cast<uint32_t>(d->state->id))) {
                sim->closures.count = at;
                *failed = true;
                *count = 0;
                return nullptr;
            }
        }
        sim->closure_at[id] = at;
        sim->closure_count[id] = k;
    }
    *count = sim->closure_count[id];
    return sim->closures.items + sim->closure_at[id];
}

/* Adds what the edges of state id do on class k to the scratch list;
 * members of the start's closure are left out when with_start holds. */
static bool zq_sim_step_state(zq_t *machine, zq_sim *sim, uint32_t id, int k, bool with_start)
{
    const unsigned rep = sim->class_rep[k];
    for (uint32_t e = sim->edge_at[id]; e < sim->edge_at[id + 1]; ++e) {
        if (!zq_sim_has(sim->edges[e].label, rep))
            continue;
        uint32_t count;
        bool failed = false;
        const uint32_t *to = zq_sim_closure(machine, sim, sim->edges[e].dest, &count, &failed);
        if (failed)
            return false;
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t d = to[j];
            if ((with_start && sim->in_start[d]) || sim->stamp[d] == sim->generation)
                continue;
            sim->stamp[d] = sim->generation;
            if (!sim->scratch.push(d))
                return false;
        }
    }
    return true;
}

static inline void zq_sim_next_generation(zq_sim *sim)
{
    if (++sim->generation == 0) {
        memset(sim->stamp, 0, sim->n * sizeof *sim->stamp);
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
        held += sim->in_start[sim->scratch.items[j]];
    if (held != sim->start_count)
        return false;
    uint32_t kept = 0;
    for (uint32_t j = 0; j < sim->scratch.count; ++j)
        if (!sim->in_start[sim->scratch.items[j]])
            sim->scratch.items[kept++] = sim->scratch.items[j];
    sim->scratch.count = kept;
    return true;
}

static bool zq_sim_start_step(zq_t *machine, zq_sim *sim, int k)
{
    if (sim->start_known[k])
        return true;
    sim->scratch.count = 0;
    zq_sim_next_generation(sim);
    for (uint32_t j = 0; j < sim->start_count; ++j)
        if (!zq_sim_step_state(machine, sim, sim->start[j], k, false))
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
        if (sim->stamp[ids[j]] != sim->generation)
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
                                           static_cast<uint32_t>(sim->classes)) +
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
        !sim->moves.reserve(uint64_t{sim->moves.count} + static_cast<uint32_t>(sim->classes)))
        return -1;
    sim_set set;
    set.hash = hash;
    set.members_at = sim->members.count;
    set.count = count;
    set.with_start = with_start ? 1 : 0;
    set.is_final = with_start && sim->start_final ? 1 : 0;
    for (uint32_t j = 0; j < count; ++j) {
        sim->members.items[sim->members.count++] = ids[j];
        if (sim->is_final[ids[j]])
            set.is_final = 1;
    }
    const int32_t number = static_cast<int32_t>(sim->sets.count);

    const uint32_t at = hash & (sim->bucket_count - 1);
    set.bucket_next = sim->buckets[at];
    sim->buckets[at] = number;
    sim->sets.items[sim->sets.count++] = set;
    for (int k = 0; k < sim->classes; ++k)
        sim->moves.items[sim->moves.count++] = sim_unknown;
    return number;
}

/* Where set s goes on class k: a set's number, sim_dead, or -1 without
 * memory.  *forgot as for zq_sim_intern. */
static int32_t zq_sim_move(zq_t *machine, zq_sim *sim, int32_t s, int k, bool *forgot)
{
    sim->made += 1;
    const bool with = sim->sets.items[s].with_start != 0;
    if (with && !zq_sim_start_step(machine, sim, k))
        return -1;
    sim->scratch.count = 0;
    zq_sim_next_generation(sim);
    bool with_next = false;
    if (with) {
        with_next = sim->start_again[k];
        const uint32_t *ids = sim->start_steps.items + sim->start_step_at[k];
        for (uint32_t j = 0; j < sim->start_step_count[k]; ++j) {
            sim->stamp[ids[j]] = sim->generation;
            if (!sim->scratch.push(ids[j]))
                return -1;
        }
    }
    const uint32_t at = sim->sets.items[s].members_at;
    const uint32_t count = sim->sets.items[s].count;
    for (uint32_t j = 0; j < count; ++j)
        if (!zq_sim_step_state(machine, sim, sim->members.items[at + j], k, with_next))
            return -1;
    if (!with_next)
        with_next = zq_sim_fold_start(sim);
    if (!with_next && sim->scratch.count == 0) {
        sim->moves.items[static_cast<size_t>(s) * sim->classes + k] = sim_dead;
        return sim_dead;
    }
    const int32_t to = zq_sim_intern(sim, with_next, forgot);
    if (to >= 0 && !*forgot)
        sim->moves.items[static_cast<size_t>(s) * sim->classes + k] = to;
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
    sim->is_final = static_cast<uint8_t *>(zq_calloc(n, 1));
    sim->keep = static_cast<uint8_t *>(zq_calloc(n, 1));
    sim->in_start = static_cast<uint8_t *>(zq_calloc(n, 1));
    sim->stamp = static_cast<uint32_t *>(zq_calloc(n, sizeof *sim->stamp));
    sim->closure_at = static_cast<uint32_t *>(zq_malloc(n * sizeof *sim->closure_at));
    sim->closure_count = static_cast<uint32_t *>(zq_calloc(n, sizeof *sim->closure_count));
    sim->start_known = static_cast<bool *>(zq_calloc(256, sizeof(bool)));
    sim->start_again = static_cast<bool *>(zq_calloc(256, sizeof(bool)));
    sim->start_step_at = static_cast<uint32_t *>(zq_calloc(256, sizeof(uint32_t)));
    sim->start_step_count = static_cast<uint32_t *>(zq_calloc(256, sizeof(uint32_t)));
    if (!sim->by_id || !sim->edge_at || !sim->edges || !sim->is_final || !sim->keep ||
        !sim->in_start ||
        !sim->stamp || !sim->closure_at || !sim->closure_count || !sim->start_known ||
        !sim->start_again || !sim->start_step_at || !sim->start_step_count)
        goto failed;
    for (zq_nfa_state_t *s = machine->states; s; s = s->next) {
        if (s->id < 0 || static_cast<uint32_t>(s->id) >= n || sim->by_id[s->id])
            goto unsupported;
        sim->by_id[s->id] = s;
        sim->is_final[s->id] = (s->flags & ZQ_STATE_IS_FINAL) ? 1 : 0;
        sim->closure_at[s->id] = sim_no_closure;
    }
    {
        uint32_t at = 0;
        for (uint32_t id = 0; id < n; ++id) {
            sim->edge_at[id] = at;
            for (zq_nfa_edge_t *e = sim->by_id[id]->edges; e; e = e->next)
                if (e->kind == zq_edge_cset) {
                    sim->edges[at++] = sim_edge{reinterpret_cast<const zq_subset_t *>(e->label),
                                                static_cast<uint32_t>(e->dest->id)};
                    sim->keep[id] = 1;
                    sim->keep[e->dest->id] = 1;
                }
            if (sim->is_final[id])
                sim->keep[id] = 1;
        }
        sim->edge_at[n] = at;
        sim->keep[machine->start_state->id] = 1;
    }
    zq_sim_classes(sim);
    sim->generation = 1;
    {
        uint32_t count;
        bool failed = false;
        const uint32_t *ids = zq_sim_closure(machine, sim,
                                             static_cast<uint32_t>(machine->start_state->id),
                                             &count, &failed);
        if (failed) {
            if (sim->unsupported)
                goto unsupported;
            goto failed;
        }
        sim->start = static_cast<uint32_t *>(zq_malloc((count ? count : 1) * sizeof(uint32_t)));
        if (!sim->start)
            goto failed;
        memcpy(sim->start, ids, count * sizeof(uint32_t));
        /* The part of the start's closure that the commonest class leads
         * back to is what every set of an unanchored scan holds. */
        int common = 0, widest = 0;
        for (int k = 0; k < sim->classes; ++k) {
            int bytes = 0;
            for (int b = 0; b < 256; ++b)
                bytes += sim->class_of[b] == k;
            if (bytes > widest) {
                widest = bytes;
                common = k;
            }
        }
        sim->scratch.count = 0;
        for (uint32_t j = 0; j < count; ++j)
            if (!zq_sim_step_state(machine, sim, sim->start[j], common, false)) {
                if (sim->unsupported)
                    goto unsupported;
                goto failed;
            }
        uint32_t kept = 0;
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t id = sim->start[j];
            if (sim->stamp[id] != sim->generation)
                continue;
            sim->start[kept++] = id;
            sim->in_start[id] = 1;
            if (sim->is_final[id])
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
        if (!sim->keep[id] || sim->stamp[id] == sim->generation)
            continue;
        sim->stamp[id] = sim->generation;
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
        if (sim->stamp[id] == sim->generation)
            continue;
        zq_nfa_state_t *state = sim->by_id[id];
        const zq_possible_future_t *f = zq_state_possible_futures(machine, state);
        if (!f && !(state->flags & ZQ_STATE_FUTURES_KNOWN)) {
            ids.release();
            return nullptr;
        }
        for (zq_state_set_t *d = f ? f->destinations : nullptr; d; d = d->rest) {
            const uint32_t m = static_cast<uint32_t>(d->state->id);
            if (sim->stamp[m] == sim->generation)
                continue;
            sim->stamp[m] = sim->generation;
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

extern "C" int zq_sim_scan(zq_t *machine, zq_superset_t *from, const unsigned char *text,
                           int first, int last, bool backwards, zq_superset_t *home,
                           const zq_byte_finder *leave, zq_sim_note_t note, void *closure,
                           zq_superset_t **reached, int *scanned)
{
    *scanned = 0;
    const zq_cache_t *cache = machine->superstate_cache;
    size_t limit = cache ? static_cast<size_t>(cache->budget) / 4 : 0;
    limit = std::clamp(limit, zq_sim_least, zq_sim_most);
    zq_sim *sim = zq_sim_of(machine, limit);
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
    const uint8_t *class_of = sim->class_of;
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
        int32_t to = sim->moves.items[static_cast<size_t>(s) * sim->classes + k];
        if (to < 0) {
            if (to == sim_dead)
                return *scanned = taken(), 1;
            forgot = false;
            to = zq_sim_move(machine, sim, s, k, &forgot);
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
