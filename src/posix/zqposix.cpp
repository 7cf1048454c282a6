// SPDX-License-Identifier: MIT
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

#include "exec/zqplan.h"
#include "posix/zqposixint.h"
#include "zqposix.h"

#include <stddef.h>

/* The records are part of the binary interface: the flags share the byte
 * right after the translation pointer, and the fastmap follows that byte. */
static_assert(offsetof(regex_t, tree) == 0);
static_assert(offsetof(regex_t, fastmap) == offsetof(regex_t, translation) + sizeof(void *) + 1);
static_assert(sizeof(regmatch_t) == 2 * sizeof(regoff_t) && sizeof(regoff_t) == 4);
static_assert(REG_EEND == ZQ_ERR_PREMATURE_END && REG_ESIZE == ZQ_ERR_TOO_BIG);
static_assert(offsetof(zq_cache_t, superset_rules) == 0, "the cache is its own rules record");
static_assert(offsetof(zq_str_closure_t, subject_length) > offsetof(zq_str_closure_t, length));

/* Gives back everything the record holds and nulls its pointers, so that
 * releasing twice is harmless.  Entry 0 of the group array, which no group
 * takes, holds the pattern's private record. */
static void zq_release_compiled(struct zq_regex *preg)
{
    if (preg->group_nodes) {
        zq_pattern_release(zq_pattern_of(preg));
        zq_free(preg->group_nodes);
        preg->group_nodes = nullptr;
    }
    if (preg->tree) {
        zq_free_rexp(preg->tree);
        preg->tree = nullptr;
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
    /* Failures before the parse have no place in the pattern. */
    zq_thread.error_offset_known = false;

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
    if (cflags & REG_UTF8) {
        syntax |= ZQ_SYNTAX_UTF8;
        preg->utf8 = 1;
        preg->folded = (cflags & REG_ICASE) ? 1 : 0;
    }

    /* The parser counts in int. */
    size_t length = strlen(pattern);
    int rc = length > static_cast<size_t>(INT_MAX)
                 ? ZQ_ERR_TOO_BIG
                 : zq_parse(&preg->tree, reinterpret_cast<const unsigned char *>(pattern),
                            static_cast<int>(length), syntax, 256, preg->translation);
    if (rc == ZQ_ERR_UNMATCHED_CLOSE)
        rc = REG_EPAREN;
    if (!rc && zq_fold_repeated_stars(&preg->tree) != 0)
        rc = REG_ESPACE;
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
    /* The private record goes into entry 0 of the group array, which a
     * pattern without groups gets for it. */
    if (!preg->group_nodes) {
        preg->group_nodes = static_cast<zq_rexp_node_t **>(zq_calloc(1, sizeof(zq_rexp_node_t *)));
        if (!preg->group_nodes) {
            zq_release_compiled(preg);
            return REG_ESPACE;
        }
    }
    zq_pattern *record = zq_pattern_make();
    if (!record) {
        zq_release_compiled(preg);
        return REG_ESPACE;
    }
    preg->group_nodes[0] = reinterpret_cast<zq_rexp_node_t *>(record);
    zq_fill_in_fastmap(256, preg->fastmap, preg->tree);
    preg->anchored = zq_is_anchored_p(preg->tree) ? 1 : 0;
    if (zq_plan_make(preg, &record->plan) != 0) {
        zq_release_compiled(preg);
        return REG_ESPACE;
    }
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
    /* A freed record must read as a pattern that matches nothing: with
     * its tree gone it would otherwise act as the empty pattern wherever
     * the first-byte map still admits a start. */
    memset(preg->fastmap, 0, sizeof preg->fastmap);
}

/* Under REG_NOSUB an array that holds every register is still filled, a
 * shorter one is not. */
static inline bool zq_posix_hands_back(const struct zq_regex *preg, size_t nmatch,
                                       const struct zq_regmatch *pmatch)
{
    return pmatch && nmatch != 0 && (!preg->match_only || nmatch >= preg->re_nsub);
}

/* A pattern that is one fixed string needs no thread state: its first
 * occurrence is the match.  Apart from the search below, so that its
 * calls pay for none of that one's frame. */
static int zq_posix_direct(const zq_plan *plan, const struct zq_regex *preg, int length,
                           const char *string, size_t nmatch, struct zq_regmatch *pmatch)
{
    int so = 0;
    int eo = 0;
    if (zq_plan_find_direct(plan, preg, 0, length, reinterpret_cast<const unsigned char *>(string),
                            &so, &eo) != 0)
        return ZQ_REG_NOMATCH;
    if (zq_posix_hands_back(preg, nmatch, pmatch)) {
        pmatch[0].rm_so = so;
        pmatch[0].rm_eo = eo;
        for (size_t i = 1; i < nmatch; ++i) {
            pmatch[i].rm_so = -1;
            pmatch[i].rm_eo = -1;
        }
    }
    return 0;
}

__attribute__((noinline)) static int zq_posix_search(const struct zq_regex *preg, int length,
                                                     const char *string, size_t nmatch,
                                                     struct zq_regmatch *pmatch, int eflags)
{
    if (!pmatch)
        nmatch = 0;
    const bool hand_back = zq_posix_hands_back(preg, nmatch, pmatch);
    unsigned char flags = 0;
    if (preg->newline_mode)
        flags |= ZQ_CONTEXT_NEWLINE;
    if (eflags & ZQ_REG_NOTBOL)
        flags |= ZQ_CONTEXT_NOTBOL;
    if (eflags & ZQ_REG_NOTEOL)
        flags |= ZQ_CONTEXT_NOTEOL;
    if (preg->utf8)
        flags |= preg->folded ? ZQ_CONTEXT_UTF8 | ZQ_CONTEXT_FOLD : ZQ_CONTEXT_UTF8;

    /* The walks write registers as they try, failed attempts included, so
     * they work in an array of their own and the caller's is written on a
     * match alone.  One for up to 63 groups lives on the stack, so that
     * such patterns allocate nothing per call. */
    struct zq_regmatch local[64];
    const size_t count = preg->re_nsub > 0 ? preg->re_nsub : 1;
    struct zq_regmatch *regs =
        count <= sizeof local / sizeof local[0]
            ? local
            : static_cast<struct zq_regmatch *>(zq_malloc(count * sizeof(struct zq_regmatch)));
    if (!regs)
        return ZQ_REG_ESPACE;
    for (size_t i = 0; i < count; ++i) {
        regs[i].rm_so = -1;
        regs[i].rm_eo = -1;
    }

    /* Groups nobody reads need not be found. */
    zq_thread.register0_only = nmatch <= 1;
    int rc = zq_regexec(regs, preg, &flags, 0, length,
                        reinterpret_cast<const unsigned char *>(string));
    zq_thread.register0_only = false;

    if (rc == 0 && hand_back) {
        const size_t found = nmatch < count ? nmatch : count;
        memcpy(pmatch, regs, found * sizeof(struct zq_regmatch));
        for (size_t i = found; i < nmatch; ++i) {
            pmatch[i].rm_so = -1;
            pmatch[i].rm_eo = -1;
        }
    }
    if (regs != local)
        zq_free(regs);
    if (rc == 0)
        return 0;
    return rc == ZQ_REG_ESPACE ? ZQ_REG_ESPACE : ZQ_REG_NOMATCH;
}

int zq_posix_regnexec(const struct zq_regex *preg, int length, const char *string, size_t nmatch,
                      struct zq_regmatch *pmatch, int eflags)
{
    if (length < 0)
        return ZQ_REG_NOMATCH;
    if (const zq_plan *plan = zq_plan_direct(preg))
        return zq_posix_direct(plan, preg, length, string, nmatch, pmatch);
    return zq_posix_search(preg, length, string, nmatch, pmatch, eflags);
}

int zq_posix_regexec(const struct zq_regex *preg, const char *string, size_t nmatch,
                     struct zq_regmatch *pmatch, int eflags)
{
    size_t length = strlen(string);
    if (length > (size_t)INT_MAX)
        return ZQ_REG_ESPACE;
    return zq_posix_regnexec(preg, (int)length, string, nmatch, pmatch, eflags);
}

/* The unprefixed names, for programs linked when they were this library's
 * default version: they stay as regcomp@ZQLIB_1.0 and so on, a version
 * that no new link takes, so that an object built on the C library's
 * <regex.h> keeps the C library's functions beside this library.  New
 * programs reach the zq_posix_ names through zqposix.h. */
#if defined(__has_attribute)
#if __has_attribute(__symver__)
#define ZQ_HAVE_SYMVER_ATTRIBUTE 1
#endif
#endif
#ifdef ZQ_HAVE_SYMVER_ATTRIBUTE
/* The attribute, unlike an asm statement, survives link-time optimisation. */
#define ZQ_UNPREFIXED(name)                                                                        \
    extern "C" ZQ_API decltype(zq_posix_##name) zq_unprefixed_##name                               \
        __attribute__((alias("zq_posix_" #name), __symver__(#name "@ZQLIB_1.0")))
#else
#define ZQ_UNPREFIXED(name)                                                                        \
    extern "C" ZQ_API decltype(zq_posix_##name) zq_unprefixed_##name                               \
        __attribute__((alias("zq_posix_" #name)));                                                 \
    __asm__(".symver zq_unprefixed_" #name ", " #name "@ZQLIB_1.0")
#endif
ZQ_UNPREFIXED(regcomp);
ZQ_UNPREFIXED(regerror);
ZQ_UNPREFIXED(regfree);
ZQ_UNPREFIXED(regexec);
ZQ_UNPREFIXED(regnexec);
