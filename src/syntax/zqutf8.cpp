// SPDX-License-Identifier: MIT
/*
 * zqutf8.cpp - the UTF-8 mode's sets of characters and its look at whole
 * characters around a position.
 *
 * A set of code points is split into runs whose encodings are products of
 * byte ranges (the same length, differing only in trailing bytes), the
 * runs make a trie of byte ranges, and tries with the same futures are
 * merged, so that a class of hundreds of ranges becomes a small
 * alternation of chains of byte sets.
 */
#include <atomic>
#include <string.h>

#include "syntax/zqutf8.h"

/* ------------------------------------------------------------------ */
/* Tables and decoding                                                  */
/* ------------------------------------------------------------------ */

bool zq_cp_table_has(const zq_cp_table *table, uint32_t c)
{
    // Binary search for the first range whose hi is not below c. It relies on the ranges being
    // sorted and disjoint. With ranges 10..20 and 30..40, c = 25 stops at the second one, whose lo
    // of 30 then rejects it.
    int lo = 0, hi = table->count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (table->ranges[mid].hi < c)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < table->count && table->ranges[lo].lo <= c;
}

// The folds behave as rings: each entry names the next character with the same fold. A character
// without an entry is its own successor, so a caller walking the ring stops at once.
uint32_t zq_fold_next(uint32_t c)
{
    int lo = 0, hi = zq_uni_fold_count;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (zq_uni_folds[mid].cp < c)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < zq_uni_fold_count && zq_uni_folds[lo].cp == c ? zq_uni_folds[lo].next : c;
}

// Walks the whole ring and returns its least member, so two characters are equal without case
// exactly when their keys are equal. A ring 0x4B, 0x6B, 0x212A gives 0x4B from each of its
// members. The loop ends only because the entries lead back to c.
uint32_t zq_fold_key(uint32_t c)
{
    uint32_t least = c;
    for (uint32_t n = zq_fold_next(c); n != c; n = zq_fold_next(n))
        if (n < least)
            least = n;
    return least;
}

// Returns the length of the character at s and stores its code point, or returns 0 and leaves *cp
// alone when the input is empty, cut short or malformed. Callers must not read *cp after a 0.
int zq_utf8_decode(const unsigned char *s, const unsigned char *end, uint32_t *cp)
{
    if (s >= end)
        return 0;
    const unsigned b = s[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    int n;
    uint32_t c, least;
    // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only values
    // past 0x10FFFF, so both fall through to the failure below. Here 0xC3 0xA9 leaves 3 from the
    // lead byte, and 3 << 6 | 0x29 is 0xE9.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, c = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, c = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, c = b & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (end - s < n)
        return 0;
    for (int i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (s[i] & 0x3F);
    }
    // The lead byte alone does not rule out every bad form: 0xE0 0x80 0x80 decodes to 0, below the
    // least value of 0x800 for three bytes. Surrogates are refused here as well.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *cp = c;
    return n;
}

// Steps back over at most three continuation bytes to a lead byte, then decodes forward. It never
// looks before the start of text, and returns 0 when p is 0.
int zq_utf8_decode_before(const unsigned char *text, int p, uint32_t *cp)
{
    for (int k = 1; k <= 4 && k <= p; ++k) {
        // The decoded length must reach exactly to p. For 0x61 0xA9 the lead found is 0x61 at k =
        // 2, but it decodes to length 1, so the stray continuation byte is not taken for part of
        // it.
        if ((text[p - k] & 0xC0) != 0x80)
            return zq_utf8_decode(text + p - k, text + p, cp) == k ? k : 0;
    }
    return 0;
}

// Needs p > 0, since it reads the byte before p unasked. ASCII is answered from re_syntax_table,
// so changes to that table show up here; other characters go to the Unicode word table, and
// malformed bytes are no word characters.
bool zq_utf8_word_before(const unsigned char *text, int p)
{
    if (text[p - 1] < 0x80)
        return re_syntax_table[text[p - 1]] == 1;
    uint32_t c;
    return zq_utf8_decode_before(text, p, &c) && zq_cp_table_has(&zq_uni_word_table, c);
}

// The mirror of zq_utf8_word_before: it needs p < n, and n also keeps the decoder from reading
// past the text.
bool zq_utf8_word_after(const unsigned char *text, int p, int n)
{
    if (text[p] < 0x80)
        return re_syntax_table[text[p]] == 1;
    uint32_t c;
    return zq_utf8_decode(text + p, text + n, &c) && zq_cp_table_has(&zq_uni_word_table, c);
}

// Compares by characters, not bytes, because folded partners may differ in encoded length; na and
// nb may therefore differ for equal strings.
bool zq_utf8_equal_folded(const unsigned char *a, int na, const unsigned char *b, int nb)
{
    const unsigned char *ea = a + na, *eb = b + nb;
    while (a < ea && b < eb) {
        uint32_t ca, cb;
        const int la = zq_utf8_decode(a, ea, &ca);
        const int lb = zq_utf8_decode(b, eb, &cb);
        if (!la || !lb) {
            // A byte that starts no valid character equals only the same byte, likewise malformed
            // on the other side. Both sides then advance by one byte, so decoding resumes right
            // after it.
            if (la || lb || *a != *b)
                return false;
            ++a, ++b;
            continue;
        }
        if (ca != cb && zq_fold_key(ca) != zq_fold_key(cb))
            return false;
        a += la, b += lb;
    }
    // Equal only if both sides ran out together; a proper prefix is not equal.
    return a == ea && b == eb;
}

/* ------------------------------------------------------------------ */
/* Sets of code points                                                  */
/* ------------------------------------------------------------------ */

void zq_cp_set_init(zq_cp_set *set)
{
    set->ranges = nullptr;
    set->count = 0;
    set->capacity = 0;
}

void zq_cp_set_free(zq_cp_set *set)
{
    // Leaves the set empty and ready for reuse, so a second call finds only the null pointer.
    zq_free(set->ranges);
    zq_cp_set_init(set);
}

// Makes room for more ranges beyond count. It may move the array, so pointers and references into
// set->ranges do not survive it. On failure the old array and capacity stay valid.
static bool zq_cp_set_reserve(zq_cp_set *set, int more)
{
    if (set->count + more <= set->capacity)
        return true;
    int capacity = set->capacity ? set->capacity : 16;
    while (capacity < set->count + more)
        capacity *= 2;
    void *grown = zq_realloc(set->ranges, (size_t)capacity * sizeof(zq_cp_range));
    if (!grown)
        return false;
    set->ranges = static_cast<zq_cp_range *>(grown);
    set->capacity = capacity;
    return true;
}

bool zq_cp_set_add(zq_cp_set *set, uint32_t lo, uint32_t hi)
{
    // An empty range is accepted and ignored. Otherwise the range is only appended: the set may be
    // out of order or overlapping until zq_cp_set_normalize, which the lookup, complement and run
    // code depend on.
    if (lo > hi)
        return true;
    if (!zq_cp_set_reserve(set, 1))
        return false;
    set->ranges[set->count++] = {lo, hi};
    return true;
}

bool zq_cp_set_add_table(zq_cp_set *set, const zq_cp_table *table)
{
    if (!zq_cp_set_reserve(set, table->count))
        return false;
    memcpy(set->ranges + set->count, table->ranges, (size_t)table->count * sizeof(zq_cp_range));
    set->count += table->count;
    return true;
}

bool zq_cp_set_normalize(zq_cp_set *set)
{
    /* Insertion sort over runs already in order, which sets mostly are. */
    zq_cp_range *r = set->ranges;
    for (int i = 1; i < set->count; ++i) {
        const zq_cp_range x = r[i];
        int j = i;
        while (j > 0 && r[j - 1].lo > x.lo) {
            r[j] = r[j - 1];
            --j;
        }
        r[j] = x;
    }
    int out = 0;
    for (int i = 0; i < set->count; ++i) {
        // Touching ranges are joined as well as overlapping ones: 1..3 and 4..6 become 1..6. The
        // test on hi below keeps 1..9 whole when 2..4 follows it.
        if (out > 0 && r[i].lo <= r[out - 1].hi + 1) {
            if (r[i].hi > r[out - 1].hi)
                r[out - 1].hi = r[i].hi;
        } else {
            r[out++] = r[i];
        }
    }
    set->count = out;
    return true;
}

static bool zq_cp_set_has(const zq_cp_set *set, uint32_t c)
{
    const zq_cp_table view = {set->ranges, set->count};
    return zq_cp_table_has(&view, c);
}

// Adds the fold partners of every member. The set must be normalized on entry, as the first lookup
// of each round searches it by halves; it is normalized again after each round that adds
// something.
bool zq_cp_set_close_folds(zq_cp_set *set)
{
    const int before = set->count;
    for (int i = 0; i < zq_uni_fold_count; ++i) {
        // The view covers only the ranges present when the round began, which are sorted. It is
        // rebuilt for each entry because an addition may move the array.
        const zq_cp_table view = {set->ranges, before};
        const uint32_t c = zq_uni_folds[i].cp;
        // The second lookup also spans ranges appended in this round, which need not be in order,
        // so it may miss one. That only adds a duplicate, which normalizing merges. The first
        // addition of a round is always a real one, so the rounds come to an end.
        if (zq_cp_table_has(&view, c) && !zq_cp_set_has(set, zq_uni_folds[i].next) &&
            !zq_cp_set_add(set, zq_uni_folds[i].next, zq_uni_folds[i].next))
            return false;
    }
    /* A ring of three or more needs every member: go round again while
     * the additions bring in more. */
    if (set->count == before)
        return true;
    zq_cp_set_normalize(set);
    return zq_cp_set_close_folds(set);
}

// Replaces a normalized set by the code points up to 0x10FFFF that it lacks. Ranges from
// ZQ_RAW_BYTE up are dropped, not complemented. An empty set becomes 0..0x10FFFF.
bool zq_cp_set_complement(zq_cp_set *set)
{
    // Old ranges plus gaps: n ranges leave at most n + 1 gaps, so room for count + 1 more is
    // enough and the loop below can write without checks.
    if (!zq_cp_set_reserve(set, set->count + 1))
        return false;
    /* Written after the old ranges, then moved down. */
    const int old = set->count;
    int out = old;
    uint32_t next = 0;
    for (int i = 0; i < old && set->ranges[i].lo < ZQ_RAW_BYTE; ++i) {
        // Each gap runs from the end of the previous range to the start of this one. The set 5..9
        // gives 0..4 here and 10..0x10FFFF after the loop.
        if (set->ranges[i].lo > next)
            set->ranges[out++] = {next, set->ranges[i].lo - 1};
        next = set->ranges[i].hi + 1;
    }
    if (next <= 0x10FFFF)
        set->ranges[out++] = {next, 0x10FFFF};
    memmove(set->ranges, set->ranges + old, (size_t)(out - old) * sizeof(zq_cp_range));
    set->count = out - old;
    return true;
}

// Takes one code point out and stops at the first range that holds it, which is enough for a
// normalized set. Removing an absent one succeeds and changes nothing.
bool zq_cp_set_remove(zq_cp_set *set, uint32_t c)
{
    for (int i = 0; i < set->count; ++i) {
        zq_cp_range &r = set->ranges[i];
        if (c < r.lo || c > r.hi)
            continue;
        if (r.lo == r.hi) {
            memmove(&r, &r + 1, (size_t)(set->count - i - 1) * sizeof r);
            --set->count;
        } else if (c == r.lo) {
            ++r.lo;
        } else if (c == r.hi) {
            --r.hi;
        } else {
            if (!zq_cp_set_reserve(set, 1))
                return false;
            // The reserve above may have moved the array, so the range is found again by index
            // instead of through r. Removing 5 from 1..9 duplicates the range, then trims the
            // copies to 1..4 and 6..9.
            zq_cp_range *at = set->ranges + i;
            memmove(at + 1, at, (size_t)(set->count - i) * sizeof *at);
            ++set->count;
            at[0].hi = c - 1;
            at[1].lo = c + 1;
        }
        return true;
    }
    return true;
}

/* ------------------------------------------------------------------ */
/* Runs of encodings                                                    */
/* ------------------------------------------------------------------ */

namespace {

// Stands for every byte sequence that takes its i-th byte from lo[i]..hi[i], independently for
// each position; only the first length entries are set.
struct u8_run {
    int length;
    unsigned char lo[4], hi[4];
};

struct u8_runs {
    u8_run *items;
    int count, capacity;
};

// Writes one to four bytes and returns their number. It does not check c; u8_runs_of keeps
// surrogates and values past 0x10FFFF away from it.
int u8_encode(uint32_t c, unsigned char *out)
{
    if (c < 0x80) {
        out[0] = (unsigned char)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (unsigned char)(0xC0 | c >> 6);
        out[1] = (unsigned char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (unsigned char)(0xE0 | c >> 12);
        out[1] = (unsigned char)(0x80 | (c >> 6 & 0x3F));
        out[2] = (unsigned char)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (unsigned char)(0xF0 | c >> 18);
    out[1] = (unsigned char)(0x80 | (c >> 12 & 0x3F));
    out[2] = (unsigned char)(0x80 | (c >> 6 & 0x3F));
    out[3] = (unsigned char)(0x80 | (c & 0x3F));
    return 4;
}

// Both ends must have the same encoded length, as only that of lo is recorded. The limits in
// u8_split see to it.
bool u8_push(u8_runs *runs, uint32_t lo, uint32_t hi)
{
    if (runs->count == runs->capacity) {
        const int capacity = runs->capacity ? 2 * runs->capacity : 64;
        void *grown = zq_realloc(runs->items, (size_t)capacity * sizeof(u8_run));
        if (!grown)
            return false;
        runs->items = static_cast<u8_run *>(grown);
        runs->capacity = capacity;
    }
    u8_run &r = runs->items[runs->count++];
    r.length = u8_encode(lo, r.lo);
    u8_encode(hi, r.hi);
    return true;
}

/* Splits lo..hi (no surrogates, one encoded length) into runs whose
 * encodings are products of byte ranges; a stack of pending pieces keeps
 * it free of recursion. */
bool u8_split(u8_runs *runs, uint32_t lo, uint32_t hi)
{
    // Pieces are pushed upper half first, so the lower one is popped next and the runs come out in
    // ascending order. The trie builder counts on that order, as it compares a new run only with
    // the last child.
    uint32_t stack[64][2];
    int depth = 0;
    stack[depth][0] = lo, stack[depth][1] = hi, ++depth;
    while (depth > 0) {
        --depth;
        lo = stack[depth][0], hi = stack[depth][1];
        static const uint32_t limits[3] = {0x7F, 0x7FF, 0xFFFF};
        bool split = false;
        for (uint32_t limit : limits)
            if (lo <= limit && hi > limit) {
                stack[depth][0] = limit + 1, stack[depth][1] = hi, ++depth;
                stack[depth][0] = lo, stack[depth][1] = limit, ++depth;
                split = true;
                break;
            }
        if (split)
            continue;
        unsigned char tmp[4];
        const int n = u8_encode(lo, tmp);
        for (int i = 1; i < n && !split; ++i) {
            // The mask m covers the last i trailing bytes. When lo and hi agree above it, they
            // differ only in those bytes and this level needs no cut. Otherwise those bytes must
            // span their full range, from 0x80 to 0xBF, for the run to be a product.
            const uint32_t m = (1u << (6 * i)) - 1;
            if ((lo & ~m) == (hi & ~m))
                continue;
            // Cuts off a ragged start. For 0x85..0x13F with m = 0x3F, the pieces are 0x85..0xBF
            // and 0xC0..0x13F; the second is then the product of 0xC3..0xC4 and 0x80..0xBF.
            if ((lo & m) != 0) {
                stack[depth][0] = (lo | m) + 1, stack[depth][1] = hi, ++depth;
                stack[depth][0] = lo, stack[depth][1] = lo | m, ++depth;
                // With lo aligned, cuts off a ragged end: 0x80..0x105 becomes 0x80..0xFF and
                // 0x100..0x105.
                split = true;
            } else if ((hi & m) != m) {
                stack[depth][0] = hi & ~m, stack[depth][1] = hi, ++depth;
                stack[depth][0] = lo, stack[depth][1] = (hi & ~m) - 1, ++depth;
                split = true;
            }
        }
        if (!split && !u8_push(runs, lo, hi))
            return false;
    }
    return true;
}

bool u8_runs_of(u8_runs *runs, const zq_cp_set *set)
{
    for (int i = 0; i < set->count; ++i) {
        uint32_t lo = set->ranges[i].lo, hi = set->ranges[i].hi;
        // The set is sorted, so no ordinary code point follows the first raw one. The raw bytes
        // are collected separately in u8_dag_of_set.
        if (lo >= ZQ_RAW_BYTE)
            break;
        if (hi > 0x10FFFF)
            hi = 0x10FFFF;
        // Cuts the surrogates 0xD800..0xDFFF out of the range, since they have no valid encoding.
        // A range ending inside them leaves lo = 0xE000 above hi, and the last test then skips it.
        if (lo <= 0xDFFF && hi >= 0xD800) {
            if (lo < 0xD800 && !u8_split(runs, lo, 0xD7FF))
                return false;
            lo = 0xE000;
        }
        if (lo <= hi && !u8_split(runs, lo, hi))
            return false;
    }
    return true;
}

/* ------------------------------------------------------------------ */
/* Merged tries                                                         */
/* ------------------------------------------------------------------ */

/* A trie node: its children are the trie nodes after it, siblings linked. */
struct u8_trie {
    int first_child, last_child, next_sibling;
    unsigned char lo, hi;
    int merged; /* the DAG node of its children, or -1 for none */
};

// The bytes that lead to the same child, as a 256-bit set. Siblings never share a child, so one
// edge stands for what were several trie branches.
struct u8_edge {
    zq_subset_t bytes[8];
    int32_t child; /* a DAG node, or -1 at the end of a character */
};

} // namespace

/* The merged trie of a set: nodes, each a list of edges with distinct
 * children.  One block, immutable once made. */
struct zq_u8_dag {
    int32_t root;
    int32_t node_count;
    int32_t *first; /* edges of node k: first[k] .. first[k + 1] - 1 */
    u8_edge *edges;
};

namespace {

// Compares edges in order, so two lists with the same edges in another order stay separate nodes.
// That costs size, not correctness.
bool u8_edges_equal(const u8_edge *a, int na, const u8_edge *b, int nb)
{
    if (na != nb)
        return false;
    for (int i = 0; i < na; ++i)
        if (a[i].child != b[i].child || memcmp(a[i].bytes, b[i].bytes, sizeof a[i].bytes) != 0)
            return false;
    return true;
}

uint32_t u8_edges_hash(const u8_edge *e, int n)
{
    uint32_t h = 2166136261u;
    for (int i = 0; i < n; ++i) {
        h = (h ^ (uint32_t)e[i].child) * 16777619u;
        for (zq_subset_t w : e[i].bytes)
            h = (h ^ w) * 16777619u;
    }
    return h;
}

/* Builds the DAG of the runs; null without memory. */
zq_u8_dag *u8_dag_of(const u8_runs *runs, const zq_subset_t *raw)
{
    /* The trie, root first; children always come after their parent. */
    const int most = runs->count * 4 + 1;
    u8_trie *trie = static_cast<u8_trie *>(zq_malloc((size_t)most * sizeof(u8_trie)));
    /* Edges made while merging, at most one per trie node; node starts. */
    u8_edge *edges = static_cast<u8_edge *>(zq_malloc((size_t)(most + 1) * sizeof(u8_edge)));
    int32_t *first = static_cast<int32_t *>(zq_malloc((size_t)(most + 2) * sizeof(int32_t)));
    int32_t *slots = nullptr;
    uint32_t capacity = 16;
    // A power of two, so the hash can be masked, and at least twice the number of possible nodes,
    // so probing always meets a free slot.
    while (capacity < 2u * (uint32_t)most)
        capacity *= 2;
    slots = static_cast<int32_t *>(zq_malloc(capacity * sizeof(int32_t)));
    zq_u8_dag *dag = nullptr;
    if (!trie || !edges || !first || !slots)
        goto done;
    {
        // The inner block ends the scope of these initialized locals before the label done,
        // because C++ forbids a goto past initializations still in scope there.
        int nodes = 1;
        trie[0] = {-1, -1, -1, 0, 0, -1};
        for (int r = 0; r < runs->count; ++r) {
            const u8_run &run = runs->items[r];
            int at = 0;
            for (int i = 0; i < run.length; ++i) {
                const int last = trie[at].last_child;
                // Only the last child can match, since runs arrive in ascending order. A shared
                // prefix is followed, not added again.
                if (last >= 0 && trie[last].lo == run.lo[i] && trie[last].hi == run.hi[i]) {
                    at = last;
                    continue;
                }
                trie[nodes] = {-1, -1, -1, run.lo[i], run.hi[i], -1};
                if (last >= 0)
                    trie[last].next_sibling = nodes;
                else
                    trie[at].first_child = nodes;
                trie[at].last_child = nodes;
                at = nodes++;
            }
        }

        /* Bottom up (children after parents, so backwards): a node's
         * children grouped by the DAG node that follows them, each group
         * one edge over the union of their byte ranges; equal edge lists
         * are one DAG node. */
        for (uint32_t i = 0; i < capacity; ++i)
            slots[i] = -1;
        int dag_nodes = 0, edge_count = 0;
        for (int t = nodes - 1; t >= 0; --t) {
            if (trie[t].first_child < 0)
                continue;
            const int begin = edge_count;
            // For 0xC3 0xA9 and 0xC4 0xA9, both lead bytes have the same child list, already
            // merged to one DAG node. The root thus gets a single edge over 0xC3 and 0xC4. Leaves
            // have merged = -1, so all endings at this level fall into one edge too.
            for (int c = trie[t].first_child; c >= 0; c = trie[c].next_sibling) {
                const int child = trie[c].merged;
                int e = begin;
                while (e < edge_count && edges[e].child != child)
                    ++e;
                if (e == edge_count) {
                    memset(edges[e].bytes, 0, sizeof edges[e].bytes);
                    edges[e].child = child;
                    ++edge_count;
                }
                for (int b = trie[c].lo; b <= trie[c].hi; ++b)
                    edges[e].bytes[b / 32] |= zq_subset_singletons[b % 32];
            }
            // Raw bytes are complete after one byte, so they join the root's edge that ends a
            // character, or get one of their own if no one-byte character made it.
            if (t == 0 && raw) {
                int e = begin;
                while (e < edge_count && edges[e].child != -1)
                    ++e;
                if (e == edge_count) {
                    memset(edges[e].bytes, 0, sizeof edges[e].bytes);
                    edges[e].child = -1;
                    ++edge_count;
                }
                for (int w = 0; w < 8; ++w)
                    edges[e].bytes[w] |= raw[w];
            }
            const int n = edge_count - begin;
            uint32_t slot = u8_edges_hash(edges + begin, n) & (capacity - 1);
            int found = -1;
            while (slots[slot] >= 0) {
                const int k = slots[slot];
                // The hash only picks where to look; the full comparison decides, so a collision
                // can never merge different nodes.
                if (u8_edges_equal(edges + first[k], first[k + 1] - first[k], edges + begin, n)) {
                    found = k;
                    break;
                }
                slot = (slot + 1) & (capacity - 1);
            }
            if (found >= 0) {
                // The list exists already, so its edges are given back. This keeps the edges of
                // kept nodes contiguous, and first[k + 1] is both the end of node k and the start
                // of the next.
                edge_count = begin;
            } else {
                found = dag_nodes++;
                first[found] = begin;
                first[found + 1] = edge_count;
                slots[slot] = found;
            }
            trie[t].merged = found;
        }
        if (trie[0].first_child < 0) {
            /* Nothing at all: one edge over no byte (or the raw ones). */
            memset(edges[0].bytes, 0, sizeof edges[0].bytes);
            if (raw)
                memcpy(edges[0].bytes, raw, sizeof edges[0].bytes);
            edges[0].child = -1;
            edge_count = 1;
            first[0] = 0;
            first[1] = 1;
            dag_nodes = 1;
            trie[0].merged = 0;
        }

        /* One block: the record, the starts, the edges. */
        const size_t head = (sizeof(zq_u8_dag) + 15) & ~size_t{15};
        const size_t starts = ((size_t)(dag_nodes + 1) * sizeof(int32_t) + 15) & ~size_t{15};
        char *block =
            static_cast<char *>(zq_malloc(head + starts + (size_t)edge_count * sizeof(u8_edge)));
        if (!block)
            goto done;
        dag = reinterpret_cast<zq_u8_dag *>(block);
        dag->root = trie[0].merged;
        dag->node_count = dag_nodes;
        dag->first = reinterpret_cast<int32_t *>(block + head);
        dag->edges = reinterpret_cast<u8_edge *>(block + head + starts);
        memcpy(dag->first, first, (size_t)(dag_nodes + 1) * sizeof(int32_t));
        memcpy(dag->edges, edges, (size_t)edge_count * sizeof(u8_edge));
    }
// Success and failure both end here: the working arrays are released, and dag is still null unless
// the block was made.
done:
    zq_free(trie);
    zq_free(edges);
    zq_free(first);
    zq_free(slots);
    return dag;
}

zq_u8_dag *u8_dag_of_set(const zq_cp_set *set)
{
    // The code point ZQ_RAW_BYTE + b stands for the single byte b in a set. These are gathered as
    // a byte set, clamped to 256 values, while u8_runs_of handles the real characters.
    zq_subset_t raw[8] = {};
    bool any_raw = false;
    for (int i = 0; i < set->count; ++i)
        for (uint32_t c = set->ranges[i].lo < ZQ_RAW_BYTE ? ZQ_RAW_BYTE : set->ranges[i].lo;
             c <= set->ranges[i].hi && c < ZQ_RAW_BYTE + 256; ++c) {
            const uint32_t b = c - ZQ_RAW_BYTE;
            raw[b / 32] |= zq_subset_singletons[b % 32];
            any_raw = true;
        }
    u8_runs runs = {nullptr, 0, 0};
    zq_u8_dag *dag = u8_runs_of(&runs, set) ? u8_dag_of(&runs, any_raw ? raw : nullptr) : nullptr;
    zq_free(runs.items);
    return dag;
}

// Copies the bytes into a set of its own for the node. If the node cannot be made, the set is
// freed here.
zq_rexp_node_t *u8_set_node(const zq_subset_t *bytes)
{
    zq_bitset_t set = zq_cset(256);
    if (!set)
        return nullptr;
    memcpy(set, bytes, 8 * sizeof(zq_subset_t));
    zq_rexp_node_t *node = zq_mk_r_cset(r_cset, 256, set);
    if (!node)
        zq_free_cset(set);
    return node;
}

// Takes over a and b whatever happens: on failure, or when either is null, both are freed. Callers
// can therefore nest calls and check only the final result.
zq_rexp_node_t *u8_join(zq_rexp_node_type_t type, zq_rexp_node_t *a, zq_rexp_node_t *b)
{
    if (!a || !b) {
        zq_free_rexp(a);
        zq_free_rexp(b);
        return nullptr;
    }
    zq_rexp_node_t *node = zq_mk_r_binop(type, a, b);
    if (!node) {
        zq_free_rexp(a);
        zq_free_rexp(b);
    }
    return node;
}

/* The tree of DAG node k: an alternation leaning left over its edges.
 * Recursion follows the bytes of one character, four levels at most. */
zq_rexp_node_t *u8_tree(const zq_u8_dag *dag, int k)
{
    // A DAG node reached by several edges is built anew for each, so the result is a plain tree
    // that shares nothing with the DAG. Every DAG node has at least one edge, so null means that
    // memory ran out.
    zq_rexp_node_t *tree = nullptr;
    for (int e = dag->first[k]; e < dag->first[k + 1]; ++e) {
        const u8_edge &edge = dag->edges[e];
        zq_rexp_node_t *piece = u8_set_node(edge.bytes);
        if (piece && edge.child >= 0)
            piece = u8_join(r_concat, piece, u8_tree(dag, edge.child));
        tree = tree ? u8_join(r_alternate, tree, piece) : piece;
        if (!tree)
            return nullptr;
    }
    return tree;
}

/* Classes, the word characters and every character, each plain or
 * negated, with or without the newline and NUL. */
constexpr int u8_shared_keys = 14;
// One slot for each key and combination of three flags, null until first use. A published DAG is
// immutable and stays in its slot, so readers need no lock or count.
std::atomic<zq_u8_dag *> u8_shared[u8_shared_keys * 8];

} // namespace

static inline bool zq_u8_has(const zq_subset_t *set, unsigned char c)
{
    return (set[c / 32] >> (c % 32) & 1) != 0;
}

/* Where the piece n (a byte set or a character's tree) matched from p
 * ends, or -1.  In a character's tree every concatenation begins with a
 * set, and the alternatives of an alternation with disjoint ones. */
int zq_utf8_piece_end(const zq_rexp_node_t *n, const unsigned char *text, int p, int end)
{
    for (;;) {
        if (p >= end)
            return -1;
        const unsigned char b = text[p];
        if (n->type == r_cset)
            return zq_u8_has(n->cset, b) ? p + 1 : -1;
        if (n->type == r_concat) {
            if (!n->left || n->left->type != r_cset || !zq_u8_has(n->left->cset, b))
                return -1;
            ++p;
            n = n->right;
            continue;
        }
        if (n->type != r_alternate)
            return -1;
        // The alternatives hang on the right of a chain leaning left. Their first sets are
        // disjoint, so the first hit is the only candidate. If none fits, n ends as the leftmost
        // alternative, and the outer loop tests it at the same p.
        while (n->type == r_alternate) {
            const zq_rexp_node_t *r = n->right;
            const zq_rexp_node_t *first = r && r->type == r_concat ? r->left : r;
            if (first && first->type == r_cset && zq_u8_has(first->cset, b)) {
                n = r;
                break;
            }
            n = n->left;
        }
    }
}

zq_rexp_node_t *zq_utf8_character(zq_rexp_node_t *tree)
{
    // A plain byte set is left unmarked, and null passes through, so callers can hand over a
    // failed build unchecked.
    if (tree && tree->type != r_cset)
        tree->iv = ZQ_UTF8_CHARACTER;
    return tree;
}

zq_rexp_node_t *zq_utf8_set_tree(const zq_cp_set *set)
{
    zq_u8_dag *dag = u8_dag_of_set(set);
    if (!dag)
        return nullptr;
    // The tree holds copies of the byte sets, so the DAG can go right away, even when building the
    // tree failed.
    zq_rexp_node_t *tree = u8_tree(dag, dag->root);
    zq_free(dag);
    return zq_utf8_character(tree);
}

// Returns a fresh tree that belongs to the caller; only the DAG behind it is shared between calls
// and threads. The key must be 0 to 13: 0 to 11 index zq_uni_classes, 12 is the word table, and 13
// starts from the empty set, which becomes every character when negated.
zq_rexp_node_t *zq_utf8_class_tree(int key, bool negated, bool no_newline, bool no_nul)
{
    std::atomic<zq_u8_dag *> &slot =
        u8_shared[key * 8 + (negated ? 4 : 0) + (no_newline ? 2 : 0) + (no_nul ? 1 : 0)];
    zq_u8_dag *dag = slot.load(std::memory_order_acquire);
    if (!dag) {
        zq_cp_set set;
        zq_cp_set_init(&set);
        bool ok = key == 13 ? true
                  : key == 12 ? zq_cp_set_add_table(&set, &zq_uni_word_table)
                              : zq_cp_set_add_table(&set, &zq_uni_classes[key]);
        // The complement comes before the removals: done afterwards, it would bring the newline
        // and NUL back in. The tables are used as they are, without normalizing, so they must be
        // sorted and disjoint.
        if (ok && negated)
            ok = zq_cp_set_complement(&set);
        if (ok && no_newline)
            ok = zq_cp_set_remove(&set, '\n');
        if (ok && no_nul)
            ok = zq_cp_set_remove(&set, 0);
        zq_u8_dag *made = ok ? u8_dag_of_set(&set) : nullptr;
        zq_cp_set_free(&set);
        if (!made)
            return nullptr;
        /* Made once for all threads: the first to finish keeps its own. */
        if (slot.compare_exchange_strong(dag, made, std::memory_order_acq_rel))
            dag = made;
        else
            zq_free(made);
    }
    return zq_utf8_character(u8_tree(dag, dag->root));
}
