// SPDX-License-Identifier: MIT
/*
 * zqparse.cpp - pattern text to expression tree.
 *
 * One pass over the pattern under a word of syntax options and a byte
 * translation table.  The tree is built in place through slots (pointers
 * to the child fields where the next piece or alternative goes) and an
 * explicit stack of open groups, so the parser itself never recurses.
 * Bracket lists, the error messages and the word-character table live
 * here too.
 */
#include <ctype.h>
#include <string.h>

#include "base/zqthread.h"
#include "syntax/zqsyntax.h"
#include "zqposix.h"
#include "syntax/zqutf8.h"

/* ------------------------------------------------------------------ */
/* Tables                                                               */
/* ------------------------------------------------------------------ */

extern "C" const char *const zq_error_msg[17] = {
    nullptr,
    "No match",
    "Invalid regular expression",
    "Invalid collation character",
    "Invalid character class name",
    "Trailing backslash",
    "Invalid back reference",
    "Unmatched [ or [^",
    "Unmatched ( or \\(",
    "Unmatched \\{",
    "Invalid content of \\{\\}",
    "Invalid range end",
    "Memory exhausted",
    "Invalid preceding regular expression",
    "Premature end of regular expression",
    "Regular expression too big",
    "Unmatched ) or \\)",
};

#define ZQ_ID4(b) (b), (b) + 1, (b) + 2, (b) + 3
#define ZQ_ID16(b) ZQ_ID4(b), ZQ_ID4((b) + 4), ZQ_ID4((b) + 8), ZQ_ID4((b) + 12)
#define ZQ_ID64(b) ZQ_ID16(b), ZQ_ID16((b) + 16), ZQ_ID16((b) + 32), ZQ_ID16((b) + 48)

extern "C" const unsigned char zq_id_translation[256] = {
    ZQ_ID64(0),
    ZQ_ID64(64),
    ZQ_ID64(128),
    ZQ_ID64(192),
};

#undef ZQ_ID64
#undef ZQ_ID16
#undef ZQ_ID4

/* All zero until the first parse fills it, once for all threads. */
unsigned char re_syntax_table[256] = {};

static bool zq_fill_syntax_table()
{
    for (int i = 0; i < 256; ++i)
        re_syntax_table[i] =
            (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') || (i >= '0' && i <= '9') || i == '_';
    return true;
}

static void zq_init_syntax_table()
{
    static const bool filled = zq_fill_syntax_table();
    (void)filled;
}

/* ------------------------------------------------------------------ */
/* Parser state                                                         */
/* ------------------------------------------------------------------ */

#define ZQ_CSET_WORDS 8 /* 256 members */

struct zq_group_frame {
    zq_rexp_node_t **branch;
    zq_rexp_node_t **append;
    int group;
    /* Nesting of the enclosing sequence, resumed at the close. */
    int outer_max_depth;
};

/* Patterns at least this long share their byte nodes. */
#define ZQ_SHARED_BYTES_FROM 1024

struct zq_parse_state {
    const unsigned char *pattern;
    const unsigned char *pos;
    const unsigned char *end;
    uint32_t syntax;
    const unsigned char *translate;
    /* UTF-8 mode, and case folding in it (a translation was given). */
    bool utf8;
    bool fold;

    zq_rexp_node_t *root;
    zq_rexp_node_t **append;
    zq_rexp_node_t **branch;
    int groups;

    zq_group_frame *stack;
    int open;
    int capacity;

    /* Nesting, counted in groups and repetition operators: of the piece in
     * the append slot, and the deepest piece of the innermost open group.
     * Walks elsewhere in the library recurse once per level, so it is
     * bounded by ZQ_MAX_NESTING. */
    int piece_depth;
    int max_depth;

    /* In a long pattern every ordinary byte of one value is one node,
     * shared by reference, so that a long literal costs a concatenation
     * node a byte instead of three allocations; held here until the end. */
    bool share_bytes;
    zq_rexp_node_t *byte_nodes[256];

    /* Translation classes, computed on first use within the call. */
    unsigned char class_known[256];
    zq_subset_t classes[256][ZQ_CSET_WORDS];
};

static bool zq_has(const zq_parse_state *st, uint32_t bit)
{
    return (st->syntax & bit) != 0;
}

static void zq_add_member(zq_bitset_t set, int c)
{
    set[c / 32] |= zq_subset_singletons[c % 32];
}

static void zq_remove_member(zq_bitset_t set, int c)
{
    set[c / 32] &= ~zq_subset_singletons[c % 32];
}

/* All byte values that translate like v.  The caller only reads it. */
static zq_bitset_t zq_translation_class(zq_parse_state *st, int v)
{
    int t = st->translate[v];
    zq_bitset_t set = st->classes[t];
    if (!st->class_known[t]) {
        zq_bitset_null(256, set);
        for (int i = 0; i < 256; ++i)
            if (st->translate[i] == t)
                zq_add_member(set, i);
        st->class_known[t] = 1;
    }
    return set;
}

static void zq_add_class(zq_parse_state *st, zq_bitset_t set, int v)
{
    /* Without a translation every byte is a class of its own. */
    if (st->translate == zq_id_translation)
        zq_add_member(set, v);
    else
        zq_bitset_union(256, set, zq_translation_class(st, v));
}

/* A new r_cset node over an empty set; null when memory runs out. */
static zq_rexp_node_t *zq_new_set_node()
{
    zq_bitset_t set = zq_cset(256);
    if (!set)
        return nullptr;
    zq_rexp_node_t *node = zq_mk_r_cset(r_cset, 256, set);
    if (!node)
        zq_free_cset(set);
    return node;
}

/* ------------------------------------------------------------------ */
/* Building the sequence                                                */
/* ------------------------------------------------------------------ */

/* Joins a new leaf piece to the current sequence.  The piece is released
 * when that fails. */
static int zq_append(zq_parse_state *st, zq_rexp_node_t *piece)
{
    if (*st->append) {
        zq_rexp_node_t *concat = zq_mk_r_binop(r_concat, *st->append, piece);
        if (!concat) {
            zq_free_rexp(piece);
            return REG_ESPACE;
        }
        *st->append = concat;
        st->append = &concat->right;
    } else {
        *st->append = piece;
    }
    st->piece_depth = 0;
    return 0;
}

/* The node of the ordinary byte t, shared in a long pattern. */
static zq_rexp_node_t *zq_byte_node(zq_parse_state *st, int t)
{
    if (st->share_bytes && st->byte_nodes[t])
        return zq_save_rexp(st->byte_nodes[t]);
    zq_rexp_node_t *node = zq_new_set_node();
    if (!node)
        return nullptr;
    zq_add_class(st, node->cset, t);
    if (st->share_bytes)
        st->byte_nodes[t] = zq_save_rexp(node);
    return node;
}

static int zq_ordinary(zq_parse_state *st, int t)
{
    zq_rexp_node_t *node = zq_byte_node(st, t);
    return node ? zq_append(st, node) : REG_ESPACE;
}

/* A piece made elsewhere (null: memory ran out). */
static int zq_append_made(zq_parse_state *st, zq_rexp_node_t *piece)
{
    return piece ? zq_append(st, piece) : REG_ESPACE;
}

/* In UTF-8 mode, whether the pattern byte at `at` starts something other
 * than the ordinary byte: a character of several bytes, or one that
 * folds with characters beyond its ASCII case pair. */
static bool zq_utf8_literal_p(const zq_parse_state *st, const unsigned char *at)
{
    return st->utf8 && (*at >= 0x80 || (st->fold && zq_fold_next(*at) != *at &&
                                         zq_fold_next(zq_fold_next(*at)) != *at));
}

/* The character at `at` (the cursor one past it) as one piece: its bytes
 * in a chain, or the set of the characters it folds with.  A byte that
 * starts no character is the byte itself. */
static int zq_utf8_literal(zq_parse_state *st, const unsigned char *at)
{
    uint32_t c;
    const int n = zq_utf8_decode(at, st->end, &c);
    if (n == 0)
        return zq_ordinary(st, *at);
    st->pos = at + n;
    if (st->fold && zq_fold_next(c) != c) {
        zq_cp_set ring;
        zq_cp_set_init(&ring);
        uint32_t m = c;
        bool ok = true;
        do {
            ok = zq_cp_set_add(&ring, m, m);
            m = zq_fold_next(m);
        } while (ok && m != c);
        zq_rexp_node_t *tree = ok && zq_cp_set_normalize(&ring) ? zq_utf8_set_tree(&ring) : nullptr;
        zq_cp_set_free(&ring);
        return zq_append_made(st, tree);
    }
    zq_rexp_node_t *chain = zq_byte_node(st, at[n - 1]);
    for (int i = n - 2; i >= 0 && chain; --i) {
        zq_rexp_node_t *byte = zq_byte_node(st, at[i]);
        zq_rexp_node_t *concat = byte ? zq_mk_r_binop(r_concat, byte, chain) : nullptr;
        if (!concat) {
            zq_free_rexp(byte);
            zq_free_rexp(chain);
        }
        chain = concat;
    }
    return zq_append_made(st, zq_utf8_character(chain));
}

static int zq_any_character(zq_parse_state *st)
{
    if (st->utf8)
        return zq_append_made(st, zq_utf8_class_tree(13, true,
                                                     !zq_has(st, ZQ_SYNTAX_DOT_MATCHES_NEWLINE),
                                                     !zq_has(st, ZQ_SYNTAX_DOT_MATCHES_NUL)));
    zq_rexp_node_t *node = zq_new_set_node();
    if (!node)
        return REG_ESPACE;
    zq_bitset_universe(256, node->cset);
    if (!zq_has(st, ZQ_SYNTAX_DOT_MATCHES_NEWLINE))
        zq_remove_member(node->cset, '\n');
    if (!zq_has(st, ZQ_SYNTAX_DOT_MATCHES_NUL))
        zq_remove_member(node->cset, 0);
    return zq_append(st, node);
}

static int zq_is_word_byte(int c)
{
    return re_syntax_table[c] == 1;
}

/* \w, \s and their complements.  The translation table plays no part:
 * under case folding \w already holds both cases.  In UTF-8 mode the
 * shared class tree of key (see zq_utf8_class_tree) stands for them. */
static int zq_escape_set(zq_parse_state *st, bool negated, int (*member)(int), int key)
{
    if (st->utf8)
        return zq_append_made(st, zq_utf8_class_tree(key, negated, false, false));
    zq_rexp_node_t *node = zq_new_set_node();
    if (!node)
        return REG_ESPACE;
    if (negated)
        zq_bitset_universe(256, node->cset);
    for (int i = 255; i >= 1; --i)
        if (member(i))
            node->cset[i / 32] ^= zq_subset_singletons[i % 32];
    return zq_append(st, node);
}

static int zq_context(zq_parse_state *st, int c)
{
    zq_rexp_node_t *node = zq_mk_r_int(r_conext, c);
    if (!node)
        return REG_ESPACE;
    return zq_append(st, node);
}

/* A piece under a repetition operator: counts one more level. */
static int zq_deepen(zq_parse_state *st)
{
    if (st->open + st->piece_depth + 1 > ZQ_MAX_NESTING)
        return ZQ_ERR_TOO_BIG;
    ++st->piece_depth;
    if (st->piece_depth > st->max_depth)
        st->max_depth = st->piece_depth;
    return 0;
}

/* ------------------------------------------------------------------ */
/* Empty operands and anchor contexts                                   */
/* ------------------------------------------------------------------ */

/* Whether an expression matches only the empty string at a position that
 * needs no text: what a repetition operator would repeat nothing of. */
static bool zq_empty_operand_p(const zq_rexp_node_t *node)
{
    while (node) {
        switch (node->type) {
        case r_concat:
        case r_alternate:
            /* Both sides must be empty; the loop follows the chain. */
            if (zq_rexp_chain_left_p(node)) {
                if (!zq_empty_operand_p(node->right))
                    return false;
                node = node->left;
            } else {
                if (!zq_empty_operand_p(node->left))
                    return false;
                node = node->right;
            }
            break;
        case r_opt:
        case r_star:
        case r_interval:
            node = node->left;
            break;
        case r_parens:
            /* A group is an operand whatever it holds: \(^\)* repeats the
             * group, as (^)* does. */
            return false;
        case r_conext:
            switch (node->iv) {
            case '^':
            case '`':
            case '\'':
            case '<':
            case 'b':
            case 'B':
                return true;
            default:
                return false;
            }
        default: /* r_cset, r_plus */
            return false;
        }
    }
    return true;
}

/* at points at the ^ itself. */
static bool zq_after_open_or_bar_p(const zq_parse_state *st, const unsigned char *at)
{
    if (at == st->pattern)
        return false;
    const unsigned char *prev = at - 1;
    bool escaped = prev > st->pattern && prev[-1] == '\\';
    if (*prev == '(')
        return zq_has(st, ZQ_SYNTAX_PLAIN_PARENS) || escaped;
    if (*prev == '|')
        return zq_has(st, ZQ_SYNTAX_PLAIN_BAR) || escaped;
    return false;
}

/* next points just past the $. */
static bool zq_before_close_or_bar_p(const zq_parse_state *st, const unsigned char *next)
{
    if (next == st->end)
        return false;
    bool two = st->end - next >= 2 && next[0] == '\\';
    if (zq_has(st, ZQ_SYNTAX_PLAIN_PARENS) ? *next == ')' : two && next[1] == ')')
        return true;
    if (zq_has(st, ZQ_SYNTAX_PLAIN_BAR) ? *next == '|' : two && next[1] == '|')
        return true;
    return false;
}

/* ------------------------------------------------------------------ */
/* Repetition                                                           */
/* ------------------------------------------------------------------ */

/* The operator op (translated) has just been read. */
static int zq_repetition(zq_parse_state *st, int op)
{
    if (zq_empty_operand_p(*st->append)) {
        if (zq_has(st, ZQ_SYNTAX_REPEAT_EMPTY_ERROR))
            return REG_BADRPT;
        if (!zq_has(st, ZQ_SYNTAX_REPEAT_EMPTY_OK))
            return zq_ordinary(st, op);
    }

    /* A run of operators makes one node. */
    bool zero = false;
    bool many = false;
    for (;;) {
        if (op != '+')
            zero = true;
        if (op != '?')
            many = true;
        if (st->pos == st->end)
            break;
        int t = st->translate[*st->pos++];
        if (t == '*') {
            op = t;
            continue;
        }
        if (zq_has(st, ZQ_SYNTAX_ESCAPED_PLUS_QUERY)) {
            if (t == '\\') {
                if (st->pos == st->end)
                    return REG_EESCAPE;
                int e = *st->pos++;
                if (e == '+' || e == '?') {
                    op = e;
                    continue;
                }
                st->pos -= 2;
                break;
            }
        } else if (t == '+' || t == '?') {
            op = t;
            continue;
        }
        --st->pos;
        break;
    }

    int rc = zq_deepen(st);
    if (rc)
        return rc;
    zq_rexp_node_type_t type = !many ? r_opt : !zero ? r_plus : r_star;
    zq_rexp_node_t *node = zq_mk_r_monop(type, *st->append);
    if (!node)
        return REG_ESPACE;
    *st->append = node;
    return 0;
}

/* Reads the digits of one bound into *value (unset: -1), starting with
 * the current byte *c; leaves the first byte after them in *c.  Values
 * past 32767 stick at 32768, which no valid interval has. */
static void zq_read_bound(zq_parse_state *st, int *c, int *value)
{
    while (isdigit(*c)) {
        int v = *value < 0 ? 0 : *value;
        if (v <= 32767)
            v = v * 10 + (*c - '0');
        *value = v > 32767 ? 32768 : v;
        if (st->pos == st->end)
            return;
        *c = st->translate[*st->pos++];
    }
}

/* brace points at the { byte that opened the interval; the cursor is just
 * past it. */
static int zq_interval(zq_parse_state *st, const unsigned char *brace)
{
    bool plain = zq_has(st, ZQ_SYNTAX_PLAIN_BRACES);
    int min = -1;
    int max = -1;
    int c;
    bool valid;

    if (st->pos == st->end) {
        if (plain)
            goto fall_back;
        return REG_EBRACE;
    }
    c = st->translate[*st->pos++];
    zq_read_bound(st, &c, &min);
    if (c == ',') {
        if (st->pos != st->end) {
            c = st->translate[*st->pos++];
            zq_read_bound(st, &c, &max);
        }
        if (max < 0)
            max = 32767;
    } else {
        max = min;
    }

    valid = min >= 0 && max <= 32767 && min <= max;
    if (valid && !plain) {
        if (c != '\\')
            return REG_EBRACE;
        if (st->pos == st->end)
            return ZQ_ERR_PREMATURE_END;
        c = st->translate[*st->pos++];
    }
    if (!valid || c != '}') {
        if (plain)
            goto fall_back;
        return REG_BADBR;
    }

    if (zq_empty_operand_p(*st->append)) {
        if (zq_has(st, ZQ_SYNTAX_REPEAT_EMPTY_ERROR))
            return REG_BADRPT;
        if (!zq_has(st, ZQ_SYNTAX_REPEAT_EMPTY_OK))
            goto fall_back;
    }
    {
        int rc = zq_deepen(st);
        if (rc)
            return rc;
        zq_rexp_node_t *node = zq_mk_r_monop(r_interval, *st->append);
        if (!node)
            return REG_ESPACE;
        node->iv = min;
        node->iv2 = max;
        *st->append = node;
        return 0;
    }

fall_back:
    /* The { is an ordinary character and what followed it is read again. */
    st->pos = brace;
    return zq_ordinary(st, st->translate[*st->pos++]);
}

/* ------------------------------------------------------------------ */
/* Groups and alternation                                               */
/* ------------------------------------------------------------------ */

static int zq_open_group(zq_parse_state *st)
{
    ++st->groups;
    if (st->open + 1 > ZQ_MAX_NESTING)
        return ZQ_ERR_TOO_BIG;
    if (st->open == st->capacity) {
        size_t bytes = 2 * sizeof(zq_group_frame) * static_cast<size_t>(st->capacity);
        void *grown = zq_realloc(st->stack, bytes);
        if (!grown)
            return REG_ESPACE;
        st->stack = static_cast<zq_group_frame *>(grown);
        st->capacity *= 2;
    }
    if (*st->append) {
        zq_rexp_node_t *concat = zq_mk_r_binop(r_concat, *st->append, nullptr);
        if (!concat)
            return REG_ESPACE;
        *st->append = concat;
        st->append = &concat->right;
    }
    zq_group_frame *frame = &st->stack[st->open++];
    frame->branch = st->branch;
    frame->append = st->append;
    frame->group = st->groups;
    frame->outer_max_depth = st->max_depth;
    st->branch = st->append;
    st->piece_depth = 0;
    st->max_depth = 0;
    return 0;
}

/* c is the close character, for a stray close taken literally. */
static int zq_close_group(zq_parse_state *st, int c)
{
    if (st->open == 0) {
        if (zq_has(st, ZQ_SYNTAX_STRAY_CLOSE_LITERAL))
            return zq_ordinary(st, c);
        return ZQ_ERR_UNMATCHED_CLOSE;
    }
    zq_rexp_node_t **content = st->branch;
    zq_group_frame *frame = &st->stack[--st->open];
    st->branch = frame->branch;
    st->append = frame->append;
    zq_rexp_node_t *node = zq_mk_r_monop(r_parens, *content);
    if (!node)
        return REG_ESPACE;
    node->iv = frame->group;
    *content = node;
    st->piece_depth = st->max_depth + 1;
    st->max_depth =
        frame->outer_max_depth > st->piece_depth ? frame->outer_max_depth : st->piece_depth;
    return st->open + st->piece_depth > ZQ_MAX_NESTING ? ZQ_ERR_TOO_BIG : 0;
}

static int zq_alternation(zq_parse_state *st, int c)
{
    if (zq_has(st, ZQ_SYNTAX_NO_PLUS_QUERY_ALTERNATION))
        return zq_ordinary(st, c);
    zq_rexp_node_t *node = zq_mk_r_binop(r_alternate, *st->branch, nullptr);
    if (!node)
        return REG_ESPACE;
    *st->branch = node;
    st->append = &node->right;
    st->piece_depth = 0;
    return 0;
}

/* ------------------------------------------------------------------ */
/* Bracket lists                                                        */
/* ------------------------------------------------------------------ */

/* Where a list's members go: bytes in byte mode; in UTF-8 mode code points
 * (ZQ_RAW_BYTE on for bytes that start no character), with a note of
 * whether the list is one class alone, whose tree is shared. */
struct zq_members {
    zq_bitset_t bytes;
    zq_cp_set *points;
    bool failed;  /* memory ran out */
    int classes;  /* classes named */
    int sole;     /* the last class's index */
    bool others;  /* members other than classes */
};

static void zq_add_members(zq_parse_state *st, zq_members *m, uint32_t lo, uint32_t hi)
{
    if (!m->points) {
        for (uint32_t i = lo; i <= hi; ++i)
            zq_add_class(st, m->bytes, (int)i);
        return;
    }
    m->others = true;
    if (!zq_cp_set_add(m->points, lo, hi))
        m->failed = true;
}

/* A member at the cursor, which passes it: a translated byte, or in UTF-8
 * mode a character or a byte that starts none. */
static uint32_t zq_read_member(zq_parse_state *st)
{
    const unsigned char *at = st->pos++;
    if (!st->utf8 || *at < 0x80)
        return st->translate[*at];
    uint32_t c;
    const int n = zq_utf8_decode(at, st->end, &c);
    if (n == 0)
        return ZQ_RAW_BYTE + *at;
    st->pos = at + n;
    return c;
}

/* The member that ends just before at. */
static uint32_t zq_member_before(const zq_parse_state *st, const unsigned char *at)
{
    if (!st->utf8 || at[-1] < 0x80)
        return st->translate[at[-1]];
    uint32_t c;
    return zq_utf8_decode_before(st->pattern, (int)(at - st->pattern), &c) ? c
                                                                            : ZQ_RAW_BYTE + at[-1];
}

/* The cursor points at the range's end member; its start is the member
 * just before the -. */
static int zq_parse_range(zq_parse_state *st, zq_members *m)
{
    uint32_t s = zq_member_before(st, st->pos - 1);
    if (st->pos == st->end)
        return REG_ERANGE;
    uint32_t e = zq_read_member(st);
    if (s > e)
        return zq_has(st, ZQ_SYNTAX_REVERSED_RANGE_ERROR) ? REG_ERANGE : 0;
    zq_add_members(st, m, s, e);
    return 0;
}

static bool zq_next_is(const zq_parse_state *st, const unsigned char *at, int c)
{
    return at < st->end && *at == c;
}

struct zq_class_name {
    const char *name;
    int (*test)(int);
};

/* Also \s: the escape and the class always agree, locale included. */
static int zq_is_space_byte(int c)
{
    return isspace(c);
}

/* In the order of the UTF-8 mode's tables (zq_uni_classes). */
static const zq_class_name zq_class_names[12] = {
    {"alnum", [](int c) { return isalnum(c); }},
    {"alpha", [](int c) { return isalpha(c); }},
    {"blank", [](int c) { return static_cast<int>(c == ' ' || c == '\t'); }},
    {"cntrl", [](int c) { return iscntrl(c); }},
    {"digit", [](int c) { return isdigit(c); }},
    {"graph", [](int c) { return isgraph(c); }},
    {"lower", [](int c) { return islower(c); }},
    {"print", [](int c) { return isprint(c); }},
    {"punct", [](int c) { return ispunct(c); }},
    {"space", zq_is_space_byte},
    {"upper", [](int c) { return isupper(c); }},
    {"xdigit", [](int c) { return isxdigit(c); }},
};

/* After [: inside a list.  *is_class tells whether a class was read; if
 * not, [ and : were added as members and the cursor is back after them. */
static int zq_parse_class(zq_parse_state *st, zq_members *m, bool *is_class)
{
    ++st->pos; /* the : */
    const unsigned char *resume = st->pos;
    if (st->pos == st->end)
        return REG_EBRACK;

    char name[7];
    int stored = 0;
    int stop = 0;
    for (;;) {
        int c = st->translate[*st->pos++];
        if (c == ':' || c == ']') {
            stop = c;
            break;
        }
        if (st->pos == st->end || stored == 6)
            break;
        name[stored++] = static_cast<char>(c);
    }
    name[stored] = 0;

    if (stop == ':' && zq_next_is(st, st->pos, ']')) {
        int found = -1;
        for (int k = 0; k < 12; ++k)
            if (strcmp(zq_class_names[k].name, name) == 0)
                found = k;
        if (found < 0)
            return REG_ECTYPE;
        ++st->pos; /* the ] */
        if (st->pos == st->end)
            return REG_EBRACK;
        if (m->points) {
            ++m->classes;
            m->sole = found;
            if (!zq_cp_set_add_table(m->points, &zq_uni_classes[found]))
                m->failed = true;
        } else {
            for (int i = 0; i < 256; ++i)
                if (zq_class_names[found].test(i))
                    zq_add_class(st, m->bytes, i);
        }
        *is_class = true;
        return 0;
    }

    st->pos = resume;
    zq_add_members(st, m, '[', '[');
    zq_add_members(st, m, ':', ':');
    *is_class = false;
    return 0;
}

/* The cursor is just past the [. */
static int zq_bracket_members(zq_parse_state *st, zq_members *m, bool *negated)
{
    if (st->pos == st->end)
        return REG_EBRACK;
    *negated = *st->pos == '^';
    if (*negated)
        ++st->pos;
    const unsigned char *list_start = st->pos;
    bool after_class = false;

    for (;;) {
        if (st->pos == st->end)
            return REG_EBRACK;
        const unsigned char *here = st->pos;
        uint32_t t = zq_read_member(st);

        if (t == '\\' && zq_has(st, ZQ_SYNTAX_BRACKET_ESCAPES)) {
            if (st->pos == st->end)
                return REG_EESCAPE;
            const uint32_t e = zq_read_member(st);
            zq_add_members(st, m, e, e);
            continue;
        }
        if (t == ']' && here != list_start)
            return 0;

        if (after_class && t == '-' && !zq_next_is(st, st->pos, ']'))
            return REG_ERANGE;

        /* A - ending a range that starts at the member before it. */
        if (!after_class && t == '-') {
            bool first =
                here[-1] == '[' || (here - 2 >= st->pattern && here[-2] == '[' && here[-1] == '^');
            if (!first && !zq_next_is(st, st->pos, ']')) {
                int rc = zq_parse_range(st, m);
                if (rc)
                    return rc;
                continue;
            }
        }

        /* A range starting at this member. */
        if (zq_next_is(st, st->pos, '-') && !zq_next_is(st, st->pos + 1, ']')) {
            ++st->pos;
            int rc = zq_parse_range(st, m);
            if (rc)
                return rc;
            continue;
        }

        if (t == '[' && zq_has(st, ZQ_SYNTAX_BRACKET_CLASSES) && zq_next_is(st, st->pos, ':')) {
            int rc = zq_parse_class(st, m, &after_class);
            if (rc)
                return rc;
            continue;
        }

        zq_add_members(st, m, t, t);
        after_class = false;
    }
}

/* The tree of a UTF-8 list's members; null without memory. */
static zq_rexp_node_t *zq_utf8_list_tree(zq_parse_state *st, zq_members *m, bool negated)
{
    const bool no_newline = negated && zq_has(st, ZQ_SYNTAX_NEGATION_EXCLUDES_NEWLINE);
    if (m->classes == 1 && !m->others && !st->fold)
        return zq_utf8_class_tree(m->sole, negated, no_newline, false);
    zq_cp_set *set = m->points;
    if (!zq_cp_set_normalize(set) || (st->fold && !zq_cp_set_close_folds(set)))
        return nullptr;
    if (negated && (!zq_cp_set_complement(set) || (no_newline && !zq_cp_set_remove(set, '\n'))))
        return nullptr;
    return zq_utf8_set_tree(set);
}

static int zq_bracket(zq_parse_state *st)
{
    if (st->pos == st->end)
        return REG_EBRACK;
    if (st->utf8) {
        zq_cp_set points;
        zq_cp_set_init(&points);
        zq_members m = {nullptr, &points, false, 0, -1, false};
        bool negated = false;
        int rc = zq_bracket_members(st, &m, &negated);
        if (!rc && m.failed)
            rc = REG_ESPACE;
        if (!rc)
            rc = zq_append_made(st, zq_utf8_list_tree(st, &m, negated));
        zq_cp_set_free(&points);
        return rc;
    }
    zq_rexp_node_t *node = zq_new_set_node();
    if (!node)
        return REG_ESPACE;
    zq_members m = {node->cset, nullptr, false, 0, -1, false};
    bool negated = false;
    int rc = zq_bracket_members(st, &m, &negated);
    if (rc) {
        zq_free_rexp(node);
        return rc;
    }
    if (negated) {
        zq_bitset_complement(256, node->cset);
        if (zq_has(st, ZQ_SYNTAX_NEGATION_EXCLUDES_NEWLINE))
            zq_remove_member(node->cset, '\n');
    }
    return zq_append(st, node);
}

/* ------------------------------------------------------------------ */
/* Escapes and the main loop                                            */
/* ------------------------------------------------------------------ */

/* The cursor is just past the backslash. */
static int zq_escape(zq_parse_state *st)
{
    if (st->pos == st->end)
        return REG_EESCAPE;
    int e = *st->pos++;
    switch (e) {
    case '`':
    case '\'':
    case '<':
    case '>':
    case 'b':
    case 'B':
        return zq_context(st, e);
    case '(':
        if (zq_has(st, ZQ_SYNTAX_PLAIN_PARENS))
            break;
        return zq_open_group(st);
    case ')':
        if (zq_has(st, ZQ_SYNTAX_PLAIN_PARENS))
            break;
        return zq_close_group(st, st->translate[e]);
    case '+':
    case '?':
        if (!zq_has(st, ZQ_SYNTAX_ESCAPED_PLUS_QUERY))
            break;
        return zq_repetition(st, e);
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        /* Taken as the digit itself, not through the table. */
        if (zq_has(st, ZQ_SYNTAX_ESCAPED_DIGIT_LITERAL))
            return zq_ordinary(st, e);
        if (e - '0' > st->groups)
            return REG_ESUBREG;
        return zq_context(st, e);
    case 'w':
    case 'W':
        return zq_escape_set(st, e == 'W', zq_is_word_byte, 12);
    case 's':
    case 'S':
        /* The same bytes as [[:space:]]; NUL is never one of them. */
        return zq_escape_set(st, e == 'S', zq_is_space_byte, 9);
    case '{':
        /* A pattern of just \{ means the brace itself. */
        if (zq_has(st, ZQ_SYNTAX_COUNTED_REPEATS) && !zq_has(st, ZQ_SYNTAX_PLAIN_BRACES) &&
            !(st->end - st->pattern == 2 && st->pattern[0] == '\\'))
            return zq_interval(st, st->pos - 1);
        break;
    case '|':
        if (zq_has(st, ZQ_SYNTAX_PLAIN_BAR) || zq_has(st, ZQ_SYNTAX_NO_PLUS_QUERY_ALTERNATION))
            break;
        return zq_alternation(st, e);
    default:
        break;
    }
    if (zq_utf8_literal_p(st, st->pos - 1))
        return zq_utf8_literal(st, st->pos - 1);
    return zq_ordinary(st, st->translate[e]);
}

static int zq_parse_one(zq_parse_state *st)
{
    const unsigned char *at = st->pos;
    int t = st->translate[*st->pos++];
    switch (t) {
    case '^':
        if (at == st->pattern || zq_has(st, ZQ_SYNTAX_ANCHORS_ANYWHERE) ||
            zq_after_open_or_bar_p(st, at))
            return zq_context(st, '^');
        break;
    case '$':
        if (st->pos == st->end || zq_has(st, ZQ_SYNTAX_ANCHORS_ANYWHERE) ||
            zq_before_close_or_bar_p(st, st->pos))
            return zq_context(st, '$');
        break;
    case '*':
        return zq_repetition(st, t);
    case '+':
    case '?':
        if (zq_has(st, ZQ_SYNTAX_ESCAPED_PLUS_QUERY) ||
            zq_has(st, ZQ_SYNTAX_NO_PLUS_QUERY_ALTERNATION))
            break;
        return zq_repetition(st, t);
    case '.':
        return zq_any_character(st);
    case '[':
        return zq_bracket(st);
    case '\\':
        return zq_escape(st);
    case '(':
        if (zq_has(st, ZQ_SYNTAX_PLAIN_PARENS))
            return zq_open_group(st);
        break;
    case ')':
        if (zq_has(st, ZQ_SYNTAX_PLAIN_PARENS))
            return zq_close_group(st, t);
        break;
    case '{':
        if (zq_has(st, ZQ_SYNTAX_COUNTED_REPEATS) && zq_has(st, ZQ_SYNTAX_PLAIN_BRACES))
            return zq_interval(st, at);
        break;
    case '|':
        if (zq_has(st, ZQ_SYNTAX_PLAIN_BAR))
            return zq_alternation(st, t);
        break;
    case '\n':
        if (zq_has(st, ZQ_SYNTAX_NEWLINE_IS_ALTERNATION))
            return zq_alternation(st, t);
        break;
    default:
        break;
    }
    if (zq_utf8_literal_p(st, at))
        return zq_utf8_literal(st, at);
    return zq_ordinary(st, t);
}

extern "C" int zq_compile_error_offset(void)
{
    return zq_thread.error_offset_known ? zq_thread.error_offset : -1;
}

/* Records where a parse stopped on an error; a failure for want of memory
 * has no place in the pattern. */
static void zq_note_error_offset(int rc, int offset)
{
    zq_thread.error_offset_known = rc != 0 && rc != REG_ESPACE && offset >= 0;
    zq_thread.error_offset = offset;
}

extern "C" int zq_parse(zq_rexp_node_t **out, const unsigned char *pattern, int length,
                        uint32_t syntax, int cset_size, const unsigned char *translate)
{
    zq_note_error_offset(0, -1);
    /* The class cache and the word sets cover exactly the byte values. */
    if (cset_size != 256 || length < 0)
        return REG_BADPAT;

    /* About 8 KB, mostly the class cache: on the stack, not the heap. */
    zq_parse_state st;
    st.pattern = pattern;
    st.pos = pattern;
    st.end = pattern + length;
    st.syntax = syntax;
    st.translate = translate ? translate : zq_id_translation;
    st.utf8 = (syntax & ZQ_SYNTAX_UTF8) != 0;
    st.fold = st.utf8 && st.translate != zq_id_translation &&
              memcmp(st.translate, zq_id_translation, 256) != 0;
    st.root = nullptr;
    st.append = &st.root;
    st.branch = &st.root;
    st.groups = 0;
    st.open = 0;
    st.capacity = 32;
    st.piece_depth = 0;
    st.max_depth = 0;
    memset(st.class_known, 0, sizeof st.class_known);
    st.share_bytes = length >= ZQ_SHARED_BYTES_FROM;
    memset(st.byte_nodes, 0, sizeof st.byte_nodes);

    st.stack = static_cast<zq_group_frame *>(zq_malloc(32 * sizeof(zq_group_frame)));
    if (!st.stack)
        return REG_ESPACE;
    zq_init_syntax_table();

    int rc = 0;
    while (st.pos != st.end && rc == 0)
        rc = zq_parse_one(&st);
    if (rc == 0 && st.open > 0)
        rc = REG_EPAREN;

    zq_free(st.stack);
    for (zq_rexp_node_t *n : st.byte_nodes)
        zq_free_rexp(n);
    if (rc) {
        zq_note_error_offset(rc, static_cast<int>(st.pos - st.pattern));
        zq_free_rexp(st.root);
        return rc;
    }
    *out = st.root;
    return 0;
}

/* ------------------------------------------------------------------ */
/* Folding repeated stars                                               */
/* ------------------------------------------------------------------ */

namespace {

/* A star over one set, which holds no register and no context. */
bool zq_plain_star(const zq_rexp_node_t *n)
{
    return n && n->type == r_star && n->left && n->left->type == r_cset && !n->right;
}

bool zq_same_plain_star(zq_rexp_node_t *a, zq_rexp_node_t *b)
{
    return zq_plain_star(a) && zq_plain_star(b) && zq_rexp_equal(a, b);
}

/* Drops the link n's chain continues through, keeping what lies past it:
 * concat(A, concat(B, rest)) becomes concat(A, rest). */
void zq_fold_skip(zq_rexp_node_t *n, bool right_chain)
{
    zq_rexp_node_t *link = right_chain ? n->right : n->left;
    zq_rexp_node_t *past = zq_save_rexp(right_chain ? link->right : link->left);
    if (right_chain)
        n->right = past;
    else
        n->left = past;
    zq_free_rexp(link);
}

} // namespace

/* Where a concatenation puts the same star over one set twice in a row, as
 * a*a* does, one of them goes: the language, the longest match and every
 * register stay the same, and a pattern of a million a* does not make a
 * million states each reaching all the others.  Trees made by the parser
 * only (nothing else holds their nodes); the walk keeps its own stack.
 * 0, or -1 without memory (the tree is then whole, partly folded). */
int zq_fold_repeated_stars(zq_rexp_node_t **tree)
{
    int capacity = 64, depth = 0;
    zq_rexp_node_t ***stack =
        static_cast<zq_rexp_node_t ***>(zq_malloc((size_t)capacity * sizeof *stack));
    if (!stack)
        return -1;
    stack[depth++] = tree;
    while (depth > 0) {
        zq_rexp_node_t **slot = stack[--depth];
        zq_rexp_node_t *n = *slot;
        if (!n)
            continue;
        while (n->type == r_concat && n->left && n->right) {
            const bool right_chain = n->right->type == r_concat;
            const bool left_chain = !right_chain && n->left->type == r_concat;
            if (right_chain && n->right->left && zq_same_plain_star(n->left, n->right->left)) {
                zq_fold_skip(n, true);
            } else if (left_chain && n->left->right && zq_same_plain_star(n->left->right, n->right)) {
                zq_fold_skip(n, false);
            } else if (zq_same_plain_star(n->left, n->right)) {
                /* The last two of a chain: the node becomes one of them. */
                *slot = zq_save_rexp(n->left);
                zq_free_rexp(n);
                n = *slot;
            } else {
                break;
            }
        }
        if (depth + 2 > capacity) {
            void *grown = zq_realloc(stack, 2 * (size_t)capacity * sizeof *stack);
            if (!grown) {
                zq_free(stack);
                return -1;
            }
            stack = static_cast<zq_rexp_node_t ***>(grown);
            capacity *= 2;
        }
        if (n->left)
            stack[depth++] = &n->left;
        if (n->right)
            stack[depth++] = &n->right;
    }
    zq_free(stack);
    return 0;
}
