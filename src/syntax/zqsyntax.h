/* SPDX-License-Identifier: MIT */
/*
 * syntax/zqsyntax.h - names the syntax stage shares with the later ones:
 * the nesting limit, the translation tables and the walks' chain rule.
 */
#ifndef ZQ_SYNTAX_H
#define ZQ_SYNTAX_H

#include "base/zqbase.h"

/* Deepest nesting of groups and repetitions the parser accepts; deeper
 * patterns fail with ZQ_ERR_TOO_BIG.  Every recursive walk left in the
 * library recurses at most once per nesting level, so this bounds stack
 * use well under 8 MB even in instrumented builds. */
#define ZQ_MAX_NESTING 5000

/* The iv of the top node of a tree that stands for one UTF-8 character
 * (an alternation of chains of byte sets, or the chain of a literal): the
 * capture takes such a tree as the set of its one-byte members, over
 * stretches of ASCII. */
#define ZQ_UTF8_CHARACTER 0x7538

extern "C" {

/* Identity translation table, and the word-character table behind \w. */
extern const unsigned char zq_id_translation[256];
extern unsigned char re_syntax_table[256];

/* 1 when a walk that loops over one child and recurses into the other
 * should loop over the left one: the child that continues a chain of the
 * node's own kind (alternations lean left, concatenations right), never a
 * leaf when the other side is not.  Unary nodes and nodes without a right
 * child go left. */
int zq_rexp_chain_left_p(const zq_rexp_node_t *node);
long zq_rexp_count_nodes(const zq_rexp_node_t *n, long limit);
/* Drops the second of two equal stars over one set in a row (a*a*). */
int zq_fold_repeated_stars(zq_rexp_node_t **tree);

} /* extern "C" */

#endif /* ZQ_SYNTAX_H */
