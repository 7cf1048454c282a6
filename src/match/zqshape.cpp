/* SPDX-License-Identifier: MIT */
/*
 * zqshape.cpp - what the solution search keeps per thread and pattern:
 * the automata of its nodes, and the shape of the pattern (where its
 * groups and back references lie, how long its stretches are), with the
 * checks the shape allows before any division is searched.
 */

#include <limits.h>
#include <string.h>

#include "match/zqsolve.h"
#include "syntax/zqutf8.h"

/* ---- What a thread keeps per pattern -------------------------------- */

/* Past this many entries a map stops taking more: the lookups it would
 * spare are those of expressions made afresh, which it cannot keep. */
#define ZQ_SOLVE_MAP_LIMIT 4096

zq_unfa_t *zq_node_map_find(const zq_node_map *map, const zq_rexp_node_t *node)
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
void zq_node_map_put(zq_node_map *map, zq_rexp_node_t *node, zq_unfa_t *record)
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
zq_solve_pattern *zq_solve_pattern_for(const zq_solutions_t *s)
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
zq_unfa_t *zq_solve_unfa(zq_solutions_t *s, zq_rexp_node_t *key)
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
bool zq_solve_empty_depends_on_place(const zq_rexp_node_t *n)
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
