// SPDX-License-Identifier: MIT
/*
 * zqcset.cpp - character sets: bitsets with one member per character code,
 * on the general heap.  A set is a bare block of words with no header, and
 * has exactly one owner.
 */
#include "syntax/zqsyntax.h"

extern "C" {

zq_bitset_t zq_cset(int cset_size)
{
    size_t words = (static_cast<unsigned>(cset_size) + 31u) / 32u;
    zq_bitset_t set = static_cast<zq_bitset_t>(zq_malloc(words * sizeof(zq_subset_t)));
    if (set)
        zq_bitset_null(cset_size, set);
    return set;
}

/* Trailing bits of the last word are copied along with the members. */
zq_bitset_t zq_copy_cset(int cset_size, zq_bitset_t set)
{
    zq_bitset_t copy = zq_cset(cset_size);
    if (copy)
        zq_bitset_union(cset_size, copy, set);
    return copy;
}

void zq_free_cset(zq_bitset_t set)
{
    if (set)
        zq_free(set);
}

} /* extern "C" */
