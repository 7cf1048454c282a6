// SPDX-License-Identifier: MIT
/*
 * zqctx.cpp - the library's state: each thread's context, and the private
 * records of compiled patterns with the bindings threads keep for them.
 *
 * An execution needs automata, superstates and derived trees for its
 * pattern.  They are built once per thread and pattern and kept in a
 * binding, found through the thread's table by the pattern's private
 * record, so that no thread ever writes what another reads: compiled
 * patterns stay as regcomp left them (but for memos published once), and
 * every cache belongs to one thread.  regfree drops the calling thread's
 * binding at once; other threads drop theirs at their next execution,
 * when they see that a pattern was let go of.
 */
#include <pthread.h>
#include <string.h>

#include "exec/zqexec.h"

constinit thread_local zq_context zq_thread = {};
uint64_t zq_patterns_freed = 0;
int zq_keep_bindings = 1;

/* ------------------------------------------------------------------ */
/* The end of a thread                                                  */
/* ------------------------------------------------------------------ */

static void zq_binding_free(zq_binding *binding);
static void zq_binding_remove_at(zq_context *c, long slot);

#define ZQ_BINDING_GONE (reinterpret_cast<zq_binding *>(uintptr_t{1}))

static void zq_context_release(zq_context *c)
{
    /* A later thread may get this context's address: a pattern it owned
     * must not point at a binding gone with it. */
    for (uint32_t i = 0; i < c->binding_capacity; ++i) {
        zq_binding *b = c->bindings[i];
        if (b && b != ZQ_BINDING_GONE)
            zq_binding_remove_at(c, i);
    }
    zq_free(c->bindings);
    zq_free(c->spare_closure);
    zq_solve_spares_release(c);
    zq_free(c->ends.items);
    zq_free(c->split_stack.items);
    zq_free(c->capture_scratch);
    zq_solve_memo_release(c, true);
    /* Machines first: a cache outlives the machines that use it. */
    zq_unfaniverse_destroy(c->universe);
    c->universe = nullptr;
    zq_cache_destroy(c->cache);
    *c = zq_context{};
}

/* The thread's end releases its context through a key made once.  A C++
 * thread_local destructor would do it too, but registering one allocates,
 * and the C library aborts the process when that allocation fails, where
 * pthread_setspecific reports it.  The library is never unloaded (it is
 * linked with -z nodelete), so the key's destructor outlives a dlclose. */
static pthread_once_t zq_context_key_once = PTHREAD_ONCE_INIT;
static pthread_key_t zq_context_key;
static bool zq_context_key_made;

static void zq_context_at_thread_exit(void *context)
{
    zq_context_release(static_cast<zq_context *>(context));
}

static void zq_context_make_key(void)
{
    zq_context_key_made = pthread_key_create(&zq_context_key, zq_context_at_thread_exit) == 0;
}

/* Keys' destructors do not run when the process exits: the thread that
 * ends it gives its context back here. */
__attribute__((destructor)) static void zq_context_at_process_exit(void)
{
    if (zq_thread.reaper_armed)
        zq_context_release(&zq_thread);
}

bool zq_context_register(void)
{
    zq_context *c = &zq_thread;
    if (pthread_once(&zq_context_key_once, zq_context_make_key) != 0 || !zq_context_key_made ||
        pthread_setspecific(zq_context_key, c) != 0)
        return false;
    c->reaper_armed = true;
    return true;
}

bool zq_context_automata(void)
{
    zq_context &c = zq_thread;
    if (c.universe && c.cache)
        return true;
    if (!c.reaper_armed && !zq_context_register())
        return false;
    if (!c.cache) {
        c.cache = zq_make_cache(zq_default_cache->budget);
        if (!c.cache)
            return false;
    }
    if (!c.universe)
        c.universe = zq_make_unfaniverse(zq_basic_unfaniverse_delay);
    return c.universe != nullptr;
}

zq_cache_t *zq_posix_cache(void)
{
    return zq_context_automata() ? zq_thread.cache : nullptr;
}

void zq_context_trim_some(void)
{
    /* Positions of one long subject are not worth keeping for the next. */
    const int keep = ZQ_CONTEXT_KEEP;
    zq_context &c = zq_thread;
    if (c.ends.capacity > keep) {
        zq_free(c.ends.items);
        c.ends = zq_int_list{nullptr, 0, 0};
    }
    if (c.capture_bytes > (size_t)keep * 64) {
        zq_free(c.capture_scratch);
        c.capture_scratch = nullptr;
        c.capture_bytes = 0;
    }
    if (c.solve_memo)
        zq_solve_memo_release(&c, false);
    if (c.split_stack.capacity > keep && c.split_stack.count == 0) {
        zq_free(c.split_stack.items);
        c.split_stack = zq_int_list{nullptr, 0, 0};
    }
}

/* After patterns are let go of, the cache gives back what the smaller
 * budget no longer covers. */
static void zq_context_shrink(zq_context *c)
{
    zq_context_budget(c);
    zq_cache_t *cache = c->cache;
    while (cache && cache->charged > cache->budget && zq_reclaim_superstate(cache))
        ;
}

/* ------------------------------------------------------------------ */
/* Pattern records                                                      */
/* ------------------------------------------------------------------ */

zq_pattern *zq_pattern_make(void)
{
    zq_pattern *pattern = zq_new_zeroed<zq_pattern>();
    if (pattern)
        pattern->refs = 1;
    return pattern;
}

static void zq_pattern_destroy(zq_pattern *pattern)
{
    zq_plan_free(pattern->plan);
    zq_free(pattern);
}

static void zq_pattern_drop(zq_pattern *pattern)
{
    if (__atomic_sub_fetch(&pattern->refs, 1, __ATOMIC_ACQ_REL) == 0)
        zq_pattern_destroy(pattern);
}

/* ------------------------------------------------------------------ */
/* The table of bindings                                                */
/* ------------------------------------------------------------------ */

/* The slot holding the pattern's binding, or -1. */
static long zq_binding_find(zq_context *c, const zq_pattern *pattern)
{
    if (c->binding_capacity == 0)
        return -1;
    const uint32_t mask = c->binding_capacity - 1;
    for (uint32_t i = zq_address_slot(pattern, c->binding_capacity);; i = (i + 1) & mask) {
        zq_binding *b = c->bindings[i];
        if (!b)
            return -1;
        if (b != ZQ_BINDING_GONE && b->pattern == pattern)
            return i;
    }
}

static bool zq_binding_insert(zq_context *c, zq_binding *binding)
{
    /* Slots in use, gone ones included, stay under three quarters. */
    if (4 * (c->binding_count + c->binding_gone + 1) > 3 * c->binding_capacity) {
        uint32_t capacity = c->binding_capacity ? c->binding_capacity : 16;
        while (4 * (c->binding_count + 1) > capacity)
            capacity *= 2;
        zq_binding **table =
            static_cast<zq_binding **>(zq_calloc(capacity, sizeof(zq_binding *)));
        if (!table)
            return false;
        for (uint32_t i = 0; i < c->binding_capacity; ++i) {
            zq_binding *b = c->bindings[i];
            if (!b || b == ZQ_BINDING_GONE)
                continue;
            uint32_t at = zq_address_slot(b->pattern, capacity);
            while (table[at])
                at = (at + 1) & (capacity - 1);
            table[at] = b;
        }
        zq_free(c->bindings);
        c->bindings = table;
        c->binding_capacity = capacity;
        c->binding_gone = 0;
    }
    const uint32_t mask = c->binding_capacity - 1;
    uint32_t at = zq_address_slot(binding->pattern, c->binding_capacity);
    while (c->bindings[at] && c->bindings[at] != ZQ_BINDING_GONE)
        at = (at + 1) & mask;
    if (c->bindings[at] == ZQ_BINDING_GONE)
        --c->binding_gone;
    c->bindings[at] = binding;
    ++c->binding_count;
    c->bindings_room += binding->room;
    return true;
}

static void zq_binding_remove_at(zq_context *c, long slot)
{
    zq_binding *b = c->bindings[slot];
    if (__atomic_load_n(&b->pattern->owner, __ATOMIC_RELAXED) == c)
        b->pattern->binding = nullptr;
    c->bindings[slot] = ZQ_BINDING_GONE;
    --c->binding_count;
    c->bindings_room -= b->room;
    ++c->binding_gone;
    if (c->binding == b)
        c->binding = nullptr;
    zq_binding_free(b);
}

/* Drops the bindings of patterns that regfree has let go of. */
static void zq_binding_sweep(zq_context *c, uint64_t freed)
{
    c->freed_seen = freed;
    for (uint32_t i = 0; i < c->binding_capacity; ++i) {
        zq_binding *b = c->bindings[i];
        if (b && b != ZQ_BINDING_GONE && __atomic_load_n(&b->pattern->freed, __ATOMIC_ACQUIRE))
            zq_binding_remove_at(c, i);
    }
    zq_context_shrink(c);
}

void zq_pattern_release(zq_pattern *pattern)
{
    if (!pattern)
        return;
    __atomic_store_n(&pattern->freed, 1, __ATOMIC_RELEASE);
    zq_context *c = &zq_thread;
    const long slot = zq_binding_find(c, pattern);
    if (slot >= 0) {
        zq_binding_remove_at(c, slot);
        zq_context_shrink(c);
    }
    /* Bindings of other threads still hold it: tell them. */
    if (__atomic_sub_fetch(&pattern->refs, 1, __ATOMIC_ACQ_REL) == 0)
        zq_pattern_destroy(pattern);
    else
        __atomic_add_fetch(&zq_patterns_freed, 1, __ATOMIC_RELEASE);
}

/* ------------------------------------------------------------------ */
/* Bindings                                                             */
/* ------------------------------------------------------------------ */

static void zq_binding_free(zq_binding *binding)
{
    zq_exec_pattern_free(binding->exec);
    zq_solve_pattern_free(binding->solve);
    zq_capture_pattern_free(binding->capture);
    zq_free_rexp(binding->tree);
    if (binding->pattern)
        zq_pattern_drop(binding->pattern);
    zq_free(binding);
}

static zq_binding *zq_binding_make(zq_pattern *pattern, const struct zq_regex *preg)
{
    zq_binding *binding = zq_new_zeroed<zq_binding>();
    if (!binding)
        return nullptr;
    binding->pattern = pattern;
    if (pattern)
        __atomic_add_fetch(&pattern->refs, 1, __ATOMIC_RELAXED);
    binding->tree = zq_save_rexp(preg->tree);
    binding->group_nodes = preg->group_nodes;
    binding->groups = preg->re_nsub;
    binding->universe = zq_thread.universe;
    /* A character of UTF-8 is a chain of byte sets, so a class's states
     * branch by lead byte: such patterns start with more room. */
    binding->room = preg->utf8 ? ZQ_UTF8_BINDING_BUDGET : ZQ_BINDING_BUDGET;
    return binding;
}

zq_binding *zq_bind(const struct zq_regex *preg)
{
    zq_context *c = &zq_thread;
    /* The thread that owns the pattern finds its binding in the record. */
    if (zq_binding *own = zq_bind_owned(c, preg))
        return own;
    if (!zq_context_automata())
        return nullptr;
    const uint64_t freed = __atomic_load_n(&zq_patterns_freed, __ATOMIC_ACQUIRE);
    if (freed != c->freed_seen)
        zq_binding_sweep(c, freed);
    zq_context_budget(c);
    zq_pattern *pattern = zq_pattern_of(preg);
    if (!pattern || !zq_keep_bindings)
        return zq_binding_make(nullptr, preg);
    auto current = [&](const zq_binding *b) { return zq_binding_current(c, b, preg); };
    const bool owner = __atomic_load_n(&pattern->owner, __ATOMIC_RELAXED) == c;
    if (owner && pattern->binding && current(pattern->binding))
        return pattern->binding;
    const long slot = zq_binding_find(c, pattern);
    if (slot >= 0) {
        zq_binding *b = c->bindings[slot];
        if (current(b))
            return b;
        zq_binding_remove_at(c, slot);
    }
    zq_binding *binding = zq_binding_make(pattern, preg);
    if (binding && !zq_binding_insert(c, binding)) {
        zq_binding_free(binding);
        return nullptr;
    }
    zq_context *none = nullptr;
    if (owner || __atomic_compare_exchange_n(&pattern->owner, &none, c, false, __ATOMIC_RELAXED,
                                             __ATOMIC_RELAXED))
        pattern->binding = binding;
    return binding;
}

/* Evicted superstates are built again and again when a pattern's states
 * do not fit: its room doubles, so that the next calls find them. */
void zq_binding_note_builds(zq_binding *binding, uint64_t built)
{
    zq_context *c = &zq_thread;
    binding->built += built;
    /* Scans that had to go by simulation: the states did not fit. */
    if (c->scans_thrashed && binding->built < ZQ_THRASH_BUILDS)
        binding->built = ZQ_THRASH_BUILDS;
    c->scans_thrashed = false;
    if (!binding->pattern || binding->built < ZQ_THRASH_BUILDS || !c->cache ||
        c->cache->charged < c->cache->budget - c->cache->budget / 4 ||
        binding->room >= ZQ_BINDING_ROOM_CAP)
        return;
    binding->built = 0;
    const long grown = binding->room * 2 < ZQ_BINDING_ROOM_CAP ? binding->room * 2 : ZQ_BINDING_ROOM_CAP;
    c->bindings_room += grown - binding->room;
    binding->room = grown;
    zq_context_budget(c);
}

void zq_unbind(zq_binding *binding)
{
    if (binding && !binding->pattern)
        zq_binding_free(binding);
}
