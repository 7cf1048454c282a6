/* SPDX-License-Identifier: MIT */
/* Prints "zqlib" when every POSIX call of a program built on zqposix.h
 * reaches this library, which answers differently from the C library:
 * re_nsub counts register 0, regnexec exists, the messages differ. */
#include <stdio.h>
#include <string.h>

#include "zqposix.h"

int main(void)
{
    regex_t re;
    regmatch_t regs[2];
    char message[64];
    int ok = 1;

    if (regcomp(&re, "(a)", REG_EXTENDED) != 0) {
        puts("regcomp failed");
        return 1;
    }
    ok = ok && re.re_nsub == 2;
    ok = ok && regexec(&re, "ba", 2, regs, 0) == 0 && regs[1].rm_so == 1 && regs[1].rm_eo == 2;
    ok = ok && regnexec(&re, 1, "ba", 2, regs, 0) == REG_NOMATCH;
    regerror(REG_EBRACK, &re, message, sizeof message);
    ok = ok && strcmp(message, "Unmatched [ or [^") == 0;
    regfree(&re);
    ok = ok && re.tree == NULL && re.group_nodes == NULL;
    puts(ok ? "zqlib" : "another regex");
    return ok ? 0 : 1;
}
