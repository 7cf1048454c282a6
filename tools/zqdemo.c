/* SPDX-License-Identifier: MIT */
/*
 * zqdemo - compile a pattern and show where it matches each subject.
 *
 *   zqdemo [-E] [-i] [-n] PATTERN SUBJECT...
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zqposix.h>

/* Compiles one pattern with regcomp, runs it over each subject with regexec and prints the offsets
   and text of the registers. The exit status is 0 when some subject matched, 1 when none did, and
   2 for bad usage, a bad pattern or lack of memory. */
static void usage(void)
{
    fprintf(stderr, "usage: zqdemo [-E] [-i] [-n] PATTERN SUBJECT...\n"
                    "  -E  extended syntax   -i  ignore case   -n  newline mode\n");
    exit(2);
}

int main(int argc, char **argv)
{
    int cflags = 0;
    int arg = 1;
    /* Letters may be joined, as in -Ei. A lone - ends the options and is taken as the pattern. */
    for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] != '\0'; ++arg) {
        const char *opt = argv[arg] + 1;
        for (; *opt; ++opt) {
            if (*opt == 'E')
                cflags |= REG_EXTENDED;
            else if (*opt == 'i')
                cflags |= REG_ICASE;
            else if (*opt == 'n')
                cflags |= REG_NEWLINE;
            else
                usage();
        }
    }
    if (argc - arg < 2)
        usage();

    regex_t re;
    int rc = regcomp(&re, argv[arg], cflags);
    if (rc != 0) {
        char msg[128];
        regerror(rc, &re, msg, sizeof msg);
        fprintf(stderr, "zqdemo: %s\n", msg);
        regfree(&re);
        return 2;
    }

    size_t nregs = re.re_nsub;
    regmatch_t *regs = malloc(nregs * sizeof *regs);
    if (regs == NULL) {
        regfree(&re);
        fprintf(stderr, "zqdemo: out of memory\n");
        return 2;
    }
    int status = 1;
    for (int i = arg + 1; i < argc; ++i) {
        const char *subject = argv[i];
        rc = regexec(&re, subject, nregs, regs, 0);
        if (rc == REG_NOMATCH) {
            printf("%s: no match\n", subject);
            continue;
        }
        /* An error in matching is reported for this subject and the rest are still tried; it does
           not change the exit status. */
        if (rc != 0) {
            char msg[128];
            regerror(rc, &re, msg, sizeof msg);
            printf("%s: %s\n", subject, msg);
            continue;
        }
        status = 0;
        printf("%s:\n", subject);
        for (size_t k = 0; k < nregs; ++k) {
            /* A group that took no part in the match has offset -1, which must not be used to
               index the subject. */
            if (regs[k].rm_so < 0) {
                printf("  %zu: unset\n", k);
                continue;
            }
            /* The register's text is not null terminated, so its length is given: (2,5) prints 3
               bytes from subject + 2. */
            printf("  %zu: (%d,%d) \"%.*s\"\n", k, (int)regs[k].rm_so, (int)regs[k].rm_eo,
                   (int)(regs[k].rm_eo - regs[k].rm_so), subject + regs[k].rm_so);
        }
    }
    free(regs);
    regfree(&re);
    return status;
}
