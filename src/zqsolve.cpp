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

#include "zqint.h"
#include "zqutf8.h"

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

/* The candidate division points of every live search, one segment per
 * search, pushed as searches enter their first division and popped as
 * they go: each segment is its positions in increasing order, then the
 * index where it starts, then 1 while its search lives.  A search made
 * after another is freed before it or with it, so the top of the stack is
 * almost always the segment being given back; one freed below the top
 * waits until those above it go.  The stack is the thread's
 * (zq_thread.split_stack). */
#define zq_solve_split_stack (zq_thread.split_stack)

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

static void zq_solve_release_record(zq_solutions_t *s)
{
    zq_context &c = zq_thread;
    if (c.spare_search_count < ZQ_SOLVE_SPARE_LIMIT) {
        s->parent = c.spare_searches;
        c.spare_searches = s;
        ++c.spare_search_count;
    } else {
        zq_free(s);
    }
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

/* ---- What a thread keeps per pattern -------------------------------- */

/* Node to automaton record, by the node's address: every entry holds a
 * reference to its node, so that the address stays its own, and a use of
 * its record.  Open addressing; capacity a power of two. */
struct zq_node_map {
    struct entry {
        zq_rexp_node_t *node;
        zq_unfa_t *record;
    };
    entry *entries;
    uint32_t count;
    uint32_t capacity;
};

/* Past this many entries a map stops taking more: the lookups it would
 * spare are those of expressions made afresh, which it cannot keep. */
#define ZQ_SOLVE_MAP_LIMIT 4096

static zq_unfa_t *zq_node_map_find(const zq_node_map *map, const zq_rexp_node_t *node)
{
    if (map->capacity == 0)
        return nullptr;
    const uint32_t mask = map->capacity - 1;
    for (uint32_t i = zq_address_slot(node, map->capacity);; i = (i + 1) & mask) {
        const zq_node_map::entry &e = map->entries[i];
        if (e.node == node)
            return e.record;
        if (!e.node)
            return nullptr;
    }
}

/* Takes a use of the record; without memory, or full, nothing is kept. */
static void zq_node_map_put(zq_node_map *map, zq_rexp_node_t *node, zq_unfa_t *record)
{
    if (!node || map->count >= ZQ_SOLVE_MAP_LIMIT)
        return;
    if (4 * (map->count + 1) > 3 * map->capacity) {
        const uint32_t capacity = map->capacity ? 2 * map->capacity : 16;
        auto *entries = static_cast<zq_node_map::entry *>(
            zq_calloc(capacity, sizeof(zq_node_map::entry)));
        if (!entries)
            return;
        for (uint32_t i = 0; i < map->capacity; ++i) {
            const zq_node_map::entry &e = map->entries[i];
            if (!e.node)
                continue;
            uint32_t at = zq_address_slot(e.node, capacity);
            while (entries[at].node)
                at = (at + 1) & (capacity - 1);
            entries[at] = e;
        }
        zq_free(map->entries);
        map->entries = entries;
        map->capacity = capacity;
    }
    uint32_t at = zq_address_slot(node, map->capacity);
    while (map->entries[at].node)
        at = (at + 1) & (map->capacity - 1);
    map->entries[at] = zq_node_map::entry{zq_save_rexp(node), record};
    ++record->users;
    ++map->count;
}

static void zq_node_map_clear(zq_node_map *map)
{
    for (uint32_t i = 0; i < map->capacity; ++i) {
        zq_node_map::entry &e = map->entries[i];
        if (e.node) {
            zq_free_unfa(e.record);
            zq_free_rexp(e.node);
        }
    }
    zq_free(map->entries);
    *map = zq_node_map{};
}

/* What the enumerator knows of the pattern under way, so that it can stop
 * dividing a stretch once the rest of it has failed in a way no division
 * could change.  Per observed node, by id: the back references below it
 * (digit bits), the range of group numbers below it, and the longest and
 * shortest stretch it can match, counted as the search counts, so that a
 * search over a stretch no match fits ends at once (a{100} inside a
 * repetition would otherwise be tried at every length).  Per group: the
 * register clock at its last write, which tells which registers an
 * abandoned attempt wrote. */
struct zq_solve_shape {
    zq_rexp_node_t *tree; /* a reference is held, so the address stays its own */
    int ids;
    uint16_t *refs;
    int *group_lo; /* above group_hi when there is none */
    int *group_hi;
    const zq_rexp_node_t **nodes; /* the node of each id, which alone the bounds are for */
    int *longest;                 /* -1: no bound */
    int *shortest;
    int *unit_longest; /* of a repetition's operand, as above */
    int *unit_shortest;
    int groups;
    uint64_t *touched;
    /* The pattern followed by any text (see zq_solve_open_tree), made on
     * first use; open_tried says that it was. */
    zq_rexp_node_t *open;
    bool open_tried;
    /* The pattern read as a group with its reference after it (see
     * zq_solve_start_may_match), found on first use: repeat_group 0 when
     * the pattern is not of that form. */
    bool repeat_tried;
    int repeat_group;
    int repeat_lead;    /* bytes before the group */
    int repeat_gap_min; /* bytes between the group and its reference */
    int repeat_gap_max; /* -1: no bound */
    zq_unfa_t *repeat_dfa; /* the group's simplified form */
    zq_unfa_t *repeat_gap; /* the gap's, null when the gap is empty */
    unsigned char repeat_gap_live[256]; /* the bytes the gap's automaton may begin with */
    unsigned char repeat_alphabet[256]; /* the bytes the group may hold */
    unsigned char repeat_gap_alphabet[256]; /* the bytes the gap may hold */
    bool repeat_empty;     /* whether the group's automaton takes the empty text */
    /* Word contexts before the group, each with the bytes before it. */
    int repeat_words;
    char repeat_word[4];
    int repeat_word_at[4];
};

/* A reversed tree, kept with a reference to the tree it reverses. */
struct zq_solve_reversal {
    zq_rexp_node_t *forward;
    zq_rexp_node_t *reversed;
};

/* The enumerator's half of a binding.  The same automaton is asked for
 * again and again, through the expression a search is made for (armed:
 * the automaton of it or of its simplified form) and through expressions
 * that are equal without being the same node (the three groups of
 * ([a-z]+) ([a-z]+) ([a-z]+) each have their own child), whose lookup by
 * structure would hash a whole subtree every time; both are found here by
 * address instead, once per thread and pattern. */
struct zq_solve_pattern {
    zq_node_map armed;
    zq_node_map found;
    zq_node_map rests; /* a repetition to its reversed automaton */
    zq_solve_shape shape; /* tree null when there is none */
    zq_solve_reversal *reversals;
    int reversal_count;
    int reversal_capacity;
};

static void zq_solve_clear_shape(zq_solve_shape *shape);

void zq_solve_pattern_free(zq_solve_pattern *solve)
{
    if (!solve)
        return;
    zq_node_map_clear(&solve->armed);
    zq_node_map_clear(&solve->found);
    zq_node_map_clear(&solve->rests);
    zq_solve_clear_shape(&solve->shape);
    for (int i = 0; i < solve->reversal_count; ++i) {
        zq_free_rexp(solve->reversals[i].forward);
        zq_free_rexp(solve->reversals[i].reversed);
    }
    zq_free(solve->reversals);
    zq_free(solve);
}

/* The binding's half for a search, when the search belongs to the
 * execution under way; null otherwise, or without memory. */
static zq_solve_pattern *zq_solve_pattern_for(const zq_solutions_t *s)
{
    zq_binding *binding = zq_thread.binding;
    if (!binding || !zq_speed_paths || s->universe != binding->universe || s->cset_size != 256 ||
        s->group_nodes != binding->group_nodes)
        return nullptr;
    if (!binding->solve)
        binding->solve = zq_new_zeroed<zq_solve_pattern>();
    return binding->solve;
}

/* The automaton of key for search s, through the binding when there is
 * one. */
static zq_unfa_t *zq_solve_unfa(zq_solutions_t *s, zq_rexp_node_t *key)
{
    zq_solve_pattern *solve = key ? zq_solve_pattern_for(s) : nullptr;
    if (!solve)
        return zq_unfa(s->universe, key, s->cset_size);
    zq_unfa_t *record = zq_node_map_find(&solve->found, key);
    if (record) {
        ++record->users;
        return record;
    }
    record = zq_unfa(s->universe, key, s->cset_size);
    if (record && record->machine)
        zq_node_map_put(&solve->found, key, record);
    return record;
}

static void zq_solve_clear_shape(zq_solve_shape *shape)
{
    zq_free_rexp(shape->tree);
    zq_free(shape->refs);
    zq_free(shape->group_lo);
    zq_free(shape->group_hi);
    zq_free(shape->nodes);
    zq_free(shape->longest);
    zq_free(shape->shortest);
    zq_free(shape->unit_longest);
    zq_free(shape->unit_shortest);
    zq_free(shape->touched);
    zq_free_rexp(shape->open);
    zq_free_unfa(shape->repeat_dfa);
    zq_free_unfa(shape->repeat_gap);
    *shape = zq_solve_shape{};
}

/* Stretch bounds, saturated: past this a bound is no bound. */
#define ZQ_SOLVE_STRETCH_CAP (1L << 30)

static long zq_solve_bound_sum(long a, long b)
{
    return a < 0 || b < 0 || a + b > ZQ_SOLVE_STRETCH_CAP ? -1 : a + b;
}

/* The longest and shortest stretch of n, from its children's (lo, hi:
 * -1 for no bound). */
static void zq_solve_stretch_bounds(const zq_rexp_node_t *n, const long lo[2], const long hi[2],
                                    long *longest, long *shortest)
{
    switch (n->type) {
    case r_concat:
        *longest = zq_solve_bound_sum(hi[0], hi[1]);
        *shortest = lo[0] + lo[1] > ZQ_SOLVE_STRETCH_CAP ? ZQ_SOLVE_STRETCH_CAP : lo[0] + lo[1];
        break;
    case r_alternate:
        *longest = hi[0] < 0 || hi[1] < 0 ? -1 : hi[0] > hi[1] ? hi[0] : hi[1];
        *shortest = lo[0] < lo[1] ? lo[0] : lo[1];
        break;
    case r_parens:
        *longest = hi[0];
        *shortest = lo[0];
        break;
    case r_opt:
        *longest = hi[0];
        *shortest = 0;
        break;
    case r_star:
    case r_plus:
        *longest = hi[0] == 0 ? 0 : -1;
        *shortest = n->type == r_plus ? lo[0] : 0;
        break;
    case r_interval: {
        /* The search stops at the maximum, 32767 standing for none. */
        const long most = n->iv2 < 0 ? -1 : n->iv2;
        *longest = hi[0] < 0 || most < 0 ? -1
                   : hi[0] * most > ZQ_SOLVE_STRETCH_CAP ? -1
                                                         : hi[0] * most;
        const long least = lo[0] * (n->iv > 0 ? n->iv : 0);
        *shortest = least > ZQ_SOLVE_STRETCH_CAP ? ZQ_SOLVE_STRETCH_CAP : least;
        break;
    }
    case r_cset:
        *longest = *shortest = 1;
        break;
    case r_conext:
        /* A context spans nothing; a back reference spans what its group did. */
        *longest = n->iv >= '1' && n->iv <= '9' ? -1 : 0;
        *shortest = 0;
        break;
    default:
        *longest = -1;
        *shortest = 0;
        break;
    }
}

/* Fills in the per-node facts by a post-order walk on a heap stack.
 * Nodes that are not observed hold neither groups nor references: they
 * are entered only for the bounds of a stretch of no fixed length.  False
 * when memory runs out or the ids are not those of one analysis. */
static bool zq_solve_fill_shape(zq_solve_shape *shape)
{
    struct frame {
        zq_rexp_node_t *node;
        int stage;
        long lo[2]; /* the children's bounds, as they come in */
        long hi[2];
    };
    int capacity = 64, depth = 0;
    frame *stack = static_cast<frame *>(zq_malloc(capacity * sizeof(frame)));
    if (!stack)
        return false;
    bool ok = true;
    stack[depth++] = frame{shape->tree, 0, {0, 0}, {0, 0}};
    while (ok && depth > 0) {
        frame &f = stack[depth - 1];
        zq_rexp_node_t *n = f.node;
        zq_rexp_node_t *child = nullptr;
        if (f.stage < 2) {
            const int at = f.stage;
            child = at == 0 ? n->left : n->right;
            ++f.stage;
            if (!child)
                continue;
            if (child->len >= 0 && !child->observed) {
                f.lo[at] = f.hi[at] = child->len;
                continue;
            }
            if (depth == capacity) {
                frame *grown =
                    static_cast<frame *>(zq_realloc(stack, 2 * capacity * sizeof(frame)));
                if (!grown) {
                    ok = false;
                    break;
                }
                stack = grown;
                capacity *= 2;
            }
            stack[depth++] = frame{child, 0, {0, 0}, {0, 0}};
            continue;
        }
        --depth;
        long longest, shortest;
        zq_solve_stretch_bounds(n, f.lo, f.hi, &longest, &shortest);
        if (n->len >= 0)
            longest = shortest = n->len;
        if (depth > 0) {
            frame &up = stack[depth - 1];
            up.lo[up.stage - 1] = shortest;
            up.hi[up.stage - 1] = longest;
        }
        if (!n->observed)
            continue;
        const int id = n->id;
        if (id < 0 || id >= shape->ids || shape->group_lo[id] != INT_MAX - 1) {
            ok = false;
            break;
        }
        uint16_t refs = 0;
        int lo = INT_MAX, hi = INT_MIN;
        if (n->type == r_parens)
            lo = hi = n->iv;
        if (n->type == r_conext && n->iv >= '1' && n->iv <= '9')
            refs = (uint16_t)(1u << (n->iv - '0'));
        zq_rexp_node_t *const children[2] = {n->left, n->right};
        for (zq_rexp_node_t *c : children) {
            if (!c || !c->observed)
                continue;
            if (c->id < 0 || c->id >= shape->ids) {
                ok = false;
                break;
            }
            refs |= shape->refs[c->id];
            if (shape->group_lo[c->id] <= shape->group_hi[c->id]) {
                lo = lo < shape->group_lo[c->id] ? lo : shape->group_lo[c->id];
                hi = hi > shape->group_hi[c->id] ? hi : shape->group_hi[c->id];
            }
        }
        if (!ok)
            break;
        shape->refs[id] = refs;
        shape->group_lo[id] = lo;
        shape->group_hi[id] = hi;
        shape->nodes[id] = n;
        shape->longest[id] = (int)longest;
        shape->shortest[id] = (int)shortest;
        shape->unit_longest[id] = (int)f.hi[0];
        shape->unit_shortest[id] = (int)f.lo[0];
    }
    zq_free(stack);
    return ok;
}

/* Makes the pattern's shape; false without memory (the search then goes
 * the long way, with the same outcome). */
static bool zq_solve_make_shape(zq_solve_shape *shape, zq_rexp_node_t *tree, int groups)
{
    const int ids = tree->id + 1;
    shape->refs = static_cast<uint16_t *>(zq_calloc((size_t)ids, sizeof(uint16_t)));
    shape->group_lo = static_cast<int *>(zq_malloc((size_t)ids * sizeof(int)));
    shape->group_hi = static_cast<int *>(zq_calloc((size_t)ids, sizeof(int)));
    shape->nodes =
        static_cast<const zq_rexp_node_t **>(zq_calloc((size_t)ids, sizeof(zq_rexp_node_t *)));
    shape->longest = static_cast<int *>(zq_malloc((size_t)ids * sizeof(int)));
    shape->shortest = static_cast<int *>(zq_malloc((size_t)ids * sizeof(int)));
    shape->unit_longest = static_cast<int *>(zq_malloc((size_t)ids * sizeof(int)));
    shape->unit_shortest = static_cast<int *>(zq_malloc((size_t)ids * sizeof(int)));
    shape->touched =
        static_cast<uint64_t *>(zq_calloc((size_t)(groups > 0 ? groups : 1), sizeof(uint64_t)));
    if (!shape->refs || !shape->group_lo || !shape->group_hi || !shape->nodes ||
        !shape->longest || !shape->shortest || !shape->unit_longest || !shape->unit_shortest ||
        !shape->touched) {
        zq_solve_clear_shape(shape);
        return false;
    }
    for (int i = 0; i < ids; ++i)
        shape->group_lo[i] = INT_MAX - 1; /* not yet filled in */
    shape->tree = zq_save_rexp(tree);
    shape->ids = ids;
    shape->groups = groups;
    if (!zq_solve_fill_shape(shape)) {
        zq_solve_clear_shape(shape);
        return false;
    }
    return true;
}

/* The binding's shape of tree, made on first use; null when the shape
 * has no use or without memory. */
static zq_solve_shape *zq_solve_shape_in(zq_binding *binding, zq_rexp_node_t *tree, int groups)
{
    if (!binding || !zq_speed_paths || !zq_solve_pruning || !tree || !tree->observed ||
        tree->id < 0)
        return nullptr;
    zq_solve_pattern *solve = binding->solve;
    if (!solve) {
        solve = zq_new_zeroed<zq_solve_pattern>();
        if (!solve)
            return nullptr;
        binding->solve = solve;
    }
    zq_solve_shape *shape = &solve->shape;
    if (shape->tree && (shape->tree != tree || shape->groups != groups))
        zq_solve_clear_shape(shape);
    if (!shape->tree && !zq_solve_make_shape(shape, tree, groups))
        return nullptr;
    return shape;
}

void zq_solve_shape_begin(zq_binding *binding, zq_rexp_node_t *tree, int groups)
{
    zq_thread.active_shape = zq_solve_shape_in(binding, tree, groups);
}

void zq_solve_shape_end(void)
{
    zq_thread.active_shape = nullptr;
}

/* A concatenation node made here, with the facts the analysis would give
 * it.  An observed one takes the id of the node whose groups and back
 * references it holds, so that the shape's tables answer for it. */
static zq_rexp_node_t *zq_solve_join(zq_rexp_node_t *left, zq_rexp_node_t *right, int32_t id)
{
    zq_rexp_node_t *node = zq_mk_r_binop(r_concat, left, right);
    if (!node) {
        zq_free_rexp(left);
        zq_free_rexp(right);
        return nullptr;
    }
    node->len = -1;
    node->observed = (left && left->observed) || (right && right->observed);
    node->id = node->observed ? id : -1;
    return node;
}

/* More elements than this along the right edge and the pattern goes
 * without: the copy would cost more than it saves. */
#define ZQ_SOLVE_OPEN_SPINE 64

/* The pattern's tree with a run of any bytes after its last element:
 * concatenations along the right edge are copied, sharing their left
 * operands, and the last element becomes "it, then anything".  It matches
 * a stretch exactly when the pattern matches some beginning of it, with
 * the registers written in the same order, so one search over it tells
 * whether any end can do for a start.  Only for patterns with back
 * references, where a search per candidate end costs the most; null
 * otherwise, or without memory. */
zq_rexp_node_t *zq_solve_open_tree(void)
{
    zq_solve_shape *shape = zq_thread.active_shape;
    if (!shape)
        return nullptr;
    if (shape->open_tried)
        return shape->open;
    shape->open_tried = true;
    zq_rexp_node_t *tree = shape->tree;
    if (!tree->observed || tree->id < 0 || tree->id >= shape->ids || !shape->refs[tree->id])
        return nullptr;
    zq_rexp_node_t *spine[ZQ_SOLVE_OPEN_SPINE];
    int depth = 0;
    zq_rexp_node_t *last = tree;
    while (last && last->type == r_concat) {
        if (depth == ZQ_SOLVE_OPEN_SPINE)
            return nullptr;
        spine[depth++] = last;
        last = last->right;
    }
    zq_bitset_t all = zq_cset(256);
    if (!all)
        return nullptr;
    zq_bitset_universe(256, all);
    zq_rexp_node_t *any = zq_mk_r_cset(r_cset, 256, all);
    if (!any) {
        zq_free_cset(all);
        return nullptr;
    }
    any->len = 1;
    zq_rexp_node_t *rest = zq_mk_r_monop(r_star, any);
    if (!rest) {
        zq_free_rexp(any);
        return nullptr;
    }
    rest->len = -1;
    zq_rexp_node_t *acc =
        last ? zq_solve_join(zq_save_rexp(last), rest, last->id) : rest;
    while (acc && depth > 0) {
        zq_rexp_node_t *n = spine[--depth];
        acc = zq_solve_join(zq_save_rexp(n->left), acc, n->id);
    }
    shape->open = acc;
    return acc;
}

/* Whether n spans no bytes and writes no register: a context other than
 * a back reference.  ('^' counts as having no fixed length.) */
static bool zq_solve_spans_nothing(const zq_rexp_node_t *n)
{
    return n->type == r_conext && (n->iv < '1' || n->iv > '9') &&
           (n->len == 0 || n->iv == '^');
}

/* How n can match the empty text: without any context (*anywhere: then it
 * can wherever it matches it at all), and through a context or a back
 * reference (*somewhere: then perhaps at one position and not another).
 * Deeper than this it is taken to match it somewhere only. */
#define ZQ_SOLVE_EMPTY_DEPTH 64

static void zq_solve_empty_ways(const zq_rexp_node_t *n, int depth, bool *anywhere,
                                bool *somewhere)
{
    *anywhere = !n;
    *somewhere = false;
    if (!n || n->len > 0 || n->type == r_cset)
        return;
    if (n->type == r_conext || depth > ZQ_SOLVE_EMPTY_DEPTH) {
        *somewhere = n->observed;
        *anywhere = !n->observed && n->len == 0;
        return;
    }
    bool left_any, left_some, right_any = true, right_some = false;
    zq_solve_empty_ways(n->left, depth + 1, &left_any, &left_some);
    if (n->type == r_concat || n->type == r_alternate)
        zq_solve_empty_ways(n->right, depth + 1, &right_any, &right_some);
    switch (n->type) {
    case r_concat:
        *anywhere = left_any && right_any;
        *somewhere = (left_some && (right_any || right_some)) || (right_some && left_any);
        break;
    case r_alternate:
        *anywhere = left_any || right_any;
        *somewhere = left_some || right_some;
        break;
    case r_opt:
    case r_star: *anywhere = true; break;
    default: /* r_parens, r_plus, r_interval */
        *anywhere = left_any || (n->type == r_interval && n->iv == 0);
        *somewhere = left_some;
        break;
    }
}

/* Whether n may match the empty text at one position and not at another:
 * only through a context (^ before a byte) that it holds. */
static bool zq_solve_empty_depends_on_place(const zq_rexp_node_t *n)
{
    bool anywhere, somewhere;
    zq_solve_empty_ways(n, 0, &anywhere, &somewhere);
    return somewhere && !anywhere;
}

/* More parts than this between a group and its reference and the
 * pattern is not read as its repetition. */
#define ZQ_SOLVE_GAP_PARTS 16

/* Marks in alphabet every byte of every set in a simplified tree; all of
 * them when the tree nests too deep to follow. */
static void zq_solve_mark_alphabet(const zq_rexp_node_t *n, unsigned char alphabet[256])
{
    const zq_rexp_node_t *stack[64];
    int depth = 0;
    auto mark = [&](const zq_rexp_node_t *set) {
        for (int c = 0; set->cset && c < 256 && c < set->cset_size; ++c)
            if ((set->cset[c / 32] >> (c % 32)) & 1u)
                alphabet[c] = 1;
    };
    while (n || depth > 0) {
        if (!n) {
            n = stack[--depth];
            continue;
        }
        if (n->type == r_cset) {
            mark(n);
            n = nullptr;
            continue;
        }
        const zq_rexp_node_t *other = n->right;
        if (other && other->type == r_cset) {
            mark(other);
        } else if (other) {
            if (depth == 64) {
                memset(alphabet, 1, 256);
                return;
            }
            stack[depth++] = other;
        }
        n = n->left;
    }
}

/* The automaton of the parts' simplified forms one after the other, and
 * when asked the bytes of their sets; null without memory. */
static zq_unfa_t *zq_solve_repeat_automaton(zq_binding *binding, zq_rexp_node_t **parts, int count,
                                            unsigned char *alphabet)
{
    zq_rexp_node_t *joined = nullptr;
    for (int i = count - 1; i >= 0; --i) {
        zq_rexp_node_t *simplified = nullptr;
        if (zq_simple_rexp(&simplified, 256, parts[i], binding->group_nodes) != 0) {
            zq_free_rexp(joined);
            return nullptr;
        }
        if (!simplified)
            continue;
        if (!joined) {
            joined = simplified;
            continue;
        }
        zq_rexp_node_t *both = zq_mk_r_binop(r_concat, simplified, joined);
        if (!both) {
            zq_free_rexp(simplified);
            zq_free_rexp(joined);
            return nullptr;
        }
        joined = both;
    }
    if (alphabet)
        zq_solve_mark_alphabet(joined, alphabet);
    zq_unfa_t *dfa = zq_unfa(binding->universe, joined, 256);
    zq_free_rexp(joined); /* the automaton's record keeps what it needs */
    if (dfa && !dfa->machine) {
        zq_free_unfa(dfa);
        dfa = nullptr;
    }
    return dfa;
}

/* Reads the pattern as parts of fixed length without groups, then group
 * k, then parts without groups or references, then a reference to k, and
 * anything after that, along the right edge of its concatenations: the
 * group matches once, and its reference must repeat its bytes within the
 * reach of the gap.  False when the pattern is not of that form, or
 * without memory. */
static bool zq_solve_repeat_form(zq_solve_shape *shape, zq_binding *binding)
{
    if (shape->repeat_tried)
        return shape->repeat_group > 0;
    shape->repeat_tried = true;
    if (!binding || !binding->universe)
        return false;
    int lead = 0;
    const zq_rexp_node_t *n = shape->tree;
    while (n && n->type == r_concat && n->left && n->left->type != r_parens) {
        const zq_rexp_node_t *x = n->left;
        if (!zq_solve_spans_nothing(x) && (x->observed || x->len < 0))
            return false;
        if (x->type == r_conext && strchr("<>bB", x->iv) && shape->repeat_words < 4) {
            shape->repeat_word[shape->repeat_words] = (char)x->iv;
            shape->repeat_word_at[shape->repeat_words++] = lead;
        }
        lead += x->observed ? 0 : x->len;
        n = n->right;
    }
    if (!n || n->type != r_concat || !n->left || n->left->type != r_parens || !n->left->left)
        return false;
    zq_rexp_node_t *group = n->left;
    const int k = group->iv;
    if (k < 1 || k > 9)
        return false;
    int gap_min = 0, gap_max = 0;
    zq_rexp_node_t *parts[ZQ_SOLVE_GAP_PARTS];
    int part_count = 0;
    zq_rexp_node_t *rest = n->right;
    for (;;) {
        zq_rexp_node_t *x = rest && rest->type == r_concat ? rest->left : rest;
        if (!x)
            return false;
        if (x->type == r_conext && x->iv == '0' + k)
            break;
        int lo = 0, hi = -1;
        if (zq_solve_spans_nothing(x)) {
            hi = 0;
        } else if (!x->observed) {
            lo = x->len >= 0 ? x->len : 0;
            hi = x->len;
        } else if (x->id >= 0 && x->id < shape->ids && shape->nodes[x->id] == x &&
                   !shape->refs[x->id] && shape->group_lo[x->id] > shape->group_hi[x->id]) {
            lo = shape->shortest[x->id];
            hi = shape->longest[x->id];
        } else {
            return false;
        }
        gap_min = gap_min + lo > ZQ_SOLVE_STRETCH_CAP ? ZQ_SOLVE_STRETCH_CAP : gap_min + lo;
        gap_max = gap_max < 0 || hi < 0 ? -1 : (int)zq_solve_bound_sum(gap_max, hi);
        if (x == rest || part_count == ZQ_SOLVE_GAP_PARTS)
            return false;
        parts[part_count++] = x;
        rest = rest->right;
    }
    memset(shape->repeat_alphabet, 0, sizeof shape->repeat_alphabet);
    memset(shape->repeat_gap_alphabet, 0, sizeof shape->repeat_gap_alphabet);
    zq_unfa_t *dfa = zq_solve_repeat_automaton(binding, &group, 1, shape->repeat_alphabet);
    if (!dfa)
        return false;
    zq_unfa_t *gap = nullptr;
    if (part_count > 0) {
        gap = zq_solve_repeat_automaton(binding, parts, part_count, shape->repeat_gap_alphabet);
        if (!gap) {
            zq_free_unfa(dfa);
            return false;
        }
    }
    zq_scanner_t scan;
    zq_init_system(&scan, dfa->machine);
    const bool started = zq_start_superstate(&scan) == 0;
    shape->repeat_empty = !started || scan.current->superset->is_final;
    zq_terminate_system(&scan);
    memset(shape->repeat_gap_live, 1, sizeof shape->repeat_gap_live);
    if (gap) {
        zq_init_system(&scan, gap->machine);
        if (zq_start_superstate(&scan) != 0 ||
            zq_scan_byte_targets(&scan, nullptr, shape->repeat_gap_live) != 0)
            memset(shape->repeat_gap_live, 1, sizeof shape->repeat_gap_live);
        zq_terminate_system(&scan);
    }
    shape->repeat_dfa = dfa;
    shape->repeat_gap = gap;
    shape->repeat_group = k;
    shape->repeat_lead = lead;
    shape->repeat_gap_min = gap_min;
    shape->repeat_gap_max = gap_max;
    return true;
}

/* A word context at p, by the string callbacks' rules, in a subject of
 * length bytes. */
static bool zq_solve_word_context_holds(int context, int p, int length, const unsigned char *text)
{
    const bool utf8 = (zq_thread.subject_flags & ZQ_CONTEXT_UTF8) != 0;
    const bool before = zq_word_before(text, p, length, utf8);
    const bool after = zq_word_after(text, p, length, utf8);
    const bool opens = after && !before, closes = before && !after;
    switch (context) {
    case '<':
        return opens;
    case '>':
        return closes;
    case 'b':
        return opens || closes;
    default:
        return !opens && !closes;
    }
}

/* Whether the gap's automaton accepts the bytes; true when it cannot
 * tell. */
static bool zq_solve_gap_fits(zq_unfa_t *gap, const unsigned char *bytes, int n)
{
    zq_scanner_t scan;
    zq_init_system(&scan, gap->machine);
    const int rc = zq_start_superstate(&scan) != 0 ? ZQ_RESULT_ERROR : zq_fit_p(&scan, bytes, n);
    zq_terminate_system(&scan);
    return rc == ZQ_RESULT_MATCH || rc == ZQ_RESULT_ERROR;
}

/* The bytes from a start the check looks at, at most; a run of bytes a
 * part can hold is followed byte by byte only this far, so that a long
 * run costs each start of it no more than the automaton that would turn
 * the start down. */
#define ZQ_SOLVE_REPEAT_WINDOW 4096
#define ZQ_SOLVE_REPEAT_RUN 32

/* Bytes compared per byte of the reach, counted up to a few hundred,
 * before the check gives up and leaves the start to the search. */
#define ZQ_SOLVE_REPEAT_EFFORT 16
#define ZQ_SOLVE_REPEAT_EFFORT_SPAN 256

/* Whether a match of the shape's pattern from start that ends by end may
 * be, by its group and the reference after it. */
static bool zq_solve_repeat_may_match(zq_solve_shape *shape, zq_binding *binding, int start,
                                      int end, int length, const unsigned char *text)
{
    if (!shape || !zq_solve_repeat_form(shape, binding) ||
        (zq_thread.subject_flags & ZQ_CONTEXT_FOLD))
        return true;
    /* An empty group is repeated by an empty reference anywhere. */
    const int from = start + shape->repeat_lead;
    if (shape->repeat_empty || end > length || from > end)
        return true;
    for (int i = 0; i < shape->repeat_words; ++i)
        if (!zq_solve_word_context_holds(shape->repeat_word[i], start + shape->repeat_word_at[i],
                                         length, text))
            return false;
    const int gap_min = shape->repeat_gap_min, gap_max = shape->repeat_gap_max;
    if ((long)from + 1 + gap_min >= end)
        return false;
    /* The group ends no later than the first byte it cannot hold, or
     * past a long run of those, than its automaton's last accepted end.
     * The check looks no further than a window from the start: what lies
     * beyond is left to the search. */
    const long window = (long)from + ZQ_SOLVE_REPEAT_WINDOW;
    const int reach = window < end ? (int)(window - from) : end - from;
    int longest = 0;
    while (longest < reach && shape->repeat_alphabet[text[from + longest]])
        if (++longest == ZQ_SOLVE_REPEAT_RUN) {
            /* The automaton runs a few runs further, no more: a group
             * alive beyond that leaves the start to the search, which
             * reads as far itself. */
            const int ahead = reach < 4 * ZQ_SOLVE_REPEAT_RUN ? reach : 4 * ZQ_SOLVE_REPEAT_RUN;
            zq_scanner_t scan;
            zq_init_system(&scan, shape->repeat_dfa->machine);
            int last_end = -1;
            const int rc = zq_start_superstate(&scan) != 0
                               ? ZQ_RESULT_ERROR
                               : zq_longest(&last_end, from, &scan, text + from, ahead);
            zq_terminate_system(&scan);
            /* Still alive where it stopped, short of the end, or no
             * verdict. */
            if (rc == ZQ_RESULT_ERROR || (rc == 2 && ahead < end - from))
                return true;
            if (last_end < 0)
                return false;
            longest = last_end - from;
            break;
        }
    if (longest == reach && reach < end - from)
        return true;
    /* A gap that spans bytes begins with one its automaton can take: the
     * group ends no sooner than the first such byte, and the reference
     * repeats at least the bytes before it. */
    int shortest = 1;
    if (shape->repeat_gap && gap_min > 0) {
        while (shortest <= longest && from + shortest < end &&
               !shape->repeat_gap_live[text[from + shortest]])
            ++shortest;
    }
    if (shortest > longest)
        return false;
    long last = end - shortest; /* where the reference may begin, at most */
    if (gap_max >= 0 && (long)from + longest + gap_max < last)
        last = (long)from + longest + gap_max;
    /* Nor does the gap reach past the first byte it cannot hold after the
     * group's last possible end, when that comes soon. */
    long gap_end = (long)from + longest;
    const long gap_reach = gap_end + ZQ_SOLVE_REPEAT_RUN;
    while (gap_end < last && gap_end < gap_reach && shape->repeat_gap_alphabet[text[gap_end]])
        ++gap_end;
    if (gap_end < gap_reach && gap_end < last)
        last = gap_end;
    /* Beyond the window the reference is not looked for. */
    if (last >= window)
        return true;
    zq_int_list *ends = nullptr; /* the group's ends, listed when first needed */
    int base = 0;
    bool may = false;
    long effort = ZQ_SOLVE_REPEAT_EFFORT * (end - start < ZQ_SOLVE_REPEAT_EFFORT_SPAN
                                                ? (long)(end - start + 1)
                                                : (long)ZQ_SOLVE_REPEAT_EFFORT_SPAN);
    /* Where the group's first byte comes again, the reference may begin:
     * then it repeats n bytes of the group for every n up to the bytes
     * the two have in common, and the group must end after n bytes. */
    const unsigned char first = text[from];
    for (long q = (long)from + shortest + gap_min; q <= last && !may; ++q) {
        const void *hit = memchr(text + q, first, (size_t)(last - q + 1));
        if (!hit)
            break;
        q = static_cast<const unsigned char *>(hit) - text;
        effort -= shortest;
        if (memcmp(text + q + 1, text + from + 1, (size_t)(shortest - 1)) != 0)
            continue;
        int most = q - from - gap_min < end - q ? (int)(q - from - gap_min) : (int)(end - q);
        if (most > longest)
            most = longest;
        int common = shortest;
        while (common < most && text[from + common] == text[q + common])
            ++common;
        int least = gap_max >= 0 && q - gap_max - from > 1 ? (int)(q - gap_max - from) : 1;
        if (least < shortest)
            least = shortest;
        effort -= common;
        if (effort < 0) {
            may = true;
            break;
        }
        for (int n = least; n <= common && !may; ++n) {
            const int p = from + n;
            /* The bytes come again: does the gap's automaton take p..q,
             * and the group's from..p? */
            effort -= q - p;
            if (shape->repeat_gap &&
                ((q > p && !shape->repeat_gap_live[text[p]]) ||
                 !zq_solve_gap_fits(shape->repeat_gap, text + p, (int)(q - p))))
                continue;
            if (!ends) {
                ends = &zq_solve_split_stack;
                base = ends->count;
                zq_scanner_t scan;
                zq_init_system(&scan, shape->repeat_dfa->machine);
                may = zq_start_superstate(&scan) != 0 ||
                      zq_scan_accepting_ends(&scan, text + from, longest, from, ends) ==
                          ZQ_RESULT_ERROR;
                zq_terminate_system(&scan);
            }
            for (int i = base; i < ends->count && !may && ends->items[i] <= p; ++i)
                may = ends->items[i] == p;
        }
    }
    if (ends)
        ends->count = base;
    return may;
}

bool zq_solve_start_may_match(int start, int end, int length, const unsigned char *text)
{
    return zq_solve_repeat_may_match(zq_thread.active_shape, zq_thread.binding, start, end,
                                     length, text);
}

zq_solve_shape *zq_solve_walk_shape(const struct zq_regex *preg)
{
    zq_binding *binding = zq_thread.binding;
    if (!binding || binding->tree != preg->tree)
        return nullptr;
    zq_solve_shape *shape = zq_solve_shape_in(binding, preg->tree, (int)preg->re_nsub);
    return shape && zq_solve_repeat_form(shape, binding) ? shape : nullptr;
}

bool zq_solve_walk_may_match(zq_solve_shape *shape, int start, int length,
                             const unsigned char *text)
{
    /* The form is known: no binding is needed to find it. */
    return zq_solve_repeat_may_match(shape, nullptr, start, length, length, text);
}

/* Finds the search's automaton and enters its start superstate.  An
 * expression that needs registers is checked with the automaton of its
 * simplified form; a lone context simplifies to the empty expression,
 * which has an automaton like any other.  False on failure, with what was
 * taken left in the record for its release. */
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
    }
    else
        s = static_cast<zq_solutions_t *>(zq_malloc(sizeof(zq_solve_record)));
    if (!s) {
        ++zq_solve_memory_failures;
        return nullptr;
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

/* The reverse of an automaton's expression (simplified: sets,
 * concatenations, alternations and repetitions), read right to left.
 * Chains are walked by a loop, other children by a call.  False when
 * memory runs out or the tree holds a node no automaton has. */
bool zq_solve_reversed(zq_rexp_node_t *n, zq_rexp_node_t **out)
{
    *out = nullptr;
    if (!n)
        return true;
    switch (n->type) {
    case r_cset: {
        zq_bitset_t copy = zq_copy_cset(n->cset_size, n->cset);
        if (!copy)
            return false;
        *out = zq_mk_r_cset(r_cset, n->cset_size, copy);
        if (!*out)
            zq_free_cset(copy);
        return *out != nullptr;
    }
    case r_concat:
    case r_alternate: {
        /* Elements in reading order are put together in the opposite
         * order; for an alternation the order does not matter. */
        const zq_rexp_node_type_t type = n->type;
        const bool left_chain = zq_rexp_chain_left_p(n) != 0;
        zq_rexp_node_t *acc = nullptr;
        bool first = true;
        zq_rexp_node_t *cur = n;
        for (;;) {
            const bool more = cur->type == type;
            zq_rexp_node_t *elem = !more ? cur : left_chain ? cur->right : cur->left;
            zq_rexp_node_t *rev = nullptr;
            if (!zq_solve_reversed(elem, &rev)) {
                zq_free_rexp(acc);
                return false;
            }
            if (first) {
                acc = rev;
                first = false;
            } else {
                zq_rexp_node_t *joined =
                    left_chain ? zq_mk_r_binop(type, acc, rev) : zq_mk_r_binop(type, rev, acc);
                if (!joined) {
                    zq_free_rexp(acc);
                    zq_free_rexp(rev);
                    return false;
                }
                acc = joined;
            }
            if (!more)
                break;
            cur = left_chain ? cur->left : cur->right;
            if (!cur) {
                /* The chain ends in the empty expression (a context the
                 * simplification removed, an empty alternative): nothing
                 * to add to a concatenation, an empty choice to keep in an
                 * alternation. */
                if (type == r_alternate) {
                    zq_rexp_node_t *joined = zq_mk_r_binop(type, acc, nullptr);
                    if (!joined) {
                        zq_free_rexp(acc);
                        return false;
                    }
                    acc = joined;
                }
                break;
            }
        }
        *out = acc;
        return true;
    }
    case r_star:
    case r_plus:
    case r_opt:
    case r_interval: {
        zq_rexp_node_t *child = nullptr;
        if (!zq_solve_reversed(n->left, &child))
            return false;
        *out = zq_mk_r_monop(n->type, child);
        if (!*out) {
            zq_free_rexp(child);
            return false;
        }
        (*out)->iv = n->iv;
        (*out)->iv2 = n->iv2;
        return true;
    }
    default:
        return false;
    }
}

/* The reversed tree of a repetition's simplified form, one reference for
 * the caller; the binding keeps those of its pattern's repetitions, so
 * that each is reversed once.  Null when there is none or without
 * memory. */
#define ZQ_SOLVE_REVERSALS_KEPT 256
static zq_rexp_node_t *zq_solve_reversal_of(zq_solutions_t *s, zq_rexp_node_t *forward)
{
    zq_solve_pattern *solve = zq_solve_pattern_for(s);
    for (int i = 0; solve && i < solve->reversal_count; ++i)
        if (solve->reversals[i].forward == forward)
            return zq_save_rexp(solve->reversals[i].reversed);
    zq_rexp_node_t *reversed = nullptr;
    if (!zq_solve_reversed(forward, &reversed) || !reversed)
        return nullptr;
    if (solve && solve->reversal_count < ZQ_SOLVE_REVERSALS_KEPT) {
        if (solve->reversal_count == solve->reversal_capacity) {
            const int capacity = solve->reversal_capacity ? 2 * solve->reversal_capacity : 4;
            void *grown = zq_realloc(solve->reversals, (size_t)capacity * sizeof(zq_solve_reversal));
            if (!grown)
                return reversed;
            solve->reversals = static_cast<zq_solve_reversal *>(grown);
            solve->reversal_capacity = capacity;
        }
        solve->reversals[solve->reversal_count++] =
            zq_solve_reversal{zq_save_rexp(forward), zq_save_rexp(reversed)};
    }
    return reversed;
}

/* For the first search of a repetition's chain: one backward scan of the
 * reversed automaton lists where a rest of the repetition can begin, so
 * that no rest scans to the end again to check itself.  Without the list
 * every rest checks itself, with the same outcome. */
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
            if (!matched && zq_solve_prune(s, e, rejected))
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
            if (zq_solve_prune(s, e, true))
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

bool zq_solve_reverse(zq_rexp_node_t *n, zq_rexp_node_t **out)
{
    return zq_solve_reversed(n, out);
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
        s = s->parent;
        have = true;
        in = act.answer;
    }
}
