/* SPDX-License-Identifier: MIT */
/*
 * zqreverse.cpp - the reverse of an automaton's expression, read right to
 * left, and the reversals a binding keeps for its pattern's repetitions.
 */

#include <limits.h>
#include <string.h>

#include "match/zqsolve.h"

/* The reverse of an automaton's expression (simplified: sets,
 * concatenations, alternations and repetitions), read right to left.
 * Chains are walked by a loop, other children by a call.  False when
 * memory runs out or the tree holds a node no automaton has. */
static bool zq_solve_reversed(zq_rexp_node_t *n, zq_rexp_node_t **out)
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
zq_rexp_node_t *zq_solve_reversal_of(zq_solutions_t *s, zq_rexp_node_t *forward)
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

bool zq_solve_reverse(zq_rexp_node_t *n, zq_rexp_node_t **out)
{
    return zq_solve_reversed(n, out);
}
