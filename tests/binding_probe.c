/* SPDX-License-Identifier: MIT */
/* Prints "zqlib" when every POSIX call of a program built on zqposix.h
 * reaches this library, which answers differently from the C library:
 * re_nsub counts register 0, regnexec exists, the messages differ.  Then,
 * but for PROBE_OLD_LINK, "the C library" when the calls of the program's
 * other unit (binding_libc_unit.c, on <regex.h>) reach the C library.
 *
 * With PROBE_OLD_LINK the program is linked as those were when the
 * unprefixed names were this library's default version: its calls ask for
 * regcomp@ZQLIB_1.0 and so on. */
#include <stdio.h>
#include <string.h>

#include "zqposix.h"

#ifdef PROBE_OLD_LINK
int old_regcomp(regex_t *, const char *, int);
int old_regexec(const regex_t *, const char *, size_t, regmatch_t *, int);
int old_regnexec(const regex_t *, int, const char *, size_t, regmatch_t *, int);
size_t old_regerror(int, const regex_t *, char *, size_t);
void old_regfree(regex_t *);
__asm__(".symver old_regcomp, regcomp@ZQLIB_1.0\n\t"
        ".symver old_regexec, regexec@ZQLIB_1.0\n\t"
        ".symver old_regnexec, regnexec@ZQLIB_1.0\n\t"
        ".symver old_regerror, regerror@ZQLIB_1.0\n\t"
        ".symver old_regfree, regfree@ZQLIB_1.0");
#define CALL(name) old_##name
#else
#define CALL(name) name
int c_library_side(void);
#endif

int main(void)
{
    regex_t re;
    regmatch_t regs[2];
    char message[64];
    int ok = 1;

    if (CALL(regcomp)(&re, "(a)", REG_EXTENDED) != 0) {
        puts("regcomp failed");
        return 1;
    }
    ok = ok && re.re_nsub == 2;
    ok =
        ok && CALL(regexec)(&re, "ba", 2, regs, 0) == 0 && regs[1].rm_so == 1 && regs[1].rm_eo == 2;
    ok = ok && CALL(regnexec)(&re, 1, "ba", 2, regs, 0) == REG_NOMATCH;
    CALL(regerror)(REG_EBRACK, &re, message, sizeof message);
    ok = ok && strcmp(message, "Unmatched [ or [^") == 0;
    CALL(regfree)(&re);
    ok = ok && re.tree == NULL && re.group_nodes == NULL;
    puts(ok ? "zqlib" : "another regex");
#ifndef PROBE_OLD_LINK
    int theirs = c_library_side();
    puts(theirs ? "the C library" : "not the C library");
    ok = ok && theirs;
#endif
    return ok ? 0 : 1;
}
