/* SPDX-License-Identifier: MIT */
/*
 * zqposix.h - the POSIX regular-expression interface of zqlib.
 *
 * The five functions carry the symbol version ZQLIB_1.0, so a program that
 * links zqlib keeps the C library's own regex functions apart from these.
 * Calls made through this header go to the same functions under the
 * library's own names (zq_posix_regcomp, ... in zq.h), which the C library
 * does not define: no link order or link-time optimisation can hand them
 * to the C library's regex.
 */
#ifndef ZQPOSIX_H
#define ZQPOSIX_H

#include "zq.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t regoff_t;
typedef struct zq_regmatch regmatch_t;
typedef struct zq_regex regex_t;

/* regcomp flags */
#define REG_EXTENDED 1
#define REG_ICASE 2
#define REG_NEWLINE 4
#define REG_NOSUB 8
/* Pattern and subjects are UTF-8: . and bracket lists match whole
 * characters, classes, \w and word boundaries are Unicode's, REG_ICASE
 * folds by Unicode simple case folding; offsets stay in bytes. */
#define REG_UTF8 0x100

/* regexec flags */
#define REG_NOTBOL 1
#define REG_NOTEOL 2

/* error codes */
#define REG_NOMATCH 1
#define REG_BADPAT 2
#define REG_ECOLLATE 3
#define REG_ECTYPE 4
#define REG_EESCAPE 5
#define REG_ESUBREG 6
#define REG_EBRACK 7
#define REG_EPAREN 8
#define REG_EBRACE 9
#define REG_BADBR 10
#define REG_ERANGE 11
#define REG_ESPACE 12
#define REG_BADRPT 13

/* The symbol a declaration below binds to.  The library's own source that
 * defines the POSIX names sets ZQ_POSIX_DEFINING_NAMES before including
 * this, so that its definitions keep those names. */
#if defined(__GNUC__) && defined(__ELF__) && !defined(ZQ_POSIX_DEFINING_NAMES)
#define ZQ_POSIX_SYMBOL(name) __asm__(#name)
#else
#define ZQ_POSIX_SYMBOL(name)
#endif

ZQ_API int regcomp(regex_t *preg, const char *pattern, int cflags)
    ZQ_POSIX_SYMBOL(zq_posix_regcomp);
ZQ_API size_t regerror(int errcode, const regex_t *preg, char *errbuf, size_t errbuf_size)
    ZQ_POSIX_SYMBOL(zq_posix_regerror);
ZQ_API void regfree(regex_t *preg) ZQ_POSIX_SYMBOL(zq_posix_regfree);
ZQ_API int regexec(const regex_t *preg, const char *string, size_t nmatch, regmatch_t pmatch[],
                   int eflags) ZQ_POSIX_SYMBOL(zq_posix_regexec);
ZQ_API int regnexec(const regex_t *preg, int length, const char *string, size_t nmatch,
                    regmatch_t pmatch[], int eflags) ZQ_POSIX_SYMBOL(zq_posix_regnexec);

#undef ZQ_POSIX_SYMBOL

#ifdef __cplusplus
}
#endif

#endif /* ZQPOSIX_H */
