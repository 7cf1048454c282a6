/* SPDX-License-Identifier: MIT */
/*
 * zq.h - the lower-level interface of zqlib.
 *
 * Every record here is a plain C struct whose fields keep their documented
 * order; the records are part of the library's binary interface.
 */
#ifndef ZQ_H
#define ZQ_H

#include <stddef.h>
#include <stdint.h>

#include "zqversion.h"

#if defined(_WIN32)
#define ZQ_API
#else
#define ZQ_API __attribute__((visibility("default")))
#endif

/* Some functions share their names with struct tags (zq_nfa_state,
 * zq_superstate, ...).  In C++ such a function hides the struct's implicit
 * constructor and -Wshadow says so; the names are the C interface, so the
 * warning is kept from the includer. */
#if defined(__cplusplus) && defined(__GNUC__)
#define ZQ_TAG_NAME_BEGIN                                                                          \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wshadow\"")
#define ZQ_TAG_NAME_END _Pragma("GCC diagnostic pop")
#else
#define ZQ_TAG_NAME_BEGIN
#define ZQ_TAG_NAME_END
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Bitsets                                                             */
/* ------------------------------------------------------------------ */

typedef uint32_t zq_subset_t;
typedef zq_subset_t *zq_bitset_t;

ZQ_API int zq_bitset_is_equal(int size, zq_bitset_t a, zq_bitset_t b);
ZQ_API int zq_bitset_is_subset(int size, zq_bitset_t a, zq_bitset_t b);
ZQ_API int zq_bitset_empty(int size, zq_bitset_t a);
ZQ_API void zq_bitset_null(int size, zq_bitset_t a);
ZQ_API void zq_bitset_universe(int size, zq_bitset_t a);
ZQ_API void zq_bitset_complement(int size, zq_bitset_t a);
ZQ_API void zq_bitset_assign(int size, zq_bitset_t a, zq_bitset_t b);
ZQ_API void zq_bitset_union(int size, zq_bitset_t a, zq_bitset_t b);
ZQ_API void zq_bitset_intersection(int size, zq_bitset_t a, zq_bitset_t b);
ZQ_API void zq_bitset_difference(int size, zq_bitset_t a, zq_bitset_t b);
ZQ_API void zq_bitset_revdifference(int size, zq_bitset_t a, zq_bitset_t b);
ZQ_API void zq_bitset_xor(int size, zq_bitset_t a, zq_bitset_t b);
ZQ_API int zq_bitset_hash(int size, zq_bitset_t a);
ZQ_API int zq_bitset_population(int size, zq_bitset_t a);

/* ------------------------------------------------------------------ */
/* Character sets                                                      */
/* ------------------------------------------------------------------ */

ZQ_API zq_bitset_t zq_cset(int cset_size);
ZQ_API zq_bitset_t zq_copy_cset(int cset_size, zq_bitset_t set);
ZQ_API void zq_free_cset(zq_bitset_t set);

/* ------------------------------------------------------------------ */
/* Hash table                                                          */
/* ------------------------------------------------------------------ */

#define ZQ_HASH_SLOTS 16
#define ZQ_HASH_MAX_DEPTH 3

typedef struct zq_hash zq_hash_t;
typedef struct zq_hash_item zq_hash_item_t;
typedef struct zq_hash_rules zq_hash_rules_t;

struct zq_hash {
    zq_hash_t *up;
    int32_t population;
    zq_subset_t subtable_bits;
    void *slots[ZQ_HASH_SLOTS]; /* an item chain, or a zq_hash_t when the bit is set */
};

struct zq_hash_item {
    zq_hash_item_t *chain_next;
    zq_hash_t *home;
    uint32_t hash;
    void *key;
    void *value;
};

struct zq_hash_rules {
    int (*key_equal)(void *stored_key, void *probe_key);
    void *(*make_table)(zq_hash_rules_t *rules);
    void (*drop_table)(zq_hash_t *level, zq_hash_rules_t *rules);
    zq_hash_item_t *(*make_item)(zq_hash_rules_t *rules, void *key);
    void (*drop_item)(zq_hash_item_t *item, zq_hash_rules_t *rules);
};

typedef void (*zq_hash_item_fn_t)(zq_hash_item_t *item);

ZQ_API zq_hash_item_t *zq_hash_find(zq_hash_t *table, uint32_t hash, void *key,
                                    zq_hash_rules_t *rules);
ZQ_API zq_hash_item_t *zq_hash_store(zq_hash_t *table, uint32_t hash, void *key,
                                     zq_hash_rules_t *rules);
ZQ_API void zq_hash_free(zq_hash_item_t *item, zq_hash_rules_t *rules);
ZQ_API void zq_free_hash_table(zq_hash_t *table, zq_hash_item_fn_t item_fn,
                               zq_hash_rules_t *rules);
ZQ_API int zq_count_hash_nodes(zq_hash_t *table);

/* ------------------------------------------------------------------ */
/* Expression nodes                                                    */
/* ------------------------------------------------------------------ */

typedef int32_t zq_rexp_node_type_t;
enum {
    r_cset = 0,
    r_concat = 1,
    r_alternate = 2,
    r_opt = 3,
    r_star = 4,
    r_plus = 5,
    r_interval = 6,
    r_parens = 7,
    r_conext = 8
};

typedef struct zq_rexp_node zq_rexp_node_t;
typedef struct zq_unfa zq_unfa_t;
typedef struct zq_unfaniverse zq_unfaniverse_t;

struct zq_rexp_node {
    int32_t refs;
    zq_rexp_node_type_t type;
    int32_t cset_size;
    zq_bitset_t cset;
    int32_t iv;
    int32_t iv2;
    zq_rexp_node_t *left;
    zq_rexp_node_t *right;
    int32_t id;
    int32_t len;
    int32_t observed;
    zq_rexp_node_t *simplified;
    zq_unfa_t *unfa;
};

ZQ_API zq_rexp_node_t *rexp_node(zq_rexp_node_type_t type);
ZQ_API zq_rexp_node_t *zq_mk_r_cset(zq_rexp_node_type_t type, int cset_size, zq_bitset_t cset);
ZQ_API zq_rexp_node_t *zq_mk_r_int(zq_rexp_node_type_t type, int iv);
ZQ_API zq_rexp_node_t *zq_mk_r_binop(zq_rexp_node_type_t type, zq_rexp_node_t *left,
                                     zq_rexp_node_t *right);
ZQ_API zq_rexp_node_t *zq_mk_r_monop(zq_rexp_node_type_t type, zq_rexp_node_t *child);
ZQ_API void zq_free_rexp(zq_rexp_node_t *node);
ZQ_API zq_rexp_node_t *zq_save_rexp(zq_rexp_node_t *node);
ZQ_API zq_rexp_node_t *zq_copy_rexp(int cset_size, zq_rexp_node_t *node);
ZQ_API int zq_rexp_equal(zq_rexp_node_t *a, zq_rexp_node_t *b);
ZQ_API uint32_t zq_rexp_hash(zq_rexp_node_t *node, uint32_t seed);

/* Simplification: groups dropped, contexts emptied, back references
 * replaced by the group they name.  0, -1 (memory) or -2 (bad node). */
ZQ_API int zq_simple_rexp(zq_rexp_node_t **out, int cset_size, zq_rexp_node_t *node,
                          zq_rexp_node_t **group_nodes);

/* Tree analysis.  zq_posix_analyze_rexp returns the next unused id, or -1
 * when the group array could not be grown (the array stays valid). */
ZQ_API int zq_posix_analyze_rexp(zq_rexp_node_t ***group_nodes, uint32_t *group_count,
                                 zq_rexp_node_t *node, int first_id);
ZQ_API int zq_fill_in_fastmap(int map_size, unsigned char *fastmap, zq_rexp_node_t *node);
ZQ_API int zq_is_anchored_p(zq_rexp_node_t *node);

/* ------------------------------------------------------------------ */
/* Parser                                                              */
/* ------------------------------------------------------------------ */

#define ZQ_SYNTAX_BRACKET_ESCAPES 0x00001u
#define ZQ_SYNTAX_ESCAPED_PLUS_QUERY 0x00002u
#define ZQ_SYNTAX_BRACKET_CLASSES 0x00004u
#define ZQ_SYNTAX_ANCHORS_ANYWHERE 0x00008u
#define ZQ_SYNTAX_REPEAT_EMPTY_OK 0x00010u
#define ZQ_SYNTAX_REPEAT_EMPTY_ERROR 0x00020u
#define ZQ_SYNTAX_DOT_MATCHES_NEWLINE 0x00040u
#define ZQ_SYNTAX_DOT_MATCHES_NUL 0x00080u
#define ZQ_SYNTAX_NEGATION_EXCLUDES_NEWLINE 0x00100u
#define ZQ_SYNTAX_COUNTED_REPEATS 0x00200u
#define ZQ_SYNTAX_NO_PLUS_QUERY_ALTERNATION 0x00400u
#define ZQ_SYNTAX_NEWLINE_IS_ALTERNATION 0x00800u
#define ZQ_SYNTAX_PLAIN_BRACES 0x01000u
#define ZQ_SYNTAX_PLAIN_PARENS 0x02000u
#define ZQ_SYNTAX_ESCAPED_DIGIT_LITERAL 0x04000u
#define ZQ_SYNTAX_PLAIN_BAR 0x08000u
#define ZQ_SYNTAX_REVERSED_RANGE_ERROR 0x10000u
#define ZQ_SYNTAX_STRAY_CLOSE_LITERAL 0x20000u
/* The pattern and the subject are UTF-8: . and bracket lists match whole
 * characters, classes and \w are Unicode's, and a translation table other
 * than the identity means Unicode simple case folding. */
#define ZQ_SYNTAX_UTF8 0x40000u

#define ZQ_SYNTAX_ERE_DEFAULT 0x3B2DCu
#define ZQ_SYNTAX_BRE_DEFAULT 0x102C6u

/* Compile error codes beyond the POSIX ones (1..13). */
#define ZQ_ERR_PREMATURE_END 14
#define ZQ_ERR_TOO_BIG 15
#define ZQ_ERR_UNMATCHED_CLOSE 16

ZQ_API int zq_parse(zq_rexp_node_t **out, const unsigned char *pattern, int length,
                    uint32_t syntax, int cset_size, const unsigned char *translate);

/* Messages of the error codes 1..16; slot 0 is null. */
ZQ_API extern const char *const zq_error_msg[17];

/* The Unicode version of the UTF-8 mode's tables, as "15.0.0". */
ZQ_API extern const char zq_unicode_version[];

/* Where the calling thread's last compile (regcomp or zq_parse) stopped
 * on an error: the offset in the pattern just past the last byte the
 * parser read.  -1 when that compile succeeded, ran out of memory, or
 * failed before parsing; each thread has its own. */
ZQ_API int zq_compile_error_offset(void);

/* ------------------------------------------------------------------ */
/* Machines and NFAs                                                   */
/* ------------------------------------------------------------------ */

typedef struct zq_machine zq_t; /* tag kept apart from the C++ namespace zq */
typedef struct zq_nfa_state zq_nfa_state_t;
typedef struct zq_nfa_edge zq_nfa_edge_t;
typedef struct zq_possible_future zq_possible_future_t;
typedef struct zq_effect_list zq_effect_list_t;
typedef struct zq_state_set zq_state_set_t;
typedef struct zq_cache zq_cache_t;
typedef struct zq_superset zq_superset_t;
typedef struct zq_superstate zq_superstate_t;
typedef struct zq_char_class zq_char_class_t;
typedef struct zq_dfa_edge zq_dfa_edge_t;
typedef struct zq_transition zq_transition_t;

typedef int (*zq_effect_order_t)(zq_t *machine, zq_effect_list_t *a, zq_effect_list_t *b);

struct zq_machine {
    uint32_t machine_id;
    zq_cache_t *superstate_cache;
    int32_t charset_size;
    zq_hash_t effect_lists;
    zq_hash_t state_sets;
    const int *instructions;
    zq_nfa_state_t *states;
    zq_nfa_state_t *start_state;
    zq_superset_t *start_superset;
    zq_effect_order_t effect_order;
};

/* zq_nfa_state_t.flags */
#define ZQ_STATE_FUTURES_KNOWN 0x01u
#define ZQ_STATE_IS_FINAL 0x02u
#define ZQ_STATE_IS_START 0x04u
#define ZQ_STATE_ON_PATH 0x10u

struct zq_nfa_state {
    zq_nfa_state_t *next;
    int32_t id;
    zq_nfa_edge_t *edges;
    zq_possible_future_t *futures;
    unsigned char flags;
};

typedef int32_t zq_nfa_edge_kind_t;
enum { zq_edge_cset = 0, zq_edge_epsilon = 1, zq_edge_side_effect = 2 };

struct zq_nfa_edge {
    zq_nfa_edge_t *next;
    zq_nfa_edge_kind_t kind;
    zq_nfa_state_t *dest;
    intptr_t label; /* the set of a cset edge, the effect of a side-effect edge */
};

struct zq_possible_future {
    zq_possible_future_t *next;
    zq_effect_list_t *effects;
    zq_state_set_t *destinations;
};

struct zq_effect_list {
    int32_t effect;
    zq_effect_list_t *rest;
};

struct zq_state_set {
    zq_nfa_state_t *state;
    zq_state_set_t *rest;
};

ZQ_API zq_t *zq_make_zq(int charset_size);
ZQ_API void zq_free_zq(zq_t *machine);
ZQ_TAG_NAME_BEGIN
ZQ_API zq_nfa_state_t *zq_nfa_state(zq_t *machine);
ZQ_TAG_NAME_END
ZQ_TAG_NAME_BEGIN
ZQ_API zq_nfa_edge_t *zq_nfa_edge(zq_t *machine, zq_nfa_edge_kind_t kind, zq_nfa_state_t *from,
                                  zq_nfa_state_t *to);
ZQ_TAG_NAME_END
ZQ_API void zq_free_nfa(zq_t *machine);
ZQ_API int zq_build_nfa(zq_t *machine, zq_rexp_node_t *node, zq_nfa_state_t **start,
                        zq_nfa_state_t **end);
ZQ_API zq_possible_future_t *zq_state_possible_futures(zq_t *machine, zq_nfa_state_t *state);

/* ------------------------------------------------------------------ */
/* Superstate engine                                                   */
/* ------------------------------------------------------------------ */

#define ZQ_INSTR_FORK 0
#define ZQ_INSTR_EFFECTS 1
#define ZQ_INSTR_MISS 2
#define ZQ_INSTR_GO 3
#define ZQ_INSTR_FAIL 4

struct zq_transition {
    zq_transition_t *next_table;
    uintptr_t info;
    int instruction;
};

struct zq_cache {
    zq_hash_rules_t superset_rules; /* first: the cache is its own rules record */
    zq_superstate_t *live;
    zq_superstate_t *probation;
    zq_superset_t *empty_set;
    int superstate_count;
    int probation_count;
    int hit_count;
    int miss_count;
    int budget;
    int charged;
    int charset_size;
    const int *instructions;
    zq_hash_t superset_index;
};

struct zq_superset {
    int is_final;
    int refs;
    int machine_id;
    zq_nfa_state_t *state;
    zq_superset_t *rest;
    zq_superstate_t *superstate;
    zq_t *cached_by;
    zq_hash_item_t hash_item;
};

struct zq_superstate {
    int machine_id;
    int pins;
    zq_superstate_t *ring_next;
    zq_superstate_t *ring_prev;
    zq_dfa_edge_t *incoming;
    zq_superset_t *superset;
    zq_char_class_t *classes;
    int on_probation;
    /* C++ has no flexible array members but both compilers take them, with
     * the layout C gives them; -pedantic is told so here only. */
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
    /* charset_size entries, one per byte; the POSIX layer's own machines
     * keep one per byte class (bytes no edge of theirs tells apart). */
    zq_transition_t table[];
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
};

struct zq_char_class {
    zq_char_class_t *next;
    zq_transition_t fork_step;
    zq_bitset_t chars;
    zq_dfa_edge_t *dfa_edges;
};

struct zq_dfa_edge {
    zq_dfa_edge_t *next;
    zq_dfa_edge_t *prev;
    zq_dfa_edge_t *next_into;
    zq_dfa_edge_t *prev_into;
    zq_superstate_t *source;
    zq_superstate_t *destination;
    zq_char_class_t *char_class;
    zq_transition_t step;
    zq_transition_t effects_step;
    zq_effect_list_t *effects;
};

/* The cache new machines take; points at the library's own cache at load. */
ZQ_API extern zq_cache_t *zq_default_cache;

ZQ_API zq_superset_t *zq_superset_cons(zq_t *machine, zq_nfa_state_t *state, zq_superset_t *rest);
ZQ_API void zq_release_superset(zq_t *machine, zq_superset_t *set);
ZQ_API zq_superset_t *zq_superstate_eclosure_union(zq_t *machine, zq_superset_t *set,
                                                   zq_state_set_t *list);
ZQ_TAG_NAME_BEGIN
ZQ_API zq_superstate_t *zq_superstate(zq_t *machine, zq_superset_t *set);
ZQ_TAG_NAME_END
ZQ_API zq_transition_t *zq_handle_cache_miss(zq_t *machine, zq_superstate_t *s, unsigned char c,
                                             zq_dfa_edge_t *edge);

/* ------------------------------------------------------------------ */
/* Expression-keyed NFA cache                                          */
/* ------------------------------------------------------------------ */

struct zq_unfa {
    int32_t users;
    zq_rexp_node_t *expression;
    zq_t *machine;
    int32_t charset_size;
    zq_unfaniverse_t *universe;
    zq_unfa_t *queue_next;
    zq_unfa_t *queue_prev;
    zq_hash_item_t *entry;
};

struct zq_unfaniverse {
    int32_t keep_limit;
    int32_t kept;
    zq_hash_t by_expression;
    zq_unfa_t *release_queue;
};

ZQ_API zq_unfaniverse_t *zq_make_unfaniverse(int keep_limit);
ZQ_API void zq_free_unfaniverse(zq_unfaniverse_t *universe);
ZQ_TAG_NAME_BEGIN
ZQ_API zq_unfa_t *zq_unfa(zq_unfaniverse_t *universe, zq_rexp_node_t *expression, int charset_size);
ZQ_TAG_NAME_END
ZQ_API zq_t *zq_unfa_zq(zq_unfa_t *record, zq_rexp_node_t *expression, int charset_size);
ZQ_API void zq_free_unfa(zq_unfa_t *record);

/* ------------------------------------------------------------------ */
/* Scanning                                                            */
/* ------------------------------------------------------------------ */

#define ZQ_RESULT_MATCH 0
#define ZQ_RESULT_NONE 1
#define ZQ_RESULT_RETRY 2
#define ZQ_RESULT_ERROR (-1)

typedef struct zq_scanner {
    zq_t *machine;
    zq_superstate_t *current;
} zq_scanner_t;

ZQ_API void zq_init_system(zq_scanner_t *scanner, zq_t *machine);
ZQ_API void zq_terminate_system(zq_scanner_t *scanner);
ZQ_API int zq_start_superstate(zq_scanner_t *scanner);
ZQ_API int zq_match_here_p(zq_scanner_t *scanner, const unsigned char *text, int len);
ZQ_API int zq_fit_p(zq_scanner_t *scanner, const unsigned char *text, int len);
ZQ_API int zq_longest(int *out, int base, zq_scanner_t *scanner, const unsigned char *text, int len);
ZQ_API int zq_advance(zq_scanner_t *scanner, const unsigned char *text, int len);

/* ------------------------------------------------------------------ */
/* Solution search                                                     */
/* ------------------------------------------------------------------ */

/* A register: start and end offset, -1 in both when unset.  The POSIX
 * header calls it regmatch_t. */
struct zq_regmatch {
    int32_t rm_so;
    int32_t rm_eo;
};

typedef int (*zq_vmfn_t)(void *closure, const unsigned char **burst, int *burst_len,
                         int *burst_pos, int pos, int end, int need);
typedef int (*zq_contextfn_t)(void *closure, int context, int start, int end,
                              struct zq_regmatch *regs);

/* Context flags byte */
#define ZQ_CONTEXT_NEWLINE 0x01u
#define ZQ_CONTEXT_NOTBOL 0x02u
#define ZQ_CONTEXT_NOTEOL 0x04u
/* The subject is UTF-8: word contexts look at whole characters. */
#define ZQ_CONTEXT_UTF8 0x08u
/* With ZQ_CONTEXT_UTF8, back references compare case-folded characters. */
#define ZQ_CONTEXT_FOLD 0x10u

typedef struct zq_str_closure {
    uint8_t flags;
    const unsigned char *text;
    int length;         /* bytes visible to the search: the end of the stretch */
    int subject_length; /* the whole subject, for the word and buffer contexts */
} zq_str_closure_t;

typedef struct zq_solutions zq_solutions_t;
struct zq_solutions {
    int step;
    int cset_size;
    zq_rexp_node_t *exp;
    zq_rexp_node_t **group_nodes;
    struct zq_regmatch *regs;
    int start;
    int end;
    zq_vmfn_t vmfn;
    zq_contextfn_t contextfn;
    void *closure;
    int fit_pos;
    zq_unfaniverse_t *universe;
    zq_unfa_t *dfa;
    zq_scanner_t scan;
    int split;
    zq_solutions_t *left;
    zq_solutions_t *right;
    int reps;
    zq_solutions_t *parent; /* the search that made this one, null at the top */
};

ZQ_API zq_solutions_t *zq_make_solutions(struct zq_regmatch *regs, zq_unfaniverse_t *universe,
                                         zq_rexp_node_t *exp, zq_rexp_node_t **group_nodes,
                                         int cset_size, int start, int end, zq_vmfn_t vmfn,
                                         zq_contextfn_t contextfn, void *closure);
ZQ_API int zq_next_solution(zq_solutions_t *search);
ZQ_API int zq_soluntion_fit_p(zq_solutions_t *search);
ZQ_API void zq_free_solutions(zq_solutions_t *search);

ZQ_API zq_solutions_t *zq_basic_make_solutions(struct zq_regmatch *regs, zq_rexp_node_t *exp,
                                               zq_rexp_node_t **group_nodes, int start, int end,
                                               unsigned char *context_flags,
                                               const unsigned char *text);
ZQ_API void zq_basic_free_solutions(zq_solutions_t *search);
ZQ_API extern int zq_basic_unfaniverse_delay;

ZQ_API int zq_str_vmfn(void *closure, const unsigned char **burst, int *burst_len, int *burst_pos,
                       int pos, int end, int need);
ZQ_API int zq_str_contextfn(void *closure, int context, int start, int end,
                            struct zq_regmatch *regs);

/* ------------------------------------------------------------------ */
/* Compiled patterns (the POSIX header calls this record regex_t)       */
/* ------------------------------------------------------------------ */

struct zq_regex {
    zq_rexp_node_t *tree;
    zq_rexp_node_t **group_nodes;
    uint32_t re_nsub; /* registers a match fills: the groups plus register 0 */
    const unsigned char *translation;
    unsigned int newline_mode : 1;
    unsigned int match_only : 1;
    unsigned int anchored : 1;
    unsigned int utf8 : 1;   /* compiled with REG_UTF8 */
    unsigned int folded : 1; /* and REG_ICASE */
    unsigned char fastmap[256];
};

/* The POSIX entries (zqposix.h) under names of the library's own.  The C
 * library defines regcomp and the others too, and some links bind a
 * program's calls of those names to it (GCC's link-time optimisation under
 * --as-needed does, silently); zqposix.h therefore binds its declarations
 * to these symbols, and C++ code can call these next to <regex.h>. */
ZQ_API int zq_posix_regcomp(struct zq_regex *preg, const char *pattern, int cflags);
ZQ_API size_t zq_posix_regerror(int errcode, const struct zq_regex *preg, char *errbuf,
                                size_t errbuf_size);
ZQ_API void zq_posix_regfree(struct zq_regex *preg);
ZQ_API int zq_posix_regexec(const struct zq_regex *preg, const char *string, size_t nmatch,
                            struct zq_regmatch *pmatch, int eflags);
ZQ_API int zq_posix_regnexec(const struct zq_regex *preg, int length, const char *string,
                             size_t nmatch, struct zq_regmatch *pmatch, int eflags);

/* ------------------------------------------------------------------ */
/* Debug printing                                                      */
/* ------------------------------------------------------------------ */

ZQ_API void print_rexp(int size, int indent, zq_rexp_node_t *node);
/* What regexec does for a compiled pattern, one item a line; 0, or -1
 * without memory. */
ZQ_API int zq_print_plan(const struct zq_regex *preg);

#ifdef __cplusplus
}
#endif

#undef ZQ_TAG_NAME_BEGIN
#undef ZQ_TAG_NAME_END

#endif /* ZQ_H */
