/* SPDX-License-Identifier: MIT */
/*
 * zqplain.cpp - the plain search, which the shortcuts fall back on: every
 * start from the left and, for each, every end from the longest down,
 * each stretch judged by the solution search.
 */

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "exec/zqwalk.h"

/* A match is the first pair found in this order: start positions from the
 * left, and for each start, ends from the longest down; its registers are
 * those of the first solution of the search over exactly that stretch. */

/* The first solution of tree over start..e, its contexts judged as for a
 * match that ends at e: a result code of the enumerator, or
 * ZQ_EXEC_NO_SEARCH when the search could not be made.  checked says that
 * the tree's automaton has accepted the stretch already. */

int zq_exec_solve(struct zq_regmatch *regs, const struct zq_regex *preg,
                  zq_rexp_node_t *tree, unsigned char context_flags, int start, int e,
                  int length, const unsigned char *text, bool checked)
{
    unsigned char flags = zq_exec_flags_for_end(context_flags, e, length, text);
    zq_solutions_t *search =
        zq_basic_make_solutions_borrowed(regs, tree, preg->group_nodes, start, e, &flags, text, length);
    if (!search)
        return ZQ_EXEC_NO_SEARCH;
    if (checked && tree)
        search->step = 1;
    int rc;
    do
        rc = zq_next_solution(search);
    while (rc == ZQ_RESULT_RETRY);
    zq_basic_free_solutions(search);
    return rc;
}

/* The plain walk: every end from the longest accepted one down, each with
 * a search of its own. */
int zq_regmatch_plain(struct zq_regmatch *regs, const struct zq_regex *preg,
                      unsigned char *context_flags, int start, int length,
                      const unsigned char *text)
{
    const long failures = zq_solve_memory_failures;

    /* One run of the automaton from start tells the longest stretch it
     * accepts; the search over any longer one would fail its own check,
     * so the candidates begin there. */
    unsigned char flags = zq_exec_flags_for_end(*context_flags, length, length, text);
    zq_solutions_t *probe = zq_basic_make_solutions_borrowed(regs, preg->tree, preg->group_nodes, start,
                                                      length, &flags, text, length);
    if (!probe)
        return ZQ_REG_ESPACE;
    int longest = -1;
    int rc = zq_longest(&longest, start, &probe->scan, text + start, length - start);
    zq_basic_free_solutions(probe);
    if (rc == ZQ_RESULT_ERROR)
        return ZQ_REG_ESPACE;
    int e = longest >= start ? longest : start;

    /* The automaton has already accepted start..longest: an expression
     * without registers matches there, and the search over that stretch
     * need not run its own check again. */
    zq_rexp_node_t *tree = preg->tree;
    const bool accepted = longest >= start && tree && (tree->len < 0 || tree->len == e - start);
    if (accepted && !tree->observed) {
        if (regs) {
            regs[0].rm_so = start;
            regs[0].rm_eo = e;
        }
        return 0;
    }

    int last = ZQ_RESULT_NONE;
    for (; e >= start; --e) {
        rc = zq_exec_solve(regs, preg, tree, *context_flags, start, e, length, text,
                           accepted && e == longest);
        if (rc == ZQ_EXEC_NO_SEARCH)
            return ZQ_REG_ESPACE;
        if (rc == ZQ_RESULT_MATCH) {
            if (regs) {
                regs[0].rm_so = start;
                regs[0].rm_eo = e;
            }
            return 0;
        }
        /* Without the memory it needed, a search proves nothing. */
        if (zq_solve_memory_failures != failures)
            return ZQ_REG_ESPACE;
        last = rc;
    }
    return last == ZQ_RESULT_NONE || last == ZQ_RESULT_RETRY ? ZQ_REG_NOMATCH : ZQ_REG_ESPACE;
}

int zq_regexec_plain(struct zq_regmatch *regs, const struct zq_regex *preg,
                     unsigned char *context_flags, int first_start, int last_start,
                     const unsigned char *text)
{
    for (int p = first_start; p <= last_start; ++p) {
        /* Past the last byte only an empty match can start; the entry of
         * byte 0 stands for it. */
        const unsigned char b = p < last_start ? text[p] : 0;
        if (preg->fastmap[b]) {
            int rc = zq_regmatch(regs, preg, context_flags, p, last_start, text);
            if (rc != ZQ_REG_NOMATCH)
                return rc;
        }
        if (preg->anchored && !preg->newline_mode)
            break;
    }
    return ZQ_REG_NOMATCH;
}
