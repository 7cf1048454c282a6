/* SPDX-License-Identifier: MIT */
/*
 * debug/zqdebug.h - the dumps, for tools and tests.
 */
#ifndef ZQ_DEBUG_H
#define ZQ_DEBUG_H

#include "base/zqbase.h"

extern "C" {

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

#endif /* ZQ_DEBUG_H */
