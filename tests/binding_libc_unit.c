/* SPDX-License-Identifier: MIT */
/* The unit of binding_probe's program that is built on the C library's
 * <regex.h>: linked with zqlib beside a unit on zqposix.h, its calls must
 * still reach the C library, whose regex_t is far smaller than zqlib's
 * (the guard after the record sees a larger one written). */
#include <regex.h>
#include <string.h>

int c_library_side(void);

int c_library_side(void)
{
    struct {
        regex_t re;
        unsigned char guard[512];
    } record;
    unsigned char clean[sizeof record.guard];
    regmatch_t regs[3];
    char message[64];
    int ok = 1;

    memset(record.guard, 0xa5, sizeof record.guard);
    memset(clean, 0xa5, sizeof clean);
    if (regcomp(&record.re, "x(a|ab)(c|bcd)", REG_EXTENDED) != 0)
        return 0;
    ok = ok && memcmp(record.guard, clean, sizeof clean) == 0;
    /* The C library counts the groups alone; zqlib counts register 0 too. */
    ok = ok && record.re.re_nsub == 2;
    ok = ok && regexec(&record.re, "_xabcd_", 3, regs, 0) == 0 && regs[0].rm_so == 1 &&
         regs[0].rm_eo == 6;
    ok = ok && regexec(&record.re, "_xab_", 0, NULL, 0) == REG_NOMATCH;
    regerror(REG_EBRACK, &record.re, message, sizeof message);
    ok = ok && strcmp(message, "Unmatched [ or [^") != 0;
    regfree(&record.re);
    ok = ok && memcmp(record.guard, clean, sizeof clean) == 0;
    return ok;
}
