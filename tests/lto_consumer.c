/* SPDX-License-Identifier: MIT */
/* Built with -O2 -flto against libzq by lto_consumer.sh.  The POSIX calls
   must reach zqlib, not the C library's functions of the same names; the
   answers below are zqlib's own. */
#include <stdio.h>
#include <string.h>
#include <zqposix.h>

int main(void)
{
    /* room for the C library's regex_t too, should its regcomp be called */
    union {
        regex_t re;
        char room[1024];
    } u;
    regmatch_t m[2];
    char msg[128];
    int failed = 0;
    int rc;

    regerror(REG_EBRACK, NULL, msg, sizeof msg);
    if (strcmp(msg, "Unmatched [ or [^") != 0) {
        printf("regerror(REG_EBRACK) gives \"%s\", not zqlib's message: "
               "the call went to another library\n", msg);
        failed = 1;
    }

    rc = regcomp(&u.re, "(foo|bar)baz", REG_EXTENDED);
    if (rc != 0) {
        printf("regcomp: %d\n", rc);
        return 1;
    }
    /* zqlib counts register 0 in re_nsub */
    if (u.re.re_nsub != 2) {
        printf("re_nsub is %lu, not zqlib's 2: regcomp went to another library\n",
               (unsigned long)u.re.re_nsub);
        failed = 1;
    }
    rc = regexec(&u.re, "xbarbaz", 2, m, 0);
    if (rc != 0 || m[0].rm_so != 1 || m[0].rm_eo != 7 || m[1].rm_so != 1 || m[1].rm_eo != 4) {
        printf("regexec: %d, [%d,%d) [%d,%d)\n", rc, (int)m[0].rm_so, (int)m[0].rm_eo,
               (int)m[1].rm_so, (int)m[1].rm_eo);
        failed = 1;
    }
    regfree(&u.re);
    return failed;
}
