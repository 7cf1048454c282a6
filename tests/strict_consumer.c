/* SPDX-License-Identifier: MIT */
/* A C99 program over the public headers, built with warnings a consumer
 * may turn into errors: the headers must not set any off. */
#include <stdio.h>

#include <zq.h>
#include <zqposix.h>

int main(void)
{
    regex_t re;
    regmatch_t regs[2];
    char message[64];
    int rc = regcomp(&re, "(b)c", REG_EXTENDED);
    if (rc == 0)
        rc = regnexec(&re, 3, "abc", 2, regs, 0);
    regerror(rc, &re, message, sizeof message);
    regfree(&re);
    printf("%s\n", message);
    return rc;
}
