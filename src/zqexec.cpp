// SPDX-License-Identifier: MIT
/*
 * zqexec.cpp - how regexec finds a match: the walk over start positions
 * and, for each start, over end positions, with the shortcuts that spare
 * most of that walk (a scout automaton of "anything, then the pattern",
 * runs of bytes every match passes through, reversed automata that bound
 * where a match can begin, fixed strings found without an automaton).
 *
 * What these derive from a pattern is made once per thread and pattern
 * and kept in the thread's binding for it (zqctx.cpp).
 */
#include <ctype.h>
#include <limits.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zqint.h"

/* A match is the first pair found in this order: start positions from the
 * left, and for each start, ends from the longest down; its registers are
 * those of the first solution of the search over exactly that stretch. */

/* The context flags byte for a search whose stretch ends at e: its end is
 * the end of a line when e is the subject's end (unless REG_NOTEOL says
 * otherwise) or, in newline mode, when a newline follows. */
static unsigned char zq_exec_flags_for_end(unsigned char flags, int e, int length,
                                           const unsigned char *text)
{
    const bool newline = (flags & ZQ_CONTEXT_NEWLINE) != 0;
    const bool not_eol = (flags & ZQ_CONTEXT_NOTEOL) != 0;
    const bool before_newline = e < length && newline && text[e] == '\n';
    const bool ends_line = before_newline || (!not_eol && e == length);
    return ends_line ? (unsigned char)(flags & ~ZQ_CONTEXT_NOTEOL)
                     : (unsigned char)(flags | ZQ_CONTEXT_NOTEOL);
}

/* The first solution of tree over start..e, its contexts judged as for a
 * match that ends at e: a result code of the enumerator, or
 * ZQ_EXEC_NO_SEARCH when the search could not be made.  checked says that
 * the tree's automaton has accepted the stretch already. */
#define ZQ_EXEC_NO_SEARCH (-2)

static int zq_exec_solve(struct zq_regmatch *regs, const struct zq_regex *preg,
                         zq_rexp_node_t *tree, unsigned char context_flags, int start, int e,
                         int length, const unsigned char *text, bool checked)
{
    unsigned char flags = zq_exec_flags_for_end(context_flags, e, length, text);
    zq_solutions_t *search =
        zq_basic_make_solutions_borrowed(regs, tree, preg->group_nodes, start, e, &flags, text, length);
    if (!search)
        return ZQ_EXEC_NO_SEARCH;
    if (checked && tree)
        search->step = 1;
    int rc;
    do
        rc = zq_next_solution(search);
    while (rc == ZQ_RESULT_RETRY);
    zq_basic_free_solutions(search);
    return rc;
}

/* The plain walk: every end from the longest accepted one down, each with
 * a search of its own. */
static int zq_regmatch_plain(struct zq_regmatch *regs, const struct zq_regex *preg,
                             unsigned char *context_flags, int start, int length,
                             const unsigned char *text)
{
    const long failures = zq_solve_memory_failures;

    /* One run of the automaton from start tells the longest stretch it
     * accepts; the search over any longer one would fail its own check,
     * so the candidates begin there. */
    unsigned char flags = zq_exec_flags_for_end(*context_flags, length, length, text);
    zq_solutions_t *probe = zq_basic_make_solutions_borrowed(regs, preg->tree, preg->group_nodes, start,
                                                      length, &flags, text, length);
    if (!probe)
        return ZQ_REG_ESPACE;
    int longest = -1;
    int rc = zq_longest(&longest, start, &probe->scan, text + start, length - start);
    zq_basic_free_solutions(probe);
    if (rc == ZQ_RESULT_ERROR)
        return ZQ_REG_ESPACE;
    int e = longest >= start ? longest : start;

    /* The automaton has already accepted start..longest: an expression
     * without registers matches there, and the search over that stretch
     * need not run its own check again. */
    zq_rexp_node_t *tree = preg->tree;
    const bool accepted = longest >= start && tree && (tree->len < 0 || tree->len == e - start);
    if (accepted && !tree->observed) {
        if (regs) {
            regs[0].rm_so = start;
            regs[0].rm_eo = e;
        }
        return 0;
    }

    int last = ZQ_RESULT_NONE;
    for (; e >= start; --e) {
        rc = zq_exec_solve(regs, preg, tree, *context_flags, start, e, length, text,
                           accepted && e == longest);
        if (rc == ZQ_EXEC_NO_SEARCH)
            return ZQ_REG_ESPACE;
        if (rc == ZQ_RESULT_MATCH) {
            if (regs) {
                regs[0].rm_so = start;
                regs[0].rm_eo = e;
            }
            return 0;
        }
        /* Without the memory it needed, a search proves nothing. */
        if (zq_solve_memory_failures != failures)
            return ZQ_REG_ESPACE;
        last = rc;
    }
    return last == ZQ_RESULT_NONE || last == ZQ_RESULT_RETRY ? ZQ_REG_NOMATCH : ZQ_REG_ESPACE;
}

static int zq_regexec_plain(struct zq_regmatch *regs, const struct zq_regex *preg,
                            unsigned char *context_flags, int first_start, int last_start,
                            const unsigned char *text)
{
    for (int p = first_start; p <= last_start; ++p) {
        /* Past the last byte only an empty match can start; the entry of
         * byte 0 stands for it. */
        const unsigned char b = p < last_start ? text[p] : 0;
        if (preg->fastmap[b]) {
            int rc = zq_regmatch(regs, preg, context_flags, p, last_start, text);
            if (rc != ZQ_REG_NOMATCH)
                return rc;
        }
        if (preg->anchored && !preg->newline_mode)
            break;
    }
    return ZQ_REG_NOMATCH;
}

/* The longest run of byte sets a scout skips to. */
#define ZQ_EXEC_RUN 16

/* What zq_regexec keeps per pattern: the tree "anything, then the
 * pattern" (its simplified form when it needs registers), whose automaton
 * tells in one pass whether a match can end anywhere, and the one byte the
 * fastmap admits, if it admits only one. */
struct zq_exec_scout {
    zq_rexp_node_t *tree; /* the pattern's, borrowed: the binding holds it */
    zq_rexp_node_t *unanchored;
    int only_byte; /* -1 when the fastmap admits none or several */
    /* The line context ('^' or '$', else 0) that every match must meet at
     * its start and at its end.  A search that finds nothing leaves every
     * register it wrote unset again, so skipping a stretch that cannot
     * meet it changes no register. */
    int lead;
    int trail;
    bool all_written; /* every group lies on every way of matching */
    /* Observed for its groups alone (no context, counted repetition or
     * back reference): then its simplified form has the same matches, and
     * its automaton finds register 0 exactly. */
    bool groups_only;
    /* Observed for its groups and counted repetitions with a maximum
     * alone, all of which the key writes out: its automaton finds
     * register 0 exactly too. */
    bool counts_written;
    /* Observed for its groups and for the line contexts lead and trail
     * alone: with the contexts judged at the stretch's ends, its
     * simplified form's automaton again finds register 0 exactly. */
    bool edges_only;
    bool refers_back; /* a back reference lies somewhere in the tree */
    /* What the walk over the starts keeps, made by zq_exec_prepare: the
     * expression that judges candidate starts (the pattern itself, its
     * simplified form, or that form with small counted repetitions written
     * out), "anything, then key", the longest stretch key matches (-1 when
     * unbounded), and the bytes that can begin a match of key and that
     * lead the unanchored automaton out of its start superstate. */
    bool prepared;
    zq_rexp_node_t *key;
    zq_rexp_node_t *key_unanchored;
    int key_longest;
    int key_shortest; /* no match of key is shorter */
    bool first_known;
    bool leave_known;
    zq_byte_finder first;
    zq_byte_finder leave; /* bytes that lead out of the idle superstate */
    double leave_share;   /* how often they should occur in text */
    int idle_byte;        /* the byte that leads the start superstate to it */
    zq_set_string string; /* the pattern as a fixed string, when it is one */
    /* The pattern as a string of single bytes too long for a set string:
     * the automaton of a long literal has a superstate per byte, each as
     * large as the literal's periods make it, so it is searched for as a
     * string instead (memmem is linear).  Owned; null when there is none. */
    unsigned char *literal;
    int literal_length;
    struct zq_litset *litset; /* the pattern as a set of literals; owned */
    /* The bytes a stretch of key can hold, and whether some byte is not
     * among them: no match of the key spans such a byte. */
    bool alphabet_bounds;
    unsigned char alphabet[256];
    /* A run of byte sets that every match of key passes through, the
     * first of which holds no byte the part of key before the run (the
     * prefix) can hold.  A match that begins at or after some position
     * and not after the run's next occurrence from there must contain
     * that very occurrence (an earlier one would be the next, and a later
     * one would put the occurrence's first byte inside the prefix), so
     * none begins before the earliest start from which the prefix reaches
     * it, which the prefix's reversed automaton finds going backwards.
     * lit_length is 0 when there is no such run. */
    int lit_length;
    bool lit_plain; /* every set holds one byte: lit_bytes */
    int lit_anchor; /* the rarest of them, searched for first */
    double lit_share; /* how often the run should occur in text */
    unsigned char lit_bytes[ZQ_EXEC_RUN];
    zq_bitset_t lit_sets[ZQ_EXEC_RUN]; /* borrowed from key */
    zq_byte_finder lit_first;
    zq_rexp_node_t *lit_prefix; /* the prefix reversed; null when it is empty */
    zq_byte_finder lit_last; /* the run's last set, tested beside its first */
    /* Nothing of key follows the run: a match that begins at or after a
     * position ends with the run's next occurrence from there, and the
     * prefix cannot reach past it, so the earliest start from which the
     * prefix reaches it begins the first match, which ends there. */
    bool lit_ends_key;
    /* The longest run of single bytes every match holds, wherever it
     * stands: in newline mode, with no match spanning a line end, no match
     * begins on a line before the next line that holds it. */
    int infix_length;
    unsigned char infix[ZQ_EXEC_RUN];
    /* When every match ends with a context, or with one of a few contexts
     * and byte sets: a match ends only where one of those contexts holds
     * or after one of those bytes (end_bytes, a bit each), whatever its
     * start.  No entries when its last part is anything else. */
    int end_contexts[4];
    int end_context_count;
    uint32_t end_bytes[8];
};

/* The scout of the execution under way, for zq_regmatch, and the
 * automaton of the pattern's simplified form, found once for the walk. */
#define zq_exec_current_scout (zq_thread.current_scout)
#define zq_exec_current_probe (zq_thread.current_probe)

/* The execution's half of a binding: the scout, the reversed pattern that
 * bounds where a match ending at the subject's end can begin, and the
 * automata every call needs, each held (one use) from its first call on.
 * An automaton pointer stays null until found, so that a call that ran
 * out of memory leaves the next one to try again. */
struct zq_exec_pattern {
    bool scouted;   /* scout_rc says how */
    int scout_rc;   /* 0 scout made, 1 nothing to scout, -1 no memory */
    zq_exec_scout scout;
    bool reversal_made;
    zq_rexp_node_t *reversed;
    zq_unfa_t *trail;  /* of reversed */
    zq_unfa_t *wide;   /* of scout.key_unanchored */
    zq_unfa_t *before; /* of scout.lit_prefix */
    zq_unfa_t *direct; /* of the tree, when it needs no registers */
    bool simplified_made;
    zq_rexp_node_t *simplified; /* the tree's simplified form */
    zq_unfa_t *probe;           /* of simplified */
    zq_unfa_t *judge;           /* of scout.key, or of the tree */
    /* "Anything, then the key reversed", run backwards over a stretch:
     * final after each position from which a match of the key begins and
     * ends within it.  Tried once; null when the key cannot be reversed. */
    bool starts_tried;
    zq_unfa_t *starts;
    /* What zq_exec_ends_of last found (probe or judge, borrowed), and
     * whether the scout was prepared then, which changes its answer. */
    zq_unfa_t *ends_found;
    bool ends_found_prepared;
};

static zq_exec_pattern *zq_exec_pattern_of(zq_binding *binding)
{
    if (!binding->exec)
        binding->exec = zq_new_zeroed<zq_exec_pattern>();
    return binding->exec;
}

/* Marks the groups that every way of matching n passes through: those
 * reached from n through concatenations and groups only. */
static void zq_exec_mark_mandatory(zq_rexp_node_t *n, unsigned char *marks, uint32_t count)
{
    while (n) {
        if (n->type == r_parens) {
            if (n->iv >= 0 && (uint32_t)n->iv < count)
                marks[n->iv] = 1;
            n = n->left;
        } else if (n->type == r_concat) {
            /* Along the chain by the loop, into the other side by a call. */
            if (zq_rexp_chain_left_p(n)) {
                zq_exec_mark_mandatory(n->right, marks, count);
                n = n->left;
            } else {
                zq_exec_mark_mandatory(n->left, marks, count);
                n = n->right;
            }
        } else {
            return;
        }
    }
}

/* The context at the very start (left) or end of every match of n, or 0. */
static int zq_exec_edge_context(zq_rexp_node_t *n, bool left)
{
    while (n && (n->type == r_parens || n->type == r_concat))
        n = n->type == r_parens || left ? n->left : n->right;
    if (n && n->type == r_conext && (n->iv == '^' || n->iv == '$'))
        return n->iv;
    return 0;
}

/* Fills in what every match ends with when its last part is a context, or
 * an alternation of contexts and byte sets (end_context_count stays 0 for
 * anything else, and for a last part that holds no context). */
static void zq_exec_frame_end(zq_rexp_node_t *n, zq_exec_scout *scout)
{
    scout->end_context_count = 0;
    memset(scout->end_bytes, 0, sizeof scout->end_bytes);
    while (n && (n->type == r_parens || n->type == r_concat))
        n = n->type == r_parens ? n->left : n->right;
    /* The alternation's branches by a small stack: a long one is left be. */
    zq_rexp_node_t *stack[16];
    int depth = 0;
    int count = 0;
    if (n)
        stack[depth++] = n;
    while (depth > 0) {
        zq_rexp_node_t *b = stack[--depth];
        while (b && b->type == r_parens)
            b = b->left;
        if (b && b->type == r_alternate && b->left && b->right && depth + 2 <= 16) {
            stack[depth++] = b->right;
            stack[depth++] = b->left;
        } else if (b && b->type == r_conext && strchr("^$<>bB`'", b->iv) && b->iv && count < 4) {
            scout->end_contexts[count++] = b->iv;
        } else if (b && b->type == r_cset && b->cset) {
            for (int c = 0; c < 256 && c < b->cset_size; ++c)
                if (b->cset[c / 32] & zq_subset_singletons[c % 32])
                    scout->end_bytes[c / 32] |= 1u << (c % 32);
        } else {
            return;
        }
    }
    scout->end_context_count = count;
}

/* Fills in the edge contexts and whether every group is written by every
 * way of matching; 0, or -1 without memory. */
static int zq_exec_frame_contexts(const struct zq_regex *preg, zq_exec_scout *scout)
{
    scout->lead = zq_exec_edge_context(preg->tree, true);
    scout->trail = zq_exec_edge_context(preg->tree, false);
    zq_exec_frame_end(preg->tree, scout);
    scout->all_written = false;
    const uint32_t count = preg->re_nsub;
    unsigned char *marks = static_cast<unsigned char *>(zq_calloc(count ? count : 1, 1));
    if (!marks)
        return -1;
    zq_exec_mark_mandatory(preg->tree, marks, count);
    bool all = true;
    for (uint32_t k = 1; k < count; ++k)
        all = all && marks[k];
    zq_free(marks);
    scout->all_written = all;
    return 0;
}

/* Whether an edge context can hold at position at: '^' at a start, '$' at
 * an end, by the rules of the string callbacks. */
static inline bool zq_exec_context_may_hold(int context, unsigned char flags, int at, int length,
                                     const unsigned char *text)
{
    if (context == '^')
        return at == 0 ? !(flags & ZQ_CONTEXT_NOTBOL)
                       : (flags & ZQ_CONTEXT_NEWLINE) && text[at - 1] == '\n';
    if (context == '$')
        return !(zq_exec_flags_for_end(flags, at, length, text) & ZQ_CONTEXT_NOTEOL);
    return true;
}

/* Whether context holds at position at for a match that ends there, as the
 * search judges it: the end of a line by the flags for that end, words by
 * the neighbours in the whole subject of the given length. */
static bool zq_exec_context_holds_at_end(int context, unsigned char flags, int at, int length,
                                         const unsigned char *text)
{
    switch (context) {
    case '^':
    case '$':
        return zq_exec_context_may_hold(context, flags, at, length, text);
    case '`':
        return at == 0;
    case '\'':
        return at == length;
    default: {
        const bool before = at > 0 && at <= length && re_syntax_table[text[at - 1]] == 1;
        const bool after = at >= 0 && at < length && re_syntax_table[text[at]] == 1;
        if (context == '<')
            return after && !before;
        if (context == '>')
            return before && !after;
        if (context == 'b')
            return before != after;
        return before == after;
    }
    }
}

/* Whether a match may end at e by what every match ends with. */
static bool zq_exec_may_end_at(const zq_exec_scout *scout, unsigned char flags, int e, int length,
                               const unsigned char *text)
{
    if (e > 0 && (scout->end_bytes[text[e - 1] / 32] >> (text[e - 1] % 32) & 1))
        return true;
    for (int k = 0; k < scout->end_context_count; ++k)
        if (zq_exec_context_holds_at_end(scout->end_contexts[k], flags, e, length, text))
            return true;
    return false;
}

/* Drops what zq_exec_prepare made for the entry's previous pattern. */
static void zq_exec_forget_preparation(zq_exec_scout *scout)
{
    zq_free_rexp(scout->key);
    zq_free_rexp(scout->key_unanchored);
    zq_free_rexp(scout->lit_prefix);
    zq_free(scout->literal);
    zq_litset_free(scout->litset);
    scout->literal = nullptr;
    scout->litset = nullptr;
    scout->literal_length = 0;
    scout->key = nullptr;
    scout->key_unanchored = nullptr;
    scout->lit_prefix = nullptr;
    scout->lit_length = 0;
    scout->infix_length = 0;
    scout->prepared = false;
    scout->first_known = false;
    scout->leave_known = false;
}

/* "Anything, then key", taking key over; null without memory (key freed). */
static zq_rexp_node_t *zq_exec_after_anything(zq_rexp_node_t *key)
{
    zq_bitset_t all = zq_cset(256);
    if (!all) {
        zq_free_rexp(key);
        return nullptr;
    }
    zq_bitset_universe(256, all);
    zq_rexp_node_t *any = zq_mk_r_cset(r_cset, 256, all);
    if (!any) {
        zq_free_cset(all);
        zq_free_rexp(key);
        return nullptr;
    }
    zq_rexp_node_t *star = zq_mk_r_monop(r_star, any);
    if (!star) {
        zq_free_rexp(any);
        zq_free_rexp(key);
        return nullptr;
    }
    zq_rexp_node_t *tree = zq_mk_r_binop(r_concat, star, key);
    if (!tree) {
        zq_free_rexp(star);
        zq_free_rexp(key);
    }
    return tree;
}

/* Null with *lacking set when memory ran out; null alone when there is
 * nothing to scout. */
static zq_rexp_node_t *zq_exec_unanchored_tree(const struct zq_regex *preg, bool *lacking)
{
    zq_rexp_node_t *key = nullptr;
    *lacking = true;
    if (preg->tree->observed) {
        int rc = zq_simple_rexp(&key, 256, preg->tree, preg->group_nodes);
        if (rc != 0) {
            *lacking = rc == -1;
            return nullptr;
        }
    } else {
        key = zq_save_rexp(preg->tree);
    }
    if (!key) { /* a lone context matches the empty text anywhere */
        *lacking = false;
        return nullptr;
    }
    return zq_exec_after_anything(key);
}

static bool zq_exec_groups_only(const zq_rexp_node_t *n, bool counts = false);
static long zq_exec_contexts_if_plain(const zq_rexp_node_t *n);
static bool zq_exec_refers_back(const zq_rexp_node_t *n);

static zq_exec_scout *zq_exec_make_scout(zq_binding *binding, const struct zq_regex *preg,
                                         bool *lacking);

/* The pattern's scout, made when there is none; null when the execution
 * must do without, with *lacking set when that is for want of memory. */
static inline zq_exec_scout *zq_exec_scout_for(zq_binding *binding, const struct zq_regex *preg,
                                               bool *lacking)
{
    *lacking = false;
    zq_exec_pattern *const exec = binding->exec;
    if (exec && exec->scouted)
        return exec->scout_rc == 0 ? &exec->scout : nullptr;
    return zq_exec_make_scout(binding, preg, lacking);
}

static zq_exec_scout *zq_exec_make_scout(zq_binding *binding, const struct zq_regex *preg,
                                         bool *lacking)
{
    zq_exec_pattern *exec = zq_exec_pattern_of(binding);
    if (!exec) {
        *lacking = true;
        return nullptr;
    }
    zq_rexp_node_t *unanchored = zq_exec_unanchored_tree(preg, lacking);
    if (!unanchored) {
        /* Nothing to scout is known for good; no memory is not. */
        exec->scouted = !*lacking;
        exec->scout_rc = 1;
        return nullptr;
    }
    zq_exec_scout *scout = &exec->scout;
    *scout = zq_exec_scout{};
    if (zq_exec_frame_contexts(preg, scout) != 0) {
        zq_free_rexp(unanchored);
        *lacking = true;
        return nullptr;
    }
    scout->tree = preg->tree;
    scout->unanchored = unanchored;
    scout->groups_only = zq_exec_groups_only(preg->tree);
    scout->refers_back = zq_exec_refers_back(preg->tree);
    scout->edges_only = zq_exec_contexts_if_plain(preg->tree) ==
                        (scout->lead != 0) + (scout->trail != 0);
    scout->only_byte = -1;
    int admitted = 0;
    for (int b = 0; b < 256; ++b)
        if (preg->fastmap[b]) {
            ++admitted;
            scout->only_byte = b;
        }
    if (admitted != 1)
        scout->only_byte = -1;
    exec->scouted = true;
    exec->scout_rc = 0;
    return scout;
}

void zq_exec_pattern_free(zq_exec_pattern *exec)
{
    if (!exec)
        return;
    zq_free_unfa(exec->trail);
    zq_free_unfa(exec->wide);
    zq_free_unfa(exec->before);
    zq_free_unfa(exec->direct);
    zq_free_unfa(exec->probe);
    zq_free_unfa(exec->judge);
    zq_free_unfa(exec->starts);
    zq_free_rexp(exec->simplified);
    zq_free_rexp(exec->reversed);
    if (exec->scouted && exec->scout_rc == 0) {
        zq_exec_forget_preparation(&exec->scout);
        zq_free_rexp(exec->scout.unanchored);
    }
    zq_free(exec);
}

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
static long zq_exec_contexts_if_plain(const zq_rexp_node_t *n)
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
static bool zq_exec_groups_only(const zq_rexp_node_t *n, bool counts)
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
static bool zq_exec_refers_back(const zq_rexp_node_t *n)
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
 * copies; all written-out copies together hold at most this many nodes. */
#define ZQ_EXEC_COPIES 16
#define ZQ_EXEC_COPIED_NODES 4096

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
    if (!child || low < 0 || high < low || copies > ZQ_EXEC_COPIES || size * copies > *budget) {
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
static bool zq_exec_reversible(const zq_rexp_node_t *n)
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

/* The operands of n's concatenation chain in reading order, into
 * elements, with pending as the work list; -1 when there are more than
 * ZQ_EXEC_ELEMENTS. */
static int zq_exec_chain_elements(zq_rexp_node_t *n, zq_rexp_node_t **elements,
                                  zq_rexp_node_t **pending_nodes)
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
        if (count + pending + 2 > ZQ_EXEC_ELEMENTS)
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
static double zq_exec_finder_share(const zq_byte_finder *finder)
{
    double share = 0.0;
    for (int c = 0; c < 256; ++c)
        if (finder->member[c])
            share += zq_exec_byte_share(c);
    return share;
}

/* Finds the run the scout skips to (see lit_length), the one that should
 * occur least often, if any is rare enough to pay; 0, or -1 without
 * memory. */
#define ZQ_EXEC_RUN_WIDEST 8
#define ZQ_EXEC_RUN_SHARE 0.02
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
    int length = 0;
    bool plain = true;
    for (int i = best; i < count && length < ZQ_EXEC_RUN; ++i) {
        zq_rexp_node_t *e = elements[i];
        if (e->type != r_cset || !e->cset)
            break;
        unsigned char only = 0;
        const int members = zq_exec_set_members(e, &only);
        if (members == 0)
            break;
        plain = plain && members == 1;
        scout->lit_bytes[length] = only;
        scout->lit_sets[length++] = e->cset;
    }
    unsigned char member[256];
    memset(member, 0, sizeof member);
    zq_exec_each_member(elements[best], [&](int c) { member[c] = 1; });
    zq_byte_finder_init(&scout->lit_first, member);
    memset(member, 0, sizeof member);
    zq_exec_each_member(elements[best + length - 1], [&](int c) { member[c] = 1; });
    zq_byte_finder_init(&scout->lit_last, member);
    scout->lit_anchor = 0;
    for (int i = 1; i < length; ++i)
        if (zq_exec_byte_share(scout->lit_bytes[i]) <
            zq_exec_byte_share(scout->lit_bytes[scout->lit_anchor]))
            scout->lit_anchor = i;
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

/* Fills in the scout's literal when the tree is a concatenation of sets of
 * one byte each, longer than a set string; 0, or -1 without memory. */
static int zq_exec_plain_literal(const zq_rexp_node_t *tree, zq_exec_scout *scout)
{
    scout->literal = nullptr;
    scout->literal_length = 0;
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
    scout->literal = bytes;
    scout->literal_length = length;
    return 0;
}

/* Fills in the entry's key and what follows from it; 0, or -1 without
 * memory (the entry then stays unprepared). */
static int zq_exec_prepare(const struct zq_regex *preg, zq_exec_scout *scout)
{
    if (scout->prepared)
        return 0;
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
    zq_set_string_of(preg->tree, &scout->string);
    if (!scout->string.length && (zq_exec_plain_literal(preg->tree, scout) < 0 ||
                                  (!scout->literal && zq_litset_of(preg->tree, &scout->litset)))) {
        zq_free_rexp(key);
        zq_free_rexp(unanchored);
        return -1;
    }
    memset(scout->alphabet, 0, sizeof scout->alphabet);
    /* A long literal or a set of them is found by its bytes: neither its
     * alphabet nor a run in it is of use. */
    const bool by_bytes = scout->literal || scout->litset;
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

/* The automaton of an expression from the thread's cache; null without
 * memory. */
static zq_unfa_t *zq_exec_automaton(zq_rexp_node_t *exp)
{
    if (!zq_context_automata())
        return nullptr;
    zq_unfa_t *unfa = zq_unfa(zq_basic_uv, exp, 256);
    if (unfa && !unfa->machine) {
        zq_free_unfa(unfa);
        unfa = nullptr;
    }
    return unfa;
}

/* The automaton a binding holds in *slot, found on first use; the slot
 * keeps the use.  Null without memory (and the slot stays empty). */
static zq_unfa_t *zq_exec_held(zq_unfa_t **slot, zq_rexp_node_t *exp)
{
    if (!*slot)
        *slot = zq_exec_automaton(exp);
    return *slot;
}

/* exec->starts, made on first use: 0 (null when the key cannot be
 * reversed), or -1 without memory, to be tried again next call. */
static int zq_exec_starts_of(zq_exec_pattern *exec, const zq_exec_scout *scout, zq_unfa_t **out)
{
    *out = exec->starts;
    if (exec->starts_tried)
        return 0;
    if (!zq_exec_reversible(scout->key)) {
        exec->starts_tried = true;
        return 0;
    }
    zq_rexp_node_t *reversed = nullptr;
    if (!zq_solve_reverse(scout->key, &reversed) || !reversed)
        return -1;
    zq_rexp_node_t *tree = zq_exec_after_anything(reversed);
    if (!tree)
        return -1;
    exec->starts = zq_exec_automaton(tree);
    zq_free_rexp(tree);
    if (!exec->starts)
        return -1;
    exec->starts_tried = true;
    *out = exec->starts;
    return 0;
}

/* The positions where the automaton accepted from the start being tried,
 * kept from call to call (the thread's). */
#define zq_exec_ends (zq_thread.ends)

/* The search's shape of the pattern, made active before the first search
 * of a call and put away at its end; most calls make no search. */
struct zq_exec_shape {
    zq_binding *binding;
    const struct zq_regex *preg;
    bool begun = false;
    void begin()
    {
        if (!begun)
            zq_solve_shape_begin(binding, preg->tree, (int)preg->re_nsub);
        begun = true;
    }
    ~zq_exec_shape()
    {
        if (begun)
            zq_solve_shape_end();
    }
};

static int zq_regmatch_fast(zq_binding *binding, struct zq_regmatch *regs,
                            const struct zq_regex *preg, unsigned char *context_flags, int start,
                            int length, const unsigned char *text)
{
    const long failures = zq_solve_memory_failures;
    zq_exec_shape shape{binding, preg};

    /* One run of the automaton from start, until it dies, lists the ends
     * of every stretch it accepts.  The search over any other end would
     * fail its own check, so only these are tried. */
    zq_int_list *ends = &zq_exec_ends;
    ends->count = 0;
    bool empty_accepted = false;
    int rc;
    /* No match is longer or shorter than the key's stretches (counted
     * repetitions counted): the scan stops at the longest, and shorter
     * ends are passed over. */
    const zq_exec_scout *known = zq_exec_current_scout;
    const bool spans = known && known->tree == preg->tree && known->prepared;
    const int shortest = spans ? known->key_shortest : 0;
    int reach = length - start;
    /* Too little text is left for any match: no scan of it is needed. */
    if (reach < shortest)
        return ZQ_REG_NOMATCH;
    if (spans && known->key_longest >= 0 && known->key_longest < reach)
        reach = known->key_longest;
    /* Every match ending where '$' holds, and that only at the subject's
     * end: one run to the end tells whether that end is accepted. */
    const int trail = known && known->tree == preg->tree ? known->trail : 0;
    const bool at_end_only = trail == '$' && !(*context_flags & ZQ_CONTEXT_NEWLINE);
    if (at_end_only && ((*context_flags & ZQ_CONTEXT_NOTEOL) || reach < length - start))
        return ZQ_REG_NOMATCH;
    auto scan = [&](zq_scanner_t *scanner) {
        empty_accepted = scanner->current->superset->is_final != 0;
        if (!at_end_only)
            return zq_scan_accepting_ends(scanner, text + start, reach, start, ends);
        if (length == start)
            return 2;
        const int fit = zq_fit_p(scanner, text + start, length - start);
        if (fit == 0 && ends->count < ends->capacity)
            ends->items[ends->count++] = length;
        else if (fit == 0 && !zq_int_list_push(ends, length))
            return ZQ_RESULT_ERROR;
        return fit < 0 ? ZQ_RESULT_ERROR : 2;
    };
    if (zq_exec_current_probe && zq_exec_current_scout && zq_exec_current_scout->tree == preg->tree) {
        /* The walk over the starts found the automaton once for all. */
        zq_scanner_t scanner;
        zq_init_system(&scanner, zq_exec_current_probe->machine);
        if (zq_start_superstate(&scanner) != 0)
            return ZQ_REG_ESPACE;
        rc = scan(&scanner);
        zq_terminate_system(&scanner);
    } else {
        unsigned char flags = zq_exec_flags_for_end(*context_flags, length, length, text);
        zq_solutions_t *probe = zq_basic_make_solutions_borrowed(regs, preg->tree, preg->group_nodes,
                                                          start, length, &flags, text, length);
        if (!probe)
            return ZQ_REG_ESPACE;
        rc = scan(&probe->scan);
        zq_basic_free_solutions(probe);
    }
    if (rc == ZQ_RESULT_ERROR)
        return ZQ_REG_ESPACE;
    if (ends->count == 0 && !empty_accepted)
        return ZQ_REG_NOMATCH;

    /* An expression without registers matches wherever its automaton
     * accepts: the longest end is the answer. */
    zq_rexp_node_t *tree = preg->tree;
    if (tree && !tree->observed) {
        const int e = ends->count ? ends->items[ends->count - 1] : start;
        if (tree->len >= 0 && tree->len != e - start)
            return ZQ_REG_NOMATCH;
        if (regs) {
            regs[0].rm_so = start;
            regs[0].rm_eo = e;
        }
        return 0;
    }

    /* Register 0 alone of a pattern observed only for its groups and its
     * edge contexts: the longest accepted end where the contexts hold is
     * the match, without a search. */
    const bool edges_decide =
        zq_thread.register0_only && known && known->tree == tree && known->edges_only;
    if (edges_decide && known->lead &&
        !zq_exec_context_may_hold(known->lead, *context_flags, start, length, text))
        return ZQ_REG_NOMATCH;

    /* Nor is there one when the group's bytes come nowhere again where its
     * reference would stand. */
    const bool may_refer = !known || known->tree != tree || known->refers_back;
    if (may_refer &&
        !zq_solve_start_may_match(start, ends->count ? ends->items[ends->count - 1] : start,
                                  length, text))
        return ZQ_REG_NOMATCH;

    /* With back references each candidate end costs a search of its own,
     * and most starts have none that works: one search over "the
     * pattern, then anything" up to the longest end tells first whether
     * any does.  Its registers are given back unset, as every register is
     * before a start is tried. */
    if (ends->count >= 2 && may_refer)
        shape.begin();
    zq_rexp_node_t *open = ends->count >= 2 && may_refer ? zq_solve_open_tree() : nullptr;
    if (open) {
        const int e = ends->items[ends->count - 1];
        /* Its automaton accepts start..e: the pattern's accepts a part. */
        rc = zq_exec_solve(regs, preg, open, *context_flags, start, e, length, text, true);
        if (rc == ZQ_EXEC_NO_SEARCH || zq_solve_memory_failures != failures ||
            rc == ZQ_RESULT_ERROR)
            return ZQ_REG_ESPACE;
        if (rc != ZQ_RESULT_MATCH)
            return ZQ_REG_NOMATCH;
        for (uint32_t k = 1; regs && k < preg->re_nsub; ++k) {
            regs[k].rm_so = -1;
            regs[k].rm_eo = -1;
        }
    }

    int last = ZQ_RESULT_NONE;
    int e = start;
    for (int i = ends->count - 1; i >= -1; --i) {
        if (i < 0 && !empty_accepted)
            break;
        e = i >= 0 ? ends->items[i] : start;
        if ((tree && tree->len >= 0 && tree->len != e - start) || e - start < shortest ||
            (trail && !zq_exec_context_may_hold(trail, *context_flags, e, length, text))) {
            last = ZQ_RESULT_NONE;
            continue;
        }
        /* The automaton has accepted start..e already. */
        rc = edges_decide ? ZQ_RESULT_MATCH
                          : zq_capture(regs, preg,
                                       zq_exec_flags_for_end(*context_flags, e, length, text),
                                       start, e, length, text);
        if (rc == ZQ_CAPTURE_UNHANDLED) {
            shape.begin();
            rc = zq_exec_solve(regs, preg, tree, *context_flags, start, e, length, text, true);
        }
        if (rc == ZQ_EXEC_NO_SEARCH)
            return ZQ_REG_ESPACE;
        if (rc == ZQ_RESULT_MATCH) {
            if (regs) {
                regs[0].rm_so = start;
                regs[0].rm_eo = e;
            }
            return 0;
        }
        if (zq_solve_memory_failures != failures)
            return ZQ_REG_ESPACE;
        last = rc;
    }
    /* The empty stretch at start, when not accepted, answered 1. */
    if (e != start)
        last = ZQ_RESULT_NONE;
    return last == ZQ_RESULT_NONE || last == ZQ_RESULT_RETRY ? ZQ_REG_NOMATCH : ZQ_REG_ESPACE;
}

/* The automaton of the tree's simplified form, which every candidate
 * start is scanned with, made once per binding: 0, or -1 without memory. */
static int zq_exec_probe_of(zq_exec_pattern *exec, const struct zq_regex *preg, zq_unfa_t **probe)
{
    *probe = nullptr;
    if (!exec->simplified_made) {
        const int rc = zq_simple_rexp(&exec->simplified, 256, preg->tree, preg->group_nodes);
        if (rc == -1)
            return -1;
        exec->simplified_made = true;
        if (rc != 0)
            exec->simplified = nullptr;
    }
    if (exec->simplified) {
        *probe = zq_exec_held(&exec->probe, exec->simplified);
        if (!*probe)
            return -1;
    }
    return 0;
}

/* The automaton that lists a start's candidate ends: the key's when the key
 * has the pattern's small counted repetitions written out, since it then
 * accepts far fewer ends that no search could match, and always every end
 * the simplified form's automaton would have left to the search; else the
 * simplified form's.  0, or -1 without memory. */
static int zq_exec_ends_of(zq_exec_pattern *exec, const zq_exec_scout *scout,
                           const struct zq_regex *preg, zq_unfa_t **ends)
{
    if (exec->ends_found && exec->ends_found_prepared == scout->prepared) {
        *ends = exec->ends_found;
        return 0;
    }
    if (zq_exec_probe_of(exec, preg, ends) != 0)
        return -1;
    if (*ends && scout->prepared && preg->tree->observed && scout->key &&
        scout->key != exec->simplified) {
        zq_unfa_t *counted = zq_exec_held(&exec->judge, scout->key);
        if (!counted)
            return -1;
        *ends = counted;
    }
    exec->ends_found = *ends;
    exec->ends_found_prepared = scout->prepared;
    return 0;
}

static int zq_regmatch_bound(zq_binding *binding, struct zq_regmatch *regs,
                             const struct zq_regex *preg, unsigned char *context_flags, int start,
                             int length, const unsigned char *text)
{
    if (!zq_speed_paths)
        return zq_regmatch_plain(regs, preg, context_flags, start, length, text);
    /* A pattern tried from one start only still has its edge contexts
     * looked up, to pass over ends where its trailing one cannot hold. */
    zq_exec_scout *const walking = zq_exec_current_scout;
    if (preg->tree && (!walking || walking->tree != preg->tree)) {
        bool lacking = false;
        zq_exec_current_scout = zq_exec_scout_for(binding, preg, &lacking);
    }
    /* Tried from one start, it scans with the binding's automaton rather
     * than with one found for a search record every call. */
    zq_unfa_t *const probing = zq_exec_current_probe;
    if (!probing && zq_exec_current_scout && zq_exec_current_scout->tree == preg->tree) {
        zq_exec_pattern *exec = zq_exec_pattern_of(binding);
        zq_unfa_t *probe = nullptr;
        if (exec && zq_exec_ends_of(exec, zq_exec_current_scout, preg, &probe) == 0)
            zq_exec_current_probe = probe;
    }
    const int rc = zq_regmatch_fast(binding, regs, preg, context_flags, start, length, text);
    zq_exec_current_scout = walking;
    zq_exec_current_probe = probing;
    return rc;
}

/* Runs fn with the thread's binding for preg as the one under way: the
 * binding of the execution under way when it is preg's, else one found
 * (or made) for this call. */
template <class Fn> static int zq_exec_with_binding(const struct zq_regex *preg, Fn fn)
{
    zq_binding *const outer = zq_thread.binding;
    if (outer && outer->tree == preg->tree && outer->group_nodes == preg->group_nodes &&
        outer->groups == preg->re_nsub)
        return fn(outer);
    zq_binding *binding = zq_bind(preg);
    if (!binding)
        return ZQ_REG_ESPACE;
    zq_thread.binding = binding;
    const uint64_t built = zq_thread.superstates_built;
    const int rc = fn(binding);
    /* A call that built nothing changes nothing of what the notes tell. */
    if (zq_thread.superstates_built != built)
        zq_binding_note_builds(binding, zq_thread.superstates_built - built);
    zq_thread.binding = outer;
    if (!binding->pattern)
        zq_unbind(binding);
    return rc;
}

int zq_regmatch(struct zq_regmatch *regs, const struct zq_regex *preg,
                unsigned char *context_flags, int start, int length, const unsigned char *text)
{
    return zq_exec_with_binding(preg, [&](zq_binding *binding) {
        return zq_regmatch_bound(binding, regs, preg, context_flags, start, length, text);
    });
}

/* zq_regmatch for an expression without registers, given its automaton. */
static int zq_exec_longest(struct zq_regmatch *regs, zq_rexp_node_t *tree, zq_unfa_t *unfa,
                           int start, int length, const unsigned char *text)
{
    zq_scanner_t scanner;
    zq_init_system(&scanner, unfa->machine);
    int rc = zq_start_superstate(&scanner);
    if (rc != 0)
        return rc == -1 ? ZQ_REG_ESPACE : ZQ_REG_NOMATCH;
    /* zq_longest reports the empty stretch only for an empty text. */
    int longest = scanner.current->superset->is_final ? start : -1;
    rc = zq_longest(&longest, start, &scanner, text + start, length - start);
    zq_terminate_system(&scanner);
    if (rc == ZQ_RESULT_ERROR)
        return ZQ_REG_ESPACE;
    if (longest < start)
        return ZQ_REG_NOMATCH;
    if (tree->len >= 0 && tree->len != longest - start)
        return ZQ_REG_NOMATCH;
    if (regs) {
        regs[0].rm_so = start;
        regs[0].rm_eo = longest;
    }
    return 0;
}

/* The reversed simplified tree of the pattern, kept in the binding: null,
 * with *lacking set when memory ran out or the tree cannot be reversed,
 * and null alone for the empty expression. */
static zq_rexp_node_t *zq_exec_reversal_of(zq_exec_pattern *exec, const struct zq_regex *preg,
                                           bool *lacking)
{
    *lacking = false;
    if (exec->reversal_made)
        return exec->reversed;
    zq_rexp_node_t *simplified = nullptr;
    const int rc = zq_simple_rexp(&simplified, 256, preg->tree, preg->group_nodes);
    if (rc != 0) {
        *lacking = rc == -1;
        return nullptr;
    }
    zq_rexp_node_t *reversed = nullptr;
    /* A null simplified tree (only contexts) reverses to null: the empty
     * expression, whose automaton accepts only the empty text. */
    const bool ok = zq_solve_reverse(simplified, &reversed);
    zq_free_rexp(simplified);
    if (!ok) {
        *lacking = true; /* or a node no automaton reverses: nothing to bound */
        return nullptr;
    }
    exec->reversed = reversed;
    exec->reversal_made = true;
    return reversed;
}

/* For a pattern every match of which ends where '$' holds, which without
 * REG_NEWLINE is only at the end of the subject: the first start from
 * which the pattern's automaton can reach that end, found by one backward
 * run of the automaton of the reversed pattern until it dies.  No match
 * begins before it.  first_start when there is no such bound to find,
 * last_start + 1 when no start can reach the end, -1 without memory. */

static int zq_exec_trail_bound(zq_exec_pattern *exec, const struct zq_regex *preg, int trail,
                               unsigned char flags, int first_start, int last_start,
                               const unsigned char *text)
{
    if (trail != '$' || (flags & ZQ_CONTEXT_NEWLINE) || first_start >= last_start)
        return first_start;
    if (flags & ZQ_CONTEXT_NOTEOL)
        return last_start + 1;
    bool lacking = false;
    zq_rexp_node_t *reversed = zq_exec_reversal_of(exec, preg, &lacking);
    if (!reversed && lacking)
        return first_start; /* the walk does without the bound */
    zq_unfa_t *unfa = zq_exec_held(&exec->trail, reversed);
    if (!unfa)
        return -1;
    zq_scanner_t scanner;
    zq_init_system(&scanner, unfa->machine);
    int bound = -1;
    if (zq_start_superstate(&scanner) == 0) {
        int earliest = scanner.current->superset->is_final ? last_start : last_start + 1;
        if (zq_scan_earliest_start(&earliest, &scanner, text, first_start, last_start) !=
            ZQ_RESULT_ERROR)
            bound = earliest;
    }
    zq_terminate_system(&scanner);
    return bound;
}

static inline bool zq_exec_set_has(zq_bitset_t set, unsigned char c)
{
    return (set[c / 32] & zq_subset_singletons[c % 32]) != 0;
}

/* The first occurrence of the scout's run at or after from that ends
 * by to, or -1. */
static int zq_exec_find_literal(const zq_exec_scout *scout, const unsigned char *text, int from,
                                int to)
{
    const int k = scout->lit_length;
    if (to - from < k)
        return -1;
    if (scout->lit_plain) {
        /* Short runs are found faster by their rarest byte than by a
         * general substring search. */
        const int j = scout->lit_anchor;
        const int last = to - k + j; /* where the anchor of the last place sits */
        for (int p = from + j; p <= last;) {
            const void *hit = memchr(text + p, scout->lit_bytes[j], (size_t)(last + 1 - p));
            if (!hit)
                return -1;
            const int q = (int)(static_cast<const unsigned char *>(hit) - text);
            if (memcmp(text + q - j, scout->lit_bytes, (size_t)k) == 0)
                return q - j;
            p = q + 1;
        }
        return -1;
    }
    for (int p = from;; ++p) {
        /* Both ends of the run at once: either alone is common in text. */
        p = k > 1 ? zq_byte_finder_next_pair(&scout->lit_first, &scout->lit_last, k - 1, text, p,
                                             to - k + 1)
                  : zq_byte_finder_next(&scout->lit_first, text, p, to - k + 1);
        if (p > to - k)
            return -1;
        int i = 1;
        while (i < k && zq_exec_set_has(scout->lit_sets[i], text[p + i]))
            ++i;
        if (i == k)
            return p;
    }
}

/* What skipping to the scout's run needs in one execution: the automaton
 * of the reversed prefix (null when the prefix is empty), and the
 * superstate of the unanchored automaton after a byte no match can hold,
 * in which nothing is under way (null when there is none to go by). */
struct zq_exec_skip {
    bool on; /* false when the run is not worth skipping to */
    zq_t *before;
    zq_superstate_t *home;
};

/* The earliest position from from on at which a match of the key may
 * begin, by the scout's run: the first start from which the prefix
 * reaches the run's next occurrence (that occurrence itself when the
 * prefix is empty, whose automaton `before` then is null).  0 with
 * *restart set, 1 when no match begins at or after from, -1 without
 * memory. */
static int zq_exec_skip_to_literal(const zq_exec_scout *scout, zq_t *before, int from,
                                   int length, const unsigned char *text, int *restart,
                                   int *occurrence)
{
    for (;;) {
        const int at = zq_exec_find_literal(scout, text, from, length);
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

/* Where the first stretch of the key that begins at or after from ends,
 * by the unanchored automaton run from its start superstate; while it is
 * in idle (when not null) it skips to the bytes that lead out.  With a
 * run to skip to, the automaton starts where the first match can begin,
 * which changes nothing of what it finds.  0 with *end set, 1 when none
 * ends anywhere, -1 without memory. */
static int zq_exec_next_end(zq_t *machine, zq_superstate_t *start, zq_superstate_t *idle,
                            const zq_exec_scout *scout, const zq_exec_skip *skip, int from,
                            int length, const unsigned char *text, int *end)
{
    zq_t *const before = skip->before;
    int at = from;
    if (skip->on) {
        const int rc = zq_exec_skip_to_literal(scout, before, from, length, text, &from, &at);
        if (rc != 0)
            return rc;
    }
    /* Back home, nothing begun before is under way any more: what the
     * automaton finds from there is what it finds from a fresh start, so
     * the run is skipped to again.  Not before the occurrence skipped to,
     * though: the skip has read the text up to it already, and homing
     * there would read it again once per return. */
    while (skip->on && skip->home) {
        zq_scanner_t scanner;
        zq_init_system(&scanner, machine);
        zq_scan_rest_on(&scanner, start);
        int rc = at > from ? zq_scan_first_accepting(end, from, &scanner, text + from, at - from)
                           : ZQ_RESULT_RETRY;
        int home_at = -1;
        if (rc == ZQ_RESULT_RETRY) {
            from = at > from ? at : from;
            rc = zq_scan_first_accepting_homing(end, &home_at, from, &scanner, text + from,
                                                length - from, skip->home);
        }
        zq_terminate_system(&scanner);
        if (rc == ZQ_RESULT_MATCH)
            return 0;
        if (rc != 3)
            return rc == ZQ_RESULT_NONE || rc == ZQ_RESULT_RETRY ? 1 : -1;
        const int skipped =
            zq_exec_skip_to_literal(scout, before, home_at, length, text, &from, &at);
        if (skipped != 0)
            return skipped;
    }
    zq_scanner_t scanner;
    zq_init_system(&scanner, machine);
    zq_scan_rest_on(&scanner, start);
    const int rc = idle ? zq_scan_first_accepting_skipping(end, from, &scanner, text + from,
                                                           length - from, idle, &scout->leave)
                        : zq_scan_first_accepting(end, from, &scanner, text + from, length - from);
    zq_terminate_system(&scanner);
    if (rc == ZQ_RESULT_MATCH)
        return 0;
    return rc == ZQ_RESULT_NONE || rc == ZQ_RESULT_RETRY ? 1 : -1;
}

/* One candidate start c, judged first by the key's automaton, run from
 * its start superstate kstart: without registers that run is the answer,
 * with them the search follows only where the key accepts something.  A
 * null kstart leaves the judging to zq_regmatch, whose own first run is
 * that of the same automaton. */
static int zq_exec_try_start(struct zq_regmatch *regs, const struct zq_regex *preg,
                             unsigned char *context_flags, bool direct, zq_t *machine,
                             zq_superstate_t *kstart, int c, int length, const unsigned char *text)
{
    if (!kstart)
        return zq_regmatch(regs, preg, context_flags, c, length, text);
    zq_scanner_t scanner;
    zq_init_system(&scanner, machine);
    zq_scan_rest_on(&scanner, kstart);
    int at = -1;
    const int rc = direct ? zq_longest(&at, c, &scanner, text + c, length - c)
                          : zq_scan_first_accepting(&at, c, &scanner, text + c, length - c);
    zq_terminate_system(&scanner);
    if (rc == ZQ_RESULT_ERROR)
        return ZQ_REG_ESPACE;
    if (at < c)
        return ZQ_REG_NOMATCH;
    if (!direct)
        return zq_regmatch(regs, preg, context_flags, c, length, text);
    if (preg->tree->len >= 0 && preg->tree->len != at - c)
        return ZQ_REG_NOMATCH;
    if (regs) {
        regs[0].rm_so = c;
        regs[0].rm_eo = at;
    }
    return 0;
}

#define ZQ_EXEC_DENSE 64

/* Whether no match spans a line end and every match holds the infix:
 * lines without it hold no match. */
static bool zq_exec_by_lines(const struct zq_regex *preg, const zq_exec_scout *scout)
{
    return preg->newline_mode && scout->infix_length >= 2 && scout->alphabet_bounds &&
           !scout->alphabet[static_cast<unsigned char>('\n')];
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
static int zq_exec_infix_start(const zq_exec_scout *scout, const unsigned char *text, int from,
                               int last)
{
    int at = zq_exec_find_infix_at(scout, text, from, last);
    if (at < 0)
        return -1;
    while (at > from && scout->alphabet[text[at - 1]])
        --at;
    return at;
}

/* zq_exec_next_end one line at a time, for when no match spans a line
 * end: lines without the infix are passed over, and the automaton never
 * reads past the end of a line without a match. */
static int zq_exec_next_end_by_lines(zq_t *machine, zq_superstate_t *start, zq_superstate_t *idle,
                                     const zq_exec_scout *scout, const zq_exec_skip *skip,
                                     int from, int length, const unsigned char *text, int *end)
{
    for (;;) {
        from = zq_exec_infix_start(scout, text, from, length);
        if (from < 0)
            return 1;
        const void *newline = memchr(text + from, '\n', (size_t)(length - from));
        const int stop =
            newline ? (int)(static_cast<const unsigned char *>(newline) - text) : length;
        const int rc = zq_exec_next_end(machine, start, idle, scout, skip, from, stop, text, end);
        if (rc != 1 || stop == length)
            return rc;
        from = stop + 1;
    }
}

/* Runs of the alphabet past a candidate end longer than this, beside the
 * stretch before it, are left to the starts tried in turn: a caller
 * stepping through the matches of one long run would read the rest of the
 * run again at every match. */
#define ZQ_EXEC_STARTS_AHEAD 256
/* Start superstates of this many NFA states or more learn their idle byte
 * by simulation. */
#define ZQ_EXEC_SIM_IDLE 4096
#define ZQ_EXEC_STARTS_FEW 8

/* Where in [c, end) the first match of the key begins, when the first
 * match to end ends at end: every match that begins there ends by the
 * close of the alphabet's run (or the key's longest stretch), so one
 * backward run of the starts automaton from there finds it.  *c is left
 * alone when that close lies too far ahead; 0, or ZQ_REG_ESPACE. */
/* The backward run of the starts automaton over [from, to): into
 * *earliest the first position from which a match of the key begins and
 * ends by to (left alone when there is none); 0, or ZQ_REG_ESPACE. */
static int zq_exec_starts_back(zq_unfa_t *starts, int from, int to, const unsigned char *text,
                               int *earliest)
{
    zq_scanner_t scanner;
    zq_init_system(&scanner, starts->machine);
    int rc = zq_start_superstate(&scanner);
    if (rc == 0)
        rc = zq_scan_earliest_start(earliest, &scanner, text, from, to) == ZQ_RESULT_ERROR;
    else if (rc > 0)
        rc = 0; /* the key matches nothing */
    zq_terminate_system(&scanner);
    return rc != 0 ? ZQ_REG_ESPACE : 0;
}

static int zq_exec_earliest_start(const zq_exec_scout *scout, zq_unfa_t *starts, int from, int end,
                                  int last_start, const unsigned char *text, int *c)
{
    int limit = last_start;
    if (scout->key_longest >= 0 && end - 1 + scout->key_longest < limit)
        limit = end - 1 + scout->key_longest;
    const int ahead = end + ZQ_EXEC_STARTS_AHEAD + 2 * (end - from);
    int close = end;
    while (close < limit && scout->alphabet[text[close]] && close < ahead)
        ++close;
    if (close < limit && scout->alphabet[text[close]])
        return 0;
    int earliest = end;
    const int rc = zq_exec_starts_back(starts, from, close, text, &earliest);
    if (rc == 0)
        *c = earliest;
    return rc;
}

/* Puts scanner on the unanchored automaton wide after it has read
 * [from, to) from start, made to begin no more matches: from there it
 * follows those begun in that stretch.  As zq_scan_stop_seeding. */
static int zq_exec_follow_begun(zq_scanner_t *scanner, zq_t *wide, zq_superstate_t *start,
                                int from, int to, const unsigned char *text)
{
    zq_init_system(scanner, wide);
    zq_scan_rest_on(scanner, start);
    const int rc = zq_advance(scanner, text + from, to - from);
    return rc == 0 ? zq_scan_stop_seeding(scanner) : rc;
}

/* Where the leftmost match of an exact key that begins at or after lo
 * begins, when none ends before end and one ends there.  The backward run
 * from end finds the first start of those that end there; a match that
 * begins before that start ends later (under leftmost-longest it may still
 * win), within the reach of the matches begun up to that start, which the
 * unanchored automaton follows once it begins no more; the backward run
 * from the last end they reach finds the leftmost start.  Each pass reads
 * the stretch once, so no start costs a pass of its own.  *c is left alone
 * when the automata are not of the shape this needs; 0, or
 * ZQ_REG_ESPACE. */
static int zq_exec_leftmost_start(zq_unfa_t *starts, zq_t *wide, zq_superstate_t *start, int lo,
                                  int end, int length, const unsigned char *text, int *c)
{
    int first = -1;
    if (zq_exec_starts_back(starts, lo, end, text, &first) != 0)
        return ZQ_REG_ESPACE;
    if (first < lo)
        return 0;
    int last = -1;
    if (first > lo) {
        zq_scanner_t scanner;
        int rc = zq_exec_follow_begun(&scanner, wide, start, lo, first, text);
        if (rc == 0)
            rc = zq_longest(&last, first, &scanner, text + first, length - first) ==
                         ZQ_RESULT_ERROR
                     ? -1
                     : 0;
        else if (rc == 2)
            rc = 0; /* nothing begun before first is under way */
        zq_terminate_system(&scanner);
        if (rc < 0)
            return ZQ_REG_ESPACE;
        if (rc != 0)
            return 0;
    }
    if (last > end && zq_exec_starts_back(starts, lo, last, text, &first) != 0)
        return ZQ_REG_ESPACE;
    *c = first;
    return 0;
}

/* Whether a match begun in [c, end) may end where the pattern's last part
 * lets it.  The unanchored automaton, run over that stretch and then made
 * to begin no more matches, follows every one begun there until they
 * die; each end it reaches is judged by itself, whatever the start.  *may
 * is left true when the automaton is not of the shape this needs; 0, or
 * ZQ_REG_ESPACE. */
static int zq_exec_window_may_end(const zq_exec_scout *scout, unsigned char flags, zq_t *wide,
                                  zq_superstate_t *start, int c, int end, int length,
                                  const unsigned char *text, bool *may)
{
    *may = true;
    if (zq_exec_may_end_at(scout, flags, end, length, text))
        return 0;
    zq_scanner_t scanner;
    int rc = zq_exec_follow_begun(&scanner, wide, start, c, end, text);
    if (rc == 2)
        *may = false; /* nothing begun before end goes on past it */
    int at = end;
    while (rc == 0) {
        rc = zq_scan_first_accepting(&at, at, &scanner, text + at, length - at);
        if (rc == 0 && zq_exec_may_end_at(scout, flags, at, length, text))
            break;
        if (rc == 1 || rc == 2)
            *may = false;
    }
    zq_terminate_system(&scanner);
    return rc < 0 ? ZQ_REG_ESPACE : 0;
}

/* The walk when the key cannot match the empty text: the unanchored
 * automaton finds where the next stretch of the key ends; none begins
 * more than key_longest before that end, nor before a byte the key cannot
 * hold, nor at a byte the key cannot begin with, and every other start
 * before the end is tried in turn.
 * When none of them matches, no match begins before that end either, and
 * the automaton goes on from there.  With starts_of (a key without
 * registers, bounded by its alphabet), the first of those starts is found
 * by the backward run of its starts automaton instead. */
static int zq_exec_walk_ends(struct zq_regmatch *regs, const struct zq_regex *preg,
                             unsigned char *context_flags, zq_exec_scout *scout, zq_t *wide,
                             zq_superstate_t *start, zq_superstate_t *idle,
                             const zq_exec_skip *skip, bool direct, bool judge_first,
                             zq_t *machine, zq_exec_pattern *starts_of, zq_exec_pattern *exact,
                             int first_start, int first_end, int last_start,
                             const unsigned char *text)
{
    zq_scanner_t key_scan;
    zq_init_system(&key_scan, machine);
    if ((judge_first || !scout->first_known) && zq_start_superstate(&key_scan) != 0)
        return ZQ_REG_ESPACE;
    zq_superstate_t *judged = judge_first ? key_scan.current : nullptr;
    int result = ZQ_REG_NOMATCH;
    if (!scout->first_known) {
        unsigned char live[256];
        if (zq_scan_byte_targets(&key_scan, nullptr, live) != 0) {
            zq_terminate_system(&key_scan);
            return ZQ_REG_ESPACE;
        }
        zq_byte_finder_init(&scout->first, live);
        scout->first_known = true;
    }
    const int longest = scout->key_longest;
    int from = first_start;
    int end = first_end;
    /* A group followed by its reference lets starts be turned down first. */
    zq_solve_shape *const repeats = direct ? nullptr : zq_solve_walk_shape(preg);
    for (;;) {
        int c = longest >= 0 && end - longest > from ? end - longest : from;
        /* Nor does one begin before a byte the key cannot hold. */
        if (scout->alphabet_bounds) {
            int q = end - 1;
            while (q >= c && scout->alphabet[text[q]])
                --q;
            c = q + 1;
        }
        /* When no match begun before end can end where the pattern's
         * last part lets it, no start there is tried.  A lone line
         * context has bounds of its own, a back reference turns most
         * starts down first, and a short stretch costs less tried than
         * followed. */
        if (scout->end_context_count && !(scout->trail && scout->end_context_count == 1) &&
            !scout->refers_back && end - c > ZQ_EXEC_DENSE) {
            bool may = true;
            const int rc = zq_exec_window_may_end(scout, *context_flags, wide, start, c, end,
                                                  last_start, text, &may);
            if (rc != 0) {
                result = rc;
                goto done;
            }
            if (!may)
                c = end;
        }
        /* A few starts cost less tried in turn than the backward run's
         * automaton costs to make.  When the key's automaton tells
         * register 0, the leftmost start is found without trying any. */
        if (exact && end - c > ZQ_EXEC_STARTS_FEW) {
            /* Bounded by its alphabet, every match begun before end ends
             * by the close of the alphabet's run: when that comes soon,
             * one backward run from there finds the leftmost start. */
            zq_unfa_t *starts = nullptr;
            int bound = -1;
            int rc = zq_exec_starts_of(exact, scout, &starts) != 0 ? ZQ_REG_ESPACE
                     : starts && scout->alphabet_bounds
                         ? zq_exec_earliest_start(scout, starts, c, end, last_start, text, &bound)
                         : 0;
            if (bound >= 0)
                c = bound;
            else if (rc == 0 && starts)
                rc = zq_exec_leftmost_start(starts, wide, start, c, end, last_start, text, &c);
            if (rc != 0) {
                result = rc;
                goto done;
            }
        } else if (starts_of && end - c > ZQ_EXEC_STARTS_FEW) {
            zq_unfa_t *starts = nullptr;
            const int rc = zq_exec_starts_of(starts_of, scout, &starts) != 0
                               ? ZQ_REG_ESPACE
                           : starts ? zq_exec_earliest_start(scout, starts, c, end, last_start,
                                                             text, &c)
                                    : 0;
            if (rc != 0) {
                result = rc;
                goto done;
            }
            if (!starts)
                starts_of = nullptr;
        }
        for (;; ++c) {
            if (c >= end)
                break;
            if (!scout->first.member[text[c]]) {
                c = zq_byte_finder_next(&scout->first, text, c, end);
                if (c >= end)
                    break;
            }
            if (!preg->fastmap[text[c]] ||
                (scout->lead &&
                 !zq_exec_context_may_hold(scout->lead, *context_flags, c, last_start, text)) ||
                (repeats && !zq_solve_walk_may_match(repeats, c, last_start, text)))
                continue;
            const int rc = zq_exec_try_start(regs, preg, context_flags, direct, machine, judged,
                                             c, last_start, text);
            if (rc != ZQ_REG_NOMATCH) {
                result = rc;
                goto done;
            }
        }
        if (end >= last_start)
            break;
        /* Without a bound on the key's length, the ends tell only where
         * the text is idle; where they come close together, trying the
         * rest of the starts in turn costs less than finding them. */
        if (!exact && longest < 0 && !scout->alphabet_bounds && end - from < ZQ_EXEC_DENSE) {
            from = end;
            end = last_start;
            continue;
        }
        from = end;
        const int rc =
            zq_exec_by_lines(preg, scout)
                ? zq_exec_next_end_by_lines(wide, start, idle, scout, skip, from, last_start,
                                            text, &end)
                : zq_exec_next_end(wide, start, idle, scout, skip, from, last_start, text, &end);
        if (rc != 0) {
            result = rc < 0 ? ZQ_REG_ESPACE : ZQ_REG_NOMATCH;
            break;
        }
    }
done:
    zq_terminate_system(&key_scan);
    return result;
}

#define ZQ_EXEC_SHORT 2048

static int zq_regexec_bound(zq_binding *binding, struct zq_regmatch *regs,
                            const struct zq_regex *preg, unsigned char *context_flags,
                            int first_start, int last_start, const unsigned char *text)
{
    const bool one_start = preg->anchored && !preg->newline_mode;
    if (zq_speed_paths && one_start && preg->tree && first_start <= last_start) {
        /* The plain walk's one start, with the binding already at hand. */
        const unsigned char b = first_start < last_start ? text[first_start] : 0;
        if (!preg->fastmap[b])
            return ZQ_REG_NOMATCH;
        return zq_regmatch_bound(binding, regs, preg, context_flags, first_start, last_start,
                                 text);
    }
    if (!zq_speed_paths || one_start || !preg->tree || first_start > last_start)
        return zq_regexec_plain(regs, preg, context_flags, first_start, last_start, text);
    /* Over a short subject a pattern the capture finds in one pass is
     * matched from each start without automata, which cost more to make
     * than such a subject costs to read. */
    if (last_start - first_start <= ZQ_EXEC_SHORT) {
        const unsigned char flags =
            zq_exec_flags_for_end(*context_flags, last_start, last_start, text);
        int resume = first_start;
        const int rc =
            zq_capture_find(binding, regs, preg, flags, first_start, last_start, text, &resume);
        if (rc != ZQ_CAPTURE_UNHANDLED)
            return rc;
        first_start = resume;
    }
    bool lacking = false;
    zq_exec_scout *scout = zq_exec_scout_for(binding, preg, &lacking);
    if (!scout) {
        if (lacking)
            return ZQ_REG_ESPACE;
        return zq_regexec_plain(regs, preg, context_flags, first_start, last_start, text);
    }
    zq_exec_pattern *exec = binding->exec;
    const int bound = zq_exec_trail_bound(exec, preg, scout->trail, *context_flags, first_start,
                                          last_start, text);
    if (bound < 0)
        return ZQ_REG_ESPACE;
    if (bound > last_start)
        return ZQ_REG_NOMATCH;
    first_start = bound;
    if (zq_exec_prepare(preg, scout) != 0)
        return ZQ_REG_ESPACE;
    /* Without registers, or when only register 0 is wanted of a pattern
     * observed for its groups (and counts the key writes out) alone, an
     * automaton is exact. */
    const bool exact = !preg->tree->observed ||
                       ((zq_thread.register0_only || preg->re_nsub <= 1) && scout->counts_written) ||
                       (zq_thread.register0_only && scout->groups_only);
    if (scout->litset)
        return zq_litset_find(scout->litset, regs, first_start, last_start, text);
    const bool by_lines = zq_exec_by_lines(preg, scout);
    /* A fixed string is found without an automaton: its first occurrence
     * that the fastmap admits is the match.  The search pays once the
     * subject holds a block of starts; in shorter ones each start would be
     * checked byte by byte, where the automaton takes each byte once. */
    if (scout->literal_length > 0) {
        const int n = scout->literal_length;
        if (last_start - first_start < n)
            return ZQ_REG_NOMATCH;
        const void *hit = memmem(text + first_start, (size_t)(last_start - first_start),
                                 scout->literal, (size_t)n);
        if (!hit)
            return ZQ_REG_NOMATCH;
        const int at = (int)(static_cast<const unsigned char *>(hit) - text);
        if (regs) {
            regs[0].rm_so = at;
            regs[0].rm_eo = at + n;
        }
        return 0;
    }
    const int length = scout->string.length;
    if (length > 0 && last_start - first_start >= length + 15) {
        int at = first_start - 1;
        do
            at = zq_set_string_find(&scout->string, text, at + 1, last_start);
        while (at >= 0 && !preg->fastmap[text[at]]);
        if (at < 0)
            return ZQ_REG_NOMATCH;
        if (regs) {
            regs[0].rm_so = at;
            regs[0].rm_eo = at + length;
        }
        return 0;
    }

    /* The unanchored automaton decides first whether a match can end
     * anywhere, and where the first one can. */
    zq_unfa_t *wide = zq_exec_held(&exec->wide, scout->key_unanchored);
    if (!wide)
        return ZQ_REG_ESPACE;
    zq_unfa_t *before = nullptr;
    if (scout->lit_length > 0 && scout->lit_prefix) {
        before = zq_exec_held(&exec->before, scout->lit_prefix);
        if (!before)
            return ZQ_REG_ESPACE;
    }
    zq_exec_skip skip = {scout->lit_length > 0, before ? before->machine : nullptr, nullptr};
    zq_scanner_t start_scan;
    zq_scanner_t idle_scan;
    zq_init_system(&start_scan, wide->machine);
    zq_init_system(&idle_scan, wide->machine);
    int rc = zq_start_superstate(&start_scan);
    if (rc == -1)
        return ZQ_REG_ESPACE;
    /* A key that matches the empty text can match at every start. */
    const bool every_start = rc != 0 || start_scan.current->superset->is_final;
    int first_end = -1;
    zq_superstate_t *idle = nullptr;
    if (!every_start) {
        /* The superstate of "nothing under way", where the automaton
         * spends most of a text, is where the byte the scout learnt leads
         * the start; the scout learns once what leads out of it. */
        rc = 0;
        if (!scout->leave_known) {
            unsigned char leaving[256];
            /* A start of very many states (a long list of patterns) would
             * cost a superstate of as many for every byte class; the
             * simulation tells the same bytes from its sets alone. */
            const bool by_sim = zq_scan_simulation != 0 &&
                                zq_superstate_members(start_scan.current) >= ZQ_EXEC_SIM_IDLE;
            scout->idle_byte = by_sim ? zq_sim_idle_byte(wide->machine,
                                                         start_scan.current->superset, leaving)
                                      : -1;
            const bool found = scout->idle_byte >= 0;
            if (!found)
                scout->idle_byte = zq_scan_idle_byte(&start_scan);
            zq_scan_rest_on(&idle_scan, start_scan.current);
            const unsigned char idle = static_cast<unsigned char>(scout->idle_byte);
            rc = scout->idle_byte < 0 || zq_advance(&idle_scan, &idle, 1) != 0 ||
                         (!found && zq_scan_byte_targets(&idle_scan, leaving, nullptr) != 0)
                     ? -1
                     : 0;
            if (rc == 0) {
                zq_byte_finder_init(&scout->leave, leaving);
                scout->leave_share = zq_exec_finder_share(&scout->leave);
                scout->leave_known = true;
            }
        } else {
            zq_scan_rest_on(&idle_scan, start_scan.current);
            const unsigned char idle = static_cast<unsigned char>(scout->idle_byte);
            rc = zq_advance(&idle_scan, &idle, 1) != 0 ? -1 : 0;
        }
        /* Skipping pays while the bytes that lead out are a minority. */
        idle = idle_scan.current;
        if (idle && (idle->superset->is_final || scout->leave.members > 128))
            idle = nullptr;
        /* Nor is the run worth skipping to when the bytes that lead out of
         * idle should be rarer still. */
        if (idle && skip.on && scout->leave_share <= scout->lit_share)
            skip.on = false;
        /* After a byte that no set of the key holds, no match is under
         * way. */
        if (rc == 0 && idle_scan.current && !idle_scan.current->superset->is_final &&
            !scout->alphabet[scout->idle_byte])
            skip.home = idle_scan.current;
        /* A key that ends with the run it skips to has its first match
         * found by the skip alone, when the automaton tells register 0. */
        if (rc == 0 && skip.on && scout->lit_ends_key && !scout->lead && !scout->trail &&
            (exact || scout->groups_only || scout->counts_written)) {
            int at = -1;
            int so = -1;
            rc = zq_exec_skip_to_literal(scout, skip.before, first_start, last_start, text, &so,
                                         &at);
            if (rc == 0 && exact) {
                zq_terminate_system(&idle_scan);
                zq_terminate_system(&start_scan);
                if (regs) {
                    regs[0].rm_so = so;
                    regs[0].rm_eo = at + scout->lit_length;
                }
                return 0;
            }
            /* The search over that stretch gives the groups; should it
             * turn the start down, the walk below goes on as without. */
            const int found =
                rc == 0 ? zq_regmatch(regs, preg, context_flags, so, last_start, text)
                        : ZQ_REG_NOMATCH;
            if (found != ZQ_REG_NOMATCH) {
                zq_terminate_system(&idle_scan);
                zq_terminate_system(&start_scan);
                return found;
            }
        }
        if (rc == 0)
            rc = by_lines ? zq_exec_next_end_by_lines(wide->machine, start_scan.current, idle,
                                                      scout, &skip, first_start, last_start,
                                                      text, &first_end)
                          : zq_exec_next_end(wide->machine, start_scan.current, idle, scout,
                                             &skip, first_start, last_start, text, &first_end);
        if (rc != 0) {
            zq_terminate_system(&idle_scan);
            zq_terminate_system(&start_scan);
            return rc > 0 ? ZQ_REG_NOMATCH : ZQ_REG_ESPACE;
        }
        /* Without registers the automaton is exact: the first match to
         * end ends at first_end, and when every match has the same
         * length, no match can start before that one does. */
        const int len = preg->tree->len;
        if (exact && len > 0 && first_end - len >= first_start &&
            preg->fastmap[text[first_end - len]]) {
            zq_terminate_system(&idle_scan);
            zq_terminate_system(&start_scan);
            if (regs) {
                regs[0].rm_so = first_end - len;
                regs[0].rm_eo = first_end;
            }
            return 0;
        }
    }

    const int only = scout->only_byte;
    int result = ZQ_REG_NOMATCH;
    /* An expression without registers needs no search at all: its own
     * automaton, found once for the whole walk, runs from each start and
     * the longest stretch it accepts is the match. */
    zq_rexp_node_t *tree = preg->tree;
    zq_unfa_t *direct = nullptr;
    zq_unfa_t *probe = nullptr;
    zq_unfa_t *judge = nullptr;
    zq_rexp_node_t *simplified = nullptr;
    if (exact) {
        /* The key of an observed pattern is its simplified form. */
        direct = zq_exec_held(&exec->direct, tree->observed ? scout->key : tree);
        if (!direct)
            result = ZQ_REG_ESPACE;
    } else {
        if (zq_exec_probe_of(exec, preg, &probe) != 0)
            result = ZQ_REG_ESPACE;
        simplified = exec->simplified;
    }
    /* The automaton that judges candidate starts, unless it is the one
     * zq_regmatch runs anyway. */
    const bool judge_first = !probe || scout->key != simplified;
    if (result != ZQ_REG_ESPACE && !every_start && judge_first) {
        judge = zq_exec_held(&exec->judge, tree->observed ? scout->key : tree);
        if (!judge)
            result = ZQ_REG_ESPACE;
    }
    if (result == ZQ_REG_ESPACE) {
        zq_terminate_system(&idle_scan);
        zq_terminate_system(&start_scan);
        return result;
    }
    zq_exec_current_probe = probe;
    if (probe && judge && tree->observed && scout->key != simplified)
        zq_exec_current_probe = judge; /* see zq_exec_ends_of */
    zq_exec_current_scout = scout;
    zq_solve_all_groups_written = scout->all_written;
    if (!every_start) {
        result = zq_exec_walk_ends(regs, preg, context_flags, scout, wide->machine,
                                   start_scan.current, idle, &skip, direct != nullptr,
                                   judge_first, judge ? judge->machine : probe->machine,
                                   direct && scout->alphabet_bounds ? exec : nullptr,
                                   exact || scout->groups_only || scout->counts_written ? exec
                                                                                        : nullptr,
                                   first_start, first_end, last_start, text);
    } else {
        for (int p = first_start; p <= last_start; ++p) {
            if (only >= 0 && p < last_start) {
                /* The next start the fastmap lets through, found at
                 * memory speed; none before the end leaves only the end
                 * itself. */
                const void *hit = memchr(text + p, only, (size_t)(last_start - p));
                p = hit ? (int)(static_cast<const unsigned char *>(hit) - text) : last_start;
            }
            const unsigned char b = p < last_start ? text[p] : 0;
            if (preg->fastmap[b] &&
                zq_exec_context_may_hold(scout->lead, *context_flags, p, last_start, text)) {
                rc = direct ? zq_exec_longest(regs, tree, direct, p, last_start, text)
                            : zq_regmatch(regs, preg, context_flags, p, last_start, text);
                if (rc != ZQ_REG_NOMATCH) {
                    result = rc;
                    break;
                }
            }
        }
    }
    zq_exec_current_scout = nullptr;
    zq_solve_all_groups_written = false;
    zq_exec_current_probe = nullptr;
    zq_terminate_system(&idle_scan);
    zq_terminate_system(&start_scan);
    return result;
}

int zq_regexec(struct zq_regmatch *regs, const struct zq_regex *preg, unsigned char *context_flags,
               int first_start, int last_start, const unsigned char *text)
{
    const int rc = zq_exec_with_binding(preg, [&](zq_binding *binding) {
        return zq_regexec_bound(binding, regs, preg, context_flags, first_start, last_start,
                                text);
    });
    zq_context_trim();
    return rc;
}

