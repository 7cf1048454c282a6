/* SPDX-License-Identifier: MIT */
/*
 * exec/zqplan.h - what regexec does for a pattern, decided once when the
 * pattern is compiled and kept with its private record, so that no call
 * decides it again: the walk, what finds its candidates, and what gives
 * the registers.  Every thread reads it; nothing writes it after regcomp.
 */
#ifndef ZQ_PLAN_H
#define ZQ_PLAN_H

#include "exec/zqexec.h"

/* The walk a call takes while the speed paths are on. */
enum zq_plan_walk : unsigned char {
    ZQ_PLAN_PLAIN,     /* no tree: every start and end, each by the search */
    ZQ_PLAN_ONE_START, /* anchored outside newline mode: the first start alone */
    ZQ_PLAN_STARTS,    /* the walk over the starts behind the scout */
};

/* What finds the matches of the walk over the starts. */
enum zq_plan_finder : unsigned char {
    ZQ_PLAN_AUTOMATON,  /* the unanchored automaton finds where they end */
    ZQ_PLAN_SET_STRING, /* a fixed string of byte sets, compared a block at a time */
    /* A string of single bytes too long for a set string: the automaton of
     * a long literal has a superstate per byte, each as large as the
     * literal's periods make it, so it is searched for as a string
     * instead (memmem is linear). */
    ZQ_PLAN_LITERAL,
    ZQ_PLAN_LITSET, /* a set of literals, by one pass of a trie */
};

/* What gives the groups once a match's extent is known. */
enum zq_plan_capture : unsigned char {
    ZQ_PLAN_NO_GROUPS,       /* nothing observed: the automaton tells the match */
    ZQ_PLAN_GROUPS_ONLY,     /* groups alone: the one-pass capture, else the search */
    ZQ_PLAN_CONTEXTS,        /* contexts or counts too: the same */
    ZQ_PLAN_BACK_REFERENCES, /* back references: the search */
};

/* A run of byte sets every match holds somewhere, the rarest of them,
 * found as zq_exec_find_set_run finds one: a subject without it holds no
 * match.  length 0 when there is none rare enough to pay. */
#define ZQ_PLAN_REQUIRED_RUN 16
struct zq_exec_required {
    int length;
    bool plain;
    int anchor;
    unsigned char bytes[ZQ_PLAN_REQUIRED_RUN];
    zq_bitset_t sets[ZQ_PLAN_REQUIRED_RUN]; /* borrowed from the pattern's tree */
    int pair_at; /* the sets tested together, first and last */
    int pair_gap;
    zq_byte_finder first;
    zq_byte_finder last;
};

struct zq_plan {
    /* The tree it was made for, with a reference: a client may give the
     * record another tree after regcomp, and then this plan is not its. */
    zq_rexp_node_t *tree;
    zq_plan_walk walk;
    zq_plan_finder finder;
    zq_plan_capture capture;
    /* The finder's own records, read by every thread. */
    struct zq_litset *litset;
    unsigned char *literal;
    int literal_length;
    /* What the tree tells the scout of every thread (see zq_exec_scout). */
    bool all_written;
    bool groups_only;
    bool refers_back;
    bool edges_only;
    /* The pattern is its finder's string and nothing else (no groups, no
     * contexts): the string's first occurrence is the match, so a call
     * needs neither the thread's state nor automata. */
    bool direct;
    int only_byte;
    int lead;
    int trail;
    int end_contexts[4];
    int end_context_count;
    uint32_t end_bytes[8];
    /* The set string, its sets borrowed from the pattern's tree. */
    zq_set_string string;
    zq_exec_required *required; /* for the walk of one start; owned, null when none */
    /* What a string of sets and UTF-8 characters begins with, when the
     * pattern is one: starts are looked for by it and tried one by one,
     * before any other finder but a literal or a set of literals. */
    zq_set_string leading;
    int leading_least, leading_most; /* bytes between a match's start and it */
};

/* The plan of preg's private record when it is direct and still the
 * record's, else null; reads nothing of the thread's.  Inline: every call
 * asks it first. */
inline const zq_plan *zq_plan_direct(const struct zq_regex *preg)
{
    const zq_pattern *pattern = zq_pattern_of(preg);
    const zq_plan *plan = pattern ? pattern->plan : nullptr;
    return plan && plan->direct && plan->tree == preg->tree && zq_speed_paths ? plan : nullptr;
}

/* The first match of a direct plan from first_start to last_start into
 * *so and *eo: 0, or ZQ_REG_NOMATCH. */
int zq_plan_find_direct(const zq_plan *plan, const struct zq_regex *preg, int first_start,
                        int last_start, const unsigned char *text, int *so, int *eo);

#endif /* ZQ_PLAN_H */
