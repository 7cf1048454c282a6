/* SPDX-License-Identifier: MIT */
/* A tiny program built against an installed zqlib. */
#include <stdio.h>
#include <string.h>
#include <zqposix.h>
#include <zqversion.h>

/* Compiles one pattern, prints its group count and the library version, and exits 0 only when
   regerror gives the expected REG_EBRACK text. */
int main(void)
{
    regex_t re;
    char msg[64];
    int rc = regcomp(&re, "(foo|bar)baz", REG_EXTENDED);
    if (rc != 0) {
        regerror(rc, &re, msg, sizeof msg);
        fprintf(stderr, "regcomp: %s\n", msg);
        return 1;
    }
    /* Register 0 is left out, so this prints 1. */
    printf("groups %u\n", (unsigned)re.re_nsub - 1);
    printf("zqlib %s\n", ZQ_VERSION_STRING);
    regerror(REG_EBRACK, &re, msg, sizeof msg);
    regfree(&re);
    return strcmp(msg, "Unmatched [ or [^") == 0 ? 0 : 1;
}
