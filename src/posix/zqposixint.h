/* SPDX-License-Identifier: MIT */
/*
 * posix/zqposixint.h - the POSIX entry points under internal names.
 */
#ifndef ZQ_POSIXINT_H
#define ZQ_POSIXINT_H

#include "base/zqbase.h"

extern "C" {

/* The POSIX entry points under internal names.  The exported regcomp and
 * friends call these; tests call them directly because the test programs
 * also carry the C library's <regex.h>. */
int zq_posix_regcomp(struct zq_regex *preg, const char *pattern, int cflags);
size_t zq_posix_regerror(int errcode, const struct zq_regex *preg, char *errbuf,
                         size_t errbuf_size);
void zq_posix_regfree(struct zq_regex *preg);
int zq_posix_regexec(const struct zq_regex *preg, const char *string, size_t nmatch,
                     struct zq_regmatch *pmatch, int eflags);
int zq_posix_regnexec(const struct zq_regex *preg, int length, const char *string, size_t nmatch,
                      struct zq_regmatch *pmatch, int eflags);

} /* extern "C" */

#endif /* ZQ_POSIXINT_H */
