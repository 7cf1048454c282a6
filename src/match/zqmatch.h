/* SPDX-License-Identifier: MIT */
/*
 * match/zqmatch.h - the solution search and the capture, for the
 * execution layer.
 */
#ifndef ZQ_MATCH_H
#define ZQ_MATCH_H

#include "automata/zqautomata.h"

extern "C" {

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
 * runs, contexts only before the first byte, '$' only after the last): the
 * leftmost-longest match from a start in first..length, starts tried by
 * the fastmap.  0 with the registers written, ZQ_REG_NOMATCH, or
 * ZQ_CAPTURE_UNHANDLED when the pattern is not one of those or the starts
 * cost too much, with *resume the first start not yet ruled out.  A
 * pattern ending with '$' is left alone (ZQ_CAPTURE_WANTS_BOUND) until
 * the caller has bounded first by where a match ending at the subject's
 * end can begin (bounded).  flags as for the subject's end. */
#define ZQ_CAPTURE_WANTS_BOUND (-4)
/* Where starts may be, when not wherever the fastmap admits one: the next
 * from `from` on, below to, or -1; every match begins at one. */
struct zq_capture_starts {
    int (*next)(const void *finder, const unsigned char *text, int from, int to);
    const void *finder;
};
int zq_capture_find(struct zq_binding *binding, struct zq_regmatch *regs,
                    const struct zq_regex *preg, unsigned char flags, int first, int length,
                    const unsigned char *text, int *resume, bool bounded,
                    const struct zq_capture_starts *starts = nullptr);

/* The module halves of a binding. */

void zq_solve_pattern_free(struct zq_solve_pattern *solve);
void zq_capture_pattern_free(struct zq_capture_pattern *capture);

/* Gives back the solution search's memo of failures, all of it or only
 * when it grew past its steady size. */
void zq_solve_memo_release(struct zq_context *c, bool all);
/* Frees the thread's spare search records. */
void zq_solve_spares_release(struct zq_context *c);

} /* extern "C" */

#endif /* ZQ_MATCH_H */
