/* SPDX-License-Identifier: MIT */
/*
 * zqends.cpp - the walk over the ends of one start and over the stretches
 * the unanchored automaton finds, with the backward runs that bound
 * where their matches begin.
 */

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "exec/zqwalk.h"

/* The automaton of an expression from the thread's cache; null without
 * memory. */
zq_unfa_t *zq_exec_automaton(zq_rexp_node_t *exp)
{
    if (!zq_context_automata())
        return nullptr;
    zq_unfa_t *unfa = zq_unfa(zq_basic_uv, exp, 256);
    if (unfa && !unfa->machine) {
        zq_free_unfa(unfa);
        unfa = nullptr;
    }
    return unfa;
}

/* exec->starts, made on first use: 0 (null when the key cannot be
 * reversed), or -1 without memory, to be tried again next call. */
static int zq_exec_starts_of(zq_exec_pattern *exec, const zq_exec_scout *scout, zq_unfa_t **out)
{
    *out = exec->starts;
    if (exec->starts_tried)
        return 0;
    if (!zq_exec_reversible(scout->key)) {
        exec->starts_tried = true;
        return 0;
    }
    zq_rexp_node_t *reversed = nullptr;
    if (!zq_solve_reverse(scout->key, &reversed) || !reversed)
        return -1;
    zq_rexp_node_t *tree = zq_exec_after_anything(reversed);
    if (!tree)
        return -1;
    exec->starts = zq_exec_automaton(tree);
    zq_free_rexp(tree);
    if (!exec->starts)
        return -1;
    exec->starts_tried = true;
    *out = exec->starts;
    return 0;
}

/* The positions where the automaton accepted from the start being tried,
 * kept from call to call (the thread's). */
#define zq_exec_ends (zq_thread.ends)

static int zq_regmatch_fast(zq_binding *binding, struct zq_regmatch *regs,
                            const struct zq_regex *preg, unsigned char *context_flags, int start,
                            int length, const unsigned char *text)
{
    const long failures = zq_solve_memory_failures;
    zq_exec_shape shape{binding, preg};

    /* One run of the automaton from start, until it dies, lists the ends
     * of every stretch it accepts.  The search over any other end would
     * fail its own check, so only these are tried. */
    zq_int_list *ends = &zq_exec_ends;
    ends->count = 0;
    bool empty_accepted = false;
    int rc;
    /* No match is longer or shorter than the key's stretches (counted
     * repetitions counted): the scan stops at the longest, and shorter
     * ends are passed over. */
    const zq_exec_scout *known = zq_exec_current_scout;
    const bool spans = known && known->tree == preg->tree && known->prepared;
    const int shortest = spans ? known->key_shortest : 0;
    int reach = length - start;
    /* Too little text is left for any match: no scan of it is needed. */
    if (reach < shortest)
        return ZQ_REG_NOMATCH;
    if (spans && known->key_longest >= 0 && known->key_longest < reach)
        reach = known->key_longest;
    /* Every match ending where '$' holds, and that only at the subject's
     * end: one run to the end tells whether that end is accepted. */
    const int trail = known && known->tree == preg->tree ? known->trail : 0;
    const bool at_end_only = trail == '$' && !(*context_flags & ZQ_CONTEXT_NEWLINE);
    if (at_end_only && ((*context_flags & ZQ_CONTEXT_NOTEOL) || reach < length - start))
        return ZQ_REG_NOMATCH;
    auto scan = [&](zq_scanner_t *scanner) {
        empty_accepted = scanner->current->superset->is_final != 0;
        if (!at_end_only)
            return zq_scan_accepting_ends(scanner, text + start, reach, start, ends);
        if (length == start)
            return 2;
        const int fit = zq_fit_p(scanner, text + start, length - start);
        if (fit == 0 && ends->count < ends->capacity)
            ends->items[ends->count++] = length;
        else if (fit == 0 && !zq_int_list_push(ends, length))
            return ZQ_RESULT_ERROR;
        return fit < 0 ? ZQ_RESULT_ERROR : 2;
    };
    if (zq_exec_current_probe && zq_exec_current_scout && zq_exec_current_scout->tree == preg->tree) {
        /* The walk over the starts found the automaton once for all. */
        zq_scanner_t scanner;
        zq_init_system(&scanner, zq_exec_current_probe->machine);
        if (zq_start_superstate(&scanner) != 0)
            return ZQ_REG_ESPACE;
        rc = scan(&scanner);
        zq_terminate_system(&scanner);
    } else {
        unsigned char flags = zq_exec_flags_for_end(*context_flags, length, length, text);
        zq_solutions_t *probe = zq_basic_make_solutions_borrowed(regs, preg->tree, preg->group_nodes,
                                                          start, length, &flags, text, length);
        if (!probe)
            return ZQ_REG_ESPACE;
        rc = scan(&probe->scan);
        zq_basic_free_solutions(probe);
    }
    if (rc == ZQ_RESULT_ERROR)
        return ZQ_REG_ESPACE;
    if (ends->count == 0 && !empty_accepted)
        return ZQ_REG_NOMATCH;

    /* An expression without registers matches wherever its automaton
     * accepts: the longest end is the answer. */
    zq_rexp_node_t *tree = preg->tree;
    if (tree && !tree->observed) {
        const int e = ends->count ? ends->items[ends->count - 1] : start;
        if (tree->len >= 0 && tree->len != e - start)
            return ZQ_REG_NOMATCH;
        if (regs) {
            regs[0].rm_so = start;
            regs[0].rm_eo = e;
        }
        return 0;
    }

    /* Register 0 alone of a pattern observed only for its groups and its
     * edge contexts: the longest accepted end where the contexts hold is
     * the match, without a search. */
    const bool edges_decide =
        zq_thread.register0_only && known && known->tree == tree && known->edges_only;
    if (edges_decide && known->lead &&
        !zq_exec_context_may_hold(known->lead, *context_flags, start, length, text))
        return ZQ_REG_NOMATCH;

    /* Nor is there one when the group's bytes come nowhere again where its
     * reference would stand. */
    const bool may_refer = !known || known->tree != tree || known->refers_back;
    if (may_refer &&
        !zq_solve_start_may_match(start, ends->count ? ends->items[ends->count - 1] : start,
                                  length, text))
        return ZQ_REG_NOMATCH;

    /* With back references each candidate end costs a search of its own,
     * and most starts have none that works: one search over "the
     * pattern, then anything" up to the longest end tells first whether
     * any does.  Its registers are given back unset, as every register is
     * before a start is tried. */
    if (ends->count >= 2 && may_refer)
        shape.begin();
    zq_rexp_node_t *open = ends->count >= 2 && may_refer ? zq_solve_open_tree() : nullptr;
    if (open) {
        const int e = ends->items[ends->count - 1];
        /* Its automaton accepts start..e: the pattern's accepts a part. */
        rc = zq_exec_solve(regs, preg, open, *context_flags, start, e, length, text, true);
        if (rc == ZQ_EXEC_NO_SEARCH || zq_solve_memory_failures != failures ||
            rc == ZQ_RESULT_ERROR)
            return ZQ_REG_ESPACE;
        if (rc != ZQ_RESULT_MATCH)
            return ZQ_REG_NOMATCH;
        for (uint32_t k = 1; regs && k < preg->re_nsub; ++k) {
            regs[k].rm_so = -1;
            regs[k].rm_eo = -1;
        }
    }

    int last = ZQ_RESULT_NONE;
    int e = start;
    for (int i = ends->count - 1; i >= -1; --i) {
        if (i < 0 && !empty_accepted)
            break;
        e = i >= 0 ? ends->items[i] : start;
        if ((tree && tree->len >= 0 && tree->len != e - start) || e - start < shortest ||
            (trail && !zq_exec_context_may_hold(trail, *context_flags, e, length, text))) {
            last = ZQ_RESULT_NONE;
            continue;
        }
        /* The automaton has accepted start..e already. */
        rc = edges_decide ? ZQ_RESULT_MATCH
                          : zq_capture(regs, preg,
                                       zq_exec_flags_for_end(*context_flags, e, length, text),
                                       start, e, length, text);
        if (rc == ZQ_CAPTURE_UNHANDLED) {
            shape.begin();
            rc = zq_exec_solve(regs, preg, tree, *context_flags, start, e, length, text, true);
        }
        if (rc == ZQ_EXEC_NO_SEARCH)
            return ZQ_REG_ESPACE;
        if (rc == ZQ_RESULT_MATCH) {
            if (regs) {
                regs[0].rm_so = start;
                regs[0].rm_eo = e;
            }
            return 0;
        }
        if (zq_solve_memory_failures != failures)
            return ZQ_REG_ESPACE;
        last = rc;
    }
    /* The empty stretch at start, when not accepted, answered 1. */
    if (e != start)
        last = ZQ_RESULT_NONE;
    return last == ZQ_RESULT_NONE || last == ZQ_RESULT_RETRY ? ZQ_REG_NOMATCH : ZQ_REG_ESPACE;
}

/* The automaton of the tree's simplified form, which every candidate
 * start is scanned with, made once per binding: 0, or -1 without memory. */
int zq_exec_probe_of(zq_exec_pattern *exec, const struct zq_regex *preg, zq_unfa_t **probe)
{
    *probe = nullptr;
    if (!exec->simplified_made) {
        const int rc = zq_simple_rexp(&exec->simplified, 256, preg->tree, preg->group_nodes);
        if (rc == -1)
            return -1;
        exec->simplified_made = true;
        if (rc != 0)
            exec->simplified = nullptr;
    }
    if (exec->simplified) {
        *probe = zq_exec_held(&exec->probe, exec->simplified);
        if (!*probe)
            return -1;
    }
    return 0;
}

/* The automaton that lists a start's candidate ends: the key's when the key
 * has the pattern's small counted repetitions written out, since it then
 * accepts far fewer ends that no search could match, and always every end
 * the simplified form's automaton would have left to the search; else the
 * simplified form's.  0, or -1 without memory. */
int zq_exec_ends_of(zq_exec_pattern *exec, const zq_exec_scout *scout,
                    const struct zq_regex *preg, zq_unfa_t **ends)
{
    if (exec->ends_found && exec->ends_found_prepared == scout->prepared) {
        *ends = exec->ends_found;
        return 0;
    }
    if (zq_exec_probe_of(exec, preg, ends) != 0)
        return -1;
    if (*ends && scout->prepared && preg->tree->observed && scout->key &&
        scout->key != exec->simplified) {
        zq_unfa_t *counted = zq_exec_held(&exec->judge, scout->key);
        if (!counted)
            return -1;
        *ends = counted;
    }
    exec->ends_found = *ends;
    exec->ends_found_prepared = scout->prepared;
    return 0;
}

int zq_regmatch_bound(zq_binding *binding, struct zq_regmatch *regs,
                      const struct zq_regex *preg, unsigned char *context_flags, int start,
                      int length, const unsigned char *text)
{
    if (!zq_speed_paths)
        return zq_regmatch_plain(regs, preg, context_flags, start, length, text);
    /* A pattern tried from one start only still has its edge contexts
     * looked up, to pass over ends where its trailing one cannot hold. */
    zq_exec_scout *const walking = zq_exec_current_scout;
    if (preg->tree && (!walking || walking->tree != preg->tree)) {
        bool lacking = false;
        zq_exec_current_scout = zq_exec_scout_for(binding, preg, &lacking);
    }
    /* Tried from one start, it scans with the binding's automaton rather
     * than with one found for a search record every call. */
    zq_unfa_t *const probing = zq_exec_current_probe;
    if (!probing && zq_exec_current_scout && zq_exec_current_scout->tree == preg->tree) {
        zq_exec_pattern *exec = zq_exec_pattern_of(binding);
        zq_unfa_t *probe = nullptr;
        if (exec && zq_exec_ends_of(exec, zq_exec_current_scout, preg, &probe) == 0)
            zq_exec_current_probe = probe;
    }
    const int rc = zq_regmatch_fast(binding, regs, preg, context_flags, start, length, text);
    zq_exec_current_scout = walking;
    zq_exec_current_probe = probing;
    return rc;
}

int zq_regmatch(struct zq_regmatch *regs, const struct zq_regex *preg,
                unsigned char *context_flags, int start, int length, const unsigned char *text)
{
    return zq_exec_with_binding(preg, [&](zq_binding *binding) {
        return zq_regmatch_bound(binding, regs, preg, context_flags, start, length, text);
    });
}

/* zq_regmatch for an expression without registers, given its automaton. */
int zq_exec_longest(struct zq_regmatch *regs, zq_rexp_node_t *tree, zq_unfa_t *unfa,
                    int start, int length, const unsigned char *text)
{
    zq_scanner_t scanner;
    zq_init_system(&scanner, unfa->machine);
    int rc = zq_start_superstate(&scanner);
    if (rc != 0)
        return rc == -1 ? ZQ_REG_ESPACE : ZQ_REG_NOMATCH;
    /* zq_longest reports the empty stretch only for an empty text. */
    int longest = scanner.current->superset->is_final ? start : -1;
    rc = zq_longest(&longest, start, &scanner, text + start, length - start);
    zq_terminate_system(&scanner);
    if (rc == ZQ_RESULT_ERROR)
        return ZQ_REG_ESPACE;
    if (longest < start)
        return ZQ_REG_NOMATCH;
    if (tree->len >= 0 && tree->len != longest - start)
        return ZQ_REG_NOMATCH;
    if (regs) {
        regs[0].rm_so = start;
        regs[0].rm_eo = longest;
    }
    return 0;
}

/* The reversed simplified tree of the pattern, kept in the binding: null,
 * with *lacking set when memory ran out or the tree cannot be reversed,
 * and null alone for the empty expression. */
static zq_rexp_node_t *zq_exec_reversal_of(zq_exec_pattern *exec, const struct zq_regex *preg,
                                           bool *lacking)
{
    *lacking = false;
    if (exec->reversal_made)
        return exec->reversed;
    zq_rexp_node_t *simplified = nullptr;
    const int rc = zq_simple_rexp(&simplified, 256, preg->tree, preg->group_nodes);
    if (rc != 0) {
        *lacking = rc == -1;
        return nullptr;
    }
    zq_rexp_node_t *reversed = nullptr;
    /* A null simplified tree (only contexts) reverses to null: the empty
     * expression, whose automaton accepts only the empty text. */
    const bool ok = zq_solve_reverse(simplified, &reversed);
    zq_free_rexp(simplified);
    if (!ok) {
        *lacking = true; /* or a node no automaton reverses: nothing to bound */
        return nullptr;
    }
    exec->reversed = reversed;
    exec->reversal_made = true;
    return reversed;
}

/* The backward run of zq_exec_trail_bound, for a subject that ends where
 * every match must end. */
int zq_exec_trail_scan(zq_exec_pattern *exec, const struct zq_regex *preg, int first_start,
                       int last_start, const unsigned char *text)
{
    bool lacking = false;
    zq_rexp_node_t *reversed = zq_exec_reversal_of(exec, preg, &lacking);
    if (!reversed && lacking)
        return first_start; /* the walk does without the bound */
    zq_unfa_t *unfa = zq_exec_held(&exec->trail, reversed);
    if (!unfa)
        return -1;
    zq_scanner_t scanner;
    zq_init_system(&scanner, unfa->machine);
    int bound = -1;
    if (zq_start_superstate(&scanner) == 0) {
        int earliest = scanner.current->superset->is_final ? last_start : last_start + 1;
        if (zq_scan_earliest_start(&earliest, &scanner, text, first_start, last_start) !=
            ZQ_RESULT_ERROR)
            bound = earliest;
    }
    zq_terminate_system(&scanner);
    return bound;
}

/* Where the first stretch of the key that begins at or after from ends,
 * by the unanchored automaton run from its start superstate; while it is
 * in idle (when not null) it skips to the bytes that lead out.  With a
 * run to skip to, the automaton starts where the first match can begin,
 * which changes nothing of what it finds.  0 with *end set, 1 when none
 * ends anywhere, -1 without memory. */
int zq_exec_next_end(zq_t *machine, zq_superstate_t *start, zq_superstate_t *idle,
                     const zq_exec_scout *scout, const zq_exec_skip *skip, int from,
                     int length, const unsigned char *text, int *end)
{
    zq_t *const before = skip->before;
    int at = from;
    if (skip->on) {
        const int rc = zq_exec_skip_to_literal(scout, before, from, length, text, &from, &at);
        if (rc != 0)
            return rc;
    }
    /* Back home, nothing begun before is under way any more: what the
     * automaton finds from there is what it finds from a fresh start, so
     * the run is skipped to again.  Not before the occurrence skipped to,
     * though: the skip has read the text up to it already, and homing
     * there would read it again once per return. */
    while (skip->on && skip->home) {
        zq_scanner_t scanner;
        zq_init_system(&scanner, machine);
        zq_scan_rest_on(&scanner, start);
        int rc = at > from ? zq_scan_first_accepting(end, from, &scanner, text + from, at - from)
                           : ZQ_RESULT_RETRY;
        int home_at = -1;
        if (rc == ZQ_RESULT_RETRY) {
            from = at > from ? at : from;
            rc = zq_scan_first_accepting_homing(end, &home_at, from, &scanner, text + from,
                                                length - from, skip->home);
        }
        zq_terminate_system(&scanner);
        if (rc == ZQ_RESULT_MATCH)
            return 0;
        if (rc != 3)
            return rc == ZQ_RESULT_NONE || rc == ZQ_RESULT_RETRY ? 1 : -1;
        const int skipped =
            zq_exec_skip_to_literal(scout, before, home_at, length, text, &from, &at);
        if (skipped != 0)
            return skipped;
    }
    zq_scanner_t scanner;
    zq_init_system(&scanner, machine);
    zq_scan_rest_on(&scanner, start);
    const int rc = idle ? zq_scan_first_accepting_skipping(end, from, &scanner, text + from,
                                                           length - from, idle, &scout->leave)
                        : zq_scan_first_accepting(end, from, &scanner, text + from, length - from);
    zq_terminate_system(&scanner);
    if (rc == ZQ_RESULT_MATCH)
        return 0;
    return rc == ZQ_RESULT_NONE || rc == ZQ_RESULT_RETRY ? 1 : -1;
}

/* One candidate start c, judged first by the key's automaton, run from
 * its start superstate kstart: without registers that run is the answer,
 * with them the search follows only where the key accepts something.  A
 * null kstart leaves the judging to zq_regmatch, whose own first run is
 * that of the same automaton. */
static int zq_exec_try_start(struct zq_regmatch *regs, const struct zq_regex *preg,
                             unsigned char *context_flags, bool direct, zq_t *machine,
                             zq_superstate_t *kstart, int c, int length, const unsigned char *text)
{
    if (!kstart)
        return zq_regmatch(regs, preg, context_flags, c, length, text);
    zq_scanner_t scanner;
    zq_init_system(&scanner, machine);
    zq_scan_rest_on(&scanner, kstart);
    int at = -1;
    const int rc = direct ? zq_longest(&at, c, &scanner, text + c, length - c)
                          : zq_scan_first_accepting(&at, c, &scanner, text + c, length - c);
    zq_terminate_system(&scanner);
    if (rc == ZQ_RESULT_ERROR)
        return ZQ_REG_ESPACE;
    if (at < c)
        return ZQ_REG_NOMATCH;
    if (!direct)
        return zq_regmatch(regs, preg, context_flags, c, length, text);
    if (preg->tree->len >= 0 && preg->tree->len != at - c)
        return ZQ_REG_NOMATCH;
    if (regs) {
        regs[0].rm_so = c;
        regs[0].rm_eo = at;
    }
    return 0;
}

/* zq_exec_next_end one line at a time, for when no match spans a line
 * end: lines without the infix are passed over, and the automaton never
 * reads past the end of a line without a match. */
int zq_exec_next_end_by_lines(zq_t *machine, zq_superstate_t *start, zq_superstate_t *idle,
                              const zq_exec_scout *scout, const zq_exec_skip *skip,
                              int from, int length, const unsigned char *text, int *end)
{
    for (;;) {
        from = zq_exec_infix_start(scout, text, from, length);
        if (from < 0)
            return 1;
        const void *newline = memchr(text + from, '\n', (size_t)(length - from));
        const int stop =
            newline ? (int)(static_cast<const unsigned char *>(newline) - text) : length;
        const int rc = zq_exec_next_end(machine, start, idle, scout, skip, from, stop, text, end);
        if (rc != 1 || stop == length)
            return rc;
        from = stop + 1;
    }
}

/* Runs of the alphabet past a candidate end longer than this, beside the
 * stretch before it, are left to the starts tried in turn: a caller
 * stepping through the matches of one long run would read the rest of the
 * run again at every match. */
#define ZQ_EXEC_STARTS_AHEAD 256
#define ZQ_EXEC_STARTS_FEW 8

/* Where in [c, end) the first match of the key begins, when the first
 * match to end ends at end: every match that begins there ends by the
 * close of the alphabet's run (or the key's longest stretch), so one
 * backward run of the starts automaton from there finds it.  *c is left
 * alone when that close lies too far ahead; 0, or ZQ_REG_ESPACE. */
/* The backward run of the starts automaton over [from, to): into
 * *earliest the first position from which a match of the key begins and
 * ends by to (left alone when there is none); 0, or ZQ_REG_ESPACE. */
static int zq_exec_starts_back(zq_unfa_t *starts, int from, int to, const unsigned char *text,
                               int *earliest)
{
    zq_scanner_t scanner;
    zq_init_system(&scanner, starts->machine);
    int rc = zq_start_superstate(&scanner);
    if (rc == 0)
        rc = zq_scan_earliest_start(earliest, &scanner, text, from, to) == ZQ_RESULT_ERROR;
    else if (rc > 0)
        rc = 0; /* the key matches nothing */
    zq_terminate_system(&scanner);
    return rc != 0 ? ZQ_REG_ESPACE : 0;
}

static int zq_exec_earliest_start(const zq_exec_scout *scout, zq_unfa_t *starts, int from, int end,
                                  int last_start, const unsigned char *text, int *c)
{
    int limit = last_start;
    if (scout->key_longest >= 0 && end - 1 + scout->key_longest < limit)
        limit = end - 1 + scout->key_longest;
    const int ahead = end + ZQ_EXEC_STARTS_AHEAD + 2 * (end - from);
    int close = end;
    while (close < limit && scout->alphabet[text[close]] && close < ahead)
        ++close;
    if (close < limit && scout->alphabet[text[close]])
        return 0;
    int earliest = end;
    const int rc = zq_exec_starts_back(starts, from, close, text, &earliest);
    if (rc == 0)
        *c = earliest;
    return rc;
}

/* Puts scanner on the unanchored automaton wide after it has read
 * [from, to) from start, made to begin no more matches: from there it
 * follows those begun in that stretch.  As zq_scan_stop_seeding. */
static int zq_exec_follow_begun(zq_scanner_t *scanner, zq_t *wide, zq_superstate_t *start,
                                int from, int to, const unsigned char *text)
{
    zq_init_system(scanner, wide);
    zq_scan_rest_on(scanner, start);
    const int rc = zq_advance(scanner, text + from, to - from);
    return rc == 0 ? zq_scan_stop_seeding(scanner) : rc;
}

/* Where the leftmost match of an exact key that begins at or after lo
 * begins, when none ends before end and one ends there.  The backward run
 * from end finds the first start of those that end there; a match that
 * begins before that start ends later (under leftmost-longest it may still
 * win), within the reach of the matches begun up to that start, which the
 * unanchored automaton follows once it begins no more; the backward run
 * from the last end they reach finds the leftmost start.  Each pass reads
 * the stretch once, so no start costs a pass of its own.  *c is left alone
 * when the automata are not of the shape this needs; 0, or
 * ZQ_REG_ESPACE. */
static int zq_exec_leftmost_start(zq_unfa_t *starts, zq_t *wide, zq_superstate_t *start, int lo,
                                  int end, int length, const unsigned char *text, int *c)
{
    int first = -1;
    if (zq_exec_starts_back(starts, lo, end, text, &first) != 0)
        return ZQ_REG_ESPACE;
    if (first < lo)
        return 0;
    int last = -1;
    if (first > lo) {
        zq_scanner_t scanner;
        int rc = zq_exec_follow_begun(&scanner, wide, start, lo, first, text);
        if (rc == 0)
            rc = zq_longest(&last, first, &scanner, text + first, length - first) ==
                         ZQ_RESULT_ERROR
                     ? -1
                     : 0;
        else if (rc == 2)
            rc = 0; /* nothing begun before first is under way */
        zq_terminate_system(&scanner);
        if (rc < 0)
            return ZQ_REG_ESPACE;
        if (rc != 0)
            return 0;
    }
    if (last > end && zq_exec_starts_back(starts, lo, last, text, &first) != 0)
        return ZQ_REG_ESPACE;
    *c = first;
    return 0;
}

/* Whether a match begun in [c, end) may end where the pattern's last part
 * lets it.  The unanchored automaton, run over that stretch and then made
 * to begin no more matches, follows every one begun there until they
 * die; each end it reaches is judged by itself, whatever the start.  *may
 * is left true when the automaton is not of the shape this needs; 0, or
 * ZQ_REG_ESPACE. */
static int zq_exec_window_may_end(const zq_exec_scout *scout, unsigned char flags, zq_t *wide,
                                  zq_superstate_t *start, int c, int end, int length,
                                  const unsigned char *text, bool *may)
{
    *may = true;
    if (zq_exec_may_end_at(scout, flags, end, length, text))
        return 0;
    zq_scanner_t scanner;
    int rc = zq_exec_follow_begun(&scanner, wide, start, c, end, text);
    if (rc == 2)
        *may = false; /* nothing begun before end goes on past it */
    int at = end;
    while (rc == 0) {
        rc = zq_scan_first_accepting(&at, at, &scanner, text + at, length - at);
        if (rc == 0 && zq_exec_may_end_at(scout, flags, at, length, text))
            break;
        if (rc == 1 || rc == 2)
            *may = false;
    }
    zq_terminate_system(&scanner);
    return rc < 0 ? ZQ_REG_ESPACE : 0;
}

/* The walk when the key cannot match the empty text: the unanchored
 * automaton finds where the next stretch of the key ends; none begins
 * more than key_longest before that end, nor before a byte the key cannot
 * hold, nor at a byte the key cannot begin with, and every other start
 * before the end is tried in turn.
 * When none of them matches, no match begins before that end either, and
 * the automaton goes on from there.  With starts_of (a key without
 * registers, bounded by its alphabet), the first of those starts is found
 * by the backward run of its starts automaton instead. */
int zq_exec_walk_ends(struct zq_regmatch *regs, const struct zq_regex *preg,
                      unsigned char *context_flags, zq_exec_scout *scout, zq_t *wide,
                      zq_superstate_t *start, zq_superstate_t *idle,
                      const zq_exec_skip *skip, bool direct, bool judge_first,
                      zq_t *machine, zq_exec_pattern *starts_of, zq_exec_pattern *exact,
                      int first_start, int first_end, int last_start,
                      const unsigned char *text)
{
    zq_scanner_t key_scan;
    zq_init_system(&key_scan, machine);
    if ((judge_first || !scout->first_known) && zq_start_superstate(&key_scan) != 0)
        return ZQ_REG_ESPACE;
    zq_superstate_t *judged = judge_first ? key_scan.current : nullptr;
    int result = ZQ_REG_NOMATCH;
    if (!scout->first_known) {
        unsigned char live[256];
        if (zq_scan_byte_targets(&key_scan, nullptr, live) != 0) {
            zq_terminate_system(&key_scan);
            return ZQ_REG_ESPACE;
        }
        zq_byte_finder_init(&scout->first, live);
        scout->first_known = true;
    }
    const int longest = scout->key_longest;
    int from = first_start;
    int end = first_end;
    /* A group followed by its reference lets starts be turned down first. */
    zq_solve_shape *const repeats = direct ? nullptr : zq_solve_walk_shape(preg);
    for (;;) {
        int c = longest >= 0 && end - longest > from ? end - longest : from;
        /* Nor does one begin before a byte the key cannot hold. */
        if (scout->alphabet_bounds) {
            int q = end - 1;
            while (q >= c && scout->alphabet[text[q]])
                --q;
            c = q + 1;
        }
        /* When no match begun before end can end where the pattern's
         * last part lets it, no start there is tried.  A lone line
         * context has bounds of its own, a back reference turns most
         * starts down first, and a short stretch costs less tried than
         * followed. */
        if (scout->end_context_count && !(scout->trail && scout->end_context_count == 1) &&
            !scout->refers_back && end - c > ZQ_EXEC_DENSE) {
            bool may = true;
            const int rc = zq_exec_window_may_end(scout, *context_flags, wide, start, c, end,
                                                  last_start, text, &may);
            if (rc != 0) {
                result = rc;
                goto done;
            }
            if (!may)
                c = end;
        }
        /* A few starts cost less tried in turn than the backward run's
         * automaton costs to make.  When the key's automaton tells
         * register 0, the leftmost start is found without trying any. */
        if (exact && end - c > ZQ_EXEC_STARTS_FEW) {
            /* Bounded by its alphabet, every match begun before end ends
             * by the close of the alphabet's run: when that comes soon,
             * one backward run from there finds the leftmost start. */
            zq_unfa_t *starts = nullptr;
            int bound = -1;
            int rc = zq_exec_starts_of(exact, scout, &starts) != 0 ? ZQ_REG_ESPACE
                     : starts && scout->alphabet_bounds
                         ? zq_exec_earliest_start(scout, starts, c, end, last_start, text, &bound)
                         : 0;
            if (bound >= 0)
                c = bound;
            else if (rc == 0 && starts)
                rc = zq_exec_leftmost_start(starts, wide, start, c, end, last_start, text, &c);
            if (rc != 0) {
                result = rc;
                goto done;
            }
        } else if (starts_of && end - c > ZQ_EXEC_STARTS_FEW) {
            zq_unfa_t *starts = nullptr;
            const int rc = zq_exec_starts_of(starts_of, scout, &starts) != 0
                               ? ZQ_REG_ESPACE
                           : starts ? zq_exec_earliest_start(scout, starts, c, end, last_start,
                                                             text, &c)
                                    : 0;
            if (rc != 0) {
                result = rc;
                goto done;
            }
            if (!starts)
                starts_of = nullptr;
        }
        for (;; ++c) {
            if (c >= end)
                break;
            if (!scout->first.member[text[c]]) {
                c = zq_byte_finder_next(&scout->first, text, c, end);
                if (c >= end)
                    break;
            }
            if (!preg->fastmap[text[c]] ||
                (scout->lead &&
                 !zq_exec_context_may_hold(scout->lead, *context_flags, c, last_start, text)) ||
                (repeats && !zq_solve_walk_may_match(repeats, c, last_start, text)))
                continue;
            const int rc = zq_exec_try_start(regs, preg, context_flags, direct, machine, judged,
                                             c, last_start, text);
            if (rc != ZQ_REG_NOMATCH) {
                result = rc;
                goto done;
            }
        }
        if (end >= last_start)
            break;
        /* Without a bound on the key's length, the ends tell only where
         * the text is idle; where they come close together, trying the
         * rest of the starts in turn costs less than finding them. */
        if (!exact && longest < 0 && !scout->alphabet_bounds && end - from < ZQ_EXEC_DENSE) {
            from = end;
            end = last_start;
            continue;
        }
        from = end;
        const int rc =
            zq_exec_by_lines(preg, scout)
                ? zq_exec_next_end_by_lines(wide, start, idle, scout, skip, from, last_start,
                                            text, &end)
                : zq_exec_next_end(wide, start, idle, scout, skip, from, last_start, text, &end);
        if (rc != 0) {
            result = rc < 0 ? ZQ_REG_ESPACE : ZQ_REG_NOMATCH;
            break;
        }
    }
done:
    zq_terminate_system(&key_scan);
    return result;
}
