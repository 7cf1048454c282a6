/* SPDX-License-Identifier: MIT */
/*
 * zqstarts.cpp - regexec: the walk over the starts, which carries out
 * what the scout and its preparation chose.
 */

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "exec/zqwalk.h"

/* Over a subject this short a pattern the capture finds in one pass is
 * matched from each start without automata, which cost more to make than
 * such a subject costs to read. */
#define ZQ_EXEC_SHORT 2048

/* A step's answer when the call goes on to the next step; any other is
 * the call's result. */
#define ZQ_EXEC_GO_ON (-4)

/* What one call carries from step to step. */
struct zq_exec_call {
    zq_binding *binding;
    struct zq_regmatch *regs;
    const struct zq_regex *preg;
    unsigned char *context_flags;
    int first_start;
    int last_start;
    const unsigned char *text;
    const zq_plan *plan;
    zq_exec_scout *scout = nullptr;
    zq_exec_pattern *exec = nullptr;
    /* The automaton alone tells the match the caller wants. */
    bool exact = false;
};

/* The unanchored automaton's part of a call: scanners on its start and on
 * its superstate of nothing under way (idle), let go of with the record. */
struct zq_exec_unanchored {
    zq_unfa_t *wide = nullptr;
    zq_exec_skip skip = {};
    zq_scanner_t start_scan;
    zq_scanner_t idle_scan;
    bool scanning = false;
    zq_superstate_t *idle = nullptr;
    /* A key that matches the empty text can match at every start. */
    bool every_start = false;
    int first_end = -1;
    ~zq_exec_unanchored()
    {
        if (scanning) {
            zq_terminate_system(&idle_scan);
            zq_terminate_system(&start_scan);
        }
    }
};

static int zq_exec_short_subject(zq_exec_call &c)
{
    /* A set of literals is found faster by its trie, at any length. */
    if (c.last_start - c.first_start > ZQ_EXEC_SHORT || c.plan->finder == ZQ_PLAN_LITSET)
        return ZQ_EXEC_GO_ON;
    const unsigned char flags =
        zq_exec_flags_for_end(*c.context_flags, c.last_start, c.last_start, c.text);
    int resume = c.first_start;
    int rc = zq_capture_find(c.binding, c.regs, c.preg, flags, c.first_start, c.last_start, c.text,
                             &resume, false);
    if (rc == ZQ_CAPTURE_WANTS_BOUND) {
        /* Every match ends at the subject's end: no start before the
         * earliest the reversed pattern leaves can begin one. */
        zq_exec_pattern *exec = zq_exec_pattern_of(c.binding);
        const int bound = exec ? zq_exec_trail_bound(exec, c.preg, '$', *c.context_flags,
                                                     c.first_start, c.last_start, c.text)
                               : -1;
        if (bound < 0)
            return ZQ_REG_ESPACE;
        if (bound > c.last_start)
            return ZQ_REG_NOMATCH;
        c.first_start = resume = bound;
        rc = zq_capture_find(c.binding, c.regs, c.preg, flags, c.first_start, c.last_start, c.text,
                             &resume, true);
    }
    if (rc != ZQ_CAPTURE_UNHANDLED)
        return rc;
    c.first_start = resume;
    return ZQ_EXEC_GO_ON;
}

/* The pattern's scout, prepared, and the first start the reversed pattern
 * leaves for a match that ends where the pattern's end allows. */
static int zq_exec_scout_call(zq_exec_call &c)
{
    bool lacking = false;
    zq_exec_scout *scout = zq_exec_scout_for(c.binding, c.preg, &lacking);
    if (!scout) {
        if (lacking)
            return ZQ_REG_ESPACE;
        return zq_regexec_plain(c.regs, c.preg, c.context_flags, c.first_start, c.last_start,
                                c.text);
    }
    c.scout = scout;
    c.exec = c.binding->exec;
    const int bound = zq_exec_trail_bound(c.exec, c.preg, scout->trail, *c.context_flags,
                                          c.first_start, c.last_start, c.text);
    if (bound < 0)
        return ZQ_REG_ESPACE;
    if (bound > c.last_start)
        return ZQ_REG_NOMATCH;
    c.first_start = bound;
    if (zq_exec_prepare(c.preg, scout) != 0)
        return ZQ_REG_ESPACE;
    /* Without registers, or when only register 0 is wanted of a pattern
     * observed for its groups (and counts the key writes out) alone, an
     * automaton is exact. */
    c.exact = !c.preg->tree->observed ||
              ((zq_thread.register0_only || c.preg->re_nsub <= 1) && scout->counts_written) ||
              (zq_thread.register0_only && scout->groups_only);
    return ZQ_EXEC_GO_ON;
}

static int zq_exec_next_run(const void *scout, const unsigned char *text, int from, int to)
{
    return zq_exec_find_run_at(static_cast<const zq_exec_scout *>(scout), text, from, to);
}

/* A key that begins with the run the scout skips to: every match begins at
 * an occurrence of it, and a pattern the capture finds in one pass from a
 * start is tried there alone, a few bytes each, where the automata would
 * stop at each occurrence to run from it. */
static int zq_exec_run_led(zq_exec_call &c)
{
    const zq_exec_scout *scout = c.scout;
    if (!scout->lit_length || scout->lit_prefix)
        return ZQ_EXEC_GO_ON;
    const unsigned char flags =
        zq_exec_flags_for_end(*c.context_flags, c.last_start, c.last_start, c.text);
    const zq_capture_starts starts = {zq_exec_next_run, scout};
    int resume = c.first_start;
    const int rc = zq_capture_find(c.binding, c.regs, c.preg, flags, c.first_start, c.last_start,
                                   c.text, &resume, true, &starts);
    if (rc != ZQ_CAPTURE_UNHANDLED)
        return rc;
    c.first_start = resume;
    return ZQ_EXEC_GO_ON;
}

/* Patterns found without an automaton: a set of literals, a fixed string,
 * a fixed string of byte sets. */
static int zq_exec_fixed_strings(const zq_exec_call &c)
{
    const zq_plan *plan = c.plan;
    const int first_start = c.first_start;
    const int last_start = c.last_start;
    const unsigned char *text = c.text;
    /* The plan's own string search, with register 0 written on a match. */
    auto direct = [&] {
        int so = 0;
        int eo = 0;
        const int rc = zq_plan_find_direct(plan, c.preg, first_start, last_start, text, &so, &eo);
        if (rc == 0 && c.regs) {
            c.regs[0].rm_so = so;
            c.regs[0].rm_eo = eo;
        }
        return rc;
    };
    switch (plan->finder) {
    case ZQ_PLAN_LITSET:
        return zq_litset_find(plan->litset, c.regs, first_start, last_start, text);
    case ZQ_PLAN_LITERAL:
        /* A fixed string is found without an automaton: its first
         * occurrence is the match. */
        return direct();
    case ZQ_PLAN_AUTOMATON:
    case ZQ_PLAN_SET_STRING:
        break;
    }
    /* A string of characters has one match at most from each start, found
     * by reading it along; the starts tried are those a few bytes before
     * each place its run of sets is found.  Every start before the first
     * match lies in the window of an earlier place or of the place that
     * finds it, so the first found is the leftmost. */
    if (plan->leading.length > 0 &&
        last_start - first_start >= plan->leading_most + plan->leading.length + 15) {
        int tried = first_start; /* starts below it are known to fail */
        for (int at = first_start + plan->leading_least - 1;;) {
            at = zq_set_string_find(&plan->leading, text, at + 1, last_start);
            if (at < 0)
                return ZQ_REG_NOMATCH;
            int from = at - plan->leading_most;
            if (from < tried)
                from = tried;
            for (int s = from; s <= at - plan->leading_least; ++s) {
                if (!c.preg->fastmap[text[s]])
                    continue;
                const int end = zq_lead_string_match(c.preg->tree, text, s, last_start);
                if (end >= 0) {
                    if (c.regs) {
                        c.regs[0].rm_so = s;
                        c.regs[0].rm_eo = end;
                    }
                    return 0;
                }
            }
            if (at - plan->leading_least + 1 > tried)
                tried = at - plan->leading_least + 1;
        }
    }
    /* The set string pays once the subject holds a block of starts; in
     * shorter ones each start would be checked byte by byte, where the
     * automaton takes each byte once. */
    if (plan->finder == ZQ_PLAN_SET_STRING && last_start - first_start >= plan->string.length + 15)
        return direct();
    return ZQ_EXEC_GO_ON;
}

/* The unanchored automaton, which decides first whether a match can end
 * anywhere and where the first one can, on its start superstate. */
static int zq_exec_open_unanchored(const zq_exec_call &c, zq_exec_unanchored &u)
{
    const zq_exec_scout *scout = c.scout;
    u.wide = zq_exec_held(&c.exec->wide, scout->key_unanchored);
    if (!u.wide)
        return ZQ_REG_ESPACE;
    zq_unfa_t *before = nullptr;
    if (scout->lit_length > 0 && scout->lit_prefix) {
        before = zq_exec_held(&c.exec->before, scout->lit_prefix);
        if (!before)
            return ZQ_REG_ESPACE;
    }
    u.skip = {scout->lit_length > 0, before ? before->machine : nullptr, nullptr};
    zq_init_system(&u.start_scan, u.wide->machine);
    zq_init_system(&u.idle_scan, u.wide->machine);
    u.scanning = true;
    const int rc = zq_start_superstate(&u.start_scan);
    if (rc == -1)
        return ZQ_REG_ESPACE;
    u.every_start = rc != 0 || u.start_scan.current->superset->is_final;
    return ZQ_EXEC_GO_ON;
}

/* Start superstates of this many NFA states or more learn their idle byte
 * by simulation. */
#define ZQ_EXEC_SIM_IDLE 4096

/* Puts the idle scanner on the superstate of "nothing under way", where
 * the automaton spends most of a text: where the byte the scout learnt
 * leads the start.  The scout learns once what leads out of it.  0, or -1
 * when a cache miss failed. */
static int zq_exec_find_idle(zq_exec_scout *scout, zq_exec_unanchored &u)
{
    if (scout->leave_known) {
        zq_scan_rest_on(&u.idle_scan, u.start_scan.current);
        const unsigned char byte = static_cast<unsigned char>(scout->idle_byte);
        return zq_advance(&u.idle_scan, &byte, 1) != 0 ? -1 : 0;
    }
    unsigned char leaving[256];
    /* A start of very many states (a long list of patterns) would cost a
     * superstate of as many for every byte class; the simulation tells
     * the same bytes from its sets alone. */
    const bool by_sim = zq_scan_simulation != 0 &&
                        zq_superstate_members(u.start_scan.current) >= ZQ_EXEC_SIM_IDLE;
    scout->idle_byte =
        by_sim ? zq_sim_idle_byte(u.wide->machine, u.start_scan.current->superset, leaving) : -1;
    const bool found = scout->idle_byte >= 0;
    if (!found)
        scout->idle_byte = zq_scan_idle_byte(&u.start_scan);
    zq_scan_rest_on(&u.idle_scan, u.start_scan.current);
    const unsigned char byte = static_cast<unsigned char>(scout->idle_byte);
    if (scout->idle_byte < 0 || zq_advance(&u.idle_scan, &byte, 1) != 0 ||
        (!found && zq_scan_byte_targets(&u.idle_scan, leaving, nullptr) != 0))
        return -1;
    zq_byte_finder_init(&scout->leave, leaving);
    scout->leave_share = zq_exec_finder_share(&scout->leave);
    scout->leave_known = true;
    return 0;
}

/* Where the first match can end (u.first_end), by the unanchored
 * automaton, with what the walk skips to on the way; or the call's result
 * when that decides it. */
static int zq_exec_first_end(const zq_exec_call &c, zq_exec_unanchored &u)
{
    zq_exec_scout *scout = c.scout;
    zq_exec_skip &skip = u.skip;
    int rc = zq_exec_find_idle(scout, u);
    /* Skipping pays while the bytes that lead out are a minority. */
    zq_superstate_t *idle = u.idle_scan.current;
    if (idle && (idle->superset->is_final || scout->leave.members > 128))
        idle = nullptr;
    u.idle = idle;
    /* Nor is the run worth skipping to when the bytes that lead out of
     * idle should be rarer still. */
    if (idle && skip.on && scout->leave_share <= scout->lit_share)
        skip.on = false;
    /* After a byte that no set of the key holds, no match is under
     * way. */
    if (rc == 0 && u.idle_scan.current && !u.idle_scan.current->superset->is_final &&
        !scout->alphabet[scout->idle_byte])
        skip.home = u.idle_scan.current;
    /* A key that ends with the run it skips to has its first match
     * found by the skip alone, when the automaton tells register 0. */
    if (rc == 0 && skip.on && scout->lit_ends_key && !scout->lead && !scout->trail &&
        (c.exact || scout->groups_only || scout->counts_written)) {
        int at = -1;
        int so = -1;
        rc = zq_exec_skip_to_literal(scout, skip.before, c.first_start, c.last_start, c.text, &so,
                                     &at);
        if (rc == 0 && c.exact) {
            if (c.regs) {
                c.regs[0].rm_so = so;
                c.regs[0].rm_eo = at + scout->lit_length;
            }
            return 0;
        }
        /* The search over that stretch gives the groups; should it
         * turn the start down, the walk below goes on as without. */
        const int found =
            rc == 0 ? zq_regmatch(c.regs, c.preg, c.context_flags, so, c.last_start, c.text)
                    : ZQ_REG_NOMATCH;
        if (found != ZQ_REG_NOMATCH)
            return found;
    }
    if (rc == 0)
        rc = zq_exec_by_lines(c.preg, scout)
                 ? zq_exec_next_end_by_lines(u.wide->machine, u.start_scan.current, idle, scout,
                                             &skip, c.first_start, c.last_start, c.text,
                                             &u.first_end)
                 : zq_exec_next_end(u.wide->machine, u.start_scan.current, idle, scout, &skip,
                                    c.first_start, c.last_start, c.text, &u.first_end);
    if (rc != 0)
        return rc > 0 ? ZQ_REG_NOMATCH : ZQ_REG_ESPACE;
    /* Without registers the automaton is exact: the first match to
     * end ends at first_end, and when every match has the same
     * length, no match can start before that one does. */
    const int len = c.preg->tree->len;
    const int first_end = u.first_end;
    if (c.exact && len > 0 && first_end - len >= c.first_start &&
        c.preg->fastmap[c.text[first_end - len]]) {
        if (c.regs) {
            c.regs[0].rm_so = first_end - len;
            c.regs[0].rm_eo = first_end;
        }
        return 0;
    }
    return ZQ_EXEC_GO_ON;
}

/* A key that matches the empty text: every start the fastmap and the
 * leading context admit is tried in turn. */
static int zq_exec_every_start(const zq_exec_call &c, zq_unfa_t *direct)
{
    const struct zq_regex *preg = c.preg;
    const unsigned char *text = c.text;
    const int last_start = c.last_start;
    const int only = c.scout->only_byte;
    for (int p = c.first_start; p <= last_start; ++p) {
        if (only >= 0 && p < last_start) {
            /* The next start the fastmap lets through, found at
             * memory speed; none before the end leaves only the end
             * itself. */
            const void *hit = memchr(text + p, only, (size_t)(last_start - p));
            p = hit ? (int)(static_cast<const unsigned char *>(hit) - text) : last_start;
        }
        const unsigned char b = p < last_start ? text[p] : 0;
        if (preg->fastmap[b] &&
            zq_exec_context_may_hold(c.scout->lead, *c.context_flags, p, last_start, text)) {
            const int rc =
                direct ? zq_exec_longest(c.regs, preg->tree, direct, p, last_start, text)
                       : zq_regmatch(c.regs, preg, c.context_flags, p, last_start, text);
            if (rc != ZQ_REG_NOMATCH)
                return rc;
        }
    }
    return ZQ_REG_NOMATCH;
}

/* The walk over the starts with the automata it runs, found once for the
 * call. */
static int zq_exec_walk(const zq_exec_call &c, zq_exec_unanchored &u)
{
    zq_exec_scout *scout = c.scout;
    zq_exec_pattern *exec = c.exec;
    const bool exact = c.exact;
    /* An expression without registers needs no search at all: its own
     * automaton, found once for the whole walk, runs from each start and
     * the longest stretch it accepts is the match. */
    zq_rexp_node_t *tree = c.preg->tree;
    zq_unfa_t *direct = nullptr;
    zq_unfa_t *probe = nullptr;
    zq_unfa_t *judge = nullptr;
    zq_rexp_node_t *simplified = nullptr;
    if (exact) {
        /* The key of an observed pattern is its simplified form. */
        direct = zq_exec_held(&exec->direct, tree->observed ? scout->key : tree);
        if (!direct)
            return ZQ_REG_ESPACE;
    } else {
        if (zq_exec_probe_of(exec, c.preg, &probe) != 0)
            return ZQ_REG_ESPACE;
        simplified = exec->simplified;
    }
    /* The automaton that judges candidate starts, unless it is the one
     * zq_regmatch runs anyway. */
    const bool judge_first = !probe || scout->key != simplified;
    if (!u.every_start && judge_first) {
        judge = zq_exec_held(&exec->judge, tree->observed ? scout->key : tree);
        if (!judge)
            return ZQ_REG_ESPACE;
    }
    zq_exec_current_probe = probe;
    if (probe && judge && tree->observed && scout->key != simplified)
        zq_exec_current_probe = judge; /* see zq_exec_ends_of */
    zq_exec_current_scout = scout;
    zq_solve_all_groups_written = scout->all_written;
    int result;
    if (!u.every_start)
        result = zq_exec_walk_ends(
            c.regs, c.preg, c.context_flags, scout, u.wide->machine, u.start_scan.current,
            u.idle, &u.skip, direct != nullptr, judge_first,
            judge ? judge->machine : probe->machine,
            direct && scout->alphabet_bounds ? exec : nullptr,
            exact || scout->groups_only || scout->counts_written ? exec : nullptr, c.first_start,
            u.first_end, c.last_start, c.text);
    else
        result = zq_exec_every_start(c, direct);
    zq_exec_current_scout = nullptr;
    zq_solve_all_groups_written = false;
    zq_exec_current_probe = nullptr;
    return result;
}

static int zq_regexec_bound(zq_binding *binding, struct zq_regmatch *regs,
                            const struct zq_regex *preg, unsigned char *context_flags,
                            int first_start, int last_start, const unsigned char *text)
{
    if (!zq_speed_paths || first_start > last_start)
        return zq_regexec_plain(regs, preg, context_flags, first_start, last_start, text);
    const zq_plan *plan = zq_exec_plan_of(binding, preg);
    if (!plan)
        return ZQ_REG_ESPACE;
    if (plan->walk == ZQ_PLAN_ONE_START) {
        /* The plain walk's one start, with the binding already at hand. */
        const unsigned char b = first_start < last_start ? text[first_start] : 0;
        if (!preg->fastmap[b])
            return ZQ_REG_NOMATCH;
        if (zq_exec_lacks_required(plan, first_start, last_start, text))
            return ZQ_REG_NOMATCH;
        return zq_regmatch_bound(binding, regs, preg, context_flags, first_start, last_start,
                                 text);
    }
    if (plan->walk == ZQ_PLAN_PLAIN)
        return zq_regexec_plain(regs, preg, context_flags, first_start, last_start, text);
    zq_exec_call c = {binding, regs, preg, context_flags, first_start, last_start, text, plan};
    int rc = zq_exec_short_subject(c);
    if (rc == ZQ_EXEC_GO_ON)
        rc = zq_exec_scout_call(c);
    if (rc == ZQ_EXEC_GO_ON)
        rc = zq_exec_fixed_strings(c);
    if (rc == ZQ_EXEC_GO_ON)
        rc = zq_exec_run_led(c);
    if (rc != ZQ_EXEC_GO_ON)
        return rc;
    zq_exec_unanchored u;
    rc = zq_exec_open_unanchored(c, u);
    if (rc == ZQ_EXEC_GO_ON && !u.every_start)
        rc = zq_exec_first_end(c, u);
    if (rc == ZQ_EXEC_GO_ON)
        rc = zq_exec_walk(c, u);
    return rc;
}

int zq_regexec(struct zq_regmatch *regs, const struct zq_regex *preg, unsigned char *context_flags,
               int first_start, int last_start, const unsigned char *text)
{
    zq_thread.subject_flags = *context_flags;
    const int rc = zq_exec_with_binding(preg, [&](zq_binding *binding) {
        return zq_regexec_bound(binding, regs, preg, context_flags, first_start, last_start,
                                text);
    });
    zq_context_trim();
    return rc;
}
