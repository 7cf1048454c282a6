/* SPDX-License-Identifier: MIT */
/*
 * zqfind.cpp - the literal finders: a fixed string of byte sets, the run
 * a match must pass through with the start its prefix allows, and the
 * infix searched a block at a time.
 */

#include <ctype.h>
#include <limits.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "exec/zqwalk.h"

static inline bool zq_exec_set_has(zq_bitset_t set, unsigned char c)
{
    return (set[c / 32] & zq_subset_singletons[c % 32]) != 0;
}

/* The first occurrence of a run of k sets at or after from that ends by
 * to, or -1: by its rarest byte when every set holds one (bytes, anchor),
 * else by two of its sets together (first at pair_at, last pair_gap
 * further). */
int zq_exec_find_set_run(int k, bool plain, int anchor, const unsigned char *bytes,
                         const zq_bitset_t *sets, int pair_at, int pair_gap,
                         const zq_byte_finder *first, const zq_byte_finder *last,
                         const unsigned char *text, int from, int to)
{
    if (to - from < k)
        return -1;
    if (plain) {
        /* Short runs are found faster by their rarest byte than by a
         * general substring search. */
        const int j = anchor;
        const int end = to - k + j; /* where the anchor of the last place sits */
        for (int p = from + j; p <= end;) {
            const void *hit = memchr(text + p, bytes[j], (size_t)(end + 1 - p));
            if (!hit)
                return -1;
            const int q = (int)(static_cast<const unsigned char *>(hit) - text);
            if (memcmp(text + q - j, bytes, (size_t)k) == 0)
                return q - j;
            p = q + 1;
        }
        return -1;
    }
    for (int p = from;; ++p) {
        /* Two sets at once: either alone is common in text. */
        p = (k > 1 ? zq_byte_finder_next_pair(first, last, pair_gap, text, p + pair_at,
                                              to - k + 1 + pair_at)
                   : zq_byte_finder_next(first, text, p, to - k + 1)) -
            pair_at;
        if (p > to - k)
            return -1;
        int i = 0;
        while (i < k && zq_exec_set_has(sets[i], text[p + i]))
            ++i;
        if (i == k)
            return p;
    }
}

int zq_exec_find_run_at(const zq_exec_scout *scout, const unsigned char *text, int from, int to)
{
    return zq_exec_find_set_run(scout->lit_length, scout->lit_plain, scout->lit_anchor,
                                scout->lit_bytes, scout->lit_sets, scout->lit_pair_at,
                                scout->lit_pair_gap, &scout->lit_first, &scout->lit_last, text,
                                from, to);
}

int zq_exec_find_required(const zq_exec_required *required, const unsigned char *text, int from,
                          int to)
{
    const zq_exec_required &r = *required;
    return zq_exec_find_set_run(r.length, r.plain, r.anchor, r.bytes, r.sets, r.pair_at,
                                r.pair_gap, &r.first, &r.last, text, from, to);
}

/* The earliest position from from on at which a match of the key may
 * begin, by the scout's run: the first start from which the prefix
 * reaches the run's next occurrence (that occurrence itself when the
 * prefix is empty, whose automaton `before` then is null).  0 with
 * *restart set, 1 when no match begins at or after from, -1 without
 * memory. */
int zq_exec_skip_to_literal(const zq_exec_scout *scout, zq_t *before, int from,
                            int length, const unsigned char *text, int *restart,
                            int *occurrence)
{
    for (;;) {
        const int at = zq_exec_find_run_at(scout, text, from, length);
        if (at < 0)
            return 1;
        *occurrence = at;
        if (!before) {
            *restart = at;
            return 0;
        }
        zq_scanner_t scanner;
        zq_init_system(&scanner, before);
        if (zq_start_superstate(&scanner) != 0)
            return -1;
        int earliest = scanner.current->superset->is_final ? at : -1;
        const int rc = zq_scan_earliest_start(&earliest, &scanner, text, from, at);
        zq_terminate_system(&scanner);
        if (rc == ZQ_RESULT_ERROR)
            return -1;
        if (earliest >= 0) {
            *restart = earliest;
            return 0;
        }
        /* Every match beginning up to at would contain this occurrence. */
        from = at + 1;
    }
}

/* The first occurrence of the infix in [from, last), or -1: blocks whose
 * first and last bytes could begin and end it are compared whole. */
static int zq_exec_find_infix_at(const zq_exec_scout *scout, const unsigned char *text, int from,
                                 int last)
{
    const unsigned char *infix = scout->infix;
    const int n = scout->infix_length;
    int i = from;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(infix[0]));
    const __m128i final = _mm_set1_epi8(static_cast<char>(infix[n - 1]));
    for (; i + n - 1 + 16 <= last; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i + n - 1));
        unsigned bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
        for (; bits; bits &= bits - 1) {
            const int at = i + __builtin_ctz(bits);
            if (memcmp(text + at + 1, infix + 1, (size_t)(n - 2)) == 0)
                return at;
        }
    }
#endif
    if (last - i < n)
        return -1;
    const void *hit = memmem(text + i, (size_t)(last - i), infix, (size_t)n);
    return hit ? (int)(static_cast<const unsigned char *>(hit) - text) : -1;
}

/* The first place from `from` on where a match can begin, by the next
 * occurrence of the infix: every match holds one and no byte outside the
 * alphabet, so none begins before the run of the alphabet that leads up
 * to it.  -1 when the infix does not occur before last. */
int zq_exec_infix_start(const zq_exec_scout *scout, const unsigned char *text, int from,
                        int last)
{
    int at = zq_exec_find_infix_at(scout, text, from, last);
    if (at < 0)
        return -1;
    while (at > from && scout->alphabet[text[at - 1]])
        --at;
    return at;
}
