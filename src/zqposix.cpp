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

int zq_regmatch(struct zq_regmatch *regs, const struct zq_regex *preg,
                unsigned char *context_flags, int start, int length, const unsigned char *text)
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

int zq_regexec(struct zq_regmatch *regs, const struct zq_regex *preg, unsigned char *context_flags,
               int first_start, int last_start, const unsigned char *text)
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
