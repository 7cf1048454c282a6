/* SPDX-License-Identifier: MIT */
/* The library loaded after the program has started, as plug-ins load it:
 * its thread state must work from the loading thread and from threads
 * started after it, and a thread that used it may end after dlclose (the
 * thread's end calls into the library).  Takes the library's path. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "zqposix.h"

typedef int (*comp_fn)(regex_t *, const char *, int);
typedef int (*exec_fn)(const regex_t *, const char *, size_t, regmatch_t *, int);
typedef void (*free_fn)(regex_t *);

static comp_fn comp;
static exec_fn exec;
static free_fn release;

/* 0 when a pattern compiled here finds its match where it should. */
static int one_search(void)
{
    regex_t re;
    regmatch_t m[2];
    if (comp(&re, "([a-z]+)ing", REG_EXTENDED) != 0)
        return 1;
    int rc = exec(&re, "the king is singing", 2, m, 0);
    int wrong = rc != 0 || m[0].rm_so != 4 || m[0].rm_eo != 8 || m[1].rm_eo != 5;
    release(&re);
    return wrong;
}

static void *in_thread(void *result)
{
    *(int *)result = one_search() || one_search();
    return NULL;
}

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t moved = PTHREAD_COND_INITIALIZER;
static int stage;

/* Searches, then waits for the library to be closed before it ends. */
static void *outliving(void *result)
{
    *(int *)result = one_search();
    pthread_mutex_lock(&lock);
    stage = 1;
    pthread_cond_broadcast(&moved);
    while (stage != 2)
        pthread_cond_wait(&moved, &lock);
    pthread_mutex_unlock(&lock);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    comp = (comp_fn)dlsym(lib, "zq_posix_regcomp");
    exec = (exec_fn)dlsym(lib, "zq_posix_regexec");
    release = (free_fn)dlsym(lib, "zq_posix_regfree");
    if (!comp || !exec || !release)
        return 1;
    if (one_search())
        return 1;
    pthread_t threads[4];
    int results[4] = {1, 1, 1, 1};
    for (int i = 0; i < 4; ++i)
        if (pthread_create(&threads[i], NULL, in_thread, &results[i]) != 0)
            return 1;
    int failed = 0;
    for (int i = 0; i < 4; ++i) {
        pthread_join(threads[i], NULL);
        failed |= results[i];
    }
    if (failed || one_search())
        return 1;

    pthread_t late;
    int late_result = 1;
    if (pthread_create(&late, NULL, outliving, &late_result) != 0)
        return 1;
    pthread_mutex_lock(&lock);
    while (stage != 1)
        pthread_cond_wait(&moved, &lock);
    dlclose(lib);
    stage = 2;
    pthread_cond_broadcast(&moved);
    pthread_mutex_unlock(&lock);
    pthread_join(late, NULL);
    return late_result;
}
