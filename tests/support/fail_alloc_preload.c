/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into a program under test (LD_PRELOAD), makes one allocation
 * fail: the ZQ_FAIL_ALLOC_AT-th call of malloc, calloc, realloc or an
 * aligned allocation, counted from the start of main on any thread.  When
 * it fails one, it creates the file ZQ_FAIL_ALLOC_REPORT, so that the test
 * knows the run went that far.  Without ZQ_FAIL_ALLOC_AT it changes
 * nothing.  Counting starts at main so that the loader's and the runtime's
 * own start-up are left alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static long fail_at;
static atomic_long calls;
static atomic_int armed;
static const char *report;

/* The C library ends the process when these get no memory: the failure
 * goes to the next allocation instead. */
static int fatal_caller(void *caller)
{
    static const char *const fatal[] = {"__cxa_thread_atexit_impl"};
    Dl_info info;
    if (dladdr(caller, &info) == 0 || info.dli_sname == NULL)
        return 0;
    for (size_t i = 0; i < sizeof fatal / sizeof fatal[0]; ++i)
        if (strcmp(info.dli_sname, fatal[i]) == 0)
            return 1;
    return 0;
}

static int fail_now(void *caller)
{
    if (!atomic_load_explicit(&armed, memory_order_relaxed))
        return 0;
    if (atomic_fetch_add(&calls, 1) + 1 != fail_at)
        return 0;
    if (fatal_caller(caller)) {
        ++fail_at;
        return 0;
    }
    if (report != NULL) {
        int fd = open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    errno = ENOMEM;
    return 1;
}

void *malloc(size_t size)
{
    return fail_now(__builtin_return_address(0)) ? NULL : __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    return fail_now(__builtin_return_address(0)) ? NULL : __libc_calloc(count, size);
}

void *realloc(void *p, size_t size)
{
    return fail_now(__builtin_return_address(0)) ? NULL : __libc_realloc(p, size);
}

void *memalign(size_t alignment, size_t size)
{
    return fail_now(__builtin_return_address(0)) ? NULL : __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    void *p = memalign(alignment, size);
    if (p == NULL)
        return ENOMEM;
    *out = p;
    return 0;
}

typedef int (*main_fn)(int, char **, char **);
typedef int (*start_fn)(main_fn, int, char **, void (*)(void), void (*)(void), void (*)(void),
                        void *);

static main_fn real_main;

static int counted_main(int argc, char **argv, char **envp)
{
    const char *at = getenv("ZQ_FAIL_ALLOC_AT");
    report = getenv("ZQ_FAIL_ALLOC_REPORT");
    fail_at = at != NULL ? atol(at) : 0;
    atomic_store(&armed, fail_at > 0);
    return real_main(argc, argv, envp);
}

int __libc_start_main(main_fn main, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end)
{
    start_fn start = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
    real_main = main;
    return start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}
