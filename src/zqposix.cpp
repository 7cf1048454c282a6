/*
 * zqposix.cpp - the POSIX interface: regcomp, regerror and regfree on the
 * compile side, regexec and regnexec on the execute side.
 *
 * Compiling is parsing plus the tree analyses; automata are built later,
 * when patterns are executed.
 */
#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "zqint.h"
#include "zqposix.h"

#include <stddef.h>

/* The records are part of the binary interface: the flags share the byte
 * right after the translation pointer, and the fastmap follows that byte. */
static_assert(offsetof(regex_t, tree) == 0);
static_assert(offsetof(regex_t, fastmap) == offsetof(regex_t, translation) + sizeof(void *) + 1);
static_assert(sizeof(regmatch_t) == 2 * sizeof(regoff_t) && sizeof(regoff_t) == 4);
static_assert(offsetof(zq_cache_t, superset_rules) == 0, "the cache is its own rules record");
static_assert(offsetof(zq_str_closure_t, subject_length) > offsetof(zq_str_closure_t, length));

/* Gives back everything the record holds and nulls its pointers, so that
 * releasing twice is harmless. */
static void zq_release_compiled(struct zq_regex *preg)
{
    if (preg->tree) {
        zq_free_rexp(preg->tree);
        preg->tree = nullptr;
    }
    if (preg->group_nodes) {
        zq_free(preg->group_nodes);
        preg->group_nodes = nullptr;
    }
    if (preg->translation) {
        zq_free(const_cast<unsigned char *>(preg->translation));
        preg->translation = nullptr;
    }
}

static unsigned char *zq_case_folding_table()
{
    unsigned char *table = static_cast<unsigned char *>(zq_malloc(256));
    if (!table)
        return nullptr;
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<unsigned char>(isupper(i) ? tolower(i) : i);
    return table;
}

int zq_posix_regcomp(struct zq_regex *preg, const char *pattern, int cflags)
{
    memset(preg, 0, sizeof *preg);

    uint32_t syntax = (cflags & REG_EXTENDED) ? ZQ_SYNTAX_ERE_DEFAULT : ZQ_SYNTAX_BRE_DEFAULT;
    if (cflags & REG_ICASE) {
        preg->translation = zq_case_folding_table();
        if (!preg->translation)
            return REG_ESPACE;
    }
    if (cflags & REG_NEWLINE) {
        syntax &= ~ZQ_SYNTAX_DOT_MATCHES_NEWLINE;
        syntax |= ZQ_SYNTAX_NEGATION_EXCLUDES_NEWLINE;
        preg->newline_mode = 1;
    }
    preg->match_only = (cflags & REG_NOSUB) ? 1 : 0;

    /* The parser counts in int. */
    size_t length = strlen(pattern);
    int rc = length > static_cast<size_t>(INT_MAX)
                 ? ZQ_ERR_TOO_BIG
                 : zq_parse(&preg->tree, reinterpret_cast<const unsigned char *>(pattern),
                            static_cast<int>(length), syntax, 256, preg->translation);
    if (rc == ZQ_ERR_UNMATCHED_CLOSE)
        rc = REG_EPAREN;
    if (rc) {
        /* Nothing of a failed compile stays behind, so a caller that
         * never calls regfree after a failure loses nothing. */
        zq_release_compiled(preg);
        return rc;
    }

    preg->re_nsub = 1;
    preg->group_nodes = nullptr;
    if (zq_posix_analyze_rexp(&preg->group_nodes, &preg->re_nsub, preg->tree, 0) < 0) {
        zq_release_compiled(preg);
        return REG_ESPACE;
    }
    zq_fill_in_fastmap(256, preg->fastmap, preg->tree);
    preg->anchored = zq_is_anchored_p(preg->tree) ? 1 : 0;
    return 0;
}

size_t zq_posix_regerror(int errcode, const struct zq_regex *preg, char *errbuf, size_t errbuf_size)
{
    (void)preg;
    const char *message;
    if (errcode < 0 || errcode > 16)
        message = "Unknown error";
    else
        message = zq_error_msg[errcode] ? zq_error_msg[errcode] : "Success";

    size_t length = strlen(message) + 1;
    if (errbuf_size > 0) {
        if (errbuf_size >= length) {
            memcpy(errbuf, message, length);
        } else {
            memcpy(errbuf, message, errbuf_size - 1);
            errbuf[errbuf_size - 1] = 0;
        }
    }
    return length;
}

void zq_posix_regfree(struct zq_regex *preg)
{
    zq_release_compiled(preg);
}

/* The exported names. */

extern "C" int regcomp(regex_t *preg, const char *pattern, int cflags)
{
    return zq_posix_regcomp(preg, pattern, cflags);
}

extern "C" size_t regerror(int errcode, const regex_t *preg, char *errbuf, size_t errbuf_size)
{
    return zq_posix_regerror(errcode, preg, errbuf, errbuf_size);
}

extern "C" void regfree(regex_t *preg)
{
    zq_posix_regfree(preg);
}

/* ================================================================== */
/* Execution: regexec and regnexec                                    */
/* ================================================================== */

/* A match is the first pair found in this order: start positions from the
 * left, and for each start, ends from the longest down; its registers are
 * those of the first solution of the search over exactly that stretch. */

/* The context flags byte for a search whose stretch ends at e: its end is
 * the end of a line when e is the subject's end (unless REG_NOTEOL says
 * otherwise) or, in newline mode, when a newline follows. */
static unsigned char zq_exec_flags_for_end(unsigned char flags, int e, int length,
                                           const unsigned char *text)
{
    const bool newline = (flags & ZQ_CONTEXT_NEWLINE) != 0;
    const bool not_eol = (flags & ZQ_CONTEXT_NOTEOL) != 0;
    const bool before_newline = e < length && newline && text[e] == '\n';
    const bool ends_line = before_newline || (!not_eol && e == length);
    return ends_line ? (unsigned char)(flags & ~ZQ_CONTEXT_NOTEOL)
                     : (unsigned char)(flags | ZQ_CONTEXT_NOTEOL);
}

/* The plain walk: every end from the longest accepted one down, each with
 * a search of its own. */
static int zq_regmatch_plain(struct zq_regmatch *regs, const struct zq_regex *preg,
                             unsigned char *context_flags, int start, int length,
                             const unsigned char *text)
{
    const long failures = zq_solve_memory_failures;

    /* One run of the automaton from start tells the longest stretch it
     * accepts; the search over any longer one would fail its own check,
     * so the candidates begin there. */
    unsigned char flags = zq_exec_flags_for_end(*context_flags, length, length, text);
    zq_solutions_t *probe = zq_basic_make_solutions_n(regs, preg->tree, preg->group_nodes, start,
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
        flags = zq_exec_flags_for_end(*context_flags, e, length, text);
        zq_solutions_t *search = zq_basic_make_solutions_n(regs, tree, preg->group_nodes, start,
                                                           e, &flags, text, length);
        if (!search)
            return ZQ_REG_ESPACE;
        if (accepted && e == longest)
            search->step = 1;
        do
            rc = zq_next_solution(search);
        while (rc == ZQ_RESULT_RETRY);
        zq_basic_free_solutions(search);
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

static int zq_regexec_plain(struct zq_regmatch *regs, const struct zq_regex *preg,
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

/* What zq_regexec keeps per pattern: the tree "anything, then the
 * pattern" (its simplified form when it needs registers), whose automaton
 * tells in one pass whether a match can end anywhere, and the one byte the
 * fastmap admits, if it admits only one.  The automaton itself stays in
 * the shared cache like any other, found again through the tree's memo.
 * Each entry holds a reference to the pattern's tree, so that no other
 * tree can take its address while the entry lives. */
struct zq_exec_scout {
    zq_rexp_node_t *tree;
    zq_rexp_node_t *unanchored;
    int only_byte; /* -1 when the fastmap admits none or several */
    /* The line context ('^' or '$', else 0) that every match must meet at
     * its start and at its end.  A search that finds nothing leaves every
     * register it wrote unset again, so skipping a stretch that cannot
     * meet it changes no register. */
    int lead;
    int trail;
    bool all_written; /* every group lies on every way of matching */
};

/* The scout of the execution under way, for zq_regmatch, and the
 * automaton of the pattern's simplified form, found once for the walk. */
static zq_exec_scout *zq_exec_current_scout = nullptr;
static zq_unfa_t *zq_exec_current_probe = nullptr;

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

/* Fills in the edge contexts and whether every group is written by every
 * way of matching; 0, or -1 without memory. */
static int zq_exec_frame_contexts(const struct zq_regex *preg, zq_exec_scout *scout)
{
    scout->lead = zq_exec_edge_context(preg->tree, true);
    scout->trail = zq_exec_edge_context(preg->tree, false);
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

/* Whether an edge context can hold at position at: '^' at a start, '$' at
 * an end, by the rules of the string callbacks. */
static bool zq_exec_context_may_hold(int context, unsigned char flags, int at, int length,
                                     const unsigned char *text)
{
    if (context == '^')
        return at == 0 ? !(flags & ZQ_CONTEXT_NOTBOL)
                       : (flags & ZQ_CONTEXT_NEWLINE) && text[at - 1] == '\n';
    if (context == '$')
        return !(zq_exec_flags_for_end(flags, at, length, text) & ZQ_CONTEXT_NOTEOL);
    return true;
}

#define ZQ_EXEC_SCOUTS 8
static zq_exec_scout zq_exec_scouts[ZQ_EXEC_SCOUTS];
static int zq_exec_scout_next = 0;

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

/* The pattern's entry, made when there is none; null when the execution
 * must do without, with *lacking set when that is for want of memory. */
static zq_exec_scout *zq_exec_scout_for(const struct zq_regex *preg, bool *lacking)
{
    *lacking = false;
    for (zq_exec_scout &scout : zq_exec_scouts)
        if (scout.tree == preg->tree)
            return &scout;
    zq_rexp_node_t *unanchored = zq_exec_unanchored_tree(preg, lacking);
    if (!unanchored)
        return nullptr;
    zq_exec_scout fresh = {};
    if (zq_exec_frame_contexts(preg, &fresh) != 0) {
        zq_free_rexp(unanchored);
        *lacking = true;
        return nullptr;
    }
    zq_exec_scout *scout = &zq_exec_scouts[zq_exec_scout_next];
    zq_exec_scout_next = (zq_exec_scout_next + 1) % ZQ_EXEC_SCOUTS;
    zq_free_rexp(scout->unanchored);
    zq_free_rexp(scout->tree);
    scout->tree = zq_save_rexp(preg->tree);
    scout->unanchored = unanchored;
    scout->lead = fresh.lead;
    scout->trail = fresh.trail;
    scout->all_written = fresh.all_written;
    scout->only_byte = -1;
    int admitted = 0;
    for (int b = 0; b < 256; ++b)
        if (preg->fastmap[b]) {
            ++admitted;
            scout->only_byte = b;
        }
    if (admitted != 1)
        scout->only_byte = -1;
    return scout;
}

/* 1 when the pattern's automaton, run unanchored from first over the
 * subject, is never final, so that no match can end anywhere; 0 when one
 * may; -1 when memory ran out on the way. */
static int zq_exec_rejects(zq_exec_scout *scout, int first, int length, const unsigned char *text,
                           int *first_end)
{
    *first_end = -1;
    if (!zq_basic_uv)
        zq_basic_uv = zq_make_unfaniverse(zq_basic_unfaniverse_delay);
    if (!zq_basic_uv)
        return -1;
    zq_unfa_t *unfa = zq_unfa(zq_basic_uv, scout->unanchored, 256);
    if (!unfa || !unfa->machine) {
        zq_free_unfa(unfa);
        return -1;
    }
    int verdict = 0;
    zq_scanner_t scanner;
    zq_init_system(&scanner, unfa->machine);
    int rc = zq_start_superstate(&scanner);
    if (rc == -1) {
        verdict = -1;
    } else if (rc == 0 && !scanner.current->superset->is_final) {
        int at = -1;
        rc = zq_scan_first_accepting(&at, first, &scanner, text + first, length - first);
        if (rc == ZQ_RESULT_MATCH)
            *first_end = at;
        else if (rc == ZQ_RESULT_NONE || rc == ZQ_RESULT_RETRY)
            verdict = 1;
        else if (rc == ZQ_RESULT_ERROR)
            verdict = -1;
    }
    zq_terminate_system(&scanner);
    zq_free_unfa(unfa);
    return verdict;
}

/* The positions where the automaton accepted from the start being tried,
 * kept from call to call. */
static zq_int_list zq_exec_ends = {nullptr, 0, 0};

static int zq_regmatch_fast(struct zq_regmatch *regs, const struct zq_regex *preg,
                            unsigned char *context_flags, int start, int length,
                            const unsigned char *text)
{
    const long failures = zq_solve_memory_failures;

    /* One run of the automaton from start, until it dies, lists the ends
     * of every stretch it accepts.  The search over any other end would
     * fail its own check, so only these are tried. */
    unsigned char flags = zq_exec_flags_for_end(*context_flags, length, length, text);
    zq_int_list *ends = &zq_exec_ends;
    ends->count = 0;
    bool empty_accepted = false;
    int rc;
    if (zq_exec_current_probe && zq_exec_current_scout && zq_exec_current_scout->tree == preg->tree) {
        /* The walk over the starts found the automaton once for all. */
        zq_scanner_t scanner;
        zq_init_system(&scanner, zq_exec_current_probe->machine);
        if (zq_start_superstate(&scanner) != 0)
            return ZQ_REG_ESPACE;
        empty_accepted = scanner.current->superset->is_final != 0;
        rc = zq_scan_accepting_ends(&scanner, text + start, length - start, start, ends);
        zq_terminate_system(&scanner);
    } else {
        zq_solutions_t *probe = zq_basic_make_solutions_n(regs, preg->tree, preg->group_nodes,
                                                          start, length, &flags, text, length);
        if (!probe)
            return ZQ_REG_ESPACE;
        empty_accepted = probe->scan.current->superset->is_final != 0;
        rc = zq_scan_accepting_ends(&probe->scan, text + start, length - start, start, ends);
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

    int last = ZQ_RESULT_NONE;
    int e = start;
    const int trail = zq_exec_current_scout && zq_exec_current_scout->tree == tree
                          ? zq_exec_current_scout->trail
                          : 0;
    for (int i = ends->count - 1; i >= -1; --i) {
        if (i < 0 && !empty_accepted)
            break;
        e = i >= 0 ? ends->items[i] : start;
        if ((tree && tree->len >= 0 && tree->len != e - start) ||
            (trail && !zq_exec_context_may_hold(trail, *context_flags, e, length, text))) {
            last = ZQ_RESULT_NONE;
            continue;
        }
        flags = zq_exec_flags_for_end(*context_flags, e, length, text);
        zq_solutions_t *search = zq_basic_make_solutions_n(regs, tree, preg->group_nodes, start,
                                                           e, &flags, text, length);
        if (!search)
            return ZQ_REG_ESPACE;
        /* The automaton has accepted start..e already. */
        if (tree)
            search->step = 1;
        do
            rc = zq_next_solution(search);
        while (rc == ZQ_RESULT_RETRY);
        zq_basic_free_solutions(search);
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

int zq_regmatch(struct zq_regmatch *regs, const struct zq_regex *preg,
                unsigned char *context_flags, int start, int length, const unsigned char *text)
{
    if (!zq_speed_paths)
        return zq_regmatch_plain(regs, preg, context_flags, start, length, text);
    /* A pattern tried from one start only still has its edge contexts
     * looked up, to pass over ends where its trailing one cannot hold. */
    zq_exec_scout *const walking = zq_exec_current_scout;
    if (preg->tree && (!walking || walking->tree != preg->tree)) {
        bool lacking = false;
        zq_exec_current_scout = zq_exec_scout_for(preg, &lacking);
    }
    zq_solve_shape_begin(preg->tree, (int)preg->re_nsub);
    const int rc = zq_regmatch_fast(regs, preg, context_flags, start, length, text);
    zq_solve_shape_end();
    zq_exec_current_scout = walking;
    return rc;
}

/* zq_regmatch for an expression without registers, given its automaton. */
static int zq_exec_longest(struct zq_regmatch *regs, zq_rexp_node_t *tree, zq_unfa_t *unfa,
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

/* For a pattern every match of which ends where '$' holds, which without
 * REG_NEWLINE is only at the end of the subject: the first start from
 * which the pattern's automaton can reach that end, found by one backward
 * run of the automaton of the reversed pattern until it dies.  No match
 * begins before it.  first_start when there is no such bound to find,
 * last_start + 1 when no start can reach the end, -1 without memory. */
static zq_int_list zq_exec_trail_starts = {nullptr, 0, 0};

/* The reversed simplified trees of the last few patterns, each entry
 * holding a reference to its pattern's tree so that the address stays its
 * own. */
struct zq_exec_reversal {
    zq_rexp_node_t *tree;
    zq_rexp_node_t *reversed;
};
#define ZQ_EXEC_REVERSALS 8
static zq_exec_reversal zq_exec_reversals[ZQ_EXEC_REVERSALS];
static int zq_exec_reversal_next = 0;

/* Null, with *lacking set when memory ran out, when there is none. */
static zq_rexp_node_t *zq_exec_reversal_of(const struct zq_regex *preg, bool *lacking)
{
    *lacking = false;
    for (zq_exec_reversal &r : zq_exec_reversals)
        if (r.tree == preg->tree)
            return r.reversed;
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
    zq_exec_reversal &slot = zq_exec_reversals[zq_exec_reversal_next];
    zq_exec_reversal_next = (zq_exec_reversal_next + 1) % ZQ_EXEC_REVERSALS;
    zq_free_rexp(slot.tree);
    zq_free_rexp(slot.reversed);
    slot.tree = zq_save_rexp(preg->tree);
    slot.reversed = reversed;
    return reversed;
}

static int zq_exec_trail_bound(const struct zq_regex *preg, int trail, unsigned char flags,
                               int first_start, int last_start, const unsigned char *text)
{
    if (trail != '$' || (flags & ZQ_CONTEXT_NEWLINE) || first_start >= last_start)
        return first_start;
    if (flags & ZQ_CONTEXT_NOTEOL)
        return last_start + 1;
    if (!zq_basic_uv)
        zq_basic_uv = zq_make_unfaniverse(zq_basic_unfaniverse_delay);
    if (!zq_basic_uv)
        return -1;
    bool lacking = false;
    zq_rexp_node_t *reversed = zq_exec_reversal_of(preg, &lacking);
    if (!reversed && lacking)
        return first_start; /* the walk does without the bound */
    zq_unfa_t *unfa = zq_unfa(zq_basic_uv, reversed, 256);
    if (!unfa || !unfa->machine) {
        zq_free_unfa(unfa);
        return -1;
    }
    zq_scanner_t scanner;
    zq_init_system(&scanner, unfa->machine);
    int bound = -1;
    if (zq_start_superstate(&scanner) == 0) {
        bound = scanner.current->superset->is_final ? last_start : last_start + 1;
        /* In pieces, so that only the earliest start found is kept. */
        zq_int_list *starts = &zq_exec_trail_starts;
        for (int to = last_start; to > first_start && bound >= 0;) {
            const int from = to - first_start > 4096 ? to - 4096 : first_start;
            starts->count = 0;
            const int scanned = zq_scan_accepting_starts(&scanner, text, from, to, starts);
            if (scanned == ZQ_RESULT_ERROR)
                bound = -1;
            else if (starts->count)
                bound = starts->items[starts->count - 1];
            if (scanned != ZQ_RESULT_RETRY)
                break;
            to = from;
        }
    }
    zq_terminate_system(&scanner);
    zq_free_unfa(unfa);
    return bound;
}

int zq_regexec(struct zq_regmatch *regs, const struct zq_regex *preg, unsigned char *context_flags,
               int first_start, int last_start, const unsigned char *text)
{
    const bool one_start = preg->anchored && !preg->newline_mode;
    if (!zq_speed_paths || one_start || !preg->tree || first_start > last_start)
        return zq_regexec_plain(regs, preg, context_flags, first_start, last_start, text);
    bool lacking = false;
    zq_exec_scout *scout = zq_exec_scout_for(preg, &lacking);
    if (!scout) {
        if (lacking)
            return ZQ_REG_ESPACE;
        return zq_regexec_plain(regs, preg, context_flags, first_start, last_start, text);
    }
    const int bound =
        zq_exec_trail_bound(preg, scout->trail, *context_flags, first_start, last_start, text);
    if (bound < 0)
        return ZQ_REG_ESPACE;
    if (bound > last_start)
        return ZQ_REG_NOMATCH;
    first_start = bound;
    int first_end = -1;
    const int rejected = zq_exec_rejects(scout, first_start, last_start, text, &first_end);
    if (rejected != 0)
        return rejected > 0 ? ZQ_REG_NOMATCH : ZQ_REG_ESPACE;
    /* Without registers the automaton is exact: the first match to end
     * ends at first_end, and when every match has the same length, no
     * match can start before that one does. */
    if (!preg->tree->observed && preg->tree->len > 0 && first_end - preg->tree->len >= first_start &&
        preg->fastmap[text[first_end - preg->tree->len]]) {
        if (regs) {
            regs[0].rm_so = first_end - preg->tree->len;
            regs[0].rm_eo = first_end;
        }
        return 0;
    }

    const int only = scout->only_byte;
    int result = ZQ_REG_NOMATCH;
    /* An expression without registers needs no search at all: its own
     * automaton, found once for the whole walk, runs from each start and
     * the longest stretch it accepts is the match. */
    zq_rexp_node_t *tree = preg->tree;
    zq_unfa_t *direct = nullptr;
    zq_unfa_t *probe = nullptr;
    if (!tree->observed) {
        direct = zq_unfa(zq_basic_uv, tree, 256);
        if (!direct || !direct->machine) {
            zq_free_unfa(direct);
            return ZQ_REG_ESPACE;
        }
    } else {
        zq_rexp_node_t *simplified = nullptr;
        int rc = zq_simple_rexp(&simplified, 256, tree, preg->group_nodes);
        if (rc == -1)
            return ZQ_REG_ESPACE;
        if (rc == 0) {
            probe = zq_unfa(zq_basic_uv, simplified, 256);
            zq_free_rexp(simplified);
            if (!probe || !probe->machine) {
                zq_free_unfa(probe);
                return ZQ_REG_ESPACE;
            }
        }
    }
    zq_exec_current_probe = probe;
    zq_solve_memo_begin();
    zq_exec_current_scout = scout;
    zq_solve_all_groups_written = scout->all_written;
    for (int p = first_start; p <= last_start; ++p) {
        if (only >= 0 && p < last_start) {
            /* The next start the fastmap lets through, found at memory
             * speed; none before the end leaves only the end itself. */
            const void *hit = memchr(text + p, only, (size_t)(last_start - p));
            p = hit ? (int)(static_cast<const unsigned char *>(hit) - text) : last_start;
        }
        const unsigned char b = p < last_start ? text[p] : 0;
        if (preg->fastmap[b] &&
            zq_exec_context_may_hold(scout->lead, *context_flags, p, last_start, text)) {
            int rc = direct ? zq_exec_longest(regs, tree, direct, p, last_start, text)
                            : zq_regmatch(regs, preg, context_flags, p, last_start, text);
            if (rc != ZQ_REG_NOMATCH) {
                result = rc;
                break;
            }
        }
    }
    zq_exec_current_scout = nullptr;
    zq_solve_all_groups_written = false;
    zq_solve_memo_end();
    zq_exec_current_probe = nullptr;
    zq_free_unfa(probe);
    zq_free_unfa(direct);
    return result;
}

int zq_posix_regnexec(const struct zq_regex *preg, int length, const char *string, size_t nmatch,
                      struct zq_regmatch *pmatch, int eflags)
{
    if (length < 0)
        return ZQ_REG_NOMATCH;
    if (!pmatch)
        nmatch = 0;
    const bool hand_back = !preg->match_only && nmatch != 0;
    unsigned char flags = 0;
    if (preg->newline_mode)
        flags |= ZQ_CONTEXT_NEWLINE;
    if (eflags & ZQ_REG_NOTBOL)
        flags |= ZQ_CONTEXT_NOTBOL;
    if (eflags & ZQ_REG_NOTEOL)
        flags |= ZQ_CONTEXT_NOTEOL;

    struct zq_regmatch *regs = pmatch;
    size_t count = nmatch;
    bool temporary = false;
    if (preg->re_nsub > nmatch) {
        count = preg->re_nsub;
        regs = static_cast<struct zq_regmatch *>(zq_malloc(count * sizeof(struct zq_regmatch)));
        if (!regs)
            return ZQ_REG_ESPACE;
        temporary = true;
    }
    for (size_t i = 0; i < count; ++i) {
        regs[i].rm_so = -1;
        regs[i].rm_eo = -1;
    }

    int rc = zq_regexec(regs, preg, &flags, 0, length,
                        reinterpret_cast<const unsigned char *>(string));

    if (temporary) {
        if (rc == 0 && hand_back)
            memcpy(pmatch, regs, nmatch * sizeof(struct zq_regmatch));
        zq_free(regs);
    }
    if (rc == 0)
        return 0;
    return rc == ZQ_REG_ESPACE ? ZQ_REG_ESPACE : ZQ_REG_NOMATCH;
}

int zq_posix_regexec(const struct zq_regex *preg, const char *string, size_t nmatch,
                     struct zq_regmatch *pmatch, int eflags)
{
    size_t length = strlen(string);
    if (length > (size_t)INT_MAX)
        return ZQ_REG_ESPACE;
    return zq_posix_regnexec(preg, (int)length, string, nmatch, pmatch, eflags);
}

extern "C" int regexec(const regex_t *preg, const char *string, size_t nmatch, regmatch_t pmatch[],
                       int eflags)
{
    return zq_posix_regexec(preg, string, nmatch, pmatch, eflags);
}

extern "C" int regnexec(const regex_t *preg, int length, const char *string, size_t nmatch,
                        regmatch_t pmatch[], int eflags)
{
    return zq_posix_regnexec(preg, length, string, nmatch, pmatch, eflags);
}
