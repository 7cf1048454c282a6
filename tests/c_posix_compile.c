/* SPDX-License-Identifier: MIT */
/* Compiling patterns through the public POSIX header, from C. */
#include <stdio.h>
#include <string.h>

#include "zqposix.h"

/* A failed check only adds to this count, so one run reports every failure, and main turns the
   count into the exit status. */
static int failures = 0;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

struct compile_case {
    const char *pattern;
    int cflags;
    int rc;
    /* Counts register 0 as well as the groups, so "(a)(b)" gives 3 and a pattern without groups
       gives 1. It is compared only when regcomp succeeds, so failing rows just hold 0. */
    unsigned nsub;
};

/* A lone ")" is an ordinary character in extended syntax and compiles, whereas the basic "\)"
   without an opening is REG_EPAREN. */
static const struct compile_case cases[] = {
    {"", 0, 0, 1},
    {"abc", 0, 0, 1},
    {"(a)(b)", REG_EXTENDED, 0, 3},
    {"\\(a\\)\\1", 0, 0, 2},
    {"[[:alpha:]]+x", REG_EXTENDED | REG_ICASE | REG_NEWLINE | REG_NOSUB, 0, 1},
    {")", REG_EXTENDED, 0, 1},
    {"\\)", 0, REG_EPAREN, 0},
    {"(a", REG_EXTENDED, REG_EPAREN, 0},
    {"[[:nope:]]", 0, REG_ECTYPE, 0},
    {"a\\", 0, REG_EESCAPE, 0},
    {"\\1", 0, REG_ESUBREG, 0},
    {"[a", 0, REG_EBRACK, 0},
    {"a\\{1", 0, REG_EBRACE, 0},
    {"a\\{2,1\\}", 0, REG_BADBR, 0},
    {"[z-a]", REG_EXTENDED, REG_ERANGE, 0},
    {"ab\\{1,2\\", 0, REG_EEND, 0},
};

/* Every code regcomp returns has its name, its value and its message. */
static const struct {
    int code;
    /* The number is written out apart from the name, so renumbering a constant in the header fails
       here. */
    int value;
    const char *message;
} codes[] = {
    {REG_BADRPT, 13, "Invalid preceding regular expression"},
    {REG_EEND, 14, "Premature end of regular expression"},
    {REG_ESIZE, 15, "Regular expression too big"},
};

int main(void)
{
    size_t i;
    char buf[64];
    regex_t re;

    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        int rc = regcomp(&re, cases[i].pattern, cases[i].cflags);
        if (rc != cases[i].rc) {
            fprintf(stderr, "FAIL: regcomp(\"%s\", %d) gave %d, expected %d\n", cases[i].pattern,
                    cases[i].cflags, rc, cases[i].rc);
            ++failures;
        }
        if (rc == 0 && re.re_nsub != cases[i].nsub) {
            fprintf(stderr, "FAIL: \"%s\" has re_nsub %u\n", cases[i].pattern,
                    (unsigned)re.re_nsub);
            ++failures;
        }
        /* Runs for the failing rows too: a failed regcomp must leave a record that regfree
           accepts, and re is reused by the next row. */
        regfree(&re);
    }

    check(regcomp(&re, "^a|^b", REG_EXTENDED | REG_NEWLINE | REG_NOSUB) == 0, "anchored compiles");
    check(re.anchored == 1 && re.newline_mode == 1 && re.match_only == 1, "flags");
    check(re.fastmap['c'] == 1, "a context lets a match begin anywhere");
    regfree(&re);
    check(re.tree == NULL && re.group_nodes == NULL && re.translation == NULL, "regfree nulls");
    /* A second release of the same record must be harmless, which is why the pointers have to be
       null after the first. */
    regfree(&re);

    check(regcomp(&re, "ab|cd", REG_EXTENDED) == 0 && re.anchored == 0, "alternatives compile");
    /* Only bytes that can begin a match are marked: a and c are, while b and d come second. */
    check(re.fastmap['a'] && re.fastmap['c'] && !re.fastmap['b'] && !re.fastmap['d'], "fastmap");
    regfree(&re);

    check(regcomp(&re, "Q", REG_ICASE) == 0, "folded compiles");
    check(re.translation != NULL && re.translation['Q'] == 'q' && re.translation['q'] == 'q',
          "folding table");
    /* The map is indexed by the subject's byte before folding, so both cases must be marked. */
    check(re.fastmap['q'] && re.fastmap['Q'], "folded fastmap");
    regfree(&re);

    check(regerror(0, NULL, buf, sizeof buf) == 8 && strcmp(buf, "Success") == 0, "Success");
    /* The result is the size the whole message needs, 8 characters and the terminator, even when
       only 3 characters and the terminator fit in 4 bytes. */
    check(regerror(REG_NOMATCH, NULL, buf, 4) == 9 && strcmp(buf, "No ") == 0, "truncated");
    check(regerror(REG_EPAREN, NULL, buf, sizeof buf) == 18 &&
              strcmp(buf, "Unmatched ( or \\(") == 0,
          "paren message");
    /* Terminated all the same: some sanitizer runtimes wrap regerror and
     * measure the buffer as a string afterwards. */
    memset(buf, 'x', sizeof buf - 1);
    buf[sizeof buf - 1] = 0;
    /* With size 0 nothing may be written, so the x stays, yet the needed size, 36 + 1, is still
       returned. */
    check(regerror(REG_BADRPT, NULL, buf, 0) == 37 && buf[0] == 'x', "size 0");
    for (i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        check(codes[i].code == codes[i].value, "code value");
        check(regerror(codes[i].code, NULL, buf, sizeof buf) == strlen(codes[i].message) + 1 &&
                  strcmp(buf, codes[i].message) == 0,
              codes[i].message);
    }

    /* Nesting deeper than the parser goes is too big. */
    {
        static char deep[5002];
        /* Fills 5001 bytes; the last one keeps the zero of static storage and ends the string. The
           groups are never closed, but the depth is reported rather than REG_EPAREN. */
        memset(deep, '(', sizeof deep - 1);
        check(regcomp(&re, deep, REG_EXTENDED) == REG_ESIZE, "deep nesting");
        regfree(&re);
    }

    check(regerror(99, NULL, buf, sizeof buf) == 14 && strcmp(buf, "Unknown error") == 0,
          "unknown code");

    if (failures)
        fprintf(stderr, "%d failure(s)\n", failures);
    return failures ? 1 : 0;
}
