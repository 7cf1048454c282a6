/* SPDX-License-Identifier: MIT */
/*
 * zqutf8.h - the UTF-8 mode: code-point tables, decoding at a position,
 * and sets of characters turned into trees of byte sets.
 *
 * A character set becomes an alternation of chains of byte sets, one
 * chain per run of encodings that differ in their last bytes only, so the
 * automata stay byte-level.  Word contexts and back references under case
 * folding are the only places that look at whole characters, and they
 * read at most four bytes either side of a position.
 */
#ifndef ZQUTF8_H
#define ZQUTF8_H

#include <stdint.h>

#include "syntax/zqsyntax.h"

struct zq_cp_range {
    uint32_t lo, hi;
};

/* Ranges in increasing order, disjoint and not adjacent. */
struct zq_cp_table {
    const zq_cp_range *ranges;
    int count;
};

/* A ring of characters that fold together: each names the next. */
struct zq_fold_link {
    uint32_t cp, next;
};

/* The classes in the order of their names: alnum alpha blank cntrl digit
 * graph lower print punct space upper xdigit (zqunitab.cpp). */
extern const zq_cp_table zq_uni_classes[12];
extern const zq_cp_table zq_uni_word_table; /* alnum and _ */
/* Characters new in the tables' Unicode version. */
extern const zq_cp_table zq_uni_recent;
extern const zq_fold_link *const zq_uni_folds; /* by cp */
extern const int zq_uni_fold_count;

bool zq_cp_table_has(const zq_cp_table *table, uint32_t c);

/* The next ring member of c, c itself when it folds with nothing. */
uint32_t zq_fold_next(uint32_t c);
/* The smallest member of c's ring: equal for characters that fold
 * together. */
uint32_t zq_fold_key(uint32_t c);

/* The length of the well-formed character at s (before end) with its
 * code point in *cp, or 0 when the bytes there are no character. */
int zq_utf8_decode(const unsigned char *s, const unsigned char *end, uint32_t *cp);
/* The same for the character that ends just before text + p. */
int zq_utf8_decode_before(const unsigned char *text, int p, uint32_t *cp);

/* Whether a word character ends just before p, or begins at p, in a
 * subject of n bytes; invalid bytes are no word characters. */
bool zq_utf8_word_before(const unsigned char *text, int p);
bool zq_utf8_word_after(const unsigned char *text, int p, int n);

inline bool zq_word_before(const unsigned char *text, int p, int n, bool utf8)
{
    if (p <= 0 || p > n)
        return false;
    return utf8 ? zq_utf8_word_before(text, p) : re_syntax_table[text[p - 1]] == 1;
}

inline bool zq_word_after(const unsigned char *text, int p, int n, bool utf8)
{
    if (p < 0 || p >= n)
        return false;
    return utf8 ? zq_utf8_word_after(text, p, n) : re_syntax_table[text[p]] == 1;
}

/* Whether a and b (na and nb bytes) are the same text up to simple case
 * folding of their characters; invalid bytes must be equal. */
bool zq_utf8_equal_folded(const unsigned char *a, int na, const unsigned char *b, int nb);

/* A growing set of code points; values from ZQ_RAW_BYTE on stand for the
 * single invalid byte value - ZQ_RAW_BYTE. */
#define ZQ_RAW_BYTE 0x110000u
struct zq_cp_set {
    zq_cp_range *ranges;
    int count;
    int capacity;
};

void zq_cp_set_init(zq_cp_set *set);
void zq_cp_set_free(zq_cp_set *set);
/* False without memory. */
bool zq_cp_set_add(zq_cp_set *set, uint32_t lo, uint32_t hi);
bool zq_cp_set_add_table(zq_cp_set *set, const zq_cp_table *table);
/* Sorts and merges; false without memory (the set is then as it was). */
bool zq_cp_set_normalize(zq_cp_set *set);
/* Adds every character that folds with a member; normalizes. */
bool zq_cp_set_close_folds(zq_cp_set *set);
/* The characters (no raw bytes) outside a normalized set; raw bytes go. */
bool zq_cp_set_complement(zq_cp_set *set);

/* Where the piece n (a byte set or a character's tree) matched from p
 * ends, or -1; bytes up to end are read.  There is one way at most. */
int zq_utf8_piece_end(const zq_rexp_node_t *n, const unsigned char *text, int p, int end);

/* Marks tree as one character (ZQ_UTF8_CHARACTER); returns it. */
zq_rexp_node_t *zq_utf8_character(zq_rexp_node_t *tree);

/* The tree of a normalized set: one node matching the encoding of any
 * member character, or a member raw byte.  Null without memory. */
zq_rexp_node_t *zq_utf8_set_tree(const zq_cp_set *set);

/* Takes c out of a normalized set; false without memory. */
bool zq_cp_set_remove(zq_cp_set *set, uint32_t c);

/* The tree of a whole class, whose byte sets are worked out once per
 * process and shared: key is 0..11 for the classes, 12 for the word
 * characters, 13 for no character; complemented (over the characters)
 * when negated, less the newline when no_newline and less NUL when
 * no_nul.  Null without memory. */
zq_rexp_node_t *zq_utf8_class_tree(int key, bool negated, bool no_newline, bool no_nul);

#endif /* ZQUTF8_H */
