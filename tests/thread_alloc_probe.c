/* SPDX-License-Identifier: MIT */
/* A program whose new thread compiles, runs and frees three patterns
 * while allocation K of that thread fails: the library's own allocations
 * and the C library's on its behalf alike (this program replaces malloc).
 *   thread_alloc_probe K
 * Exits 0 when every call gave the right answer or REG_ESPACE and the
 * thread's end gave back all it had taken, 3 when the thread made fewer
 * than K allocations (so a sweep is over), 1 on a wrong answer or a leak
 * (said on stderr), 77 under a sanitizer, whose allocator this cannot
 * replace.  Never an abort. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zqposix.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PROBE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PROBE_SANITIZED 1
#endif
#endif

#ifdef PROBE_SANITIZED
int main(void)
{
    return 77;
}
#else
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void __libc_free(void *);

/* Only the probing thread counts; it alone changes `live`, read after the
 * join. */
static __thread int armed;
static __thread long countdown;
static long live;
static int failed_once;

static int fail_now(void)
{
    if (!armed || countdown <= 0 || --countdown != 0)
        return 0;
    failed_once = 1;
    return 1;
}

void *malloc(size_t size)
{
    if (fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    void *p = __libc_malloc(size);
    if (p && armed)
        ++live;
    return p;
}

void *calloc(size_t n, size_t size)
{
    if (fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    void *p = __libc_calloc(n, size);
    if (p && armed)
        ++live;
    return p;
}

void *realloc(void *old, size_t size)
{
    if (fail_now()) {
        errno = ENOMEM;
        return NULL;
    }
    void *p = __libc_realloc(old, size);
    if (armed && !old && p)
        ++live;
    return p;
}

void free(void *p)
{
    if (p && armed)
        --live;
    __libc_free(p);
}

struct probe_case {
    const char *pattern;
    int cflags;
    const char *subject;
    regmatch_t want[4];
};

static const struct probe_case cases[] = {
    {"(a|ab)(c|bcd)(d*)", REG_EXTENDED, "abcd", {{0, 4}, {0, 2}, {2, 3}, {3, 4}}},
    {"\\(a*\\)b\\1", 0, "xaabaa", {{1, 6}, {1, 3}, {-1, -1}, {-1, -1}}},
    {"x[0-9]+y", REG_EXTENDED | REG_ICASE, "aX12yb", {{1, 5}, {-1, -1}, {-1, -1}, {-1, -1}}},
};

static char complaint[256];

static void *probe(void *k)
{
    countdown = *(long *)k;
    armed = 1;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0] && !complaint[0]; ++i) {
        const struct probe_case *c = &cases[i];
        regex_t re;
        regmatch_t regs[4], untouched[4];
        int rc = regcomp(&re, c->pattern, c->cflags);
        if (rc == REG_ESPACE)
            continue;
        if (rc != 0) {
            snprintf(complaint, sizeof complaint, "regcomp of %s gave %d", c->pattern, rc);
            break;
        }
        memset(regs, 0x5a, sizeof regs);
        memcpy(untouched, regs, sizeof regs);
        rc = regexec(&re, c->subject, 4, regs, 0);
        if (rc == 0 && memcmp(regs, c->want, sizeof regs) != 0)
            snprintf(complaint, sizeof complaint, "%s on %s gave (%d,%d)(%d,%d)(%d,%d)(%d,%d)",
                     c->pattern, c->subject, (int)regs[0].rm_so, (int)regs[0].rm_eo,
                     (int)regs[1].rm_so, (int)regs[1].rm_eo, (int)regs[2].rm_so, (int)regs[2].rm_eo,
                     (int)regs[3].rm_so, (int)regs[3].rm_eo);
        else if (rc != 0 && rc != REG_ESPACE)
            snprintf(complaint, sizeof complaint, "regexec of %s gave %d", c->pattern, rc);
        else if (rc == REG_ESPACE && memcmp(regs, untouched, sizeof regs) != 0)
            snprintf(complaint, sizeof complaint, "regexec of %s wrote registers and failed",
                     c->pattern);
        regfree(&re);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    long k = strtol(argv[1], NULL, 10);
    /* Keys the program made before take the first block of the thread's
     * key values, so the library's key needs a block allocated at the
     * thread's first pthread_setspecific, and that allocation fails too. */
    pthread_key_t keys[40];
    for (int i = 0; i < 40; ++i)
        if (pthread_key_create(&keys[i], NULL) != 0)
            return 2;
    pthread_t thread;
    if (pthread_create(&thread, NULL, probe, &k) != 0 || pthread_join(thread, NULL) != 0)
        return 2;
    if (complaint[0]) {
        fprintf(stderr, "allocation %ld failing: %s\n", k, complaint);
        return 1;
    }
    if (live != 0) {
        fprintf(stderr, "allocation %ld failing: the thread's end left %ld blocks\n", k, live);
        return 1;
    }
    return failed_once ? 0 : 3;
}
#endif
