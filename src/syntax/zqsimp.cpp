// SPDX-License-Identifier: MIT
/*
 * zqsimp.cpp - the simplified form of an analysed tree: what a
 * deterministic automaton can run.
 *
 * Groups give way to their content, back references to the content of
 * the group they name, and every other context test to the empty
 * expression.  The result matches every text the source matches, so the
 * solution search uses its automaton to rule stretches out cheaply.
 * Unobserved subtrees are shared with the source, never copied, and every
 * observed node keeps its simplified form as a memo.
 *
 * Trees can be long chains (a 100 000-byte literal, 20 000 alternatives),
 * so the walk keeps its own stack on the heap instead of recursing.
 */
#include <string.h>

#include "syntax/zqsyntax.h"

namespace {

/* One node under simplification. */
struct zq_simp_frame {
    zq_rexp_node_t *node;
    zq_rexp_node_t *made;  /* the new node of a copied operator, or null */
    int stage;             /* 0 new, 1 left done, 2 right done, 3 delegated */
    int enclosing_group;   /* frame index of the innermost group in progress, or -1 */
};

enum { ZQ_SIMP_NEW = 0, ZQ_SIMP_LEFT = 1, ZQ_SIMP_RIGHT = 2, ZQ_SIMP_DELEGATED = 3 };

struct zq_simp_stack {
    zq_simp_frame local[64];
    zq_simp_frame *frames = local;
    int size = 0;
    int capacity = 64;

    ~zq_simp_stack()
    {
        if (frames != local)
            zq_free(frames);
    }

    bool push(zq_rexp_node_t *node, int enclosing_group)
    {
        if (size == capacity) {
            int grown = capacity * 2;
            zq_simp_frame *bigger =
                static_cast<zq_simp_frame *>(zq_malloc(sizeof(zq_simp_frame) * (size_t)grown));
            if (!bigger)
                return false;
            memcpy(bigger, frames, sizeof(zq_simp_frame) * (size_t)size);
            if (frames != local)
                zq_free(frames);
            frames = bigger;
            capacity = grown;
        }
        frames[size++] = zq_simp_frame{node, nullptr, ZQ_SIMP_NEW, enclosing_group};
        return true;
    }
};

/* Whether the group node is being simplified further up this walk: a back
 * reference inside the group it names. */
bool zq_simp_group_in_progress(const zq_simp_stack &stack, int group_frame, zq_rexp_node_t *group)
{
    for (int i = group_frame; i >= 0; i = stack.frames[i].enclosing_group)
        if (stack.frames[i].node == group)
            return true;
    return false;
}

} // namespace

extern "C" int zq_simple_rexp(zq_rexp_node_t **out, int cset_size, zq_rexp_node_t *node,
                              zq_rexp_node_t **group_nodes)
{
    (void)cset_size;
    zq_simp_stack stack;

    /* The answer of the frame popped last: a code and, on success, a tree
     * with one reference for whoever receives it. */
    int code = 0;
    zq_rexp_node_t *result = nullptr;

    if (!stack.push(node, -1))
        return -1;

    while (stack.size > 0) {
        zq_simp_frame &f = stack.frames[stack.size - 1];
        zq_rexp_node_t *n = f.node;

        if (f.stage == ZQ_SIMP_NEW) {
            if (!n || !n->observed) {
                result = zq_save_rexp(n);
                --stack.size;
                continue;
            }
            /* Threads executing one pattern simplify its nodes at the same
             * time: a memo is published once, and read as published. */
            zq_rexp_node_t *memo = __atomic_load_n(&n->simplified, __ATOMIC_ACQUIRE);
            if (memo) {
                result = zq_save_rexp(memo);
                --stack.size;
                continue;
            }
            zq_rexp_node_t *delegate = nullptr;
            bool delegates = false;
            switch (n->type) {
            case r_concat:
            case r_alternate:
            case r_opt:
            case r_star:
            case r_plus:
            case r_interval: {
                zq_rexp_node_t *made = rexp_node(n->type);
                if (!made) {
                    code = -1;
                    --stack.size;
                    continue;
                }
                made->iv = n->iv;
                made->iv2 = n->iv2;
                f.made = made;
                f.stage = ZQ_SIMP_LEFT;
                if (!stack.push(n->left, f.enclosing_group)) {
                    code = -1;
                    zq_free_rexp(stack.frames[stack.size - 1].made);
                    --stack.size;
                }
                continue;
            }
            case r_parens:
                delegate = n->left;
                delegates = true;
                break;
            case r_conext:
                if (n->iv >= '0' && n->iv <= '9') {
                    /* Entry 0 is no group (regcomp keeps its own record there). */
                    zq_rexp_node_t *group =
                        group_nodes && n->iv > '0' ? group_nodes[n->iv - '0'] : nullptr;
                    if (!group) {
                        code = -2;
                        --stack.size;
                        continue;
                    }
                    /* Inside its own group a back reference sees its group
                     * unset and never matches; the empty expression is as
                     * good a stand-in as any, and ends the cycle. */
                    if (zq_simp_group_in_progress(stack, f.enclosing_group, group)) {
                        result = nullptr;
                        --stack.size;
                        continue;
                    }
                    delegate = group;
                    delegates = true;
                } else {
                    result = nullptr; /* anchors and boundaries: empty */
                    --stack.size;
                    continue;
                }
                break;
            default:
                code = -2; /* an observed set, or no node type at all */
                --stack.size;
                continue;
            }
            if (delegates) {
                int me = stack.size - 1;
                f.stage = ZQ_SIMP_DELEGATED;
                int enclosing = n->type == r_parens ? me : f.enclosing_group;
                if (!stack.push(delegate, enclosing)) {
                    code = -1;
                    --stack.size;
                }
            }
            continue;
        }

        /* A child has answered. */
        if (code != 0) {
            zq_free_rexp(f.made);
            --stack.size;
            continue;
        }
        switch (f.stage) {
        case ZQ_SIMP_LEFT:
            f.made->left = result;
            result = nullptr;
            f.stage = ZQ_SIMP_RIGHT;
            if (!stack.push(n->right, f.enclosing_group)) {
                code = -1;
                zq_free_rexp(stack.frames[stack.size - 1].made);
                --stack.size;
            }
            continue;
        case ZQ_SIMP_RIGHT:
            f.made->right = result;
            result = f.made;
            break;
        default: /* delegated: the child's form is this node's form */
            break;
        }
        /* An empty form is not kept: it costs nothing to find again.  When
         * another thread published a form first, that one is the answer, so
         * every thread sees the same tree. */
        if (result) {
            zq_rexp_node_t *kept = zq_save_rexp(result);
            zq_rexp_node_t *expected = nullptr;
            if (!__atomic_compare_exchange_n(&n->simplified, &expected, kept, false,
                                             __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                zq_free_rexp(kept);
                zq_free_rexp(result);
                result = zq_save_rexp(expected);
            }
        }
        --stack.size;
    }

    if (code != 0)
        return code;
    *out = result;
    return 0;
}
