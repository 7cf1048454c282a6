// SPDX-License-Identifier: MIT
/*
 * zqsolve.cpp - the solution enumerator: every way an expression matches
 * exactly one stretch of the subject, with group registers.
 *
 * A search mirrors the expression tree with lazily made sub-searches.
 * Each one first asks an automaton (of the expression, or of its
 * simplified form when it needs registers) whether its stretch can match
 * at all, and only then divides the stretch among its children.  Earlier
 * operands get the longest share first, left alternatives come before
 * right ones, and a group in a repetition reports its last iteration.
 *
 * Sub-searches nest as deep as the subject is long ((ab)* over n bytes is
 * n/2 repetitions deep), so no native recursion follows them: every
 * search knows its parent, and zq_next_solution walks the live chain with
 * a loop, descending when a search asks a child and climbing when one
 * answers.
 */
#include <limits.h>
#include <string.h>

#include "match/zqsolve.h"
#include "syntax/zqutf8.h"

int zq_speed_paths = 1;

int zq_solve_pruning = 1;

/* The thread's register clock (zq_thread.clock) goes up at every register
 * write while a pattern's shape is known. */

/* What zq_make_solutions allocates: the public record, then what the
 * shortcuts keep.  `splits` indexes this search's candidate division
 * points in the split stack (-1: none, every division is tried);
 * `split_at` is the one to look at next.  `accepted` says that the
 * automaton is known to accept the stretch, so that the check is spared. */
struct zq_solve_record {
    zq_solutions_t search;
    int splits;
    int split_count;
    int split_at;
    bool accepted;
    /* For a repetition: the positions p, in decreasing order, from which
     * its automaton accepts p..end, shared down the chain of its rests;
     * -1 when unknown.  Only the search that found them owns them. */
    int rests;
    int rest_count;
    bool owns_rests;
    /* False for a sub-search whose automaton is found only when its check
     * first runs: most sub-searches made at a listed division point never
     * run it. */
    bool armed;
    /* Set when the automaton check turned the stretch down. */
    bool rejected;
    /* Whether the second sub-search made last has given a solution. */
    bool second_matched;
    /* The register clock when the search was made. */
    uint64_t born;
    /* The top-level search it belongs to, for the memo of failed rests. */
    uint64_t serial;
    /* For a group: its register and the register's clock when the
     * search began (the clock UINT64_MAX until then), given back when the
     * search runs dry or its solutions are skipped. */
    struct zq_regmatch before;
    uint64_t before_clock;
    /* In a pattern with back references: the values of the referenced
     * groups inside the node for each solution given so far (see
     * zq_solve_given_before); kept with a spare record. */
    int32_t *yielded;
    int yield_count;
    int yield_capacity;
    /* Whether the search holds a reference to its expression.  Searches
     * made inside another borrow theirs: it is part of their parent's,
     * which outlives them, and counting references on the nodes of a
     * pattern that threads share would make every sub-search write to
     * them. */
    bool owns_exp;
};

static inline zq_solve_record *zq_solve_record_of(zq_solutions_t *s)
{
    return reinterpret_cast<zq_solve_record *>(s);
}

/* Released records kept for the next searches, linked through their
 * parent field.  A search is a tree of sub-searches alive at once, so one
 * spare record would leave every level but one to the heap; a few hundred
 * cover the common patterns, while a deep division of a long subject,
 * which has a record per level, gives most of its records back. */
#define ZQ_SOLVE_SPARE_LIMIT 256

/* More positions than this in the stack and searches divide the plain
 * way, so that a long, deep division cannot make memory grow without
 * bound. */
#define ZQ_SOLVE_SPLIT_LIMIT (1 << 21)

static void zq_solve_release_segment(int *base, int count)
{
    if (*base < 0)
        return;
    zq_int_list *stack = &zq_solve_split_stack;
    stack->items[*base + count + 1] = 0;
    *base = -1;
    while (stack->count >= 2 && stack->items[stack->count - 1] == 0)
        stack->count = stack->items[stack->count - 2];
}

static void zq_solve_release_splits(zq_solve_record *r)
{
    zq_solve_release_segment(&r->splits, r->split_count);
    if (r->owns_rests)
        zq_solve_release_segment(&r->rests, r->rest_count);
    r->rests = -1;
    r->owns_rests = false;
}

/* A spare record keeps its buffer of solutions given, so that a steady
 * run of searches allocates nothing. */
static void zq_solve_release_record(zq_solutions_t *s)
{
    zq_context &c = zq_thread;
    if (c.spare_search_count < ZQ_SOLVE_SPARE_LIMIT) {
        s->parent = c.spare_searches;
        c.spare_searches = s;
        ++c.spare_search_count;
    } else {
        zq_free(zq_solve_record_of(s)->yielded);
        zq_free(s);
    }
}

void zq_solve_spares_release(zq_context *c)
{
    while (c->spare_searches) {
        zq_solutions_t *next = c->spare_searches->parent;
        zq_free(zq_solve_record_of(c->spare_searches)->yielded);
        zq_free(c->spare_searches);
        c->spare_searches = next;
    }
    c->spare_search_count = 0;
}

/* ---- Rests known to fail ---------------------------------------------- */

/* The rest of a counted repetition that refers back to no group has the
 * same solutions wherever it is made from within one top-level search
 * (the text and its contexts are the same): once one has run dry without
 * any, every other division that leads to the same rest (same node,
 * stretch and iterations made) would only fail again.  Such rests are kept here,
 * by top-level search, so that a repetition costs a division per (rest,
 * iterations) pair instead of one per way of reaching it.  The table is
 * the thread's; entries of other searches count as empty, and past its
 * largest size it forgets, which costs time, never an answer. */
struct zq_solve_memo {
    struct entry {
        uint64_t serial; /* of the top-level search; 0 for an empty slot */
        int32_t id;
        int32_t start;
        int32_t end;
        int32_t reps;
    };
    entry *entries;
    uint32_t capacity; /* a power of two */
    uint32_t live;     /* entries of live_serial */
    uint64_t live_serial;
};

#define ZQ_SOLVE_MEMO_FIRST 256
#define ZQ_SOLVE_MEMO_MOST (1u << 16)
#define ZQ_SOLVE_MEMO_KEPT 4096 /* kept between calls up to this many */
#define ZQ_SOLVE_MEMO_PROBES 8

static uint32_t zq_solve_memo_slot(const zq_solve_memo *m, uint64_t serial, int id, int start,
                                   int end, int reps)
{
    uint64_t h = serial * 0x9e3779b97f4a7c15ull;
    h ^= (uint64_t)(uint32_t)id * 0xc2b2ae3d27d4eb4full;
    h ^= ((uint64_t)(uint32_t)start << 32 | (uint32_t)end) * 0x165667b19e3779f9ull;
    h ^= (uint64_t)(uint32_t)reps * 0xd6e8feb86659fd93ull;
    /* Every bit of the key into the low ones. */
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return (uint32_t)h & (m->capacity - 1);
}

static bool zq_solve_memo_has(uint64_t serial, int id, int start, int end, int reps)
{
    const zq_solve_memo *m = zq_thread.solve_memo;
    if (!m || !m->capacity)
        return false;
    uint32_t at = zq_solve_memo_slot(m, serial, id, start, end, reps);
    for (int i = 0; i < ZQ_SOLVE_MEMO_PROBES; ++i, at = (at + 1) & (m->capacity - 1)) {
        const zq_solve_memo::entry &e = m->entries[at];
        if (e.serial == serial && e.id == id && e.start == start && e.end == end &&
            e.reps == reps)
            return true;
    }
    return false;
}

/* Into the first slot of its probes that holds nothing of the search;
 * false when there is none. */
static bool zq_solve_memo_place(zq_solve_memo *m, const zq_solve_memo::entry &e)
{
    uint32_t at = zq_solve_memo_slot(m, e.serial, e.id, e.start, e.end, e.reps);
    for (int i = 0; i < ZQ_SOLVE_MEMO_PROBES; ++i, at = (at + 1) & (m->capacity - 1)) {
        if (m->entries[at].serial != e.serial) {
            m->entries[at] = e;
            return true;
        }
    }
    return false;
}

/* Twice the slots, with the entries of the search under way; false
 * without memory or at the largest size. */
static bool zq_solve_memo_grow(zq_solve_memo *m)
{
    const uint32_t capacity = m->capacity ? 2 * m->capacity : ZQ_SOLVE_MEMO_FIRST;
    if (capacity > ZQ_SOLVE_MEMO_MOST)
        return false;
    auto *entries = static_cast<zq_solve_memo::entry *>(
        zq_calloc(capacity, sizeof(zq_solve_memo::entry)));
    if (!entries)
        return false;
    zq_solve_memo::entry *old = m->entries;
    const uint32_t old_capacity = m->capacity;
    m->entries = entries;
    m->capacity = capacity;
    m->live = 0;
    for (uint32_t i = 0; i < old_capacity; ++i)
        if (old[i].serial == m->live_serial && zq_solve_memo_place(m, old[i]))
            ++m->live;
    zq_free(old);
    return true;
}

static void zq_solve_memo_put(uint64_t serial, int id, int start, int end, int reps)
{
    zq_context &c = zq_thread;
    if (!c.solve_memo) {
        c.solve_memo = zq_new_zeroed<zq_solve_memo>();
        if (!c.solve_memo)
            return;
    }
    zq_solve_memo *m = c.solve_memo;
    if (m->live_serial != serial) {
        m->live_serial = serial;
        m->live = 0;
    }
    if ((!m->capacity || 2 * (m->live + 1) > m->capacity) && !zq_solve_memo_grow(m) &&
        !m->capacity)
        return;
    const zq_solve_memo::entry e{serial, id, start, end, reps};
    if (!zq_solve_memo_place(m, e)) {
        /* Every probe is the search's own: the first is forgotten. */
        m->entries[zq_solve_memo_slot(m, serial, id, start, end, reps)] = e;
        return;
    }
    ++m->live;
}

void zq_solve_memo_release(zq_context *c, bool all)
{
    zq_solve_memo *m = c->solve_memo;
    if (!m || (!all && m->capacity <= ZQ_SOLVE_MEMO_KEPT))
        return;
    zq_free(m->entries);
    zq_free(m);
    c->solve_memo = nullptr;
}

static bool zq_solve_find_automaton(zq_solutions_t *s);

static bool zq_solve_arm(zq_solutions_t *s)
{
    zq_solve_record_of(s)->armed = true;
    zq_rexp_node_t *exp = s->exp;
    /* A search made again for the same expression (one per division
     * point, one per candidate end) finds its automaton without
     * simplifying and looking up again. */
    zq_solve_pattern *solve = exp ? zq_solve_pattern_for(s) : nullptr;
    zq_unfa_t *known = solve ? zq_node_map_find(&solve->armed, exp) : nullptr;
    if (known) {
        s->dfa = known;
        ++s->dfa->users;
    } else if (!zq_solve_find_automaton(s)) {
        return false;
    } else if (solve) {
        zq_node_map_put(&solve->armed, exp, s->dfa);
    }
    zq_init_system(&s->scan, s->dfa->machine);
    int rc = zq_start_superstate(&s->scan);
    if (rc != 0) {
        if (rc == -1)
            ++zq_solve_memory_failures;
        return false;
    }
    return true;
}

/* The automaton of the search's expression, or of its simplified form,
 * into s->dfa; false on failure. */
static bool zq_solve_find_automaton(zq_solutions_t *s)
{
    zq_rexp_node_t *exp = s->exp;
    zq_rexp_node_t *simplified = nullptr;
    zq_rexp_node_t *key = exp;
    if (exp && exp->observed) {
        int rc = zq_simple_rexp(&simplified, s->cset_size, exp, s->group_nodes);
        if (rc != 0) {
            if (rc == -1)
                ++zq_solve_memory_failures;
            return false;
        }
        key = simplified;
    }
    s->dfa = zq_solve_unfa(s, key);
    zq_free_rexp(simplified); /* the automaton's record keeps what it needs */
    if (!s->dfa || !s->dfa->machine) {
        ++zq_solve_memory_failures;
        return false;
    }
    return true;
}

static zq_solutions_t *zq_solve_new(struct zq_regmatch *regs, zq_unfaniverse_t *universe,
                                    zq_rexp_node_t *exp, zq_rexp_node_t **group_nodes,
                                    int cset_size, int start, int end, zq_vmfn_t vmfn,
                                    zq_contextfn_t contextfn, void *closure, bool arm_now,
                                    bool borrow)
{
    zq_context &c = zq_thread;
    zq_solutions_t *s = c.spare_searches;
    if (s) {
        c.spare_searches = s->parent;
        --c.spare_search_count;
    } else {
        s = static_cast<zq_solutions_t *>(zq_malloc(sizeof(zq_solve_record)));
        if (!s) {
            ++zq_solve_memory_failures;
            return nullptr;
        }
        zq_solve_record_of(s)->yielded = nullptr;
        zq_solve_record_of(s)->yield_capacity = 0;
    }
    /* Every field is set here: clearing the record first costs more than
     * the rest of the set-up of a small search. */
    zq_solve_record *r = zq_solve_record_of(s);
    r->splits = -1;
    r->split_count = 0;
    r->split_at = -1;
    r->accepted = false;
    r->rests = -1;
    r->rest_count = 0;
    r->owns_rests = false;
    r->armed = false;
    r->rejected = false;
    r->second_matched = false;
    r->born = c.clock;
    r->serial = ++c.search_serial;
    r->before_clock = UINT64_MAX;
    r->owns_exp = !borrow;
    r->yield_count = 0;
    s->dfa = nullptr;
    s->scan.machine = nullptr;
    s->scan.current = nullptr;
    s->split = 0;
    s->left = nullptr;
    s->right = nullptr;
    s->parent = nullptr;
    s->step = 0;
    s->cset_size = cset_size;
    s->exp = borrow ? exp : zq_save_rexp(exp);
    s->group_nodes = group_nodes;
    s->regs = regs;
    s->start = start;
    s->end = end;
    s->vmfn = vmfn;
    s->contextfn = contextfn;
    s->closure = closure;
    s->fit_pos = start;
    s->universe = universe;
    s->reps = 0;

    if (arm_now && !zq_solve_arm(s)) {
        zq_terminate_system(&s->scan);
        zq_free_unfa(s->dfa);
        if (r->owns_exp)
            zq_free_rexp(s->exp);
        zq_solve_release_record(s);
        return nullptr;
    }
    return s;
}

zq_solutions_t *zq_make_solutions_borrowing(struct zq_regmatch *regs, zq_unfaniverse_t *universe,
                                            zq_rexp_node_t *exp, zq_rexp_node_t **group_nodes,
                                            int cset_size, int start, int end, zq_vmfn_t vmfn,
                                            zq_contextfn_t contextfn, void *closure)
{
    return zq_solve_new(regs, universe, exp, group_nodes, cset_size, start, end, vmfn, contextfn,
                        closure, true, true);
}

extern "C" zq_solutions_t *zq_make_solutions(struct zq_regmatch *regs, zq_unfaniverse_t *universe,
                                             zq_rexp_node_t *exp, zq_rexp_node_t **group_nodes,
                                             int cset_size, int start, int end, zq_vmfn_t vmfn,
                                             zq_contextfn_t contextfn, void *closure)
{
    /* Searches keep records and stacks in the thread's context, also in a
     * thread that makes them through the engine alone (the POSIX calls
     * have arranged this before they get here). */
    if (!zq_thread.reaper_armed && !zq_context_register()) {
        ++zq_solve_memory_failures;
        return nullptr;
    }
    return zq_solve_new(regs, universe, exp, group_nodes, cset_size, start, end, vmfn, contextfn,
                        closure, true, false);
}

/* Frees a whole tree of searches.  The parent links of the records being
 * freed serve as the work list, so depth costs no stack. */
extern "C" void zq_free_solutions(zq_solutions_t *search)
{
    if (!search)
        return;
    search->parent = nullptr;
    zq_solutions_t *work = search;
    while (work) {
        zq_solutions_t *s = work;
        work = s->parent;
        if (s->left) {
            s->left->parent = work;
            work = s->left;
        }
        if (s->right) {
            s->right->parent = work;
            work = s->right;
        }
        /* The scanner lets go of its superstate before the automaton's
         * record is given back, which may free the machine. */
        zq_terminate_system(&s->scan);
        zq_free_unfa(s->dfa);
        if (zq_solve_record_of(s)->owns_exp)
            zq_free_rexp(s->exp);
        zq_solve_release_splits(zq_solve_record_of(s));
        zq_solve_release_record(s);
    }
}

extern "C" int zq_soluntion_fit_p(zq_solutions_t *s)
{
    if (!zq_solve_record_of(s)->armed && !zq_solve_arm(s)) {
        /* Like a search that could not be made: the whole search ends. */
        ++zq_solve_memory_failures;
        return ZQ_RESULT_ERROR;
    }
    for (;;) {
        const unsigned char *burst = nullptr;
        int burst_len = 0;
        int burst_pos = 0;
        int rc = s->vmfn(s->closure, &burst, &burst_len, &burst_pos, s->fit_pos, s->end, s->fit_pos);
        if (rc != 0)
            return rc;
        const int offset = s->fit_pos - burst_pos;
        const int burst_end = burst_pos + burst_len;
        const bool scanning = s->scan.current != nullptr;
        if (burst_end >= s->end) {
            rc = zq_fit_p(&s->scan, burst + offset, s->end - s->fit_pos);
            if (rc == ZQ_RESULT_ERROR && scanning)
                ++zq_solve_memory_failures;
            return rc;
        }
        /* A burst that does not get past the position reached would never
         * end the check. */
        if (burst_end <= s->fit_pos)
            return ZQ_RESULT_ERROR;
        rc = zq_advance(&s->scan, burst + offset, burst_end - s->fit_pos);
        if (rc != 0) {
            if (rc == ZQ_RESULT_ERROR && scanning)
                ++zq_solve_memory_failures;
            return rc;
        }
        s->fit_pos = burst_end;
    }
}

namespace {

/* What one step of a search decided: an answer for its parent, or a child
 * to ask first. */
struct zq_solve_act {
    int answer;
    zq_solutions_t *ask;
};

inline zq_solve_act zq_solve_answer(int r)
{
    return zq_solve_act{r, nullptr};
}

inline zq_solve_act zq_solve_ask(zq_solutions_t *child)
{
    return zq_solve_act{0, child};
}

inline void zq_solve_drop(zq_solutions_t **slot)
{
    zq_free_solutions(*slot);
    *slot = nullptr;
}

inline void zq_solve_set_register(zq_solutions_t *s, int group, int so, int eo)
{
    if (s->regs) {
        s->regs[group].rm_so = so;
        s->regs[group].rm_eo = eo;
        zq_solve_shape *shape = zq_thread.active_shape;
        if (shape && group < shape->groups)
            shape->touched[group] = ++zq_thread.clock;
    }
}

/* A group search beginning: what its register holds now comes back when
 * it is done with. */
inline void zq_solve_save_register(zq_solutions_t *s)
{
    zq_solve_shape *shape = zq_thread.active_shape;
    const int k = s->exp->iv;
    if (s->regs) {
        zq_solve_record_of(s)->before = s->regs[k];
        zq_solve_record_of(s)->before_clock = shape && k < shape->groups ? shape->touched[k] : 0;
    }
}

/* A group search that ran dry: its register, and the register's clock, as
 * they were when it began.  A group in a repetition so keeps the value of
 * an earlier iteration. */
inline void zq_solve_restore_register(zq_solutions_t *s)
{
    zq_solve_shape *shape = zq_thread.active_shape;
    const int k = s->exp->iv;
    zq_solve_record *r = zq_solve_record_of(s);
    if (s->regs && r->before_clock != UINT64_MAX) {
        s->regs[k] = r->before;
        if (shape && k < shape->groups)
            shape->touched[k] = r->before_clock;
    }
}

/* The groups of a search's current solution given back as they were when
 * the search was made, as running dry would leave them: of the group
 * searches alive below it, the first to begin for each group saved that
 * value, and it alone began with the register's clock no later than the
 * search's birth.  The walk follows the parent links: depth costs no
 * stack. */
void zq_solve_restore_below(zq_solutions_t *top)
{
    const uint64_t born = zq_solve_record_of(top)->born;
    zq_solutions_t *n = top;
    for (;;) {
        if (n->exp && n->exp->type == r_parens && zq_solve_record_of(n)->before_clock <= born)
            zq_solve_restore_register(n);
        if (n->left || n->right) {
            n = n->left ? n->left : n->right;
            continue;
        }
        while (n != top && (n == n->parent->right || !n->parent->right))
            n = n->parent;
        if (n == top)
            return;
        n = n->parent->right;
    }
}

/* The pattern's shape, when the search belongs to it and its contexts are
 * judged by the text alone (apart from back references). */
inline zq_solve_shape *zq_solve_shape_of(zq_solutions_t *s)
{
    zq_solve_shape *shape = zq_thread.active_shape;
    return shape && s->contextfn == zq_str_contextfn ? shape : nullptr;
}

/* The shape when its bounds answer for n, the pattern's own node.  A
 * search that runs dry gives its groups back as they were, so one never
 * made leaves the registers as one that failed would. */
inline zq_solve_shape *zq_solve_bounds_for(zq_solutions_t *s, const zq_rexp_node_t *n)
{
    zq_solve_shape *shape = n->observed ? zq_solve_shape_of(s) : nullptr;
    if (!shape || n->id < 0 || n->id >= shape->ids || shape->nodes[n->id] != n)
        return nullptr;
    return shape;
}

/* Whether a counted repetition with reps iterations made may match a
 * stretch of length bytes with the iterations it owes and has left. */
inline bool zq_solve_count_may_fit(const zq_solve_shape *shape, const zq_rexp_node_t *e, int reps,
                                   int length)
{
    const long owed = e->iv > reps ? e->iv - reps : 0;
    const long left = e->iv2 > reps ? e->iv2 - reps : 0;
    const long unit = shape->unit_longest[e->id];
    if (owed * shape->unit_shortest[e->id] > length || (unit >= 0 && left * unit < length))
        return false;
    /* Iterations of one length cover only its multiples. */
    return unit <= 0 || unit != shape->unit_shortest[e->id] || length % unit == 0;
}

/* Whether the rests of repetition s may be kept in the memo of failures:
 * a count (the automaton already judges the rests of the others, but for
 * their contexts), the pattern's own node, its contexts judged by the
 * text, and no back reference inside, so that no register can change
 * what a rest finds. */
inline bool zq_solve_rest_memo_ok(zq_solutions_t *s)
{
    if (s->exp->type != r_interval)
        return false;
    zq_solve_shape *shape = zq_solve_bounds_for(s, s->exp);
    return shape && !shape->refs[s->exp->id];
}

/* False when the search's stretch is longer or shorter than any match of
 * its node. */
inline bool zq_solve_stretch_may_fit(zq_solutions_t *s)
{
    const zq_rexp_node_t *e = s->exp;
    zq_solve_shape *shape = zq_solve_bounds_for(s, e);
    if (!shape)
        return true;
    const int length = s->end - s->start;
    if (e->type == r_interval)
        return zq_solve_count_may_fit(shape, e, s->reps, length);
    const int longest = shape->longest[e->id];
    /* The rest of a repetition owes fewer iterations than the whole: only
     * its longest stretch is bounded as the whole's is. */
    const bool rest = s->parent && s->parent->exp == e;
    return (rest || length >= shape->shortest[e->id]) && (longest < 0 || length <= longest);
}

/* The longest stretch of an operand, -1 when not known. */
inline int zq_solve_longest_of(zq_solutions_t *s, const zq_rexp_node_t *n)
{
    if (n->len >= 0)
        return n->len;
    zq_solve_shape *shape = zq_solve_bounds_for(s, n);
    return shape ? shape->longest[n->id] : -1;
}

/* The groups below n, as a range; false when there are none. */
inline bool zq_solve_groups_of(zq_solve_shape *shape, zq_rexp_node_t *n, int *lo, int *hi)
{
    if (!n || !n->observed || n->id < 0 || n->id >= shape->ids)
        return false;
    *lo = shape->group_lo[n->id];
    *hi = shape->group_hi[n->id];
    return *lo <= *hi;
}

/* Called when what follows the first operand's current solution (the
 * second operand of a concatenation, the rest of a repetition) has none.
 * When that verdict cannot depend on how the first operand matched (the
 * second's automaton turned its stretch down, or it refers back to none
 * of the first's groups), every other solution of the first meets the
 * same fate: they are skipped, and the registers the first's attempts
 * wrote are given back as they were before, as they would be once it ran
 * dry.  A group of the first that still holds a value written before its
 * attempts began could be rewritten by one of the skipped ones, so then
 * nothing is skipped. */
bool zq_solve_prune(zq_solutions_t *s, zq_rexp_node_t *second, bool rejected)
{
    zq_solve_shape *shape = zq_solve_shape_of(s);
    if (!shape || !s->left)
        return false;
    zq_rexp_node_t *first = s->exp->left;
    int lo, hi;
    const bool has_groups = zq_solve_groups_of(shape, first, &lo, &hi);
    if (!rejected && has_groups && second && second->observed) {
        if (second->id < 0 || second->id >= shape->ids)
            return false;
        uint16_t written = 0;
        for (int k = lo; k <= hi && k <= 9; ++k)
            written = (uint16_t)(written | (1u << k));
        if (shape->refs[second->id] & written)
            return false;
    }
    if (!has_groups || !s->regs)
        return true;
    if (hi >= shape->groups)
        return false;
    const uint64_t born = zq_solve_record_of(s->left)->born;
    for (int k = lo; k <= hi; ++k)
        if (shape->touched[k] <= born && (s->regs[k].rm_so != -1 || s->regs[k].rm_eo != -1))
            return false;
    zq_solve_restore_below(s->left);
    return true;
}

/* A sub-search for part of this search's stretch, held in the given slot;
 * null when it cannot be made. */
zq_solutions_t *zq_solve_sub(zq_solutions_t *s, zq_solutions_t **slot, zq_rexp_node_t *exp,
                             int start, int end, int reps)
{
    zq_solutions_t *c = zq_solve_new(s->regs, s->universe, exp, s->group_nodes, s->cset_size, start,
                                     end, s->vmfn, s->contextfn, s->closure, !zq_speed_paths, true);
    if (!c)
        return nullptr;
    c->reps = reps;
    c->parent = s;
    zq_solve_record_of(c)->serial = zq_solve_record_of(s)->serial;
    *slot = c;
    return c;
}

/* Lists, with one scan from the start of the stretch, the division points
 * at which the first operand's automaton accepts; without the list (no
 * memory, or a text that comes in pieces) every point is tried, with the
 * same outcome. */
void zq_solve_find_splits(zq_solutions_t *s, zq_rexp_node_t *operand)
{
    if (!zq_speed_paths || !operand)
        return;
    const unsigned char *burst = nullptr;
    int burst_len = 0;
    int burst_pos = 0;
    if (s->vmfn(s->closure, &burst, &burst_len, &burst_pos, s->start, s->end, s->start) != 0)
        return;
    if (burst_pos > s->start || burst_pos + burst_len < s->end)
        return;
    /* The operand is part of this search's expression. */
    zq_solutions_t *probe = zq_solve_new(s->regs, s->universe, operand, s->group_nodes,
                                         s->cset_size, s->start, s->end, s->vmfn, s->contextfn,
                                         s->closure, true, true);
    if (!probe)
        return;
    zq_int_list *stack = &zq_solve_split_stack;
    const int base = stack->count;
    bool ok = true;
    if (probe->scan.current->superset->is_final)
        ok = zq_int_list_push(stack, s->start);
    /* No division point lies beyond the operand's longest stretch. */
    const int longest = zq_solve_longest_of(s, operand);
    const int reach = longest >= 0 && longest < s->end - s->start ? longest : s->end - s->start;
    if (ok)
        ok = zq_scan_accepting_ends(&probe->scan, burst + (s->start - burst_pos), reach, s->start,
                                    stack) != ZQ_RESULT_ERROR;
    zq_free_solutions(probe);
    const int count = stack->count - base;
    ok = ok && stack->count <= ZQ_SOLVE_SPLIT_LIMIT && zq_int_list_push(stack, base) &&
         zq_int_list_push(stack, 1);
    if (!ok) {
        stack->count = base;
        return;
    }
    zq_solve_record *r = zq_solve_record_of(s);
    r->splits = base;
    r->split_count = count;
    r->split_at = count - 1;
}

void zq_solve_find_rests(zq_solutions_t *s, zq_rexp_node_t *exp)
{
    if (!zq_speed_paths || s->end - s->start < 2)
        return;
    const unsigned char *burst = nullptr;
    int burst_len = 0;
    int burst_pos = 0;
    if (s->vmfn(s->closure, &burst, &burst_len, &burst_pos, s->start, s->end, s->start) != 0)
        return;
    if (burst_pos > s->start || burst_pos + burst_len < s->end)
        return;
    zq_solve_pattern *solve = zq_solve_pattern_for(s);
    zq_unfa_t *dfa = solve ? zq_node_map_find(&solve->rests, exp) : nullptr;
    if (dfa) {
        ++dfa->users;
    } else {
        zq_rexp_node_t *simplified = nullptr;
        if (zq_simple_rexp(&simplified, s->cset_size, exp, s->group_nodes) != 0)
            return;
        zq_rexp_node_t *reversed = simplified ? zq_solve_reversal_of(s, simplified) : nullptr;
        zq_free_rexp(simplified);
        if (!reversed)
            return;
        dfa = zq_solve_unfa(s, reversed);
        zq_free_rexp(reversed); /* the record, or the binding, keeps what it needs */
        if (!dfa || !dfa->machine) {
            zq_free_unfa(dfa);
            return;
        }
        if (solve)
            zq_node_map_put(&solve->rests, exp, dfa);
    }
    zq_scanner_t scan;
    zq_init_system(&scan, dfa->machine);
    zq_int_list *stack = &zq_solve_split_stack;
    const int base = stack->count;
    bool ok = zq_start_superstate(&scan) == 0;
    if (ok && scan.current->superset->is_final)
        ok = zq_int_list_push(stack, s->end);
    /* Nor does a rest begin further back than its longest stretch. */
    const int longest = zq_solve_longest_of(s, exp);
    const int from = longest >= 0 && longest < s->end - s->start ? s->end - longest : s->start;
    if (ok)
        ok = zq_scan_accepting_starts(&scan, burst - burst_pos, from, s->end, stack) !=
             ZQ_RESULT_ERROR;
    zq_terminate_system(&scan);
    zq_free_unfa(dfa);
    const int count = stack->count - base;
    ok = ok && stack->count <= ZQ_SOLVE_SPLIT_LIMIT && zq_int_list_push(stack, base) &&
         zq_int_list_push(stack, 1);
    if (!ok) {
        stack->count = base;
        return;
    }
    zq_solve_record *r = zq_solve_record_of(s);
    r->rests = base;
    r->rest_count = count;
    r->owns_rests = true;
}

/* Whether the repetition's automaton accepts p..end, by its list: 1 yes,
 * 0 no, -1 not known. */
int zq_solve_rest_fits(zq_solutions_t *s, int p)
{
    zq_solve_record *r = zq_solve_record_of(s);
    if (r->rests < 0)
        return -1;
    const int *points = zq_solve_split_stack.items + r->rests; /* decreasing */
    int lo = 0, hi = r->rest_count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (points[mid] > p)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < r->rest_count && points[lo] == p ? 1 : 0;
}

/* Marks a sub-search whose automaton is known to accept its stretch, so
 * that it does not check again. */
inline void zq_solve_fits(zq_solutions_t *child)
{
    if (!child->exp)
        return;
    if (child->exp->observed)
        child->step = 1;
    else
        zq_solve_record_of(child)->accepted = true;
}

/* A first operand made at a listed division point: its automaton has
 * accepted its stretch already. */
inline void zq_solve_known_to_fit(zq_solutions_t *parent, zq_solutions_t *child)
{
    if (zq_solve_record_of(parent)->splits < 0 || !child->exp)
        return;
    if (child->exp->observed)
        child->step = 1;
    else
        zq_solve_record_of(child)->accepted = true;
}

zq_solve_act zq_solve_fail(zq_solutions_t *s)
{
    zq_solve_drop(&s->left);
    zq_solve_drop(&s->right);
    s->step = -1;
    return zq_solve_answer(ZQ_RESULT_ERROR);
}

/* The fixed length of an operand; an empty operand has length 0. */
inline int zq_solve_len(const zq_rexp_node_t *n)
{
    return n ? n->len : 0;
}

/* Moves split down to the highest division point at or below it, and not
 * below lo, that the operands' fixed lengths allow.  Division points
 * passed over would have found nothing, so they count as an answer of 1.
 * False when none is left. */
bool zq_solve_next_split(zq_solutions_t *s, int lo, int left_len, int right_len, int *last)
{
    int candidate = s->split;
    zq_solve_record *r = zq_solve_record_of(s);
    if (left_len >= 0) {
        candidate = s->start + left_len;
    } else if (right_len >= 0) {
        candidate = s->end - right_len;
    } else if (r->splits >= 0) {
        /* The highest division point at or below split where the first
         * operand's automaton accepts; the others would find nothing. */
        const int *points = zq_solve_split_stack.items + r->splits;
        while (r->split_at >= 0 && points[r->split_at] > s->split)
            --r->split_at;
        /* A concatenation's right operand must accept the rest. */
        if (s->exp->type == r_concat)
            while (r->split_at >= 0 && zq_solve_rest_fits(s, points[r->split_at]) == 0)
                --r->split_at;
        candidate = r->split_at >= 0 ? points[r->split_at] : lo - 1;
    }
    bool fits = candidate <= s->split && candidate >= lo &&
                (right_len < 0 || s->end - candidate == right_len);
    if (!fits) {
        if (s->split >= lo)
            *last = ZQ_RESULT_NONE;
        return false;
    }
    if (candidate < s->split)
        *last = ZQ_RESULT_NONE;
    s->split = candidate;
    return true;
}

/* The states below follow the search record's step: 1 checked, 2 asking
 * the first sub-search, 3 about to make the second, 4 asking it, -1 done.
 * `have` says that `in` is the answer of the sub-search asked last. */

zq_solve_act zq_solve_parens(zq_solutions_t *s, bool have, int in)
{
    zq_rexp_node_t *e = s->exp;
    const int k = e->iv;
    if (!have) {
        if (s->step == 1) {
            zq_solve_save_register(s);
            if (!e->left || !e->left->observed) {
                /* The automaton check already proved the match. */
                zq_solve_set_register(s, k, s->start, s->end);
                s->step = -1;
                s->split = 1; /* answered: the register is this search's */
                return zq_solve_answer(ZQ_RESULT_MATCH);
            }
            if (!zq_solve_sub(s, &s->left, e->left, s->start, s->end, 0))
                return zq_solve_fail(s);
            s->step = 2;
        }
        zq_solve_set_register(s, k, -1, -1);
        return zq_solve_ask(s->left);
    }
    if (in == ZQ_RESULT_MATCH) {
        zq_solve_set_register(s, k, s->start, s->end);
        return zq_solve_answer(ZQ_RESULT_MATCH);
    }
    if (in == ZQ_RESULT_RETRY)
        return zq_solve_answer(ZQ_RESULT_RETRY);
    s->step = -1;
    zq_solve_drop(&s->left);
    zq_solve_restore_register(s);
    return zq_solve_answer(in);
}

zq_solve_act zq_solve_opt(zq_solutions_t *s, bool have, int in)
{
    if (!have) {
        if (s->step == 1) {
            if (!zq_solve_sub(s, &s->left, s->exp->left, s->start, s->end, 0))
                return zq_solve_fail(s);
            s->step = 2;
        }
        return zq_solve_ask(s->left);
    }
    if (in == ZQ_RESULT_MATCH || in == ZQ_RESULT_RETRY)
        return zq_solve_answer(in);
    /* The empty match comes after all of the operand's. */
    s->step = -1;
    zq_solve_drop(&s->left);
    return zq_solve_answer(s->start == s->end ? ZQ_RESULT_MATCH : ZQ_RESULT_NONE);
}

zq_solve_act zq_solve_alternate(zq_solutions_t *s, bool have, int in)
{
    zq_rexp_node_t *e = s->exp;
    if (have) {
        if (in == ZQ_RESULT_MATCH || in == ZQ_RESULT_RETRY)
            return zq_solve_answer(in);
        if (s->step == 2) {
            /* A failure on the left is one more way not to match. */
            zq_solve_drop(&s->left);
            s->step = 3;
        } else {
            s->step = -1;
            zq_solve_drop(&s->right);
            return zq_solve_answer(in);
        }
    }
    if (s->step == 1) {
        if (!zq_solve_sub(s, &s->left, e->left, s->start, s->end, 0))
            return zq_solve_fail(s);
        s->step = 2;
    }
    if (s->step == 2)
        return zq_solve_ask(s->left);
    if (s->step == 3) {
        if (!zq_solve_sub(s, &s->right, e->right, s->start, s->end, 0))
            return zq_solve_fail(s);
        s->step = 4;
    }
    return zq_solve_ask(s->right);
}

/* The length of an operand of a concatenation: its fixed length, or for a
 * back reference to a group outside the concatenation, whose register no
 * division of it can change, the length of that group's stretch. */
int zq_solve_operand_len(zq_solutions_t *s, const zq_rexp_node_t *n)
{
    if (!n || n->len >= 0 || n->type != r_conext || n->iv < '1' || n->iv > '9')
        return zq_solve_len(n);
    zq_solve_shape *shape = zq_solve_shape_of(s);
    const int k = n->iv - '0';
    /* Folded characters may differ in length from those they repeat. */
    if (!shape || !s->regs || k >= shape->groups || (zq_thread.subject_flags & ZQ_CONTEXT_FOLD))
        return -1;
    int lo, hi;
    if (!s->exp->observed || s->exp->id < 0 || s->exp->id >= shape->ids ||
        (zq_solve_groups_of(shape, s->exp, &lo, &hi) && k >= lo && k <= hi))
        return -1;
    const struct zq_regmatch &g = s->regs[k];
    return g.rm_so >= 0 && g.rm_eo >= g.rm_so ? g.rm_eo - g.rm_so : -1;
}

/* Whether e is a group followed by a reference to it, after *gap bytes
 * of fixed-length parts, as (.*)\1, (.*)\1x and ([a-z]+) \1 are; *alone
 * when the reference is all there is, *tail the fixed length of what
 * follows the reference (-1: not fixed). */
bool zq_solve_group_then_itself(const zq_rexp_node_t *e, bool *alone, int *gap, int *tail)
{
    const zq_rexp_node_t *l = e->left, *r = e->right;
    if (!zq_speed_paths || !l || !r || l->type != r_parens)
        return false;
    *alone = r->type == r_conext;
    *gap = 0;
    *tail = 0;
    while (r && r->type == r_concat && r->left && !r->left->observed && r->left->len >= 0) {
        *gap += r->left->len;
        r = r->right;
    }
    if (r && r->type == r_concat) {
        *tail = r->right ? r->right->len : 0;
        r = r->left;
    }
    return r && r->type == r_conext && r->iv == '0' + l->iv;
}

/* Whether the group over start..p can be followed by its own repetition:
 * the library's own judge compares bytes, so the stretch after p must
 * begin with the same ones, and with a tail of fixed length end where
 * the tail begins.  Judged only when the bytes are at hand. */
bool zq_solve_repeat_may_follow(const zq_solutions_t *s, int p, int gap, int tail)
{
    if (s->contextfn != zq_str_contextfn)
        return true;
    const zq_str_closure_t *c = static_cast<const zq_str_closure_t *>(s->closure);
    /* Folded characters need not repeat the same bytes. */
    if (c->flags & ZQ_CONTEXT_FOLD)
        return true;
    const int n = p - s->start;
    if (s->end > c->length)
        return true;
    const long reach = (long)p + gap + n;
    if (tail >= 0 ? reach + tail != s->end : reach > s->end)
        return false;
    return memcmp(c->text + s->start, c->text + p + gap, (size_t)n) == 0;
}

/* With the reference alone after its group the one division halves the
 * stretch: the length it gives the group, past the stretch when the
 * stretch is odd. */
int zq_solve_doubled_len(const zq_solutions_t *s)
{
    const int n = s->end - s->start;
    return n % 2 ? n + 1 : n / 2;
}

zq_solve_act zq_solve_concat(zq_solutions_t *s, bool have, int in)
{
    zq_rexp_node_t *e = s->exp;
    int left_len = zq_solve_operand_len(s, e->left);
    const int right_len = zq_solve_operand_len(s, e->right);
    bool alone = false;
    int gap = 0, tail = -1;
    /* Folded characters need not repeat the group's length or bytes. */
    const bool repeats = left_len < 0 && right_len < 0 &&
                         !(zq_thread.subject_flags & ZQ_CONTEXT_FOLD) &&
                         zq_solve_group_then_itself(e, &alone, &gap, &tail);
    if (repeats && alone)
        left_len = zq_solve_doubled_len(s);
    /* An operand of fixed length leaves one division, so when the whole
     * stretch passed the automaton's check both operands pass theirs: a
     * long chain of groups checks once, not once per suffix. */
    const bool forced = zq_speed_paths && (zq_solve_len(e->left) >= 0 || zq_solve_len(e->right) >= 0);
    int last = ZQ_RESULT_NONE;
    if (have) {
        if (s->step == 2) {
            if (in == ZQ_RESULT_RETRY)
                return zq_solve_answer(ZQ_RESULT_RETRY);
            if (in == ZQ_RESULT_MATCH) {
                if (!zq_solve_sub(s, &s->right, e->right, s->split, s->end, 0))
                    return zq_solve_fail(s);
                if (forced)
                    zq_solve_fits(s->right);
                zq_solve_record_of(s)->second_matched = false;
                s->step = 4;
                return zq_solve_ask(s->right);
            }
            zq_solve_drop(&s->left);
            zq_solve_drop(&s->right);
            last = in;
            --s->split;
        } else {
            if (in == ZQ_RESULT_MATCH)
                zq_solve_record_of(s)->second_matched = true;
            if (in == ZQ_RESULT_MATCH || in == ZQ_RESULT_RETRY)
                return zq_solve_answer(in);
            if (in != ZQ_RESULT_NONE) {
                zq_solve_drop(&s->left);
                zq_solve_drop(&s->right);
                s->step = -1;
                return zq_solve_answer(in);
            }
            const bool rejected = zq_solve_record_of(s->right)->rejected;
            zq_solve_drop(&s->right);
            if (zq_solve_record_of(s)->second_matched || !zq_solve_prune(s, e->right, rejected)) {
                /* The next way of matching the left part, same split. */
                s->step = 2;
                return zq_solve_ask(s->left);
            }
            zq_solve_drop(&s->left);
            --s->split;
        }
    } else if (s->step == 1) {
        s->split = s->end;
        if (left_len < 0 && right_len < 0) {
            zq_solve_find_splits(s, e->left);
            /* Where the right operand can begin, when no register an
             * abandoned left operand leaves behind can show. */
            if (zq_solve_all_groups_written && zq_solve_record_of(s)->splits >= 0 &&
                zq_solve_record_of(s)->split_count > 1)
                zq_solve_find_rests(s, e->right);
        }
    } else if (s->step == 2) {
        return zq_solve_ask(s->left);
    } else {
        return zq_solve_ask(s->right);
    }
    for (;;) {
        if (!zq_solve_next_split(s, s->start, left_len, right_len, &last)) {
            s->step = -1;
            return zq_solve_answer(last);
        }
        /* A division after which the group's bytes do not come again
         * would only fail at the reference, after the group's work. */
        if (!repeats || zq_solve_repeat_may_follow(s, s->split, gap, tail))
            break;
        last = ZQ_RESULT_NONE;
        --s->split;
    }
    if (!zq_solve_sub(s, &s->left, e->left, s->start, s->split, 0))
        return zq_solve_fail(s);
    if (forced)
        zq_solve_fits(s->left);
    else
        zq_solve_known_to_fit(s, s->left);
    s->step = 2;
    return zq_solve_ask(s->left);
}

/* r_star, r_plus and r_interval: one iteration of the operand over
 * start..split, then the rest of the repetition over split..end.
 *
 * An iteration over an empty stretch is tried only where it can end the
 * repetition: where the stretch left for the repetition is empty.  There
 * it ends it, unless a minimum count still needs more empty iterations.
 * So a repetition over a stretch of bytes has solutions made of iterations
 * of one byte or more, the last of them optionally followed by one empty
 * iteration; every other division with empty iterations would only repeat
 * one of these one level deeper, without end.  The rest after an
 * iteration that reached the end has only that empty iteration to offer:
 * its zero iterations are the solution already given. */
zq_solve_act zq_solve_repeat(zq_solutions_t *s, bool have, int in)
{
    zq_rexp_node_t *e = s->exp;
    const bool interval = e->type == r_interval;
    const int min = interval ? e->iv : 0;
    const int max = interval ? e->iv2 : 0;
    const int r = s->reps;
    const bool empty = s->start == s->end;
    const int left_len = zq_solve_len(e->left);
    /* An iteration reaching the end completes the repetition. */
    const bool completes = !interval || r + 1 >= min;
    const bool is_rest = s->parent && s->parent->right == s && s->parent->exp == e;
    /* The repetition has already stopped after this iteration, as one
     * solution: the iteration's other ways of matching each stop there
     * too, so they cannot be passed over when a rest fails. */
    const bool stopped = s->split == s->end && completes;
    int last = ZQ_RESULT_NONE;

    if (have) {
        if (s->step == 2) {
            if (in == ZQ_RESULT_RETRY)
                return zq_solve_answer(ZQ_RESULT_RETRY);
            if (in == ZQ_RESULT_MATCH) {
                s->step = 3;
                if (s->split == s->end && completes)
                    return zq_solve_answer(ZQ_RESULT_MATCH);
                goto rest;
            }
            zq_solve_drop(&s->left);
            zq_solve_drop(&s->right);
            last = in;
            --s->split;
            goto take;
        }
        if (in == ZQ_RESULT_MATCH)
            zq_solve_record_of(s)->second_matched = true;
        if (in == ZQ_RESULT_MATCH || in == ZQ_RESULT_RETRY)
            return zq_solve_answer(in);
        if (in == ZQ_RESULT_NONE) {
            const bool rejected = zq_solve_record_of(s->right)->rejected;
            const bool matched = zq_solve_record_of(s)->second_matched;
            if (!matched && !rejected && zq_solve_rest_memo_ok(s))
                zq_solve_memo_put(zq_solve_record_of(s)->serial, e->id, s->split, s->end, r + 1);
            zq_solve_drop(&s->right);
            if (!matched && !stopped && zq_solve_prune(s, e, rejected))
                goto next;
            s->step = 2;
            return zq_solve_ask(s->left);
        }
        zq_solve_drop(&s->left);
        zq_solve_drop(&s->right);
        s->step = -1;
        return zq_solve_answer(in);
    }
    switch (s->step) {
    case 1:
        if (interval && r >= max) {
            s->step = -1;
            return zq_solve_answer(empty && !is_rest ? ZQ_RESULT_MATCH : ZQ_RESULT_NONE);
        }
        /* A search that passed its automaton's check without its bounds
         * (the execution's own, over a stretch the automaton accepted)
         * has its count checked here. */
        if (interval && !is_rest) {
            zq_solve_shape *counted = zq_solve_bounds_for(s, e);
            if (counted && !zq_solve_count_may_fit(counted, e, r, s->end - s->start)) {
                s->step = -1;
                zq_solve_record_of(s)->rejected = true;
                return zq_solve_answer(ZQ_RESULT_NONE);
            }
        }
        s->split = s->end;
        if (left_len < 0) {
            zq_solve_find_splits(s, e->left);
            if (!is_rest)
                zq_solve_find_rests(s, e);
        }
        goto take;
    case 2:
        return zq_solve_ask(s->left);
    case 3:
        goto rest;
    default:
        return zq_solve_ask(s->right);
    }

rest:
    if (s->split == s->end && completes) {
        /* The iteration reached the end and the repetition may stop here.
         * One trailing empty iteration is all a rest could add, and there
         * is none after an empty iteration, after the maximum count, or
         * for an operand of fixed length: then the iteration's next
         * solution is the repetition's next. */
        if (s->split == s->start || left_len > 0 || (interval && r + 1 >= max)) {
            s->step = 2;
            return zq_solve_ask(s->left);
        }
    }
    {
        /* A rest whose stretch the repetition's automaton rejects would
         * answer 1 at once: the iteration's next solution comes next. */
        int fits = zq_solve_rest_fits(s, s->split);
        /* Nor can it match when it owes more iterations than its
         * stretch holds, or has fewer left than it needs. */
        zq_solve_shape *counted = interval ? zq_solve_bounds_for(s, e) : nullptr;
        if (counted && !zq_solve_count_may_fit(counted, e, r + 1, s->end - s->split))
            fits = 0;
        /* Nor when the same rest has run dry before. */
        if (fits != 0 && zq_solve_rest_memo_ok(s) &&
            zq_solve_memo_has(zq_solve_record_of(s)->serial, e->id, s->split, s->end, r + 1))
            fits = 0;
        if (fits == 0) {
            if (!stopped && zq_solve_prune(s, e, true))
                goto next;
            s->step = 2;
            return zq_solve_ask(s->left);
        }
        if (!zq_solve_sub(s, &s->right, e, s->split, s->end, interval ? r + 1 : 0))
            return zq_solve_fail(s);
        zq_solve_record_of(s)->second_matched = false;
        if (fits == 1) {
            zq_solve_record *rr = zq_solve_record_of(s->right);
            zq_solve_record *own = zq_solve_record_of(s);
            rr->rests = own->rests;
            rr->rest_count = own->rest_count;
            s->right->step = 1;
        }
    }
    /* Every text of an operand of fixed length L has L bytes, so when this
     * stretch passed the automaton's check as a run of such texts, the run
     * after the first one passes it too: the rest need not scan again.
     * Without this, every level of a long repetition rescans the subject. */
    if (left_len > 0)
        s->right->step = 1;
    s->step = 4;
    return zq_solve_ask(s->right);

next:
    /* The iteration's other solutions were skipped: the next split. */
    zq_solve_drop(&s->left);
    last = ZQ_RESULT_NONE;
    --s->split;

take:
    /* An empty first iteration over a longer stretch leads back to the same
     * stretch with one iteration more.  That adds nothing once the count is
     * met, nor below it when the operand can match the empty text anywhere
     * (the empty iteration can come last instead); but one that needs a
     * context may find it only here. */
    const int lo = empty || (!completes && zq_solve_empty_depends_on_place(e->left))
                       ? s->start
                       : s->start + 1;
    if (!zq_solve_next_split(s, lo, left_len, -1, &last)) {
        s->step = -1;
        /* No iteration at all: zero iterations, which come after every
         * solution with some, when the stretch is empty. */
        const bool zero_ok = empty && !is_rest;
        if (!interval)
            return zq_solve_answer(e->type == r_star && zero_ok ? ZQ_RESULT_MATCH : last);
        return zq_solve_answer(last == ZQ_RESULT_NONE && zero_ok && r >= min ? ZQ_RESULT_MATCH
                                                                             : ZQ_RESULT_NONE);
    }
    if (!zq_solve_sub(s, &s->left, e->left, s->start, s->split, 0))
        return zq_solve_fail(s);
    zq_solve_known_to_fit(s, s->left);
    s->step = 2;
    return zq_solve_ask(s->left);
}

/* One move of a search: its answer, or the child it must ask first. */
zq_solve_act zq_solve_run(zq_solutions_t *s, bool have, int in)
{
    zq_rexp_node_t *e = s->exp;
    if (!have) {
        if (!e) {
            if (s->step != 0)
                return zq_solve_answer(ZQ_RESULT_NONE);
            s->step = 1;
            return zq_solve_answer(s->start == s->end ? ZQ_RESULT_MATCH : ZQ_RESULT_NONE);
        }
        if (e->len >= 0 && e->len != s->end - s->start) {
            zq_solve_record_of(s)->rejected = true;
            return zq_solve_answer(ZQ_RESULT_NONE);
        }
        if (s->step == 0 && e->observed && !zq_solve_stretch_may_fit(s)) {
            s->step = -1;
            zq_solve_record_of(s)->rejected = true;
            return zq_solve_answer(ZQ_RESULT_NONE);
        }
        if (!e->observed) {
            if (s->step != 0)
                return zq_solve_answer(ZQ_RESULT_NONE);
            s->step = -1;
            if (zq_solve_record_of(s)->accepted)
                return zq_solve_answer(ZQ_RESULT_MATCH);
            const int rc = zq_soluntion_fit_p(s);
            zq_solve_record_of(s)->rejected = rc == ZQ_RESULT_NONE || rc == ZQ_RESULT_RETRY;
            return zq_solve_answer(rc);
        }
        if (s->step == -1) {
            /* A group that runs dry gives its register back as it found
             * it, so that no abandoned way of matching shows through and
             * an earlier iteration's value stays. */
            if (e->type == r_parens && s->split) {
                zq_solve_restore_register(s);
                s->split = 0;
            }
            return zq_solve_answer(ZQ_RESULT_NONE);
        }
        /* A back reference the library's own judge accepts repeats a
         * stretch its group matched, which the automaton would accept
         * too: the judge alone decides. */
        if (s->step == 0 && e->type == r_conext && e->iv >= '1' && e->iv <= '9' &&
            zq_speed_paths && s->contextfn == zq_str_contextfn)
            s->step = 1;
        if (s->step == 0) {
            int rc = zq_soluntion_fit_p(s);
            if (rc == ZQ_RESULT_MATCH) {
                s->step = 1;
            } else {
                s->step = -1;
                zq_solve_record_of(s)->rejected = rc == ZQ_RESULT_NONE || rc == ZQ_RESULT_RETRY;
                return zq_solve_answer(rc == ZQ_RESULT_NONE || rc == ZQ_RESULT_RETRY
                                           ? ZQ_RESULT_NONE
                                           : rc);
            }
        }
    }
    switch (e->type) {
    case r_parens:
        return zq_solve_parens(s, have, in);
    case r_opt:
        return zq_solve_opt(s, have, in);
    case r_alternate:
        return zq_solve_alternate(s, have, in);
    case r_concat:
        return zq_solve_concat(s, have, in);
    case r_star:
    case r_plus:
    case r_interval:
        return zq_solve_repeat(s, have, in);
    case r_conext:
        s->step = -1;
        return zq_solve_answer(s->contextfn(s->closure, e->iv, s->start, s->end, s->regs));
    default: /* an observed set, or no node type at all */
        s->step = -1;
        return zq_solve_answer(ZQ_RESULT_ERROR);
    }
}

/* Ends a search whose descendant ran out of memory. */
void zq_solve_abandon(zq_solutions_t *s)
{
    zq_solve_drop(&s->left);
    zq_solve_drop(&s->right);
    s->step = -1;
    if (s->exp && s->exp->type == r_parens)
        s->split = 0;
}

} // namespace

/* Outside its stretch, the only thing that can turn a node's solution
 * down is a back reference to a group inside it.  A later solution that
 * leaves every such group as an earlier one did would be turned down for
 * the same reasons, after the earlier (preferred) one was: it is passed
 * over.  Each level giving only distinct solutions keeps the ways a
 * repetition of empty or alike iterations can be divided from multiplying.
 * True when s's solution just found is such a repeat; false when it is
 * new, or cannot be told (it is then given, as without this check).  The
 * plain search (zq_speed_paths off) gives every solution, for the tests to
 * compare with. */
#define ZQ_SOLVE_YIELDS_KEPT 64
static bool zq_solve_given_before(zq_solutions_t *s)
{
    zq_solve_shape *shape = s->exp && zq_speed_paths ? zq_solve_bounds_for(s, s->exp) : nullptr;
    if (!shape || !s->regs || shape->tree->id < 0 || shape->tree->id >= shape->ids)
        return false;
    const uint16_t referenced = shape->refs[shape->tree->id];
    if (!referenced)
        return false;
    const int id = s->exp->id;
    int32_t now[18];
    int width = 0;
    for (int k = shape->group_lo[id]; k <= shape->group_hi[id] && k <= 9; ++k)
        if (referenced & (1u << k)) {
            if (k >= shape->groups)
                return false;
            now[width++] = s->regs[k].rm_so;
            now[width++] = s->regs[k].rm_eo;
        }
    zq_solve_record *r = zq_solve_record_of(s);
    if (width == 0)
        return r->yield_count++ > 0;
    for (int i = 0; i < r->yield_count; ++i)
        if (memcmp(r->yielded + (size_t)i * width, now, width * sizeof(int32_t)) == 0)
            return true;
    if (r->yield_count == ZQ_SOLVE_YIELDS_KEPT)
        return false;
    /* The capacity counts registers, as the width differs between uses. */
    if ((r->yield_count + 1) * width > r->yield_capacity) {
        const int needed = (r->yield_count + 1) * width;
        const int doubled = r->yield_capacity ? 2 * r->yield_capacity : 4 * width;
        const int capacity = doubled > needed ? doubled : needed;
        void *grown = zq_realloc(r->yielded, (size_t)capacity * sizeof(int32_t));
        if (!grown)
            return false;
        r->yielded = static_cast<int32_t *>(grown);
        r->yield_capacity = capacity;
    }
    memcpy(r->yielded + (size_t)r->yield_count * width, now, width * sizeof(int32_t));
    ++r->yield_count;
    return false;
}

extern "C" int zq_next_solution(zq_solutions_t *search)
{
    if (!search)
        return ZQ_RESULT_ERROR;
    const long failures = zq_solve_memory_failures;
    zq_solutions_t *s = search;
    bool have = false;
    int in = 0;
    for (;;) {
        zq_solve_act act = zq_solve_run(s, have, in);
        if (act.ask) {
            s = act.ask;
            have = false;
            continue;
        }
        if (zq_solve_memory_failures != failures) {
            /* No answer found without the memory is trustworthy. */
            while (s != search) {
                s = s->parent;
                zq_solve_abandon(s);
            }
            return ZQ_RESULT_ERROR;
        }
        if (s == search)
            return act.answer;
        if (act.answer == ZQ_RESULT_MATCH && zq_solve_given_before(s)) {
            have = false;
            continue;
        }
        s = s->parent;
        have = true;
        in = act.answer;
    }
}
