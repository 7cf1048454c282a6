/* SPDX-License-Identifier: MIT */
/*
 * automata/zqautomata.h - machines, the superstate cache and the scans
 * over text, as the later stages and the engine's tests see them.
 */
#ifndef ZQ_AUTOMATA_H
#define ZQ_AUTOMATA_H

#include "base/zqthread.h"
#include "syntax/zqsyntax.h"

extern "C" {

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

/* Bytes that no label tells apart share a class: `of` maps a byte to its
 * class, `rep` a class to its lowest byte. */
struct zq_byte_classes {
    int count;
    uint8_t of[256];
    uint8_t rep[256];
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
    /* Its superstates, listed through links in their blocks (zqsuperstate.cpp). */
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
    /* The entry of a byte in its superstates' tables: the byte itself,
     * or its byte class once the machine's tables go by class (zqclass.cpp),
     * which `classes` then holds. */
    uint8_t byte_index[256];
    bool by_class;
    struct zq_byte_classes classes;
};

/* What the heap spends on a block beyond its bytes, about. */
#define ZQ_HEAP_CHUNK_OVERHEAD 16

inline struct zq_machine_record *zq_machine_record_of(zq_t *machine)
{
    return reinterpret_cast<struct zq_machine_record *>(machine);
}

/* ------------------------------------------------------------------ */
/* Byte classes (zqclass.cpp)                                           */
/* ------------------------------------------------------------------ */

/* Numbers the distinct sets among count labels of 256 bits: index[i] is
 * the number of labels[i], distinct[j] the first label numbered j (room
 * for count).  How many there are, or -1 without memory. */
long zq_number_labels(const zq_subset_t *const *labels, uint32_t count, uint32_t *index,
                      const zq_subset_t **distinct);
/* The classes of bytes that none of count distinct labels tells apart. */
void zq_byte_classes_of(zq_byte_classes *out, const zq_subset_t *const *labels, uint32_t count);
/* The classes of a machine's cset edges; false without memory. */
bool zq_machine_byte_classes(zq_t *machine, zq_byte_classes *out);
/* Makes the tables of the machine's superstates go by its byte classes;
 * before its first superstate, once its NFA is complete.  Without memory
 * they stay one entry per byte. */
void zq_machine_use_byte_classes(zq_t *machine);
/* How many entries the machine's superstate tables have. */
inline int zq_machine_table_entries(zq_t *machine)
{
    const zq_machine_record *record = zq_machine_record_of(machine);
    return record->by_class ? record->classes.count : machine->charset_size;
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

/* Marks the NFA states a superstate's destination holds while it is
 * gathered (zqmiss.cpp); zqnfa.cpp keeps the bits below for itself. */
#define ZQ_STATE_GATHERED 0x40u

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
/* How many entries a superstate's table has: one per byte class of its
 * machine, or one per byte. */
int zq_superstate_entries(zq_superstate_t *s);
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

/* For a pattern that is a string of byte sets and UTF-8 characters but
 * not of byte sets alone: a run of its byte sets (the first of eight or
 * more, else the longest, up to ZQ_SET_STRING_LONGEST) as a set string
 * every match holds, from *least to *most bytes after the match's start;
 * otherwise out->length is 0. */
void zq_lead_string_of(zq_rexp_node_t *tree, struct zq_set_string *out, int *least, int *most);

/* Where the match of such a string (tree) from at ends, or -1 when there
 * is none; there is one way at most, as the alternatives of a character
 * begin with bytes of their own.  Bytes up to end are read. */
int zq_lead_string_match(const zq_rexp_node_t *tree, const unsigned char *text, int at, int end);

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
/* zq_scan_idle_byte for the superstate of superset start, by simulation,
 * with leaving[] filled as zq_scan_byte_targets fills it for the
 * superstate that byte leads to (all 1 when it leads nowhere); -1 when
 * the machine cannot be run so or memory ran out.  Touches no superstate:
 * for starts of so many states that building a superstate per byte class
 * costs more than the search. */
int zq_sim_idle_byte(zq_t *machine, zq_superset_t *start, unsigned char leaving[256]);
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

/* zq_unfa for an expression whose zq_rexp_hash (seed 0) is known. */
zq_unfa_t *zq_unfa_hashed(zq_unfaniverse_t *universe, zq_rexp_node_t *expression,
                          int charset_size, uint32_t hash);

/* Bytes of unused automata a thread keeps for patterns compiled again. */
extern size_t zq_kept_automata_limit;

/* A new cache like the library's own, with the given byte budget; null
 * without memory. */
zq_cache_t *zq_make_cache(int budget);

/* Releases a superstate cache made for a thread: every superstate and
 * superset it holds (the machines must be gone) and the record. */
void zq_cache_destroy(zq_cache_t *cache);

/* Gives back every record of a universe, machines included; for a
 * thread's own universe when the thread ends. */
void zq_unfaniverse_destroy(zq_unfaniverse_t *universe);

} /* extern "C" */

#endif /* ZQ_AUTOMATA_H */
