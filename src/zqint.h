/* SPDX-License-Identifier: MIT */
/*
 * zqint.h - names shared between the library's modules but not exported.
 *
 * This header never includes zqposix.h, so tests can use it next to
 * headers that bring in the C library's <regex.h>.
 */
#ifndef ZQINT_H
#define ZQINT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "zq.h"

/* ------------------------------------------------------------------ */
/* Memory                                                              */
/* ------------------------------------------------------------------ */

/* Every allocation of the library goes through these four, so a test can
 * make the Nth allocation fail: with zq_alloc_fail_countdown at n > 0,
 * the nth allocation from then on returns null (once), and
 * zq_alloc_failures counts the failures injected so far.
 * zq_alloc_calls counts every allocation attempt.  All three count the
 * calling thread's allocations only, so a test can reason about its own
 * calls while other threads run. */
inline constinit thread_local long zq_alloc_fail_countdown = 0;
inline constinit thread_local long zq_alloc_failures = 0;
inline constinit thread_local long zq_alloc_calls = 0;

inline bool zq_alloc_should_fail()
{
    ++zq_alloc_calls;
    if (zq_alloc_fail_countdown > 0 && --zq_alloc_fail_countdown == 0) {
        ++zq_alloc_failures;
        return true;
    }
    return false;
}

inline void *zq_malloc(size_t size)
{
    return zq_alloc_should_fail() ? nullptr : malloc(size ? size : 1);
}

inline void *zq_calloc(size_t count, size_t size)
{
    return zq_alloc_should_fail() ? nullptr : calloc(count ? count : 1, size ? size : 1);
}

/* On failure the old block is left as it was. */
inline void *zq_realloc(void *block, size_t size)
{
    return zq_alloc_should_fail() ? nullptr : realloc(block, size ? size : 1);
}

inline void zq_free(void *block)
{
    free(block);
}

/* Typed helpers. */
template <class T> inline T *zq_new_zeroed()
{
    return static_cast<T *>(zq_calloc(1, sizeof(T)));
}

/* The slot of an address in an open-addressing table of capacity slots
 * (a power of two), for the tables keyed by a record's address. */
inline uint32_t zq_address_slot(const void *address, uint32_t capacity)
{
    uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) >> 4;
    x *= 0x9E3779B97F4A7C15u;
    return static_cast<uint32_t>(x >> 32) & (capacity - 1);
}

/* ------------------------------------------------------------------ */
/* Limits                                                              */
/* ------------------------------------------------------------------ */

/* Deepest nesting of groups and repetitions the parser accepts; deeper
 * patterns fail with ZQ_ERR_TOO_BIG.  Every recursive walk left in the
 * library recurses at most once per nesting level, so this bounds stack
 * use well under 8 MB even in instrumented builds. */
#define ZQ_MAX_NESTING 5000

/* ------------------------------------------------------------------ */
/* Bitsets and translation                                              */
/* ------------------------------------------------------------------ */

extern "C" {

extern const zq_subset_t zq_subset_singletons[32];

/* Identity translation table, and the word-character table behind \w. */
extern const unsigned char zq_id_translation[256];
extern unsigned char re_syntax_table[256];

/* ------------------------------------------------------------------ */
/* Expression trees                                                     */
/* ------------------------------------------------------------------ */

/* 1 when a walk that loops over one child and recurses into the other
 * should loop over the left one: the child that continues a chain of the
 * node's own kind (alternations lean left, concatenations right), never a
 * leaf when the other side is not.  Unary nodes and nodes without a right
 * child go left. */
int zq_rexp_chain_left_p(const zq_rexp_node_t *node);
long zq_rexp_count_nodes(const zq_rexp_node_t *n, long limit);
/* Drops the second of two equal stars over one set in a row (a*a*). */
int zq_fold_repeated_stars(zq_rexp_node_t **tree);

/* ------------------------------------------------------------------ */
/* Hash table rules used across modules                                 */
/* ------------------------------------------------------------------ */

/* The slot a hash chooses at a level (0 to ZQ_HASH_MAX_DEPTH); it depends
 * only on the hash's low four bits. */
uint32_t zq_hash_slot(uint32_t hash, int level);

extern zq_hash_rules_t unfa_rules;
extern zq_hash_rules_t zq_effect_list_rules;
extern zq_hash_rules_t zq_state_set_rules;

/* Three-way comparison of interned effect lists: positive when a goes
 * before b.  Also orders state sets by state id (zq_state_set_compare). */
int zq_effect_list_compare(zq_effect_list_t *a, zq_effect_list_t *b);
int zq_state_set_compare(zq_state_set_t *a, zq_state_set_t *b);

/* ------------------------------------------------------------------ */
/* Machines                                                             */
/* ------------------------------------------------------------------ */

extern uint32_t zq_machine_counter;

/* zq_make_zq with the cache its superstates go to. */
zq_t *zq_make_zq_in(zq_cache_t *cache, int charset_size);

/* The interned effect lists or state sets of one machine: cells made in
 * blocks and found through an open-addressing index on (first member,
 * rest).  A machine can intern millions of cells (one state set per NFA
 * state of a long literal), more than a table of 16-slot levels finds
 * quickly, so the cells live here rather than in the record's two
 * zq_hash_t roots, which stay empty. */
struct zq_cell_block;
struct zq_intern_index {
    void **slots;
    size_t capacity; /* a power of two, or 0 before the first cell */
    size_t count;
    struct zq_cell_block *blocks;
};

/* What zq_make_zq allocates: the public record first, then the private
 * indexes.  Machines are only ever made by zq_make_zq. */
struct zq_carve_block;
struct zq_machine_record {
    zq_t machine;
    struct zq_intern_index effect_cells;
    struct zq_intern_index set_cells;
    size_t bytes; /* of its states, edges and futures */
    /* The blocks its states, edges, edge sets and futures are carved
     * from, newest first; they go all at once with the NFA. */
    struct zq_carve_block *carved;
    /* Its superstates, listed through links in their blocks (zqsuper.cpp). */
    zq_superstate_t *superstates;
    /* Unused, waiting in its universe's release queue: when the cache
     * needs room, all its superstates may go at once. */
    bool idle;
    /* Its NFA run over sets of states (zqsim.cpp), made when its
     * superstates thrash, and the bytes of text still to be scanned that
     * way before superstates are tried again. */
    struct zq_sim *sim;
    uint64_t sim_credit;
    uint64_t sim_lease; /* the credit given at the last switch */
    /* Cache misses its scans met, the NFA states of the superstates they
     * met them in, and the bytes the scans took, lately. */
    uint64_t scan_misses;
    uint64_t scan_work;
    uint64_t scan_bytes;
};

/* What the heap spends on a block beyond its bytes, about. */
#define ZQ_HEAP_CHUNK_OVERHEAD 16

inline struct zq_machine_record *zq_machine_record_of(zq_t *machine)
{
    return reinterpret_cast<struct zq_machine_record *>(machine);
}

/* About what a machine holds on the heap, superstates apart. */
size_t zq_machine_bytes(zq_t *machine);

/* The most a machine's states, edges and futures, and each of its two
 * cell indexes, may hold. */
extern "C" size_t zq_machine_limit;

inline bool zq_machine_may_grow(zq_t *machine, size_t bytes)
{
    return zq_machine_record_of(machine)->bytes + bytes <= zq_machine_limit;
}

/* Releases every interned cell of the machine and empties both indexes. */
void zq_release_interned(zq_t *machine);

/* Zeroed bytes (8-aligned) carved from the machine's blocks, which count
 * in its bytes; null without memory or past the machine's limit. */
void *zq_machine_carve(zq_t *machine, size_t size);
/* Gives back every block carved from. */
void zq_release_carved(zq_t *machine);

/* A cset edge whose label is carved with it, right after the edge record,
 * from a copy of set; zq_free_nfa frees labels of other edges only. */
zq_nfa_edge_t *zq_nfa_cset_edge(zq_t *machine, zq_nfa_state_t *from, zq_nfa_state_t *to,
                                zq_bitset_t set);
inline bool zq_label_carved_with(const zq_nfa_edge_t *edge)
{
    return edge->label == reinterpret_cast<intptr_t>(edge + 1);
}

/* ------------------------------------------------------------------ */
/* Superstate cache                                                     */
/* ------------------------------------------------------------------ */

extern const int zq_id_instruction_table[6];
extern const int zq_cache_bound;
extern const zq_transition_t zq_fail_step;

void *zq_cache_malloc(zq_cache_t *cache, int size);
void zq_cache_free(zq_cache_t *cache, int size, void *block);
void zq_release_superset_in_cache(zq_cache_t *cache, zq_superset_t *set);
int zq_superset_equal(void *stored, void *probe);
zq_hash_item_t *zq_superset_make_item(zq_hash_rules_t *cache, void *probe);

/* Byte size of a superstate with the given number of table entries. */
int zq_superstate_size(int charset_size);
/* The number of NFA states in a superstate's superset. */
int zq_superstate_members(zq_superstate_t *s);

/* Frees every superstate of the machine, with their classes and edges,
 * none of which anything outside the machine reaches; one a scanner still
 * rests on stays, emptied, for reclamation to free. */
void zq_forget_superstates(zq_t *machine);
/* The same for a machine that goes on: the pinned ones, emptied, stay its
 * own. */
void zq_shed_superstates(zq_t *machine);

/* Reclamation and the table writers, shared with the scanning primitives
 * and driven directly by the engine's tests. */
void *zq_cache_alloc_bounded(zq_cache_t *cache, int size);
int zq_reclaim_superstate(zq_cache_t *cache);
void zq_demote_superstate(zq_cache_t *cache);
void zq_rescue_superstate(zq_cache_t *cache, zq_superstate_t *s);
void zq_touch_superstate(zq_cache_t *cache, zq_superstate_t *s);
void zq_install_class(zq_superstate_t *s, zq_transition_t *entry, zq_bitset_t chars);
void zq_install_word(zq_superstate_t *s, zq_transition_t *entry, zq_subset_t bits, int first);

/* The two halves of a cache miss. */
int zq_compute_char_class(zq_t *machine, zq_dfa_edge_t **ring, zq_bitset_t bits,
                          zq_superstate_t *s, unsigned c);
int zq_add_dfa_edges(zq_t *machine, zq_dfa_edge_t **ring, zq_nfa_state_t *nfa_state,
                     zq_superstate_t *s);
zq_char_class_t *zq_make_char_class(zq_t *machine, zq_superstate_t *s, zq_bitset_t bits,
                                    zq_dfa_edge_t *ring);
int zq_build_destination(zq_t *machine, zq_dfa_edge_t *edge);

/* The entry byte c takes from s once every miss on the way is handled,
 * installed for the byte's whole class (for a table that has to be
 * filled anyway); null when a miss failed. */
zq_transition_t *zq_complete_entry(zq_t *machine, zq_superstate_t *s, unsigned char c);

/* Test-only consistency check of a cache: ring links and counts, entries
 * into superstates matching their incoming rings, charged bytes.  Returns
 * null when consistent, otherwise a static description of the fault. */
const char *zq_check_cache(zq_cache_t *cache);

/* Bytes of the cache's private superset index (its bucket array), which
 * are charged to the cache; 0 while it holds no indexed superset. */
long zq_superset_index_bytes(zq_cache_t *cache);

/* Bytes of the freed records a cache keeps, charged, for reuse. */
long zq_cache_spare_bytes(zq_cache_t *cache);

/* ------------------------------------------------------------------ */
/* Scanning                                                             */
/* ------------------------------------------------------------------ */

/* A growable list of positions; the owner keeps it between uses so that
 * steady-state scanning allocates nothing. */
struct zq_int_list {
    int *items;
    int count;
    int capacity;
};

/* False, leaving the list as it was, when growing it fails. */
bool zq_int_list_push(struct zq_int_list *list, int value);

/* Like zq_longest, but appends to ends every position (base + bytes taken)
 * at which the automaton is final, in increasing order; whether the text
 * fed before this piece is accepted is the caller's to ask.  1 when the
 * automaton died, 2 when the text ran out, -1 on failure (memory for the
 * list included), with the scanner empty after 1 and -1. */
int zq_scan_accepting_ends(zq_scanner_t *scanner, const unsigned char *text, int len, int base,
                           struct zq_int_list *ends);

/* Runs the scanner backwards, over text[to - 1] down to text[from] (an
 * automaton of the reversed expression), appending every position p at
 * which it is final after taking text[p], in decreasing order.  Results
 * as for zq_scan_accepting_ends. */
int zq_scan_accepting_starts(zq_scanner_t *scanner, const unsigned char *text, int from, int to,
                             struct zq_int_list *starts);

/* zq_scan_accepting_starts that keeps only the last position it would
 * append, the smallest, in *out (left alone when there is none).  Like
 * zq_scan_first_accepting_skipping it may go on by simulation, which
 * leaves the scanner empty: the caller lets go of it after the call. */
int zq_scan_earliest_start(int *out, zq_scanner_t *scanner, const unsigned char *text, int from,
                           int to);

/* For the automaton of "anything, then key" (a star of the set of every
 * byte, concatenated with key): puts the scanner on the superstate of the
 * same states less those of the star, so that from there on it follows
 * the matches of key begun at or before its position and begins no more.  0, 1 when the
 * machine is not of that shape, 2 when no match is under way, -1 without
 * memory (the scanner empty after 2 and -1). */
int zq_scan_stop_seeding(zq_scanner_t *scanner);

/* Stops at the first byte after which the automaton is final: 0 with *out
 * = base + bytes taken and the scanner resting there; otherwise as
 * zq_fit_p's 1, 2 and -1. */
int zq_scan_first_accepting(int *out, int base, zq_scanner_t *scanner, const unsigned char *text,
                            int len);

/* zq_scan_first_accepting that also stops, with 3, *home_at = base +
 * bytes taken and the scanner resting there, when a byte leads it to the
 * superstate home (which must not be final). */
int zq_scan_first_accepting_homing(int *out, int *home_at, int base, zq_scanner_t *scanner,
                                   const unsigned char *text, int len, zq_superstate_t *home);

/* A set of bytes to skip ahead to: member[b] is 1 for the bytes of the
 * set.  Sets of up to four runs of consecutive values are searched a block
 * at a time, larger ones byte by byte through the table. */
#define ZQ_FINDER_RUNS 4
struct zq_byte_finder {
    int runs; /* runs of consecutive members, or -1 when more than ZQ_FINDER_RUNS */
    int members;
    unsigned char low[ZQ_FINDER_RUNS];
    unsigned char high[ZQ_FINDER_RUNS];
    unsigned char member[256];
};

void zq_byte_finder_init(struct zq_byte_finder *finder, const unsigned char member[256]);

/* The first position from `from` on, below `to`, whose byte is in the
 * set; `to` when there is none. */
int zq_byte_finder_next(const struct zq_byte_finder *finder, const unsigned char *text, int from,
                        int to);

/* The first position p from `from` on, below `to`, whose byte is in the
 * first set and whose byte at p + gap is in the second; `to` when there
 * is none.  Bytes up to to - 1 + gap are read. */
int zq_byte_finder_next_pair(const struct zq_byte_finder *first,
                             const struct zq_byte_finder *second, int gap,
                             const unsigned char *text, int from, int to);

/* For the scanner's current superstate, marks in leaving[b] (1 or 0)
 * whether byte b leads anywhere but back to it (a dead end counts as
 * leaving) and in live[b] whether b leads to a superstate at all; either
 * array may be null.  Fills the table entries it has to: 0, or -1 when a
 * cache miss failed.  The scanner keeps its superstate either way. */
int zq_scan_byte_targets(zq_scanner_t *scanner, unsigned char leaving[256],
                         unsigned char live[256]);

/* The byte that leads the scanner's current superstate where the most
 * bytes lead it (an unanchored automaton's superstate of "nothing under
 * way"), filling the table entries it has to; -1 when a cache miss
 * failed. */
int zq_scan_idle_byte(zq_scanner_t *scanner);

/* zq_scan_first_accepting that, whenever the scan is in superstate home,
 * skips to the next byte of `leave`: home must not be final, every byte
 * outside `leave` must lead it back to itself, and the caller keeps it
 * pinned for the call.  When the machine's superstates are built again
 * and again without much progress, the scan goes on by simulation
 * (zq_sim_scan) and leaves the scanner empty whatever it
 * returns; the caller lets go of the scanner after the call. */
int zq_scan_first_accepting_skipping(int *out, int base, zq_scanner_t *scanner,
                                     const unsigned char *text, int len, zq_superstate_t *home,
                                     const struct zq_byte_finder *leave);

/* A pattern that is a fixed string of byte sets (a literal, or one under
 * case folding): the sets in order, borrowed from the tree, and the two
 * positions of sets of at most two bytes that a search compares a block
 * at a time before checking the rest. */
#define ZQ_SET_STRING_LONGEST 64
struct zq_set_string {
    int length; /* 0 when the pattern is not one */
    zq_bitset_t sets[ZQ_SET_STRING_LONGEST];
    int anchor[2];
    unsigned char anchor_bytes[2][2];
};

/* Fills in *out when the tree is a concatenation of byte sets, at most
 * ZQ_SET_STRING_LONGEST long, one of which has at most two members;
 * otherwise out->length is 0. */
void zq_set_string_of(zq_rexp_node_t *tree, struct zq_set_string *out);

/* The first position p from `from` on with the string at p..p+length
 * inside `to`, or -1. */
int zq_set_string_find(const struct zq_set_string *string, const unsigned char *text, int from,
                       int to);

/* Runs the machine's NFA over sets of its states from the members of
 * superset from, over text[first] to text[last - 1], or back from
 * text[last - 1] to text[first]: after each byte text[i] that leaves it
 * final it calls note(closure, i), which gives 1 to go on, 0 to stop with
 * 0, or -1 to stop with -1.  Going forwards, whenever it is in the set of
 * superset home (when home is not null) it skips to the next byte of
 * leave.  1 when no match continues, 2 when the text ran out (with
 * *reached, when reached is not null, the superset of the states reached,
 * unheld), -1 without memory, -3 when the machine cannot be run so;
 * *scanned says how many bytes it took.  Touches no superstate. */
typedef int (*zq_sim_note_t)(void *closure, int i);
int zq_sim_scan(zq_t *machine, zq_superset_t *from, const unsigned char *text, int first,
                int last, bool backwards, zq_superset_t *home,
                const struct zq_byte_finder *leave, zq_sim_note_t note, void *closure,
                zq_superset_t **reached, int *scanned);
/* When the POSIX layer's scans go by simulation: 1 (the default) while a
 * machine's superstates thrash, 0 never, 2 from a machine's first miss on;
 * tests compare them.  A setting, like zq_speed_paths. */
extern int zq_scan_simulation;

/* Bytes the simulation of a machine holds (0 when it has none), and the
 * most its memo of sets may hold. */
size_t zq_sim_bytes(zq_t *machine);
extern const size_t zq_sim_memo_most;

/* Frees the simulation of a machine, if any. */
void zq_sim_free(zq_t *machine);
/* Whether a machine's simulation found that it cannot run it. */
bool zq_sim_unsupported(const struct zq_sim *sim);

/* Puts the scanner on superstate s, pinning it, after giving up the
 * superstate it was on; for scans that start over and over from one
 * superstate the caller keeps pinned. */
void zq_scan_rest_on(zq_scanner_t *scanner, zq_superstate_t *s);

/* ------------------------------------------------------------------ */
/* Solution search and execution                                        */
/* ------------------------------------------------------------------ */

/* Counts, on the calling thread, the memory failures the solution search
 * has met (an allocation, an automaton or a superstate that could not be
 * made).  The search ends at once when one happens below it, and the
 * execution layer compares the count before and after a search to tell
 * "no match" from "no memory". */
#define zq_solve_memory_failures (zq_thread.memory_failures)

/* 1 (the default) lets execution and the enumerator take their shortcuts:
 * the whole-subject rejection, fast starts, candidate ends and candidate
 * splits found by one scan.  0 runs the plain search, which gives the same
 * results; tests compare the two.  A setting: set it before threads run. */
extern int zq_speed_paths;

/* zq_basic_make_solutions with the length of the whole subject, which the
 * word and buffer contexts need. */
zq_solutions_t *zq_basic_make_solutions_n(struct zq_regmatch *regs, zq_rexp_node_t *exp,
                                          zq_rexp_node_t **group_nodes, int start, int end,
                                          unsigned char *context_flags, const unsigned char *text,
                                          int subject_length);

/* The same, for an expression that outlives the search (an execution's
 * tree, which its binding holds): the search borrows it instead of
 * counting a reference on a node other threads may be reading. */
zq_solutions_t *zq_basic_make_solutions_borrowed(struct zq_regmatch *regs, zq_rexp_node_t *exp,
                                                 zq_rexp_node_t **group_nodes, int start,
                                                 int end, unsigned char *context_flags,
                                                 const unsigned char *text, int subject_length);

/* zq_make_solutions for an expression that outlives the search. */
zq_solutions_t *zq_make_solutions_borrowing(struct zq_regmatch *regs, zq_unfaniverse_t *universe,
                                            zq_rexp_node_t *exp, zq_rexp_node_t **group_nodes,
                                            int cset_size, int start, int end, zq_vmfn_t vmfn,
                                            zq_contextfn_t contextfn, void *closure);

/* The reverse of an automaton's (simplified) expression, read right to
 * left, as a new tree (null for a null tree).  False when memory runs out
 * or the tree has a node no automaton reverses. */
bool zq_solve_reverse(zq_rexp_node_t *n, zq_rexp_node_t **out);

/* zq_unfa for an expression whose zq_rexp_hash (seed 0) is known. */
zq_unfa_t *zq_unfa_hashed(zq_unfaniverse_t *universe, zq_rexp_node_t *expression,
                          int charset_size, uint32_t hash);

/* 0 keeps the shape of a pattern unknown, so that every division is
 * searched to the end; tests compare the two.  A setting, like
 * zq_speed_paths. */
extern int zq_solve_pruning;

/* Bracket the searches over one pattern's tree during an execution:
 * between them the enumerator knows where the pattern's groups and back
 * references lie (the shape, kept in the binding), and so which failures
 * no other division of a stretch could change.  groups is the number of
 * registers (re_nsub). */
struct zq_binding;
void zq_solve_shape_begin(struct zq_binding *binding, zq_rexp_node_t *tree, int groups);
void zq_solve_shape_end(void);

/* While an execution of a pattern with back references is under way: the
 * pattern followed by any text, which matches a stretch when the pattern
 * matches a beginning of it; borrowed.  Null when the pattern has no back
 * reference (or without memory). */
zq_rexp_node_t *zq_solve_open_tree(void);

/* While the shape is known: false when no match from start that ends by
 * end can be, because the pattern's group is followed by a reference to
 * it and no end of the group leaves its bytes again within the reference's
 * reach.  True when it may, or when the pattern is not of that form. */
bool zq_solve_start_may_match(int start, int end, int length, const unsigned char *text);

/* For the walk over the starts: the shape of preg under the thread's
 * binding when the pattern is of that form, else null; then the same
 * check with the subject's end as the bound, true when it would have to
 * look more than a few thousand bytes on.  The shape lives as long as the
 * binding. */
struct zq_solve_shape *zq_solve_walk_shape(const struct zq_regex *preg);
bool zq_solve_walk_may_match(struct zq_solve_shape *shape, int start, int length,
                             const unsigned char *text);

/* How often byte c should occur in text, roughly: a share of positions. */
double zq_exec_byte_share(int c);

/* A pattern that is a set of literals (zqlitset.cpp): an alternation of
 * concatenations of byte sets, alone or in one group, with a word context
 * before and after it or not.  zq_litset_of gives 0 with *out null when
 * the tree has not that shape, -1 without memory. */
struct zq_litset;
int zq_litset_of(const zq_rexp_node_t *tree, struct zq_litset **out);
void zq_litset_free(struct zq_litset *set);
/* The most 4-byte entries of a set's tables of states by classes.  A
 * setting, lowered by tests to reach the walk of the trie. */
extern int zq_litset_table_entries;

/* The leftmost-longest match in text[from, to) of a subject of length
 * to, with register 0 and the group's register: 0, or ZQ_REG_NOMATCH. */
int zq_litset_find(const struct zq_litset *set, struct zq_regmatch *regs, int from, int to,
                   const unsigned char *text);

/* For tests: the length of the run of byte sets regexec may skip to for
 * the pattern (0 when there is none; it does not when the bytes that lead
 * its unanchored automaton out of idle should be rarer), with its bytes as
 * a string in plain when every set holds one byte and they fit in size;
 * -1 without memory. */
int zq_exec_required_run(const struct zq_regex *preg, char *plain, int size);

/* The registers of the first solution of the pattern over start..end,
 * found in one pass over the stretch for a pattern without back
 * references (zqcapture.cpp): ZQ_RESULT_MATCH with the group registers
 * written, ZQ_RESULT_NONE with none written, or ZQ_CAPTURE_UNHANDLED,
 * registers as they were, when the capture does not take the pattern or
 * the stretch and the solution search must run.  flags is the context
 * flags byte for a match ending at end.  Off with zq_speed_paths 0. */
#define ZQ_CAPTURE_UNHANDLED (-3)
int zq_capture(struct zq_regmatch *regs, const struct zq_regex *preg, unsigned char flags,
               int start, int end, int length, const unsigned char *text);

/* For a pattern the capture finds in one pass with no end given (sets and
 * runs, contexts only before the first byte): the leftmost-longest match
 * from a start in first..length, starts tried by the fastmap.  0 with
 * the registers written, ZQ_REG_NOMATCH, or ZQ_CAPTURE_UNHANDLED when the
 * pattern is not one of those or the starts cost too much, with *resume
 * the first start not yet ruled out.  flags as for the subject's end. */
int zq_capture_find(struct zq_binding *binding, struct zq_regmatch *regs,
                    const struct zq_regex *preg, unsigned char flags, int first, int length,
                    const unsigned char *text, int *resume);

int zq_regexec(struct zq_regmatch *regs, const struct zq_regex *preg, unsigned char *context_flags,
               int first_start, int last_start, const unsigned char *text);
int zq_regmatch(struct zq_regmatch *regs, const struct zq_regex *preg,
                unsigned char *context_flags, int start, int length, const unsigned char *text);

/* The POSIX entry points under internal names.  The exported regcomp and
 * friends call these; tests call them directly because the test programs
 * also carry the C library's <regex.h>. */
int zq_posix_regcomp(struct zq_regex *preg, const char *pattern, int cflags);
size_t zq_posix_regerror(int errcode, const struct zq_regex *preg, char *errbuf,
                         size_t errbuf_size);
void zq_posix_regfree(struct zq_regex *preg);
int zq_posix_regexec(const struct zq_regex *preg, const char *string, size_t nmatch,
                     struct zq_regmatch *pmatch, int eflags);
int zq_posix_regnexec(const struct zq_regex *preg, int length, const char *string, size_t nmatch,
                      struct zq_regmatch *pmatch, int eflags);

/* POSIX constants under internal names, for the same reason. */
#define ZQ_REG_EXTENDED 1
#define ZQ_REG_ICASE 2
#define ZQ_REG_NEWLINE 4
#define ZQ_REG_NOSUB 8
#define ZQ_REG_NOTBOL 1
#define ZQ_REG_NOTEOL 2
#define ZQ_REG_NOMATCH 1
#define ZQ_REG_ESPACE 12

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
 *     (zqsuper.cpp), under its lock;
 *   - settings read by every thread and written by none while others
 *     run: zq_basic_unfaniverse_delay, zq_kept_automata_limit, zq_machine_limit,
 *     zq_speed_paths, zq_solve_pruning, zq_keep_bindings.
 * Everything else that changes belongs to a compiled pattern (its private
 * record, zq_pattern, and the trees it owns, immutable once compiled but
 * for memos published once) or to one thread (zq_context below).
 */
extern uint64_t zq_patterns_freed;
/* Bytes of unused automata a thread keeps for patterns compiled again. */
extern size_t zq_kept_automata_limit;

/* The private record of a pattern compiled by regcomp, reached in constant
 * time through entry 0 of its group array (which no group uses).  It
 * lives while the regex_t or any thread's binding holds a reference. */
struct zq_context;
struct zq_binding;
struct zq_pattern {
    int refs;  /* atomic */
    int freed; /* atomic: regfree has let go of it */
    /* The first thread to execute the pattern finds its binding here, in
     * one step; the others through their tables.  Only that thread reads
     * or writes binding. */
    struct zq_context *owner; /* atomic, set once */
    struct zq_binding *binding;
};

/* What one thread keeps for one pattern it has executed: the execution's
 * derived trees, automata and start states (zqexec.cpp) and the solution
 * search's shape, reversals and resolved automata (zqsolve.cpp).  A
 * binding holds a reference to its pattern record and to the tree it was
 * made for, and uses of the automata it found, all in its thread's
 * universe. */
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

    bool reaper_armed; /* the thread's end will release what is here */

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
struct zq_pattern *zq_pattern_of(const struct zq_regex *preg);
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

/* The module halves of a binding. */
void zq_exec_pattern_free(struct zq_exec_pattern *exec);
void zq_solve_pattern_free(struct zq_solve_pattern *solve);
void zq_capture_pattern_free(struct zq_capture_pattern *capture);

/* Gives back the solution search's memo of failures, all of it or only
 * when it grew past its steady size. */
void zq_solve_memo_release(struct zq_context *c, bool all);

/* A new cache like the library's own, with the given byte budget; null
 * without memory. */
zq_cache_t *zq_make_cache(int budget);

/* Releases a superstate cache made for a thread: every superstate and
 * superset it holds (the machines must be gone) and the record. */
void zq_cache_destroy(zq_cache_t *cache);

/* Gives back every record of a universe, machines included; for a
 * thread's own universe when the thread ends. */
void zq_unfaniverse_destroy(zq_unfaniverse_t *universe);

/* Brings scratch lists that grew past their steady size back down. */
void zq_context_trim(void);

/* ------------------------------------------------------------------ */
/* Debug printers                                                       */
/* ------------------------------------------------------------------ */

extern const char *const node_type_names[9];
void print_cset(int size, zq_bitset_t set);
void spaces(int n);
void unparse_print_rexp(int size, zq_rexp_node_t *node);
void print_nfa_state(zq_t *machine, zq_nfa_state_t *state);
void print_nfa(zq_t *machine);

} /* extern "C" */

#endif /* ZQINT_H */
