// SPDX-License-Identifier: MIT
/*
 * zqlitset.cpp - patterns that are a set of literals, found by one pass of
 * a multi-string automaton instead of a superstate cache.
 *
 * The shapes: an alternation of literals, alone or inside one group, with
 * a word context (\< \> \b \B) before and after it or not; a literal is a
 * concatenation of byte sets, such as a word under case folding.  Word
 * lists make automata whose superstates are large and many, and a cache
 * of a bounded size rebuilds them over and over; a trie with failure links
 * over classes of bytes takes each byte of the subject once.
 *
 * The byte sets of the literals split the bytes into classes (bytes no set
 * tells apart); every set must be one whole class, so that a literal is a
 * string of classes ("t" and "T" one class under case folding).  The
 * automaton is a table of states by classes when that stays small, else
 * the trie and its failure links are walked as they are.
 */
#include <string.h>

#include "exec/zqexec.h"
#include "syntax/zqutf8.h"

/* The largest table, in entries (4 bytes each), made of a trie: the
 * whole automaton, or else the rows of the states nearest the root. */
int zq_litset_table_entries = 1 << 20;

struct zq_litset {
    int classes;
    int row_shift; /* a row of the table holds 1 << row_shift entries, classes or more */
    int states;
    int lead;  /* the word context every match begins with, or 0 */
    int trail; /* the one it ends with, or 0 */
    int group; /* the register of the group around the literals, or 0 */
    unsigned char klass[256];
    /* States by classes: the target's row offset (its state shifted),
     * complemented when a literal ends in the target; null when too
     * large, and then the trie is walked. */
    int32_t *table;
    /* Without the table: rows of targets for the states nearest the
     * root (near_row[state], or -1 for a deeper state), which the walk
     * of the trie falls back on; null when none fits. */
    int32_t *near;
    int32_t *near_row;
    int32_t *depth;   /* the length of the state's path from the root */
    int32_t *out;     /* the state of the longest literal ending here, or -1 */
    int32_t *shorter; /* for a state that ends a literal: the next shorter one */
    int32_t *fail;
    int32_t *child; /* the first child in the trie, or -1 */
    int32_t *sibling;
    unsigned char *label;
    int shortest; /* the shortest literal's length */
    bool skip_root;
    zq_byte_finder root_leave; /* bytes that lead the root anywhere */
    /* When every literal is longer than pair_at + 1: the bytes at
     * pair_at and pair_at + 1 of every match, the rarest such pair of the
     * first ZQ_LITSET_PAIR_REACH positions; pair_at is -1 without one. */
    int pair_at;
    zq_byte_finder pair[2];
};

#define ZQ_LITSET_PAIR_REACH 16

/* ------------------------------------------------------------------ */
/* Growable arrays                                                      */
/* ------------------------------------------------------------------ */

template <class T> static bool zq_litset_reserve(T **items, int *capacity, int need)
{
    if (need <= *capacity)
        return true;
    int grown = *capacity ? *capacity : 16;
    while (grown < need)
        grown = grown > INT32_MAX / 2 ? need : grown * 2;
    T *block = static_cast<T *>(zq_realloc(*items, (size_t)grown * sizeof(T)));
    if (!block)
        return false;
    *items = block;
    *capacity = grown;
    return true;
}

struct zq_litset_nodes {
    const zq_rexp_node_t **items;
    int count;
    int capacity;
};

/* Appends the operands of the chain of `type` nodes at n to out, in
 * reading order, by a stack on the heap (a word list is a chain of
 * thousands); false without memory. */
static bool zq_litset_is_set(const zq_rexp_node_t *n);

/* The most copies of a set counted exactly that a literal takes. */
#define ZQ_LITSET_COPIES 64

static bool zq_litset_flatten(const zq_rexp_node_t *n, int type, zq_litset_nodes *out,
                              zq_litset_nodes *stack)
{
    stack->count = 0;
    if (!zq_litset_reserve(&stack->items, &stack->capacity, 1))
        return false;
    stack->items[stack->count++] = n;
    while (stack->count > 0) {
        n = stack->items[--stack->count];
        if (n->type == type && n->left && n->right) {
            if (!zq_litset_reserve(&stack->items, &stack->capacity, stack->count + 2))
                return false;
            stack->items[stack->count++] = n->right;
            stack->items[stack->count++] = n->left;
            continue;
        }
        /* A set counted exactly is that many sets of a literal. */
        const bool counted = type == r_concat && n->type == r_interval && n->iv == n->iv2 &&
                             n->iv >= 1 && n->iv <= ZQ_LITSET_COPIES && n->left &&
                             zq_litset_is_set(n->left);
        const int copies = counted ? n->iv : 1;
        if (!zq_litset_reserve(&out->items, &out->capacity, out->count + copies))
            return false;
        for (int k = 0; k < copies; ++k)
            out->items[out->count++] = counted ? n->left : n;
    }
    return true;
}

/* ------------------------------------------------------------------ */
/* The shape                                                            */
/* ------------------------------------------------------------------ */

static bool zq_litset_word_context(const zq_rexp_node_t *n)
{
    return n->type == r_conext && (n->iv == '<' || n->iv == '>' || n->iv == 'b' || n->iv == 'B');
}

static bool zq_litset_is_set(const zq_rexp_node_t *n)
{
    return n->type == r_cset && n->cset && n->cset_size == 256;
}

/* The literals of the pattern, their sets one after the other in leaves
 * and the end of each in ends; 1 when the tree has the shape, 0 when not,
 * -1 without memory. */
struct zq_litset_shape {
    int lead, trail, group;
    zq_litset_nodes leaves;
    int32_t *ends;
    int literals;
    int ends_capacity;
};

static int zq_litset_shape_of(const zq_rexp_node_t *tree, zq_litset_shape *shape,
                              zq_litset_nodes *stack)
{
    zq_litset_nodes top = {nullptr, 0, 0};
    zq_litset_nodes alternatives = {nullptr, 0, 0};
    int rc = -1;
    if (!zq_litset_flatten(tree, r_concat, &top, stack))
        goto done;
    {
        int first = 0;
        int last = top.count;
        if (last - first > 1 && zq_litset_word_context(top.items[first]))
            shape->lead = top.items[first++]->iv;
        if (last - first > 1 && zq_litset_word_context(top.items[last - 1]))
            shape->trail = top.items[--last]->iv;
        const zq_rexp_node_t *body = top.items[first];
        if (last - first == 1 && body->type == r_parens && body->left && body->iv > 0) {
            shape->group = body->iv;
            body = body->left;
        }
        if (last - first == 1) {
            if (!zq_litset_flatten(body, r_alternate, &alternatives, stack))
                goto done;
        } else {
            /* One literal, its sets spread over the top concatenation. */
            if (!zq_litset_reserve(&alternatives.items, &alternatives.capacity, 1))
                goto done;
            alternatives.items[alternatives.count++] = nullptr;
        }
        for (int a = 0; a < alternatives.count; ++a) {
            const int before = shape->leaves.count;
            if (alternatives.items[a]) {
                if (!zq_litset_flatten(alternatives.items[a], r_concat, &shape->leaves, stack))
                    goto done;
            } else {
                for (int i = first; i < last; ++i) {
                    if (!zq_litset_reserve(&shape->leaves.items, &shape->leaves.capacity,
                                           shape->leaves.count + 1))
                        goto done;
                    shape->leaves.items[shape->leaves.count++] = top.items[i];
                }
            }
            for (int i = before; i < shape->leaves.count; ++i)
                if (!zq_litset_is_set(shape->leaves.items[i])) {
                    rc = 0;
                    goto done;
                }
            if (!zq_litset_reserve(&shape->ends, &shape->ends_capacity, shape->literals + 1))
                goto done;
            shape->ends[shape->literals++] = shape->leaves.count;
        }
        rc = 1;
    }
done:
    zq_free(top.items);
    zq_free(alternatives.items);
    return rc;
}

/* ------------------------------------------------------------------ */
/* Classes of bytes                                                     */
/* ------------------------------------------------------------------ */

/* Calls f(b) for every member b of a set of 256. */
template <class F> static void zq_litset_members(zq_bitset_t set, F f)
{
    for (int w = 0; w < 8; ++w)
        for (uint32_t x = set[w]; x; x &= x - 1)
            f(w * 32 + __builtin_ctz(x));
}

/* Splits the bytes into the classes the sets tell apart, in klass (their
 * number in *classes), and writes the class of each set to labels; false
 * when some set is not one whole class. */
static bool zq_litset_classes(const zq_litset_nodes *leaves, unsigned char klass[256],
                              int *classes, unsigned char *labels)
{
    int size[256] = {256};
    int inside[256] = {0};
    int moved_to[256];
    int count = 1;
    memset(klass, 0, 256);
    for (int i = 0; i < leaves->count; ++i) {
        zq_bitset_t set = leaves->items[i]->cset;
        zq_litset_members(set, [&](int b) { ++inside[klass[b]]; });
        /* A class the set holds only part of splits in two. */
        zq_litset_members(set, [&](int b) {
            const int c = klass[b];
            if (inside[c] > 0) {
                moved_to[c] = inside[c] < size[c] ? count++ : c;
                inside[c] = 0;
            }
            if (moved_to[c] != c) {
                klass[b] = (unsigned char)moved_to[c];
                --size[c];
                ++size[moved_to[c]];
            }
        });
    }
    for (int i = 0; i < leaves->count; ++i) {
        zq_bitset_t set = leaves->items[i]->cset;
        int first = -1;
        int members = 0;
        bool one = true;
        zq_litset_members(set, [&](int b) {
            if (first < 0)
                first = klass[b];
            one = one && klass[b] == first;
            ++members;
        });
        if (first < 0 || !one || members != size[first])
            return false;
        labels[i] = (unsigned char)first;
    }
    *classes = count;
    return true;
}

/* ------------------------------------------------------------------ */
/* The automaton                                                        */
/* ------------------------------------------------------------------ */

void zq_litset_free(zq_litset *set)
{
    if (!set)
        return;
    zq_free(set->table);
    zq_free(set->near);
    zq_free(set->near_row);
    zq_free(set->depth);
    zq_free(set->out);
    zq_free(set->shorter);
    zq_free(set->fail);
    zq_free(set->child);
    zq_free(set->sibling);
    zq_free(set->label);
    zq_free(set);
}

static int zq_litset_child(const zq_litset *set, int state, int k)
{
    for (int c = set->child[state]; c >= 0; c = set->sibling[c])
        if (set->label[c] == k)
            return c;
    return -1;
}

/* The trie of the literals, with depth and ends of literals (in out);
 * false without memory. */
static bool zq_litset_trie(zq_litset *set, const zq_litset_shape *shape,
                           const unsigned char *labels)
{
    int count = 1;
    int caps[5] = {0, 0, 0, 0, 0};
    const int need = shape->leaves.count + 1;
    if (!zq_litset_reserve(&set->depth, &caps[0], need) ||
        !zq_litset_reserve(&set->out, &caps[1], need) ||
        !zq_litset_reserve(&set->child, &caps[2], need) ||
        !zq_litset_reserve(&set->sibling, &caps[3], need) ||
        !zq_litset_reserve(&set->label, &caps[4], need))
        return false;
    set->depth[0] = 0;
    set->out[0] = -1;
    set->child[0] = -1;
    set->sibling[0] = -1;
    set->label[0] = 0;
    int from = 0;
    set->shortest = INT32_MAX;
    for (int l = 0; l < shape->literals; ++l) {
        if (shape->ends[l] - from < set->shortest)
            set->shortest = shape->ends[l] - from;
        int state = 0;
        for (int i = from; i < shape->ends[l]; ++i) {
            int next = zq_litset_child(set, state, labels[i]);
            if (next < 0) {
                next = count++;
                set->depth[next] = set->depth[state] + 1;
                set->out[next] = -1;
                set->child[next] = -1;
                set->label[next] = labels[i];
                set->sibling[next] = set->child[state];
                set->child[state] = next;
            }
            state = next;
        }
        set->out[state] = state;
        from = shape->ends[l];
    }
    set->states = count;
    return true;
}

/* Rows for the states nearest the root, as many whole depths as the
 * budget holds: text mostly keeps the automaton there, and a deeper state
 * that has no child for a byte falls back along its failure links to one
 * of them.  order is the breadth-first order; false without memory. */
static bool zq_litset_near_rows(zq_litset *set, const int32_t *order)
{
    const int n = set->states;
    const long k = 1L << set->row_shift;
    int rows = 0;
    for (int i = 0; i < n && (long)(i + 1) * k <= zq_litset_table_entries; ++i)
        if (i + 1 == n || set->depth[order[i + 1]] != set->depth[order[i]])
            rows = i + 1;
    if (rows == 0)
        return true;
    set->near = static_cast<int32_t *>(zq_malloc((size_t)rows * (size_t)k * sizeof(int32_t)));
    set->near_row = static_cast<int32_t *>(zq_malloc((size_t)n * sizeof(int32_t)));
    if (!set->near || !set->near_row)
        return false;
    for (int s = 0; s < n; ++s)
        set->near_row[s] = -1;
    /* As for the whole table: a row is its failure link's, which is
     * nearer the root, but where its children lead. */
    for (int i = 0; i < rows; ++i) {
        const int u = order[i];
        set->near_row[u] = i;
        int32_t *row = set->near + (size_t)i * (size_t)k;
        if (u == 0)
            memset(row, 0, (size_t)k * sizeof(int32_t));
        else
            memcpy(row, set->near + (size_t)set->near_row[set->fail[u]] * (size_t)k,
                   (size_t)k * sizeof(int32_t));
        for (int v = set->child[u]; v >= 0; v = set->sibling[v])
            row[set->label[v]] = v;
    }
    return true;
}

/* Failure links in breadth-first order, the longest literal ending at
 * each state and the table when it is small enough; false without
 * memory. */
static bool zq_litset_links(zq_litset *set)
{
    const int n = set->states;
    int shift = 0;
    while ((1 << shift) < set->classes)
        ++shift;
    set->row_shift = shift;
    const int k = 1 << shift; /* rows found by a shift, not a division */
    set->fail = static_cast<int32_t *>(zq_malloc((size_t)n * sizeof(int32_t)));
    set->shorter = static_cast<int32_t *>(zq_malloc((size_t)n * sizeof(int32_t)));
    auto *order = static_cast<int32_t *>(zq_malloc((size_t)n * sizeof(int32_t)));
    if (!set->fail || !set->shorter || !order) {
        zq_free(order);
        return false;
    }
    int head = 0;
    int tail = 0;
    order[tail++] = 0;
    set->fail[0] = 0;
    set->shorter[0] = -1;
    while (head < tail) {
        const int u = order[head++];
        for (int v = set->child[u]; v >= 0; v = set->sibling[v]) {
            int f = 0;
            if (u != 0) {
                for (f = set->fail[u];; f = set->fail[f]) {
                    const int g = zq_litset_child(set, f, set->label[v]);
                    if (g >= 0) {
                        f = g;
                        break;
                    }
                    if (f == 0)
                        break;
                }
            }
            set->fail[v] = f;
            set->shorter[v] = set->out[f];
            if (set->out[v] < 0)
                set->out[v] = set->out[f];
            order[tail++] = v;
        }
    }
    if ((long)n * k <= zq_litset_table_entries) {
        set->table = static_cast<int32_t *>(zq_malloc((size_t)n * (size_t)k * sizeof(int32_t)));
        if (!set->table) {
            zq_free(order);
            return false;
        }
        /* A state's row is its failure link's, but where its children
         * lead; the link comes earlier in breadth-first order. */
        for (int i = 0; i < n; ++i) {
            const int u = order[i];
            int32_t *row = set->table + (size_t)u * k;
            if (u == 0)
                memset(row, 0, (size_t)k * sizeof(int32_t));
            else
                memcpy(row, set->table + (size_t)set->fail[u] * k, (size_t)k * sizeof(int32_t));
            for (int v = set->child[u]; v >= 0; v = set->sibling[v])
                row[set->label[v]] = v;
        }
        for (long e = 0; e < (long)n * k; ++e) {
            const int32_t target = set->table[e];
            set->table[e] = set->out[target] >= 0 ? ~(target * k) : target * k;
        }
    } else if (!zq_litset_near_rows(set, order)) {
        zq_free(order);
        return false;
    }
    zq_free(order);
    return true;
}

/* What the search skips to from the root: a byte that leads it anywhere,
 * or better, a pair of bytes every match holds at the same place, the
 * one that should occur least often. */
static void zq_litset_skips(zq_litset *set)
{
    const int reach = set->shortest < ZQ_LITSET_PAIR_REACH ? set->shortest : ZQ_LITSET_PAIR_REACH;
    /* at[j][c]: some literal has class c at position j. */
    bool at[ZQ_LITSET_PAIR_REACH][256];
    memset(at, 0, sizeof at);
    for (int s = 1; s < set->states; ++s)
        if (set->depth[s] <= reach)
            at[set->depth[s] - 1][set->label[s]] = true;
    unsigned char member[ZQ_LITSET_PAIR_REACH][256];
    double share[ZQ_LITSET_PAIR_REACH];
    for (int j = 0; j < reach; ++j) {
        share[j] = 0.0;
        for (int b = 0; b < 256; ++b) {
            member[j][b] = at[j][set->klass[b]];
            if (member[j][b])
                share[j] += zq_exec_byte_share(b);
        }
    }
    zq_byte_finder_init(&set->root_leave, member[0]);
    /* Skipping pays when it can go a block at a time, or over most bytes. */
    set->skip_root = set->root_leave.runs >= 0 || set->root_leave.members <= 32;
    set->pair_at = -1;
    double best = 1.0;
    for (int j = 0; j + 1 < reach; ++j) {
        zq_byte_finder first;
        zq_byte_finder second;
        zq_byte_finder_init(&first, member[j]);
        zq_byte_finder_init(&second, member[j + 1]);
        if (first.runs >= 0 && second.runs >= 0 && share[j] * share[j + 1] < best) {
            best = share[j] * share[j + 1];
            set->pair_at = j;
            set->pair[0] = first;
            set->pair[1] = second;
        }
    }
}

int zq_litset_of(const zq_rexp_node_t *tree, zq_litset **out)
{
    *out = nullptr;
    if (!tree)
        return 0;
    zq_litset_shape shape = {0, 0, 0, {nullptr, 0, 0}, nullptr, 0, 0};
    zq_litset_nodes stack = {nullptr, 0, 0};
    int rc = zq_litset_shape_of(tree, &shape, &stack);
    zq_free(stack.items);
    unsigned char *labels = nullptr;
    zq_litset *set = nullptr;
    if (rc == 1) {
        rc = -1;
        labels = static_cast<unsigned char *>(zq_malloc((size_t)shape.leaves.count));
        set = zq_new_zeroed<zq_litset>();
        if (labels && set) {
            set->lead = shape.lead;
            set->trail = shape.trail;
            set->group = shape.group;
            if (!zq_litset_classes(&shape.leaves, set->klass, &set->classes, labels))
                rc = 0;
            else if (zq_litset_trie(set, &shape, labels) && zq_litset_links(set)) {
                zq_litset_skips(set);
                rc = 1;
            }
        }
    }
    zq_free(labels);
    zq_free(shape.leaves.items);
    zq_free(shape.ends);
    if (rc == 1)
        *out = set;
    else
        zq_litset_free(set);
    return rc < 0 ? -1 : 0;
}

/* ------------------------------------------------------------------ */
/* The search                                                           */
/* ------------------------------------------------------------------ */

/* A word context at position at of a subject of length n, as the
 * solution search judges it: by the neighbours in the whole subject. */
static inline bool zq_litset_context_holds(int context, const unsigned char *text, int at, int n)
{
    if (!context)
        return true;
    const bool utf8 = (zq_thread.subject_flags & ZQ_CONTEXT_UTF8) != 0;
    const bool before = zq_word_before(text, at, n, utf8);
    const bool after = zq_word_after(text, at, n, utf8);
    switch (context) {
    case '<':
        return after && !before;
    case '>':
        return before && !after;
    case 'b':
        return before != after;
    default:
        return before == after;
    }
}

static inline int zq_litset_step(const zq_litset *set, int state, unsigned char b)
{
    const int k = set->klass[b];
    if (set->table) {
        const int32_t e = set->table[((size_t)state << set->row_shift) + k];
        return (e < 0 ? ~e : e) >> set->row_shift;
    }
    for (;;) {
        if (set->near_row && set->near_row[state] >= 0)
            return set->near[((size_t)set->near_row[state] << set->row_shift) + k];
        const int next = zq_litset_child(set, state, k);
        if (next >= 0)
            return next;
        if (state == 0)
            return 0;
        state = set->fail[state];
    }
}

/* Takes the longest literal ending at end in state that meets the
 * contexts, when it begins no later than the best so far (a later end at
 * the same start is longer). */
static inline void zq_litset_consider(const zq_litset *set, int state, int end, int n,
                                      const unsigned char *text, int *best_start, int *best_end)
{
    if (!zq_litset_context_holds(set->trail, text, end, n))
        return;
    for (int t = set->out[state]; t >= 0; t = set->shorter[t]) {
        const int start = end - set->depth[t];
        if (*best_start >= 0 && start > *best_start)
            return;
        if (zq_litset_context_holds(set->lead, text, start, n)) {
            *best_start = start;
            *best_end = end;
            return;
        }
    }
}

/* From the root: the first position from p on where a match can begin,
 * or to. */
static inline int zq_litset_skip(const zq_litset *set, const unsigned char *text, int p, int to)
{
    const int j = set->pair_at;
    if (j < 0)
        return zq_byte_finder_next(&set->root_leave, text, p, to);
    /* The pair's second byte must lie inside the subject. */
    if (p + j + 1 >= to)
        return to;
    const int at = zq_byte_finder_next_pair(&set->pair[0], &set->pair[1], 1, text, p + j, to - 1);
    return at < to - 1 ? at - j : to;
}

int zq_litset_find(const zq_litset *set, struct zq_regmatch *regs, int from, int to,
                   const unsigned char *text)
{
    int best_start = -1;
    int best_end = -1;
    int state = 0;
    int p = from;
    const bool skip = set->skip_root || set->pair_at >= 0;
    /* Until a first match: the table's rows by offset, or the trie. */
    if (set->table) {
        const int32_t *table = set->table;
        const unsigned char *klass = set->klass;
        int32_t offset = 0;
        while (p < to) {
            if (offset == 0 && skip && (p = zq_litset_skip(set, text, p, to)) >= to)
                break;
            const int32_t e = table[offset + klass[text[p++]]];
            if (e >= 0) {
                offset = e;
                continue;
            }
            offset = ~e;
            state = offset >> set->row_shift;
            zq_litset_consider(set, state, p, to, text, &best_start, &best_end);
            if (best_start >= 0)
                break;
        }
    } else {
        while (p < to) {
            if (state == 0 && skip && (p = zq_litset_skip(set, text, p, to)) >= to)
                break;
            state = zq_litset_step(set, state, text[p++]);
            if (set->out[state] >= 0) {
                zq_litset_consider(set, state, p, to, text, &best_start, &best_end);
                if (best_start >= 0)
                    break;
            }
        }
    }
    if (best_start < 0)
        return ZQ_REG_NOMATCH;
    /* A match beginning no later can still be under way while the state's
     * path reaches back that far. */
    while (p < to && state != 0) {
        state = zq_litset_step(set, state, text[p++]);
        if (p - set->depth[state] > best_start)
            break;
        if (set->out[state] >= 0)
            zq_litset_consider(set, state, p, to, text, &best_start, &best_end);
    }
    if (regs) {
        regs[0].rm_so = best_start;
        regs[0].rm_eo = best_end;
        if (set->group > 0) {
            regs[set->group].rm_so = best_start;
            regs[set->group].rm_eo = best_end;
        }
    }
    return 0;
}
