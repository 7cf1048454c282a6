// SPDX-License-Identifier: MIT
/*
 * zqbitset.cpp - sets of small integers as arrays of 32-bit words.
 *
 * A set's size in members is never stored; every operation takes it first
 * and works on (size + 31) / 32 words.  Nothing here allocates or fails.
 * Bits above the last member of the last word are treated like any other
 * bit, except by the hash, which looks only at members below size.
 */
#include "base/zqbase.h"

extern "C" {

const zq_subset_t zq_subset_singletons[32] = {
    0x00000001u, 0x00000002u, 0x00000004u, 0x00000008u, 0x00000010u, 0x00000020u, 0x00000040u,
    0x00000080u, 0x00000100u, 0x00000200u, 0x00000400u, 0x00000800u, 0x00001000u, 0x00002000u,
    0x00004000u, 0x00008000u, 0x00010000u, 0x00020000u, 0x00040000u, 0x00080000u, 0x00100000u,
    0x00200000u, 0x00400000u, 0x00800000u, 0x01000000u, 0x02000000u, 0x04000000u, 0x08000000u,
    0x10000000u, 0x20000000u, 0x40000000u, 0x80000000u,
};

} /* extern "C" */

namespace
{

/* Number of one bits in each byte value. */
constexpr int make_population(int k)
{
    int n = 0;
    for (; k; k >>= 1)
        n += k & 1;
    return n;
}

struct population_table {
    int count[256];
    constexpr population_table() : count()
    {
        for (int k = 0; k < 256; ++k)
            count[k] = make_population(k);
    }
};

constexpr population_table zq_population;
static_assert(zq_population.count[0] == 0 && zq_population.count[255] == 8);

inline unsigned words_of(int size)
{
    return (static_cast<unsigned>(size) + 31u) / 32u;
}

} // namespace

extern "C" {

/* The comparisons walk from the highest word down and stop as soon as
 * one word decides. */
int zq_bitset_is_equal(int size, zq_bitset_t a, zq_bitset_t b)
{
    for (unsigned w = words_of(size); w-- > 0;)
        if (a[w] != b[w])
            return 0;
    return 1;
}

int zq_bitset_is_subset(int size, zq_bitset_t a, zq_bitset_t b)
{
    for (unsigned w = words_of(size); w-- > 0;)
        if ((a[w] & b[w]) != a[w])
            return 0;
    return 1;
}

int zq_bitset_empty(int size, zq_bitset_t a)
{
    for (unsigned w = words_of(size); w-- > 0;)
        if (a[w])
            return 0;
    return 1;
}

void zq_bitset_null(int size, zq_bitset_t a)
{
    for (unsigned w = 0, n = words_of(size); w < n; ++w)
        a[w] = 0;
}

void zq_bitset_universe(int size, zq_bitset_t a)
{
    for (unsigned w = 0, n = words_of(size); w < n; ++w)
        a[w] = 0xFFFFFFFFu;
}

void zq_bitset_complement(int size, zq_bitset_t a)
{
    for (unsigned w = 0, n = words_of(size); w < n; ++w)
        a[w] = ~a[w];
}

void zq_bitset_assign(int size, zq_bitset_t a, zq_bitset_t b)
{
    for (unsigned w = 0, n = words_of(size); w < n; ++w)
        a[w] = b[w];
}

void zq_bitset_union(int size, zq_bitset_t a, zq_bitset_t b)
{
    for (unsigned w = 0, n = words_of(size); w < n; ++w)
        a[w] |= b[w];
}

void zq_bitset_intersection(int size, zq_bitset_t a, zq_bitset_t b)
{
    for (unsigned w = 0, n = words_of(size); w < n; ++w)
        a[w] &= b[w];
}

void zq_bitset_difference(int size, zq_bitset_t a, zq_bitset_t b)
{
    for (unsigned w = 0, n = words_of(size); w < n; ++w)
        a[w] &= ~b[w];
}

void zq_bitset_revdifference(int size, zq_bitset_t a, zq_bitset_t b)
{
    for (unsigned w = 0, n = words_of(size); w < n; ++w)
        a[w] = ~a[w] & b[w];
}

void zq_bitset_xor(int size, zq_bitset_t a, zq_bitset_t b)
{
    for (unsigned w = 0, n = words_of(size); w < n; ++w)
        a[w] ^= b[w];
}

} /* extern "C" */

namespace
{
/* A full word of members i0..i0+31 takes h to h * 9^32 + i0 * S + T, with
 * S the sum of 9^(31-k) and T that of k * 9^(31-k), all wrapping: sets
 * like "any byte but one" are hashed a word at a time. */
struct full_word_terms {
    uint32_t power = 1, s = 0, t = 0;
    constexpr full_word_terms()
    {
        for (uint32_t k = 0; k < 32; ++k) {
            s = s * 9u + 1u;
            t = t * 9u + k;
            power *= 9u;
        }
    }
};
constexpr full_word_terms full_word;
} // namespace

extern "C" {

/* h = h * 9 + i for every member i, in wrapping 32-bit arithmetic.  Only
 * members below size count, so stray trailing bits do not change it. */
int zq_bitset_hash(int size, zq_bitset_t a)
{
    uint32_t h = 0;
    for (int w = 0; w * 32 < size; ++w) {
        zq_subset_t word = a[w];
        if (size - w * 32 < 32)
            word &= (zq_subset_t)((1u << (size - w * 32)) - 1u);
        if (word == 0xFFFFFFFFu) {
            h = h * full_word.power + static_cast<uint32_t>(w * 32) * full_word.s + full_word.t;
            continue;
        }
        /* Members a word at a time, in increasing order. */
        while (word) {
            h = h * 9u + static_cast<uint32_t>(w * 32 + __builtin_ctz(word));
            word &= word - 1;
        }
    }
    return static_cast<int>(h);
}

/* Counts every bit of every word, trailing bits included. */
int zq_bitset_population(int size, zq_bitset_t a)
{
    int total = 0;
    for (unsigned w = 0, n = words_of(size); w < n; ++w) {
        zq_subset_t word = a[w];
        total += zq_population.count[word & 0xFFu] + zq_population.count[(word >> 8) & 0xFFu] +
                 zq_population.count[(word >> 16) & 0xFFu] + zq_population.count[word >> 24];
    }
    return total;
}

} /* extern "C" */
