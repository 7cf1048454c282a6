/* SPDX-License-Identifier: MIT */
/*
 * base/zqthread.h - the library's state: the record of each thread, the
 * private record of a compiled pattern and the binding a thread keeps for
 * it.  Every stage reads the thread's record; posix/zqctx.cpp makes and
 * releases it, and the stages' own parts of a binding.
 */
#ifndef ZQ_THREAD_H
#define ZQ_THREAD_H

#include "base/zqbase.h"

extern "C" {

/* ------------------------------------------------------------------ */
/* The library's state                                                  */
/* ------------------------------------------------------------------ */

/*
 * Truly process-wide, and safe to share:
 *   - zq_static_cache and the pointer zq_default_cache: the cache that
 *     machines of the zq_* interface take (one thread at a time);
 *   - zq_machine_counter: machine ids, taken atomically, never reused;
 *   - re_syntax_table: filled once, before the first parse reads it;
 *   - zq_patterns_freed: how many shared patterns regfree has let go of,
 *     so that other threads know when to drop what they keep for them;
 *   - the index of the supersets of caches other than the threads' own
 *     (zqspare.cpp), under its lock;
 *   - settings read by every thread and written by none while others
 *     run: zq_basic_unfaniverse_delay, zq_kept_automata_limit, zq_machine_limit,
 *     zq_speed_paths, zq_solve_pruning, zq_keep_bindings.
 * Everything else that changes belongs to a compiled pattern (its private
 * record, zq_pattern, and the trees it owns, immutable once compiled but
 * for memos published once) or to one thread (zq_context below).
 */
extern uint64_t zq_patterns_freed;

/* A growable list of positions; the owner keeps it between uses so that
 * steady-state scanning allocates nothing. */
struct zq_int_list {
    int *items;
    int count;
    int capacity;
};

/* The private record of a pattern compiled by regcomp, reached in constant
 * time through entry 0 of its group array (which no group uses).  It
 * lives while the regex_t or any thread's binding holds a reference. */
struct zq_context;
struct zq_binding;
struct zq_plan;
struct zq_pattern {
    int refs;  /* atomic */
    int freed; /* atomic: regfree has let go of it */
    /* The first thread to execute the pattern finds its binding here, in
     * one step; the others through their tables.  Only that thread reads
     * or writes binding. */
    struct zq_context *owner; /* atomic, set once */
    struct zq_binding *binding;
    /* What regexec does for it (exec/zqplan.h), made by regcomp; owned. */
    struct zq_plan *plan;
};

/* What one thread keeps for one pattern it has executed: the execution's
 * derived trees, automata and start states (zqexec.cpp) and the solution
 * search's shape, reversals and resolved automata (zqsolve.cpp).  A
 * binding holds a reference to its pattern record and to the tree it was
 * made for, and uses of the automata it found, all in its thread's
 * universe. */
struct zq_plan;
struct zq_exec_pattern;
struct zq_solve_pattern;
struct zq_capture_pattern;
struct zq_binding {
    struct zq_pattern *pattern; /* null for a binding made for one call */
    zq_rexp_node_t *tree;
    zq_rexp_node_t **group_nodes;
    uint32_t groups;
    zq_unfaniverse_t *universe;
    struct zq_exec_pattern *exec;
    struct zq_solve_pattern *solve;
    struct zq_capture_pattern *capture;
    /* Its pattern's plan (exec/zqplan.h), found on its first call, so that
     * every call reads it in one step. */
    const struct zq_plan *plan;
    long room;      /* the cache budget it adds, grown while its calls thrash */
    uint64_t built; /* superstates its calls built since the room last grew */
};

struct zq_superset_finder;
struct zq_exec_scout;
struct zq_solve_shape;

/* Everything one thread's executions change, in one place.  Made all zero
 * (constant initialised, so reading it costs no guard); the pieces are
 * allocated on first use and released when the thread ends. */
struct zq_context {
    /* The POSIX layer's automata and the cache of their superstates. */
    zq_cache_t *cache;
    struct zq_superset_finder *cache_finder; /* the cache's superset index */
    zq_unfaniverse_t *universe;

    /* Bindings by pattern record: open addressing, capacity a power of
     * two (0 before the first). */
    struct zq_binding **bindings;
    uint32_t binding_count;
    long bindings_room;        /* the room of the bindings in the table */
    uint64_t superstates_built; /* by the thread's own cache, ever */
    uint32_t binding_gone; /* slots of removed bindings, until a rehash */
    uint32_t binding_capacity;
    uint64_t freed_seen; /* zq_patterns_freed when last swept */

    /* The execution under way. */
    struct zq_binding *binding;
    struct zq_exec_scout *current_scout;
    zq_unfa_t *current_probe;
    struct zq_solve_shape *active_shape;
    bool all_groups_written; /* see zq_solve_all_groups_written */
    bool register0_only;     /* the caller asked for register 0 at most */
    /* The context flags of the execution under way, for the paths that
     * judge contexts without a closure (UTF-8 and folding among them). */
    unsigned char subject_flags;

    /* Records kept for reuse. */
    zq_str_closure_t *spare_closure;
    zq_solutions_t *spare_searches;
    int spare_search_count;

    /* Scratch lists, kept between calls and shrunk after large ones. */
    struct zq_int_list ends;
    struct zq_int_list split_stack;
    void *capture_scratch; /* the capture's tables (zqcapture.cpp) */
    size_t capture_bytes;
    struct zq_solve_memo *solve_memo; /* rests known to fail (zqsolve.cpp) */

    /* The solution search's bookkeeping. */
    uint64_t clock;
    uint64_t search_serial; /* the last top-level search made */
    long memory_failures;
    /* What the universe's release queue holds, in zq_machine_bytes. */
    size_t kept_automata_bytes;

    /* Where the thread's last parse stopped on an error, for
     * zq_compile_error_offset; meaningful while error_offset_known. */
    int error_offset;
    bool error_offset_known;

    bool reaper_armed; /* the thread's end will release what is here (zqctx.cpp) */

    /* Scans that went on by simulation (zqanal.cpp): since the last call
     * ended, and ever. */
    bool scans_thrashed;
    uint64_t simulated_scans;
};

extern constinit thread_local struct zq_context zq_thread;

/* The POSIX layer's automaton cache: this thread's. */
#define zq_basic_uv (zq_thread.universe)

/* Set by the execution layer while every group of the pattern under way
 * is written by every way of matching it, so that registers left behind by
 * abandoned attempts never show; the enumerator may then skip attempts it
 * knows will fail even when they would have written registers. */
#define zq_solve_all_groups_written (zq_thread.all_groups_written)

/* A thread's cache may hold this many bytes more than the budget of
 * zq_default_cache for each pattern it keeps a binding for, up to the
 * cap in all. */
#define ZQ_BINDING_BUDGET (64 * 1024)
#define ZQ_UTF8_BINDING_BUDGET (1024 * 1024)
#define ZQ_BINDINGS_BUDGET_CAP (32L * 1024 * 1024)

/* Calls of a pattern that build more superstates than this, over as many
 * calls as it takes, while the cache is full double its room, up to the
 * most one pattern may have. */
#define ZQ_THRASH_BUILDS 2048
#define ZQ_BINDING_ROOM_CAP (16L * 1024 * 1024)

/* Grows the binding's room after a call that built `built` superstates. */
void zq_binding_note_builds(zq_binding *binding, uint64_t built);

/* The thread's universe and cache, made when missing (the cache takes the
 * budget of zq_default_cache); false without memory. */
/* Has the thread's end release its context; false when that cannot be
 * arranged for want of memory, and then nothing may be kept there. */
bool zq_context_register(void);
bool zq_context_automata(void);

/* This thread's superstate cache for POSIX machines, made when missing;
 * null without memory. */
zq_cache_t *zq_posix_cache(void);

/* Whether a universe is a thread's own (the POSIX layer's): its records
 * leave the nodes' unfa memos alone, since other threads share the nodes,
 * and its machines take the thread's cache. */
inline bool zq_universe_is_private(const zq_unfaniverse_t *universe)
{
    return universe && universe == zq_thread.universe;
}

/* A pattern's private record (null for a record not made by regcomp). */
inline struct zq_pattern *zq_pattern_of(const struct zq_regex *preg)
{
    return preg->group_nodes ? reinterpret_cast<struct zq_pattern *>(preg->group_nodes[0])
                             : nullptr;
}
/* For regcomp: a new private record with one reference; null without
 * memory. */
struct zq_pattern *zq_pattern_make(void);
/* For regfree: lets go of the regex_t's reference, and of this thread's
 * binding at once. */
void zq_pattern_release(struct zq_pattern *pattern);

/* 1 (the default) keeps what a thread derives for a pattern from one
 * execution to the next; 0 makes every execution derive it afresh, so
 * that tests meet every allocation of a first call.  A setting. */
extern int zq_keep_bindings;

/* The calling thread's binding for a pattern, made or remade (when the
 * record's tree has changed) as needed; for a record without a private
 * record, a binding for this call only, which zq_unbind releases.  Null
 * without memory. */
struct zq_binding *zq_bind(const struct zq_regex *preg);
void zq_unbind(struct zq_binding *binding);

/* The budget of the library's own cache governs the threads' caches,
 * with room on top for the states of each pattern the thread keeps, so
 * that patterns used in turn do not evict each other's states. */
inline void zq_context_budget(struct zq_context *c)
{
    if (!c->cache)
        return;
    const long room = c->bindings_room;
    c->cache->budget = zq_default_cache->budget +
                       static_cast<int>(room < ZQ_BINDINGS_BUDGET_CAP ? room : ZQ_BINDINGS_BUDGET_CAP);
}

/* Whether b still stands for preg in context c: a record whose tree was
 * replaced after regcomp, or a universe swapped under the thread, makes
 * everything kept stale. */
inline bool zq_binding_current(const struct zq_context *c, const struct zq_binding *b,
                               const struct zq_regex *preg)
{
    return b->tree == preg->tree && b->group_nodes == preg->group_nodes &&
           b->groups == preg->re_nsub && b->universe == c->universe;
}

/* What zq_bind gives in its common case, inline: the binding of a pattern
 * the thread owns, found in the pattern's record; null when zq_bind must
 * look further. */
inline struct zq_binding *zq_bind_owned(struct zq_context *c, const struct zq_regex *preg)
{
    struct zq_pattern *const own = zq_pattern_of(preg);
    if (!own || !c->universe || !c->cache || !zq_keep_bindings ||
        __atomic_load_n(&zq_patterns_freed, __ATOMIC_ACQUIRE) != c->freed_seen ||
        __atomic_load_n(&own->owner, __ATOMIC_RELAXED) != c || !own->binding ||
        !zq_binding_current(c, own->binding, preg))
        return nullptr;
    zq_context_budget(c);
    return own->binding;
}

/* Brings scratch lists that grew past their steady size back down; the
 * check is inline, since most calls leave nothing to trim. */
#define ZQ_CONTEXT_KEEP (1 << 12)
void zq_context_trim_some(void);
inline void zq_context_trim(void)
{
    const zq_context &c = zq_thread;
    if (c.ends.capacity > ZQ_CONTEXT_KEEP || c.capture_bytes > (size_t)ZQ_CONTEXT_KEEP * 64 ||
        c.solve_memo || c.split_stack.capacity > ZQ_CONTEXT_KEEP)
        zq_context_trim_some();
}

} /* extern "C" */

#endif /* ZQ_THREAD_H */
