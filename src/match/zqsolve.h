/* SPDX-License-Identifier: MIT */
/*
 * match/zqsolve.h - what the files of the solution search share: the
 * record of a search, the records a thread keeps per pattern, and the
 * steps one file takes from another.
 */
#ifndef ZQ_SOLVE_H
#define ZQ_SOLVE_H

#include "match/zqmatch.h"

/* The candidate division points of every live search, one segment per
 * search, pushed as searches enter their first division and popped as
 * they go: each segment is its positions in increasing order, then the
 * index where it starts, then 1 while its search lives.  A search made
 * after another is freed before it or with it, so the top of the stack is
 * almost always the segment being given back; one freed below the top
 * waits until those above it go.  The stack is the thread's
 * (zq_thread.split_stack). */
#define zq_solve_split_stack (zq_thread.split_stack)

/* Node to automaton record, by the node's address: every entry holds a
 * reference to its node, so that the address stays its own, and a use of
 * its record.  Open addressing; capacity a power of two. */
struct zq_node_map {
    struct entry {
        zq_rexp_node_t *node;
        zq_unfa_t *record;
    };
    entry *entries;
    uint32_t count;
    uint32_t capacity;
};

/* What the enumerator knows of the pattern under way, so that it can stop
 * dividing a stretch once the rest of it has failed in a way no division
 * could change.  Per observed node, by id: the back references below it
 * (digit bits), the range of group numbers below it, and the longest and
 * shortest stretch it can match, counted as the search counts, so that a
 * search over a stretch no match fits ends at once (a{100} inside a
 * repetition would otherwise be tried at every length).  Per group: the
 * register clock at its last write, which tells which registers an
 * abandoned attempt wrote. */
struct zq_solve_shape {
    zq_rexp_node_t *tree; /* a reference is held, so the address stays its own */
    int ids;
    uint16_t *refs;
    int *group_lo; /* above group_hi when there is none */
    int *group_hi;
    const zq_rexp_node_t **nodes; /* the node of each id, which alone the bounds are for */
    int *longest;                 /* -1: no bound */
    int *shortest;
    int *unit_longest; /* of a repetition's operand, as above */
    int *unit_shortest;
    int groups;
    uint64_t *touched;
    /* The pattern followed by any text (see zq_solve_open_tree), made on
     * first use; open_tried says that it was. */
    zq_rexp_node_t *open;
    bool open_tried;
    /* The pattern read as a group with its reference after it (see
     * zq_solve_start_may_match), found on first use: repeat_group 0 when
     * the pattern is not of that form. */
    bool repeat_tried;
    int repeat_group;
    int repeat_lead;    /* bytes before the group */
    int repeat_gap_min; /* bytes between the group and its reference */
    int repeat_gap_max; /* -1: no bound */
    zq_unfa_t *repeat_dfa; /* the group's simplified form */
    zq_unfa_t *repeat_gap; /* the gap's, null when the gap is empty */
    unsigned char repeat_gap_live[256]; /* the bytes the gap's automaton may begin with */
    unsigned char repeat_alphabet[256]; /* the bytes the group may hold */
    unsigned char repeat_gap_alphabet[256]; /* the bytes the gap may hold */
    bool repeat_empty;     /* whether the group's automaton takes the empty text */
    /* Word contexts before the group, each with the bytes before it. */
    int repeat_words;
    char repeat_word[4];
    int repeat_word_at[4];
};

/* A reversed tree, kept with a reference to the tree it reverses. */
struct zq_solve_reversal {
    zq_rexp_node_t *forward;
    zq_rexp_node_t *reversed;
};

/* The enumerator's half of a binding.  The same automaton is asked for
 * again and again, through the expression a search is made for (armed:
 * the automaton of it or of its simplified form) and through expressions
 * that are equal without being the same node (the three groups of
 * ([a-z]+) ([a-z]+) ([a-z]+) each have their own child), whose lookup by
 * structure would hash a whole subtree every time; both are found here by
 * address instead, once per thread and pattern. */
struct zq_solve_pattern {
    zq_node_map armed;
    zq_node_map found;
    zq_node_map rests; /* a repetition to its reversed automaton */
    zq_solve_shape shape; /* tree null when there is none */
    zq_solve_reversal *reversals;
    int reversal_count;
    int reversal_capacity;
};

zq_unfa_t *zq_node_map_find(const zq_node_map *map, const zq_rexp_node_t *node);
void zq_node_map_put(zq_node_map *map, zq_rexp_node_t *node, zq_unfa_t *record);
zq_solve_pattern *zq_solve_pattern_for(const zq_solutions_t *s);
zq_unfa_t *zq_solve_unfa(zq_solutions_t *s, zq_rexp_node_t *key);
bool zq_solve_empty_depends_on_place(const zq_rexp_node_t *n);
zq_rexp_node_t *zq_solve_reversal_of(zq_solutions_t *s, zq_rexp_node_t *forward);

#endif /* ZQ_SOLVE_H */
