/* SPDX-License-Identifier: MIT */
/*
 * exec/zqexec.h - regexec's walks and the set-of-literals matcher, for
 * the POSIX layer and the tests.
 */
#ifndef ZQ_EXEC_H
#define ZQ_EXEC_H

#include "match/zqmatch.h"

extern "C" {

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

/* What regexec does for the pattern (exec/zqplan.h), decided from its
 * analysed tree into *out; 0, or -1 without memory.  regcomp keeps it in
 * the pattern's private record, which frees it with zq_plan_free. */
struct zq_plan;
int zq_plan_make(const struct zq_regex *preg, struct zq_plan **out);
void zq_plan_free(struct zq_plan *plan);

int zq_regexec(struct zq_regmatch *regs, const struct zq_regex *preg, unsigned char *context_flags,
               int first_start, int last_start, const unsigned char *text);
int zq_regmatch(struct zq_regmatch *regs, const struct zq_regex *preg,
                unsigned char *context_flags, int start, int length, const unsigned char *text);

void zq_exec_pattern_free(struct zq_exec_pattern *exec);

} /* extern "C" */

#endif /* ZQ_EXEC_H */
