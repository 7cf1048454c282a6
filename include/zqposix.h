/* SPDX-License-Identifier: MIT */
/*
 * zqposix.h - the POSIX regular-expression interface of zqlib.
 *
 * Calls made through this header go to the library's own names
 * (zq_posix_regcomp, ... in zq.h), which the C library does not define: no
 * link order or link-time optimisation can hand them to the C library's
 * regex, and no unit that includes the C library's <regex.h> instead
 * reaches these.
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
/* regcomp's codes beyond POSIX's: the pattern ended inside an interval
 * (as in a\{1,2\), and nesting too deep or a pattern too long. */
#define REG_EEND 14
#define REG_ESIZE 15

/* The functions are zq_posix_regcomp and so on (zq.h): the library
 * exports the unprefixed names only for programs linked before, so a unit
 * built on the C library's <regex.h> in the same program keeps the C
 * library's.  Compilers that take assembler names bind these declarations
 * to them; elsewhere the names are macros. */
#if defined(__GNUC__) && defined(__ELF__)
#define ZQ_POSIX_SYMBOL(name) __asm__(#name)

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
#else
#define regcomp zq_posix_regcomp
#define regerror zq_posix_regerror
#define regfree zq_posix_regfree
#define regexec zq_posix_regexec
#define regnexec zq_posix_regnexec
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZQPOSIX_H */
