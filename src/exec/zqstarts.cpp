/* SPDX-License-Identifier: MIT */
/*
 * zqstarts.cpp - regexec: the walk over the starts, which carries out
 * what the scout and its preparation chose.
 */

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "exec/zqwalk.h"

#define ZQ_EXEC_SHORT 2048

static int zq_regexec_bound(zq_binding *binding, struct zq_regmatch *regs,
                            const struct zq_regex *preg, unsigned char *context_flags,
                            int first_start, int last_start, const unsigned char *text)
{
    const bool one_start = preg->anchored && !preg->newline_mode;
    if (zq_speed_paths && one_start && preg->tree && first_start <= last_start) {
        /* The plain walk's one start, with the binding already at hand. */
        const unsigned char b = first_start < last_start ? text[first_start] : 0;
        if (!preg->fastmap[b])
            return ZQ_REG_NOMATCH;
        return zq_regmatch_bound(binding, regs, preg, context_flags, first_start, last_start,
                                 text);
    }
    if (!zq_speed_paths || one_start || !preg->tree || first_start > last_start)
        return zq_regexec_plain(regs, preg, context_flags, first_start, last_start, text);
    /* Over a short subject a pattern the capture finds in one pass is
     * matched from each start without automata, which cost more to make
     * than such a subject costs to read. */
    if (last_start - first_start <= ZQ_EXEC_SHORT) {
        const unsigned char flags =
            zq_exec_flags_for_end(*context_flags, last_start, last_start, text);
        int resume = first_start;
        const int rc =
            zq_capture_find(binding, regs, preg, flags, first_start, last_start, text, &resume);
        if (rc != ZQ_CAPTURE_UNHANDLED)
            return rc;
        first_start = resume;
    }
    bool lacking = false;
    zq_exec_scout *scout = zq_exec_scout_for(binding, preg, &lacking);
    if (!scout) {
        if (lacking)
            return ZQ_REG_ESPACE;
        return zq_regexec_plain(regs, preg, context_flags, first_start, last_start, text);
    }
    zq_exec_pattern *exec = binding->exec;
    const int bound = zq_exec_trail_bound(exec, preg, scout->trail, *context_flags, first_start,
                                          last_start, text);
    if (bound < 0)
        return ZQ_REG_ESPACE;
    if (bound > last_start)
        return ZQ_REG_NOMATCH;
    first_start = bound;
    if (zq_exec_prepare(preg, scout) != 0)
        return ZQ_REG_ESPACE;
    /* Without registers, or when only register 0 is wanted of a pattern
     * observed for its groups (and counts the key writes out) alone, an
     * automaton is exact. */
    const bool exact = !preg->tree->observed ||
                       ((zq_thread.register0_only || preg->re_nsub <= 1) && scout->counts_written) ||
                       (zq_thread.register0_only && scout->groups_only);
    if (scout->litset)
        return zq_litset_find(scout->litset, regs, first_start, last_start, text);
    const bool by_lines = zq_exec_by_lines(preg, scout);
    /* A fixed string is found without an automaton: its first occurrence
     * that the fastmap admits is the match.  The search pays once the
     * subject holds a block of starts; in shorter ones each start would be
     * checked byte by byte, where the automaton takes each byte once. */
    if (scout->literal_length > 0) {
        const int n = scout->literal_length;
        if (last_start - first_start < n)
            return ZQ_REG_NOMATCH;
        const void *hit = memmem(text + first_start, (size_t)(last_start - first_start),
                                 scout->literal, (size_t)n);
        if (!hit)
            return ZQ_REG_NOMATCH;
        const int at = (int)(static_cast<const unsigned char *>(hit) - text);
        if (regs) {
            regs[0].rm_so = at;
            regs[0].rm_eo = at + n;
        }
        return 0;
    }
    const int length = scout->string.length;
    if (length > 0 && last_start - first_start >= length + 15) {
        int at = first_start - 1;
        do
            at = zq_set_string_find(&scout->string, text, at + 1, last_start);
        while (at >= 0 && !preg->fastmap[text[at]]);
        if (at < 0)
            return ZQ_REG_NOMATCH;
        if (regs) {
            regs[0].rm_so = at;
            regs[0].rm_eo = at + length;
        }
        return 0;
    }

    /* The unanchored automaton decides first whether a match can end
     * anywhere, and where the first one can. */
    zq_unfa_t *wide = zq_exec_held(&exec->wide, scout->key_unanchored);
    if (!wide)
        return ZQ_REG_ESPACE;
    zq_unfa_t *before = nullptr;
    if (scout->lit_length > 0 && scout->lit_prefix) {
        before = zq_exec_held(&exec->before, scout->lit_prefix);
        if (!before)
            return ZQ_REG_ESPACE;
    }
    zq_exec_skip skip = {scout->lit_length > 0, before ? before->machine : nullptr, nullptr};
    zq_scanner_t start_scan;
    zq_scanner_t idle_scan;
    zq_init_system(&start_scan, wide->machine);
    zq_init_system(&idle_scan, wide->machine);
    int rc = zq_start_superstate(&start_scan);
    if (rc == -1)
        return ZQ_REG_ESPACE;
    /* A key that matches the empty text can match at every start. */
    const bool every_start = rc != 0 || start_scan.current->superset->is_final;
    int first_end = -1;
    zq_superstate_t *idle = nullptr;
    if (!every_start) {
        /* The superstate of "nothing under way", where the automaton
         * spends most of a text, is where the byte the scout learnt leads
         * the start; the scout learns once what leads out of it. */
        rc = 0;
        if (!scout->leave_known) {
            unsigned char leaving[256];
            scout->idle_byte = zq_scan_idle_byte(&start_scan);
            zq_scan_rest_on(&idle_scan, start_scan.current);
            const unsigned char idle = static_cast<unsigned char>(scout->idle_byte);
            rc = scout->idle_byte < 0 || zq_advance(&idle_scan, &idle, 1) != 0 ||
                         zq_scan_byte_targets(&idle_scan, leaving, nullptr) != 0
                     ? -1
                     : 0;
            if (rc == 0) {
                zq_byte_finder_init(&scout->leave, leaving);
                scout->leave_share = zq_exec_finder_share(&scout->leave);
                scout->leave_known = true;
            }
        } else {
            zq_scan_rest_on(&idle_scan, start_scan.current);
            const unsigned char idle = static_cast<unsigned char>(scout->idle_byte);
            rc = zq_advance(&idle_scan, &idle, 1) != 0 ? -1 : 0;
        }
        /* Skipping pays while the bytes that lead out are a minority. */
        idle = idle_scan.current;
        if (idle && (idle->superset->is_final || scout->leave.members > 128))
            idle = nullptr;
        /* Nor is the run worth skipping to when the bytes that lead out of
         * idle should be rarer still. */
        if (idle && skip.on && scout->leave_share <= scout->lit_share)
            skip.on = false;
        /* After a byte that no set of the key holds, no match is under
         * way. */
        if (rc == 0 && idle_scan.current && !idle_scan.current->superset->is_final &&
            !scout->alphabet[scout->idle_byte])
            skip.home = idle_scan.current;
        /* A key that ends with the run it skips to has its first match
         * found by the skip alone, when the automaton tells register 0. */
        if (rc == 0 && skip.on && scout->lit_ends_key && !scout->lead && !scout->trail &&
            (exact || scout->groups_only || scout->counts_written)) {
            int at = -1;
            int so = -1;
            rc = zq_exec_skip_to_literal(scout, skip.before, first_start, last_start, text, &so,
                                         &at);
            if (rc == 0 && exact) {
                zq_terminate_system(&idle_scan);
                zq_terminate_system(&start_scan);
                if (regs) {
                    regs[0].rm_so = so;
                    regs[0].rm_eo = at + scout->lit_length;
                }
                return 0;
            }
            /* The search over that stretch gives the groups; should it
             * turn the start down, the walk below goes on as without. */
            const int found =
                rc == 0 ? zq_regmatch(regs, preg, context_flags, so, last_start, text)
                        : ZQ_REG_NOMATCH;
            if (found != ZQ_REG_NOMATCH) {
                zq_terminate_system(&idle_scan);
                zq_terminate_system(&start_scan);
                return found;
            }
        }
        if (rc == 0)
            rc = by_lines ? zq_exec_next_end_by_lines(wide->machine, start_scan.current, idle,
                                                      scout, &skip, first_start, last_start,
                                                      text, &first_end)
                          : zq_exec_next_end(wide->machine, start_scan.current, idle, scout,
                                             &skip, first_start, last_start, text, &first_end);
        if (rc != 0) {
            zq_terminate_system(&idle_scan);
            zq_terminate_system(&start_scan);
            return rc > 0 ? ZQ_REG_NOMATCH : ZQ_REG_ESPACE;
        }
        /* Without registers the automaton is exact: the first match to
         * end ends at first_end, and when every match has the same
         * length, no match can start before that one does. */
        const int len = preg->tree->len;
        if (exact && len > 0 && first_end - len >= first_start &&
            preg->fastmap[text[first_end - len]]) {
            zq_terminate_system(&idle_scan);
            zq_terminate_system(&start_scan);
            if (regs) {
                regs[0].rm_so = first_end - len;
                regs[0].rm_eo = first_end;
            }
            return 0;
        }
    }

    const int only = scout->only_byte;
    int result = ZQ_REG_NOMATCH;
    /* An expression without registers needs no search at all: its own
     * automaton, found once for the whole walk, runs from each start and
     * the longest stretch it accepts is the match. */
    zq_rexp_node_t *tree = preg->tree;
    zq_unfa_t *direct = nullptr;
    zq_unfa_t *probe = nullptr;
    zq_unfa_t *judge = nullptr;
    zq_rexp_node_t *simplified = nullptr;
    if (exact) {
        /* The key of an observed pattern is its simplified form. */
        direct = zq_exec_held(&exec->direct, tree->observed ? scout->key : tree);
        if (!direct)
            result = ZQ_REG_ESPACE;
    } else {
        if (zq_exec_probe_of(exec, preg, &probe) != 0)
            result = ZQ_REG_ESPACE;
        simplified = exec->simplified;
    }
    /* The automaton that judges candidate starts, unless it is the one
     * zq_regmatch runs anyway. */
    const bool judge_first = !probe || scout->key != simplified;
    if (result != ZQ_REG_ESPACE && !every_start && judge_first) {
        judge = zq_exec_held(&exec->judge, tree->observed ? scout->key : tree);
        if (!judge)
            result = ZQ_REG_ESPACE;
    }
    if (result == ZQ_REG_ESPACE) {
        zq_terminate_system(&idle_scan);
        zq_terminate_system(&start_scan);
        return result;
    }
    zq_exec_current_probe = probe;
    if (probe && judge && tree->observed && scout->key != simplified)
        zq_exec_current_probe = judge; /* see zq_exec_ends_of */
    zq_exec_current_scout = scout;
    zq_solve_all_groups_written = scout->all_written;
    if (!every_start) {
        result = zq_exec_walk_ends(regs, preg, context_flags, scout, wide->machine,
                                   start_scan.current, idle, &skip, direct != nullptr,
                                   judge_first, judge ? judge->machine : probe->machine,
                                   direct && scout->alphabet_bounds ? exec : nullptr,
                                   exact || scout->groups_only || scout->counts_written ? exec
                                                                                        : nullptr,
                                   first_start, first_end, last_start, text);
    } else {
        for (int p = first_start; p <= last_start; ++p) {
            if (only >= 0 && p < last_start) {
                /* The next start the fastmap lets through, found at
                 * memory speed; none before the end leaves only the end
                 * itself. */
                const void *hit = memchr(text + p, only, (size_t)(last_start - p));
                p = hit ? (int)(static_cast<const unsigned char *>(hit) - text) : last_start;
            }
            const unsigned char b = p < last_start ? text[p] : 0;
            if (preg->fastmap[b] &&
                zq_exec_context_may_hold(scout->lead, *context_flags, p, last_start, text)) {
                rc = direct ? zq_exec_longest(regs, tree, direct, p, last_start, text)
                            : zq_regmatch(regs, preg, context_flags, p, last_start, text);
                if (rc != ZQ_REG_NOMATCH) {
                    result = rc;
                    break;
                }
            }
        }
    }
    zq_exec_current_scout = nullptr;
    zq_solve_all_groups_written = false;
    zq_exec_current_probe = nullptr;
    zq_terminate_system(&idle_scan);
    zq_terminate_system(&start_scan);
    return result;
}

int zq_regexec(struct zq_regmatch *regs, const struct zq_regex *preg, unsigned char *context_flags,
               int first_start, int last_start, const unsigned char *text)
{
    const int rc = zq_exec_with_binding(preg, [&](zq_binding *binding) {
        return zq_regexec_bound(binding, regs, preg, context_flags, first_start, last_start,
                                text);
    });
    zq_context_trim();
    return rc;
}
