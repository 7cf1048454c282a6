/* SPDX-License-Identifier: MIT */
/*
 * zqprepare.cpp - the analysis of a pattern that chooses what regexec
 * does: how long its stretches are, whether its counts can be written
 * out, whether it can be reversed, and the mandatory run of byte sets
 * every match passes through.
 */

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "exec/zqwalk.h"

/* ---- Preparing the walk over the starts -------------------------- */

/* The longest stretch a match of n spans, a counted repetition counted as
 * the search counts it (its automaton, which runs it as a star, accepts
 * more).  -1 when unbounded, or too long to be of use. */
#define ZQ_EXEC_LONGEST_CAP (1L << 20)

static long zq_exec_longest_stretch(const zq_rexp_node_t *n)
{
    long sum = 0;
    while (n) {
        switch (n->type) {
        case r_cset:
            return sum + 1 > ZQ_EXEC_LONGEST_CAP ? -1 : sum + 1;
        case r_concat: {
            const bool chain_left = zq_rexp_chain_left_p(n);
            const long side = zq_exec_longest_stretch(chain_left ? n->right : n->left);
            if (side < 0 || sum + side > ZQ_EXEC_LONGEST_CAP)
                return -1;
            sum += side;
            n = chain_left ? n->left : n->right;
            break;
        }
        case r_alternate: {
            long best = 0;
            while (n && n->type == r_alternate) {
                const bool chain_left = zq_rexp_chain_left_p(n);
                const long side = zq_exec_longest_stretch(chain_left ? n->right : n->left);
                if (side < 0)
                    return -1;
                best = side > best ? side : best;
                n = chain_left ? n->left : n->right;
            }
            const long side = zq_exec_longest_stretch(n);
            if (side < 0)
                return -1;
            best = side > best ? side : best;
            return sum + best > ZQ_EXEC_LONGEST_CAP ? -1 : sum + best;
        }
        case r_opt:
        case r_parens:
            n = n->left;
            break;
        case r_interval: {
            const long child = zq_exec_longest_stretch(n->left);
            if (child == 0)
                return sum;
            /* No maximum is written as 32767, and the search stops there
             * as well: that is the bound either way. */
            if (child < 0 || n->iv2 < 0)
                return -1;
            const long most = child * n->iv2;
            return most > ZQ_EXEC_LONGEST_CAP || sum + most > ZQ_EXEC_LONGEST_CAP ? -1 : sum + most;
        }
        case r_star:
        case r_plus:
            return zq_exec_longest_stretch(n->left) == 0 ? sum : -1;
        default:
            return -1;
        }
    }
    return sum;
}

/* The shortest stretch a match of n spans, counted as the search counts;
 * at most ZQ_EXEC_LONGEST_CAP (a bound below the truth is always safe). */
static long zq_exec_shortest_stretch(const zq_rexp_node_t *n)
{
    long sum = 0;
    while (n && sum < ZQ_EXEC_LONGEST_CAP) {
        switch (n->type) {
        case r_cset:
            return sum + 1;
        case r_concat: {
            const bool chain_left = zq_rexp_chain_left_p(n);
            sum += zq_exec_shortest_stretch(chain_left ? n->right : n->left);
            n = chain_left ? n->left : n->right;
            break;
        }
        case r_alternate: {
            long least = ZQ_EXEC_LONGEST_CAP;
            while (n && n->type == r_alternate) {
                const bool chain_left = zq_rexp_chain_left_p(n);
                const long side = zq_exec_shortest_stretch(chain_left ? n->right : n->left);
                least = side < least ? side : least;
                n = chain_left ? n->left : n->right;
            }
            const long side = zq_exec_shortest_stretch(n);
            least = side < least ? side : least;
            return sum + least;
        }
        case r_plus:
        case r_parens:
            n = n->left;
            break;
        case r_interval: {
            const long child = zq_exec_shortest_stretch(n->left);
            const long least = n->iv > 0 ? child * n->iv : 0;
            return sum + (least < ZQ_EXEC_LONGEST_CAP ? least : ZQ_EXEC_LONGEST_CAP);
        }
        default: /* optional, starred, a context or anything else: it may be empty */
            return sum;
        }
    }
    return sum < ZQ_EXEC_LONGEST_CAP ? sum : ZQ_EXEC_LONGEST_CAP;
}

/* The number of context tests in n when they are all '^' or '$' and n
 * holds no counted repetition; -1 otherwise. */
long zq_exec_contexts_if_plain(const zq_rexp_node_t *n)
{
    long count = 0;
    while (n) {
        if (n->type == r_interval)
            return -1;
        if (n->type == r_conext)
            return n->iv == '^' || n->iv == '$' ? count + 1 : -1;
        if (!n->observed)
            return count;
        if (n->left && n->right) {
            const bool chain_left = zq_rexp_chain_left_p(n);
            const long side = zq_exec_contexts_if_plain(chain_left ? n->right : n->left);
            if (side < 0)
                return -1;
            count += side;
            n = chain_left ? n->left : n->right;
        } else {
            n = n->left ? n->left : n->right;
        }
    }
    return count;
}

/* Whether n holds no context test (back references included) and no
 * counted repetition, but for ones with a maximum when counts is set. */
bool zq_exec_groups_only(const zq_rexp_node_t *n, bool counts)
{
    while (n) {
        if (n->type == r_conext ||
            (n->type == r_interval && (!counts || n->iv2 >= 32767)))
            return false;
        if (!n->observed)
            return true;
        if (n->left && n->right) {
            const bool chain_left = zq_rexp_chain_left_p(n);
            if (!zq_exec_groups_only(chain_left ? n->right : n->left, counts))
                return false;
            n = chain_left ? n->left : n->right;
        } else {
            n = n->left ? n->left : n->right;
        }
    }
    return true;
}

/* Whether a counted repetition is left anywhere in n (made nodes carry
 * no observed marks, so every node is looked at). */
static bool zq_exec_holds_count(const zq_rexp_node_t *n)
{
    while (n) {
        if (n->type == r_interval)
            return true;
        if (n->left && n->right) {
            const bool chain_left = zq_rexp_chain_left_p(n);
            if (zq_exec_holds_count(chain_left ? n->right : n->left))
                return true;
            n = chain_left ? n->left : n->right;
        } else {
            n = n->left ? n->left : n->right;
        }
    }
    return false;
}

/* Whether n holds a back reference anywhere. */
bool zq_exec_refers_back(const zq_rexp_node_t *n)
{
    while (n) {
        if (n->type == r_conext)
            return n->iv >= '0' && n->iv <= '9';
        if (n->left && n->right) {
            const bool chain_left = zq_rexp_chain_left_p(n);
            if (zq_exec_refers_back(chain_left ? n->right : n->left))
                return true;
            n = chain_left ? n->left : n->right;
        } else {
            n = n->left ? n->left : n->right;
        }
    }
    return false;
}

/* Marks the groups that every way of matching n writes: those reached
 * through concatenations, groups and repetitions that run at least once. */
static void zq_exec_mark_always_set(zq_rexp_node_t *n, unsigned char *marks, uint32_t count)
{
    while (n) {
        if (n->type == r_parens) {
            if (n->iv >= 0 && (uint32_t)n->iv < count)
                marks[n->iv] = 1;
            n = n->left;
        } else if (n->type == r_plus || (n->type == r_interval && n->iv >= 1)) {
            n = n->left;
        } else if (n->type == r_concat) {
            if (zq_rexp_chain_left_p(n)) {
                zq_exec_mark_always_set(n->right, marks, count);
                n = n->left;
            } else {
                zq_exec_mark_always_set(n->left, marks, count);
                n = n->right;
            }
        } else {
            return;
        }
    }
}

/* 1 when the final search of a match writes every group, whatever other
 * starts left behind, and no back reference can read what they left: then
 * a start may be passed over as soon as it is known that no match begins
 * there.  0 when not; -1 without memory. */
static int zq_exec_starts_independent(const struct zq_regex *preg)
{
    if (zq_exec_refers_back(preg->tree))
        return 0;
    const uint32_t count = preg->re_nsub;
    unsigned char *marks = static_cast<unsigned char *>(zq_calloc(count ? count : 1, 1));
    if (!marks)
        return -1;
    zq_exec_mark_always_set(preg->tree, marks, count);
    bool all = true;
    for (uint32_t k = 1; k < count; ++k)
        all = all && marks[k];
    zq_free(marks);
    return all ? 1 : 0;
}

/* A counted repetition is written out when it needs at most this many
 * copies; all written-out copies together hold at most this many nodes.
 * Copies of an operand that can match the empty string each reach every
 * copy after them without reading a byte, so the automaton's closures grow
 * with the square of their size: those take the smaller figure. */
#define ZQ_EXEC_COPIES 16
#define ZQ_EXEC_COPIED_NODES 4096
#define ZQ_EXEC_COPIED_EMPTY_NODES 256

static int zq_exec_write_out(zq_rexp_node_t *n, zq_rexp_node_t **out, long *budget);

/* The binary node over l and r, taking their references; null, with both
 * given back, without memory. */
static zq_rexp_node_t *zq_exec_join(zq_rexp_node_type_t type, zq_rexp_node_t *l, zq_rexp_node_t *r)
{
    zq_rexp_node_t *made = zq_mk_r_binop(type, l, r);
    if (!made) {
        zq_free_rexp(l);
        zq_free_rexp(r);
    }
    return made;
}

/* The chain of n's kind that n heads, rebuilt from its end up; a node
 * whose children come back unchanged is kept as it is. */
static int zq_exec_write_out_chain(zq_rexp_node_t *n, zq_rexp_node_t **out, long *budget)
{
    const zq_rexp_node_type_t type = n->type;
    zq_rexp_node_t **chain = nullptr;
    int count = 0;
    int capacity = 0;
    zq_rexp_node_t *at = n;
    for (; at && at->type == type; at = zq_rexp_chain_left_p(at) ? at->left : at->right) {
        if (count == capacity) {
            capacity = capacity ? capacity * 2 : 16;
            void *grown = zq_realloc(chain, (size_t)capacity * sizeof *chain);
            if (!grown) {
                zq_free(chain);
                return -1;
            }
            chain = static_cast<zq_rexp_node_t **>(grown);
        }
        chain[count++] = at;
    }
    zq_rexp_node_t *acc = nullptr;
    int rc = zq_exec_write_out(at, &acc, budget);
    for (int i = count - 1; rc == 0 && i >= 0; --i) {
        zq_rexp_node_t *node = chain[i];
        const bool chain_left = zq_rexp_chain_left_p(node);
        zq_rexp_node_t *along = chain_left ? node->left : node->right;
        zq_rexp_node_t *aside = chain_left ? node->right : node->left;
        zq_rexp_node_t *other = nullptr;
        rc = zq_exec_write_out(aside, &other, budget);
        if (rc != 0) {
            zq_free_rexp(acc);
            acc = nullptr;
        } else if (acc == along && other == aside) {
            zq_free_rexp(acc);
            zq_free_rexp(other);
            acc = zq_save_rexp(node);
        } else {
            acc = chain_left ? zq_exec_join(type, acc, other) : zq_exec_join(type, other, acc);
            rc = acc ? 0 : -1;
        }
    }
    zq_free(chain);
    *out = acc;
    return rc;
}

/* X{m,n} as m copies of X followed by n - m nested optional copies (or by
 * X* when n is unbounded); left as it is when that takes too many. */
static int zq_exec_write_out_counted(zq_rexp_node_t *n, zq_rexp_node_t **out, long *budget)
{
    zq_rexp_node_t *child = nullptr;
    if (zq_exec_write_out(n->left, &child, budget) != 0)
        return -1;
    const int low = n->iv;
    const bool unbounded = n->iv2 >= 32767;
    const int high = unbounded ? low : n->iv2;
    const long copies = unbounded ? low + 1L : high;
    const long size = child ? zq_rexp_count_nodes(child, *budget + 1) : 0;
    long allowed = *budget;
    if (child && copies > 1 && size * copies > ZQ_EXEC_COPIED_EMPTY_NODES) {
        if (zq_exec_shortest_stretch(child) == 0)
            allowed = ZQ_EXEC_COPIED_EMPTY_NODES;
    }
    if (!child || low < 0 || high < low || copies > ZQ_EXEC_COPIES || size * copies > allowed) {
        if (child == n->left) {
            zq_free_rexp(child);
            *out = zq_save_rexp(n);
            return 0;
        }
        zq_rexp_node_t *kept = zq_mk_r_monop(r_interval, child);
        if (!kept) {
            zq_free_rexp(child);
            return -1;
        }
        kept->iv = n->iv;
        kept->iv2 = n->iv2;
        *out = kept;
        return 0;
    }
    *budget -= size * copies;
    /* Built from the end: null is the empty expression, and every node
     * made holds a reference to child of its own. */
    zq_rexp_node_t *acc = nullptr;
    bool ok = true;
    if (unbounded) {
        acc = zq_mk_r_monop(r_star, zq_save_rexp(child));
        if (!acc) {
            zq_free_rexp(child);
            ok = false;
        }
    } else {
        for (int k = low; ok && k < high; ++k) {
            zq_rexp_node_t *inner = acc ? zq_exec_join(r_concat, zq_save_rexp(child), acc)
                                        : zq_save_rexp(child);
            acc = inner ? zq_mk_r_monop(r_opt, inner) : nullptr;
            if (inner && !acc)
                zq_free_rexp(inner);
            ok = acc != nullptr;
        }
    }
    for (int k = 0; ok && k < low; ++k) {
        acc = acc ? zq_exec_join(r_concat, zq_save_rexp(child), acc) : zq_save_rexp(child);
        ok = acc != nullptr;
    }
    zq_free_rexp(child);
    *out = ok ? acc : nullptr;
    return ok ? 0 : -1;
}

/* *out is n (one reference of its own) with its small counted repetitions
 * written out, so that its automaton counts as the search does; subtrees
 * without any are shared, not copied.  0, or -1 without memory. */
static int zq_exec_write_out(zq_rexp_node_t *n, zq_rexp_node_t **out, long *budget)
{
    *out = nullptr;
    if (!n)
        return 0;
    switch (n->type) {
    case r_concat:
    case r_alternate:
        return zq_exec_write_out_chain(n, out, budget);
    case r_interval:
        return zq_exec_write_out_counted(n, out, budget);
    case r_opt:
    case r_star:
    case r_plus: {
        zq_rexp_node_t *child = nullptr;
        if (zq_exec_write_out(n->left, &child, budget) != 0)
            return -1;
        if (child == n->left) {
            zq_free_rexp(child);
            *out = zq_save_rexp(n);
            return 0;
        }
        *out = zq_mk_r_monop(n->type, child);
        if (!*out) {
            zq_free_rexp(child);
            return -1;
        }
        return 0;
    }
    default:
        *out = zq_save_rexp(n);
        return 0;
    }
}

/* Calls fn(c) for every member c of the set of n, an r_cset, in
 * increasing order: a word at a time, since a first call meets every set
 * of the pattern (a long literal holds one per byte). */
template <class Fn> static void zq_exec_each_member(const zq_rexp_node_t *n, Fn fn)
{
    const int size = n->cset_size < 256 ? n->cset_size : 256;
    for (int w = 0; n->cset && w * 32 < size; ++w) {
        zq_subset_t word = n->cset[w];
        if (size - w * 32 < 32)
            word &= (zq_subset_t)((1u << (size - w * 32)) - 1u);
        while (word) {
            fn(w * 32 + __builtin_ctz(word));
            word &= word - 1;
        }
    }
}

/* Marks in alphabet every byte of every set in n. */
static void zq_exec_mark_alphabet(const zq_rexp_node_t *n, unsigned char *alphabet)
{
    while (n) {
        if (n->type == r_cset) {
            zq_exec_each_member(n, [&](int c) { alphabet[c] = 1; });
            return;
        }
        if (n->left && n->right) {
            const bool chain_left = zq_rexp_chain_left_p(n);
            zq_exec_mark_alphabet(chain_left ? n->right : n->left, alphabet);
            n = chain_left ? n->left : n->right;
        } else {
            n = n->left ? n->left : n->right;
        }
    }
}

/* Whether the automaton of n can be reversed: only sets, concatenations,
 * alternations and repetitions. */
bool zq_exec_reversible(const zq_rexp_node_t *n)
{
    while (n) {
        switch (n->type) {
        case r_cset:
            return true;
        case r_concat:
        case r_alternate: {
            const bool chain_left = zq_rexp_chain_left_p(n);
            if (!zq_exec_reversible(chain_left ? n->right : n->left))
                return false;
            n = chain_left ? n->left : n->right;
            break;
        }
        case r_star:
        case r_plus:
        case r_opt:
        case r_interval:
            n = n->left;
            break;
        default:
            return false;
        }
    }
    return true;
}

/* Chains longer than this are not searched for a run.  Taking them apart
 * needs work space of twice as many entries, allocated only while
 * preparing. */
#define ZQ_EXEC_ELEMENTS 4096
#define ZQ_EXEC_FEW 64

/* The operands of n's concatenation chain in reading order, into
 * elements, with pending as the work list; -1 when there are more than
 * ZQ_EXEC_ELEMENTS. */
static int zq_exec_chain_elements(zq_rexp_node_t *n, zq_rexp_node_t **elements,
                                  zq_rexp_node_t **pending_nodes,
                                  int capacity = ZQ_EXEC_ELEMENTS)
{
    int count = 0;
    int pending = 0;
    if (n)
        pending_nodes[pending++] = n;
    while (pending > 0) {
        zq_rexp_node_t *at = pending_nodes[--pending];
        if (at->type != r_concat) {
            elements[count++] = at;
            continue;
        }
        /* Every node pending gives at least one element. */
        if (count + pending + 2 > capacity)
            return -1;
        if (at->right)
            pending_nodes[pending++] = at->right;
        if (at->left)
            pending_nodes[pending++] = at->left;
    }
    return count;
}

/* The number of members of n's set, and in *only the last of them.
 * Counted a word at a time: long literals hold a set per byte. */
static int zq_exec_set_members(const zq_rexp_node_t *n, unsigned char *only)
{
    int members = 0;
    const int size = n->cset_size < 256 ? n->cset_size : 256;
    for (int w = 0; n->cset && w * 32 < size; ++w) {
        zq_subset_t word = n->cset[w];
        if (w * 32 + 32 > size)
            for (int c = size; c < w * 32 + 32; ++c)
                word &= ~zq_subset_singletons[c % 32];
        if (!word)
            continue;
        members += __builtin_popcount(word);
        for (int c = 31; c >= 0; --c)
            if (word & zq_subset_singletons[c]) {
                *only = (unsigned char)(w * 32 + c);
                break;
            }
    }
    return members;
}

/* A rough share of each byte in ordinary text, to judge how often a run
 * occurs: every occurrence costs a backward scan and a restart, so a run
 * as common as a space saves nothing. */
double zq_exec_byte_share(int c)
{
    if (c == ' ')
        return 0.15;
    if (c == '.' || c == ',')
        return 0.015;
    if (c == '\n' || c == 'e' || c == 't' || c == 'a' || c == 'o')
        return 0.07;
    if (islower(c))
        return 0.03;
    if (isupper(c))
        return 0.006;
    if (isdigit(c))
        return 0.001;
    if (isprint(c) || c == '\t')
        return 0.003;
    return 0.0005;
}

/* The share of positions at which the run of sets from element i on
 * occurs, by the shares of its bytes. */
static double zq_exec_run_share(zq_rexp_node_t *const *elements, int i, int count)
{
    double share = 1.0;
    for (int length = 0; i < count && length < ZQ_EXEC_RUN; ++i, ++length) {
        const zq_rexp_node_t *e = elements[i];
        if (e->type != r_cset || !e->cset)
            break;
        double set = 0.0;
        zq_exec_each_member(e, [&](int c) { set += zq_exec_byte_share(c); });
        share *= set < 1.0 ? set : 1.0;
    }
    return share;
}

/* The share of positions at which a byte of the finder's set occurs. */
double zq_exec_finder_share(const zq_byte_finder *finder)
{
    double share = 0.0;
    for (int c = 0; c < 256; ++c)
        if (finder->member[c])
            share += zq_exec_byte_share(c);
    return share;
}

#define ZQ_EXEC_RUN_WIDEST 8
#define ZQ_EXEC_RUN_SHARE 0.02

/* The run of sets from element i on, as a finder needs it: each set and
 * its one byte, the rarest byte (plain when every set holds one), and two
 * sets tested together, at pair_at and pair_at + pair_gap, with their
 * finders.  The two are the rarest by their bytes' shares among those at
 * least two apart: bytes side by side go together in text (t and h, h and
 * e), so a pair of them is far more common than their shares tell.  Its
 * length. */
static int zq_exec_fill_run(zq_rexp_node_t *const *elements, int best, int count,
                            unsigned char *bytes, zq_bitset_t *sets, zq_byte_finder *first,
                            zq_byte_finder *last, int *anchor, bool *plain, int *pair_at,
                            int *pair_gap)
{
    int length = 0;
    *plain = true;
    double shares[ZQ_EXEC_RUN];
    for (int i = best; i < count && length < ZQ_EXEC_RUN; ++i) {
        zq_rexp_node_t *e = elements[i];
        if (e->type != r_cset || !e->cset)
            break;
        unsigned char only = 0;
        const int members = zq_exec_set_members(e, &only);
        if (members == 0)
            break;
        *plain = *plain && members == 1;
        double share = 0.0;
        zq_exec_each_member(e, [&](int c) { share += zq_exec_byte_share(c); });
        shares[length] = share;
        bytes[length] = only;
        sets[length++] = e->cset;
    }
    *pair_at = 0;
    *pair_gap = length - 1;
    double rarest = 2.0;
    for (int i = 0; i + 2 < length; ++i)
        for (int j = i + 2; j < length; ++j)
            if (shares[i] * shares[j] < rarest) {
                rarest = shares[i] * shares[j];
                *pair_at = i;
                *pair_gap = j - i;
            }
    unsigned char member[256];
    memset(member, 0, sizeof member);
    zq_exec_each_member(elements[best + *pair_at], [&](int c) { member[c] = 1; });
    zq_byte_finder_init(first, member);
    memset(member, 0, sizeof member);
    zq_exec_each_member(elements[best + *pair_at + *pair_gap], [&](int c) { member[c] = 1; });
    zq_byte_finder_init(last, member);
    *anchor = 0;
    for (int i = 1; i < length; ++i)
        if (zq_exec_byte_share(bytes[i]) < zq_exec_byte_share(bytes[*anchor]))
            *anchor = i;
    return length;
}

/* The rarest run of narrow sets on the tree's chain, into *required when
 * rare enough to pay; 0, or -1 without memory. */
int zq_exec_required_of(zq_rexp_node_t *tree, zq_exec_required *required)
{
    zq_exec_required &r = *required;
    r.length = 0;
    /* Most chains are short: the heap is asked only for a long one. */
    zq_rexp_node_t *small[2 * ZQ_EXEC_FEW];
    zq_rexp_node_t **elements = small;
    int count = zq_exec_chain_elements(tree, small, small + ZQ_EXEC_FEW, ZQ_EXEC_FEW);
    if (count < 0) {
        elements = static_cast<zq_rexp_node_t **>(
            zq_malloc(2 * ZQ_EXEC_ELEMENTS * sizeof(zq_rexp_node_t *)));
        if (!elements)
            return -1;
        count = zq_exec_chain_elements(tree, elements, elements + ZQ_EXEC_ELEMENTS);
    }
    int best = -1;
    double best_share = ZQ_EXEC_RUN_SHARE;
    for (int i = 0; i < count; ++i) {
        const zq_rexp_node_t *e = elements[i];
        const bool starts =
            e->type == r_cset && e->cset && (i == 0 || elements[i - 1]->type != r_cset);
        unsigned char only = 0;
        if (!starts || zq_exec_set_members(e, &only) > ZQ_EXEC_RUN_WIDEST)
            continue;
        const double share = zq_exec_run_share(elements, i, count);
        if (share < best_share) {
            best = i;
            best_share = share;
        }
    }
    if (best >= 0)
        r.length = zq_exec_fill_run(elements, best, count, r.bytes, r.sets, &r.first, &r.last,
                                    &r.anchor, &r.plain, &r.pair_at, &r.pair_gap);
    /* A single byte rules out too few subjects to pay for looking. */
    if (r.length < 2)
        r.length = 0;
    if (elements != small)
        zq_free(elements);
    return 0;
}

/* Finds the run the scout skips to (see lit_length), the one that should
 * occur least often, if any is rare enough to pay; 0, or -1 without
 * memory. */
static int zq_exec_find_run_in(zq_exec_scout *scout, zq_rexp_node_t *key,
                               zq_rexp_node_t **elements, zq_rexp_node_t **pending)
{
    scout->lit_length = 0;
    scout->lit_prefix = nullptr;
    scout->lit_ends_key = false;
    const int count = zq_exec_chain_elements(key, elements, pending);
    unsigned char before[256];
    memset(before, 0, sizeof before);
    int best = -1;
    double best_share = ZQ_EXEC_RUN_SHARE;
    for (int i = 0; i < count; ++i) {
        zq_rexp_node_t *e = elements[i];
        if (e->type == r_cset && e->cset) {
            unsigned char only = 0;
            const int members = zq_exec_set_members(e, &only);
            bool apart = members > 0 && members <= ZQ_EXEC_RUN_WIDEST;
            if (apart)
                zq_exec_each_member(e, [&](int c) { apart = apart && !before[c]; });
            const double share = apart ? zq_exec_run_share(elements, i, count) : 1.0;
            if (share < best_share) {
                best = i;
                best_share = share;
            }
        }
        if (!zq_exec_reversible(e))
            break; /* no prefix reaching past it could be reversed */
        zq_exec_mark_alphabet(e, before);
    }
    if (best < 0)
        return 0;
    zq_rexp_node_t *prefix = nullptr;
    for (int j = best - 1; j >= 0; --j) {
        zq_rexp_node_t *e = zq_save_rexp(elements[j]);
        prefix = prefix ? zq_exec_join(r_concat, e, prefix) : e;
        if (!prefix)
            return -1;
    }
    zq_rexp_node_t *reversed = nullptr;
    const bool ok = zq_solve_reverse(prefix, &reversed);
    zq_free_rexp(prefix);
    if (!ok)
        return -1; /* every node is reversible: memory ran out */
    if (prefix && !reversed)
        return 0;
    bool plain = true;
    const int length =
        zq_exec_fill_run(elements, best, count, scout->lit_bytes, scout->lit_sets,
                         &scout->lit_first, &scout->lit_last, &scout->lit_anchor, &plain,
                         &scout->lit_pair_at, &scout->lit_pair_gap);
    scout->lit_plain = plain;
    scout->lit_share = best_share;
    scout->lit_prefix = reversed;
    scout->lit_length = length;
    scout->lit_ends_key = best + length == count;
    return 0;
}

/* Fills in the scout's infix from the elements of key's chain. */
static void zq_exec_find_infix(zq_exec_scout *scout, zq_rexp_node_t *key, zq_rexp_node_t **elements,
                               zq_rexp_node_t **pending)
{
    scout->infix_length = 0;
    const int count = zq_exec_chain_elements(key, elements, pending);
    int length = 0;
    unsigned char run[ZQ_EXEC_RUN];
    for (int i = 0; i <= count; ++i) {
        unsigned char only = 0;
        const bool single = i < count && elements[i]->type == r_cset &&
                            zq_exec_set_members(elements[i], &only) == 1;
        if (single && length < ZQ_EXEC_RUN) {
            run[length++] = only;
            continue;
        }
        if (length > scout->infix_length) {
            memcpy(scout->infix, run, (size_t)length);
            scout->infix_length = length;
        }
        length = 0;
        if (single)
            run[length++] = only;
    }
}

static int zq_exec_find_run(zq_exec_scout *scout, zq_rexp_node_t *key)
{
    auto **work = static_cast<zq_rexp_node_t **>(
        zq_malloc(2 * ZQ_EXEC_ELEMENTS * sizeof(zq_rexp_node_t *)));
    if (!work)
        return -1;
    const int rc = zq_exec_find_run_in(scout, key, work, work + ZQ_EXEC_ELEMENTS);
    zq_exec_find_infix(scout, key, work, work + ZQ_EXEC_ELEMENTS);
    zq_free(work);
    return rc;
}

/* The bytes of the tree, owned, into *literal and *length when it is a
 * concatenation of sets of one byte each, longer than a set string; 0, or
 * -1 without memory. */
int zq_exec_plain_literal(const zq_rexp_node_t *tree, unsigned char **literal, int *literal_length)
{
    *literal = nullptr;
    *literal_length = 0;
    if (!tree || tree->observed || tree->len <= ZQ_SET_STRING_LONGEST || tree->type != r_concat)
        return 0;
    const int length = tree->len;
    auto *bytes = static_cast<unsigned char *>(zq_malloc((size_t)length));
    /* Operands in reading order, by a stack on the heap: concatenations
     * may lean either way. */
    auto **stack = static_cast<const zq_rexp_node_t **>(
        zq_malloc(((size_t)length + 1) * sizeof(const zq_rexp_node_t *)));
    if (!bytes || !stack) {
        zq_free(bytes);
        zq_free(stack);
        return -1;
    }
    int depth = 0;
    int count = 0;
    bool plain = true;
    stack[depth++] = tree;
    while (plain && depth > 0) {
        const zq_rexp_node_t *n = stack[--depth];
        if (n->type == r_concat && n->left && n->right && depth + 2 <= length + 1) {
            stack[depth++] = n->right;
            stack[depth++] = n->left;
            continue;
        }
        unsigned char only = 0;
        plain = n->type == r_cset && n->cset && count < length &&
                zq_exec_set_members(n, &only) == 1;
        if (plain)
            bytes[count++] = only;
    }
    zq_free(stack);
    if (!plain || count != length) {
        zq_free(bytes);
        return 0;
    }
    *literal = bytes;
    *literal_length = length;
    return 0;
}

/* Fills in the entry's key and what follows from it; 0, or -1 without
 * memory (the entry then stays unprepared). */
int zq_exec_prepare_key(const struct zq_regex *preg, zq_exec_scout *scout)
{
    zq_rexp_node_t *simple = scout->unanchored->right;
    zq_rexp_node_t *key = zq_save_rexp(simple);
    zq_rexp_node_t *unanchored = zq_save_rexp(scout->unanchored);
    /* Counted repetitions run as stars let the automaton accept far more
     * starts than the search; written out, they let it tell nearly as well
     * as the search where no match begins, which is all the walk may go
     * by when passing over a start changes no register. */
    if (preg->tree->observed) {
        const int independent = zq_exec_starts_independent(preg);
        zq_rexp_node_t *counted = nullptr;
        long budget = ZQ_EXEC_COPIED_NODES;
        if (independent < 0 || (independent && zq_exec_write_out(simple, &counted, &budget) != 0)) {
            zq_free_rexp(key);
            zq_free_rexp(unanchored);
            return -1;
        }
        if (counted && counted != simple) {
            zq_rexp_node_t *wide = zq_exec_join(r_concat, zq_save_rexp(scout->unanchored->left),
                                                zq_save_rexp(counted));
            zq_free_rexp(key);
            zq_free_rexp(unanchored);
            if (!wide) {
                zq_free_rexp(counted);
                return -1;
            }
            key = counted;
            unanchored = wide;
        } else {
            zq_free_rexp(counted);
        }
    }
    memset(scout->alphabet, 0, sizeof scout->alphabet);
    /* A long literal or a set of them is found by its bytes: neither its
     * alphabet nor a run in it is of use. */
    const bool by_bytes =
        scout->plan->finder == ZQ_PLAN_LITERAL || scout->plan->finder == ZQ_PLAN_LITSET;
    if (!by_bytes)
        zq_exec_mark_alphabet(key, scout->alphabet);
    scout->alphabet_bounds =
        !by_bytes && memchr(scout->alphabet, 0, sizeof scout->alphabet) != nullptr;
    if (!by_bytes && zq_exec_find_run(scout, key) != 0) {
        zq_free_rexp(key);
        zq_free_rexp(unanchored);
        return -1;
    }
    scout->counts_written = preg->tree->observed && zq_exec_groups_only(preg->tree, true) &&
                            !zq_exec_holds_count(key);
    scout->key = key;
    scout->key_unanchored = unanchored;
    /* A count without a maximum, written out, becomes a star: the
     * pattern's own bound (the search stops counting at 32767) holds. */
    long longest = zq_exec_longest_stretch(key);
    const long counted = zq_exec_longest_stretch(preg->tree);
    if (counted >= 0 && (longest < 0 || counted < longest))
        longest = counted;
    scout->key_longest = (int)longest;
    scout->key_shortest = (int)zq_exec_shortest_stretch(key);
    scout->prepared = true;
    return 0;
}

int zq_exec_required_run(const struct zq_regex *preg, char *plain, int size)
{
    if (size > 0)
        plain[0] = 0;
    if (!preg->tree)
        return 0;
    zq_binding *binding = zq_bind(preg);
    if (!binding)
        return -1;
    bool lacking = false;
    zq_exec_scout *scout = zq_exec_scout_for(binding, preg, &lacking);
    int rc = scout ? 0 : lacking ? -1 : 1;
    if (rc == 0 && zq_exec_prepare(preg, scout) != 0)
        rc = -1;
    if (rc == 0) {
        if (scout->lit_plain && scout->lit_length < size) {
            memcpy(plain, scout->lit_bytes, (size_t)scout->lit_length);
            plain[scout->lit_length] = 0;
        }
        rc = scout->lit_length;
    } else if (rc == 1) {
        rc = 0;
    }
    zq_unbind(binding);
    return rc;
}
