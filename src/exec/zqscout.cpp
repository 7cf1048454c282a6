/* SPDX-License-Identifier: MIT */
/*
 * zqscout.cpp - the scout of a pattern: the automaton of "anything, then
 * the pattern" with what is known of where its matches can end, made
 * once per thread and pattern and kept in the binding's execution half.
 */

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "exec/zqwalk.h"

/* Marks the groups that every way of matching n passes through: those
 * reached from n through concatenations and groups only. */
static void zq_exec_mark_mandatory(zq_rexp_node_t *n, unsigned char *marks, uint32_t count)
{
    while (n) {
        if (n->type == r_parens) {
            if (n->iv >= 0 && (uint32_t)n->iv < count)
                marks[n->iv] = 1;
            n = n->left;
        } else if (n->type == r_concat) {
            /* Along the chain by the loop, into the other side by a call. */
            if (zq_rexp_chain_left_p(n)) {
                zq_exec_mark_mandatory(n->right, marks, count);
                n = n->left;
            } else {
                zq_exec_mark_mandatory(n->left, marks, count);
                n = n->right;
            }
        } else {
            return;
        }
    }
}

/* The context at the very start (left) or end of every match of n, or 0. */
static int zq_exec_edge_context(zq_rexp_node_t *n, bool left)
{
    while (n && (n->type == r_parens || n->type == r_concat))
        n = n->type == r_parens || left ? n->left : n->right;
    if (n && n->type == r_conext && (n->iv == '^' || n->iv == '$'))
        return n->iv;
    return 0;
}

/* Fills in what every match ends with when its last part is a context, or
 * an alternation of contexts and byte sets (end_context_count stays 0 for
 * anything else, and for a last part that holds no context). */
static void zq_exec_frame_end(zq_rexp_node_t *n, zq_exec_scout *scout)
{
    scout->end_context_count = 0;
    memset(scout->end_bytes, 0, sizeof scout->end_bytes);
    while (n && (n->type == r_parens || n->type == r_concat))
        n = n->type == r_parens ? n->left : n->right;
    /* The alternation's branches by a small stack: a long one is left be. */
    zq_rexp_node_t *stack[16];
    int depth = 0;
    int count = 0;
    if (n)
        stack[depth++] = n;
    while (depth > 0) {
        zq_rexp_node_t *b = stack[--depth];
        while (b && b->type == r_parens)
            b = b->left;
        if (b && b->type == r_alternate && b->left && b->right && depth + 2 <= 16) {
            stack[depth++] = b->right;
            stack[depth++] = b->left;
        } else if (b && b->type == r_conext && strchr("^$<>bB`'", b->iv) && b->iv && count < 4) {
            scout->end_contexts[count++] = b->iv;
        } else if (b && b->type == r_cset && b->cset) {
            for (int c = 0; c < 256 && c < b->cset_size; ++c)
                if (b->cset[c / 32] & zq_subset_singletons[c % 32])
                    scout->end_bytes[c / 32] |= 1u << (c % 32);
        } else {
            return;
        }
    }
    scout->end_context_count = count;
}

/* Fills in the edge contexts and whether every group is written by every
 * way of matching; 0, or -1 without memory. */
int zq_exec_frame_contexts(const struct zq_regex *preg, zq_exec_scout *scout)
{
    scout->lead = zq_exec_edge_context(preg->tree, true);
    scout->trail = zq_exec_edge_context(preg->tree, false);
    zq_exec_frame_end(preg->tree, scout);
    scout->all_written = false;
    const uint32_t count = preg->re_nsub;
    unsigned char *marks = static_cast<unsigned char *>(zq_calloc(count ? count : 1, 1));
    if (!marks)
        return -1;
    zq_exec_mark_mandatory(preg->tree, marks, count);
    bool all = true;
    for (uint32_t k = 1; k < count; ++k)
        all = all && marks[k];
    zq_free(marks);
    scout->all_written = all;
    return 0;
}


/* Drops what zq_exec_prepare made for the entry's previous pattern. */
static void zq_exec_forget_preparation(zq_exec_scout *scout)
{
    zq_free_rexp(scout->key);
    zq_free_rexp(scout->key_unanchored);
    zq_free_rexp(scout->lit_prefix);
    scout->key = nullptr;
    scout->key_unanchored = nullptr;
    scout->lit_prefix = nullptr;
    scout->lit_length = 0;
    scout->infix_length = 0;
    scout->prepared = false;
    scout->first_known = false;
    scout->leave_known = false;
}

/* "Anything, then key", taking key over; null without memory (key freed). */
zq_rexp_node_t *zq_exec_after_anything(zq_rexp_node_t *key)
{
    zq_bitset_t all = zq_cset(256);
    if (!all) {
        zq_free_rexp(key);
        return nullptr;
    }
    zq_bitset_universe(256, all);
    zq_rexp_node_t *any = zq_mk_r_cset(r_cset, 256, all);
    if (!any) {
        zq_free_cset(all);
        zq_free_rexp(key);
        return nullptr;
    }
    zq_rexp_node_t *star = zq_mk_r_monop(r_star, any);
    if (!star) {
        zq_free_rexp(any);
        zq_free_rexp(key);
        return nullptr;
    }
    zq_rexp_node_t *tree = zq_mk_r_binop(r_concat, star, key);
    if (!tree) {
        zq_free_rexp(star);
        zq_free_rexp(key);
    }
    return tree;
}

/* Null with *lacking set when memory ran out; null alone when there is
 * nothing to scout. */
static zq_rexp_node_t *zq_exec_unanchored_tree(const struct zq_regex *preg, bool *lacking)
{
    zq_rexp_node_t *key = nullptr;
    *lacking = true;
    if (preg->tree->observed) {
        int rc = zq_simple_rexp(&key, 256, preg->tree, preg->group_nodes);
        if (rc != 0) {
            *lacking = rc == -1;
            return nullptr;
        }
    } else {
        key = zq_save_rexp(preg->tree);
    }
    if (!key) { /* a lone context matches the empty text anywhere */
        *lacking = false;
        return nullptr;
    }
    return zq_exec_after_anything(key);
}


zq_exec_scout *zq_exec_make_scout(zq_binding *binding, const struct zq_regex *preg,
                                  bool *lacking)
{
    zq_exec_pattern *exec = zq_exec_pattern_of(binding);
    if (!exec) {
        *lacking = true;
        return nullptr;
    }
    zq_rexp_node_t *unanchored = zq_exec_unanchored_tree(preg, lacking);
    if (!unanchored) {
        /* Nothing to scout is known for good; no memory is not. */
        exec->scouted = !*lacking;
        exec->scout_rc = 1;
        return nullptr;
    }
    const zq_plan *plan = zq_exec_plan_of(binding, preg);
    if (!plan) {
        zq_free_rexp(unanchored);
        *lacking = true;
        return nullptr;
    }
    zq_exec_scout *scout = &exec->scout;
    *scout = zq_exec_scout{};
    scout->tree = preg->tree;
    scout->plan = plan;
    scout->unanchored = unanchored;
    scout->lead = plan->lead;
    scout->trail = plan->trail;
    scout->all_written = plan->all_written;
    memcpy(scout->end_contexts, plan->end_contexts, sizeof scout->end_contexts);
    scout->end_context_count = plan->end_context_count;
    memcpy(scout->end_bytes, plan->end_bytes, sizeof scout->end_bytes);
    scout->groups_only = plan->groups_only;
    scout->refers_back = plan->refers_back;
    scout->edges_only = plan->edges_only;
    scout->only_byte = plan->only_byte;
    exec->scouted = true;
    exec->scout_rc = 0;
    return scout;
}

void zq_exec_pattern_free(zq_exec_pattern *exec)
{
    if (!exec)
        return;
    zq_free_unfa(exec->trail);
    zq_free_unfa(exec->wide);
    zq_free_unfa(exec->before);
    zq_free_unfa(exec->direct);
    zq_free_unfa(exec->probe);
    zq_free_unfa(exec->judge);
    zq_free_unfa(exec->starts);
    zq_free_rexp(exec->simplified);
    zq_free_rexp(exec->reversed);
    zq_plan_free(exec->own_plan);
    if (exec->scouted && exec->scout_rc == 0) {
        zq_exec_forget_preparation(&exec->scout);
        zq_free_rexp(exec->scout.unanchored);
    }
    zq_free(exec);
}
