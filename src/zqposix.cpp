/*
 * zqposix.cpp - the compile side of the POSIX interface: regcomp,
 * regerror, regfree.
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
