/* SPDX-License-Identifier: MIT */
/*
 * zqplan.cpp - the plan of a pattern: what regexec does for it, decided
 * once from its analysed tree when it is compiled, and its dump.
 *
 * Everything here is read from the tree alone, so one plan serves every
 * thread; what needs automata (the scout's key, its runs and alphabet,
 * the idle superstate) is each thread's, in its binding.
 */

#include <stdio.h>
#include <string.h>

#include "exec/zqwalk.h"

static zq_plan_capture zq_plan_capture_of(const zq_plan *plan, const zq_rexp_node_t *tree)
{
    if (!tree->observed)
        return ZQ_PLAN_NO_GROUPS;
    if (plan->refers_back)
        return ZQ_PLAN_BACK_REFERENCES;
    return plan->groups_only ? ZQ_PLAN_GROUPS_ONLY : ZQ_PLAN_CONTEXTS;
}

/* The finder of the walk over the starts, with its records: the first of
 * a fixed string of byte sets, a long literal and a set of literals that
 * the tree is. */
static int zq_plan_finder_of(zq_plan *plan, zq_rexp_node_t *tree)
{
    zq_lead_string_of(tree, &plan->leading, &plan->leading_least, &plan->leading_most);
    zq_set_string_of(tree, &plan->string);
    if (plan->string.length) {
        plan->finder = ZQ_PLAN_SET_STRING;
        return 0;
    }
    if (zq_exec_plain_literal(tree, &plan->literal, &plan->literal_length) < 0)
        return -1;
    if (plan->literal) {
        plan->finder = ZQ_PLAN_LITERAL;
        return 0;
    }
    if (zq_litset_of(tree, &plan->litset) != 0)
        return -1;
    plan->finder = plan->litset ? ZQ_PLAN_LITSET : ZQ_PLAN_AUTOMATON;
    return 0;
}

/* What the scout of every thread starts from: the contexts that frame
 * every match, which groups every match writes, the one first byte. */
static int zq_plan_frame(zq_plan *plan, const struct zq_regex *preg)
{
    zq_exec_scout frame{};
    if (zq_exec_frame_contexts(preg, &frame) != 0)
        return -1;
    plan->lead = frame.lead;
    plan->trail = frame.trail;
    plan->all_written = frame.all_written;
    memcpy(plan->end_contexts, frame.end_contexts, sizeof plan->end_contexts);
    plan->end_context_count = frame.end_context_count;
    memcpy(plan->end_bytes, frame.end_bytes, sizeof plan->end_bytes);
    plan->groups_only = zq_exec_groups_only(preg->tree);
    plan->refers_back = zq_exec_refers_back(preg->tree);
    plan->edges_only =
        zq_exec_contexts_if_plain(preg->tree) == (plan->lead != 0) + (plan->trail != 0);
    plan->only_byte = -1;
    int admitted = 0;
    for (int b = 0; b < 256; ++b)
        if (preg->fastmap[b]) {
            ++admitted;
            plan->only_byte = b;
        }
    if (admitted != 1)
        plan->only_byte = -1;
    return 0;
}

int zq_plan_make(const struct zq_regex *preg, struct zq_plan **out)
{
    *out = nullptr;
    zq_plan *plan = zq_new_zeroed<zq_plan>();
    if (!plan)
        return -1;
    plan->only_byte = -1;
    zq_rexp_node_t *tree = preg->tree;
    plan->tree = zq_save_rexp(tree);
    if (!tree) {
        plan->walk = ZQ_PLAN_PLAIN;
        *out = plan;
        return 0;
    }
    plan->walk = preg->anchored && !preg->newline_mode ? ZQ_PLAN_ONE_START : ZQ_PLAN_STARTS;
    if (zq_plan_frame(plan, preg) != 0 || zq_plan_finder_of(plan, tree) != 0) {
        zq_plan_free(plan);
        return -1;
    }
    plan->capture = zq_plan_capture_of(plan, tree);
    plan->direct = plan->walk == ZQ_PLAN_STARTS && !tree->observed &&
                   (plan->finder == ZQ_PLAN_SET_STRING || plan->finder == ZQ_PLAN_LITERAL);
    /* From its one start a match may span the whole subject: a subject
     * without the run is turned down before any automaton runs.  The walk
     * over the starts skips to a run of its own. */
    if (plan->walk == ZQ_PLAN_ONE_START) {
        zq_exec_required found{};
        if (zq_exec_required_of(tree, &found) != 0) {
            zq_plan_free(plan);
            return -1;
        }
        /* Kept only when there is one: most patterns have none. */
        if (found.length) {
            plan->required = zq_new_zeroed<zq_exec_required>();
            if (!plan->required) {
                zq_plan_free(plan);
                return -1;
            }
            *plan->required = found;
        }
    }
    *out = plan;
    return 0;
}

int zq_plan_find_direct(const zq_plan *plan, const struct zq_regex *preg, int first_start,
                        int last_start, const unsigned char *text, int *so, int *eo)
{
    int at = -1;
    int length = 0;
    if (plan->finder == ZQ_PLAN_LITERAL) {
        length = plan->literal_length;
        if (last_start - first_start >= length) {
            const void *hit = memmem(text + first_start, (size_t)(last_start - first_start),
                                     plan->literal, (size_t)length);
            if (hit)
                at = (int)(static_cast<const unsigned char *>(hit) - text);
        }
    } else {
        length = plan->string.length;
        at = first_start - 1;
        do
            at = zq_set_string_find(&plan->string, text, at + 1, last_start);
        while (at >= 0 && !preg->fastmap[text[at]]);
    }
    if (at < 0)
        return ZQ_REG_NOMATCH;
    *so = at;
    *eo = at + length;
    return 0;
}

void zq_plan_free(struct zq_plan *plan)
{
    if (!plan)
        return;
    zq_free(plan->literal);
    zq_free(plan->required);
    zq_litset_free(plan->litset);
    zq_free_rexp(plan->tree);
    zq_free(plan);
}

const zq_plan *zq_exec_find_plan(zq_binding *binding, const struct zq_regex *preg)
{
    const zq_plan *shared = binding->pattern ? binding->pattern->plan : nullptr;
    if (shared && shared->tree == preg->tree)
        return binding->plan = shared;
    zq_exec_pattern *exec = zq_exec_pattern_of(binding);
    if (!exec)
        return nullptr;
    if (!exec->own_plan && zq_plan_make(preg, &exec->own_plan) != 0)
        return nullptr;
    return binding->plan = exec->own_plan;
}

/* ------------------------------------------------------------------ */
/* The dump                                                             */
/* ------------------------------------------------------------------ */

static const char *zq_plan_context_name(int context)
{
    switch (context) {
    case '^':
        return "start of line";
    case '$':
        return "end of line";
    default:
        return "none";
    }
}

/* direct: regexec takes the plan's direct path for the record printed. */
static void zq_plan_print(const zq_plan *plan, bool direct)
{
    static const char *const walks[] = {"plain", "one start", "starts"};
    printf("walk: %s\n", walks[plan->walk]);
    if (plan->walk == ZQ_PLAN_PLAIN)
        return;
    if (plan->walk == ZQ_PLAN_STARTS)
        switch (plan->finder) {
        case ZQ_PLAN_AUTOMATON:
            printf("finder: unanchored automaton\n");
            break;
        case ZQ_PLAN_SET_STRING:
            printf("finder: set string of %d\n", plan->string.length);
            break;
        case ZQ_PLAN_LITERAL:
            printf("finder: literal of %d\n", plan->literal_length);
            break;
        case ZQ_PLAN_LITSET:
            printf("finder: set of literals\n");
            break;
        }
    /* The passes of the walk, in their order. */
    printf("passes: ");
    if (direct) {
        printf("the fixed string alone, without the thread's state\n");
    } else if (plan->walk == ZQ_PLAN_ONE_START) {
        printf("the first start\n");
    } else {
        printf("the capture over short subjects");
        if (plan->trail)
            printf(", the bound from the end");
        switch (plan->finder) {
        case ZQ_PLAN_LITSET:
            printf(", the set of literals\n");
            break;
        case ZQ_PLAN_LITERAL:
            printf(", the literal\n");
            break;
        case ZQ_PLAN_SET_STRING:
        case ZQ_PLAN_AUTOMATON:
            if (plan->leading.length)
                printf(", the leading string over long subjects");
            if (plan->finder == ZQ_PLAN_SET_STRING)
                printf(", the set string over long subjects");
            printf(", the first end, each start before an end\n");
            break;
        }
    }
    static const char *const captures[] = {"none (automaton alone)", "groups (capture or search)",
                                           "contexts (capture or search)",
                                           "back references (search)"};
    printf("capture: %s\n", captures[plan->capture]);
    printf("lead: %s\n", zq_plan_context_name(plan->lead));
    printf("trail: %s\n", zq_plan_context_name(plan->trail));
    if (plan->only_byte >= 0)
        printf("first byte: 0x%02x\n", plan->only_byte);
    printf("every group written: %s\n", plan->all_written ? "yes" : "no");
    if (plan->required)
        printf("required run: %d sets\n", plan->required->length);
}

int zq_print_plan(const struct zq_regex *preg)
{
    zq_pattern *pattern = zq_pattern_of(preg);
    if (pattern && pattern->plan && pattern->plan->tree == preg->tree) {
        zq_plan_print(pattern->plan, zq_plan_direct(preg) == pattern->plan);
        return 0;
    }
    zq_plan *plan = nullptr;
    if (zq_plan_make(preg, &plan) != 0)
        return -1;
    zq_plan_print(plan, false);
    zq_plan_free(plan);
    return 0;
}
