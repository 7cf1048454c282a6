/* SPDX-License-Identifier: MIT */
/*
 * exec/zqwalk.h - what the files of regexec share: the scout and the
 * execution half of a binding, and the steps each walk takes from another.
 *
 * A match is the first pair found in this order: start positions from the
 * left, and for each start, ends from the longest down; its registers are
 * those of the first solution of the search over exactly that stretch.
 */
#ifndef ZQ_WALK_H
#define ZQ_WALK_H

#include "exec/zqexec.h"
#include "exec/zqplan.h"
#include "syntax/zqutf8.h"

/* zq_exec_solve's result when the search could not be made. */
#define ZQ_EXEC_NO_SEARCH (-2)

/* The longest run of byte sets a scout skips to. */
#define ZQ_EXEC_RUN 16

/* What zq_regexec keeps per pattern: the tree "anything, then the
 * pattern" (its simplified form when it needs registers), whose automaton
 * tells in one pass whether a match can end anywhere, and the one byte the
 * fastmap admits, if it admits only one. */
struct zq_exec_scout {
    zq_rexp_node_t *tree; /* the pattern's, borrowed: the binding holds it */
    const struct zq_plan *plan; /* the pattern's, borrowed */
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
    int lit_pair_at; /* the sets tested together, at these places of the run */
    int lit_pair_gap;
    zq_byte_finder lit_first;
    zq_rexp_node_t *lit_prefix; /* the prefix reversed; null when it is empty */
    zq_byte_finder lit_last; /* the second, tested beside the first */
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
    /* The plan of a pattern without a private record, made for it. */
    struct zq_plan *own_plan;
};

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

/* What skipping to the scout's run needs in one execution: the automaton
 * of the reversed prefix (null when the prefix is empty), and the
 * superstate of the unanchored automaton after a byte no match can hold,
 * in which nothing is under way (null when there is none to go by). */
struct zq_exec_skip {
    bool on; /* false when the run is not worth skipping to */
    zq_t *before;
    zq_superstate_t *home;
};

#define ZQ_EXEC_DENSE 64

int zq_exec_solve(struct zq_regmatch *regs, const struct zq_regex *preg,
                  zq_rexp_node_t *tree, unsigned char context_flags, int start, int e,
                  int length, const unsigned char *text, bool checked);
int zq_regmatch_plain(struct zq_regmatch *regs, const struct zq_regex *preg,
                      unsigned char *context_flags, int start, int length,
                      const unsigned char *text);
int zq_regexec_plain(struct zq_regmatch *regs, const struct zq_regex *preg,
                     unsigned char *context_flags, int first_start, int last_start,
                     const unsigned char *text);
zq_rexp_node_t *zq_exec_after_anything(zq_rexp_node_t *key);
long zq_exec_contexts_if_plain(const zq_rexp_node_t *n);
bool zq_exec_groups_only(const zq_rexp_node_t *n, bool counts = false);
bool zq_exec_refers_back(const zq_rexp_node_t *n);
bool zq_exec_reversible(const zq_rexp_node_t *n);
double zq_exec_finder_share(const zq_byte_finder *finder);
int zq_exec_prepare_key(const struct zq_regex *preg, zq_exec_scout *scout);
int zq_exec_find_set_run(int k, bool plain, int anchor, const unsigned char *bytes,
                         const zq_bitset_t *sets, int pair_at, int pair_gap,
                         const zq_byte_finder *first, const zq_byte_finder *last,
                         const unsigned char *text, int from, int to);
/* The first occurrence of the scout's run at or after from that ends by
 * to, or -1. */
int zq_exec_find_run_at(const zq_exec_scout *scout, const unsigned char *text, int from, int to);
int zq_exec_find_required(const zq_exec_required *required, const unsigned char *text, int from,
                          int to);
int zq_exec_required_of(zq_rexp_node_t *tree, zq_exec_required *required);
int zq_exec_frame_contexts(const struct zq_regex *preg, zq_exec_scout *scout);
int zq_exec_plain_literal(const zq_rexp_node_t *tree, unsigned char **literal, int *length);
/* The plan of preg: its private record's, else one made for the binding
 * (which is remade when the record's tree changes); null without memory. */
const zq_plan *zq_exec_find_plan(zq_binding *binding, const struct zq_regex *preg);
int zq_exec_skip_to_literal(const zq_exec_scout *scout, zq_t *before, int from,
                            int length, const unsigned char *text, int *restart,
                            int *occurrence);
int zq_exec_infix_start(const zq_exec_scout *scout, const unsigned char *text, int from,
                        int last);
zq_unfa_t *zq_exec_automaton(zq_rexp_node_t *exp);
int zq_exec_probe_of(zq_exec_pattern *exec, const struct zq_regex *preg, zq_unfa_t **probe);
int zq_exec_ends_of(zq_exec_pattern *exec, const zq_exec_scout *scout,
                    const struct zq_regex *preg, zq_unfa_t **ends);
int zq_regmatch_bound(zq_binding *binding, struct zq_regmatch *regs,
                      const struct zq_regex *preg, unsigned char *context_flags, int start,
                      int length, const unsigned char *text);
int zq_exec_longest(struct zq_regmatch *regs, zq_rexp_node_t *tree, zq_unfa_t *unfa,
                    int start, int length, const unsigned char *text);
int zq_exec_trail_scan(zq_exec_pattern *exec, const struct zq_regex *preg, int first_start,
                       int last_start, const unsigned char *text);
int zq_exec_next_end(zq_t *machine, zq_superstate_t *start, zq_superstate_t *idle,
                     const zq_exec_scout *scout, const zq_exec_skip *skip, int from,
                     int length, const unsigned char *text, int *end);
int zq_exec_next_end_by_lines(zq_t *machine, zq_superstate_t *start, zq_superstate_t *idle,
                              const zq_exec_scout *scout, const zq_exec_skip *skip,
                              int from, int length, const unsigned char *text, int *end);
int zq_exec_walk_ends(struct zq_regmatch *regs, const struct zq_regex *preg,
                      unsigned char *context_flags, zq_exec_scout *scout, zq_t *wide,
                      zq_superstate_t *start, zq_superstate_t *idle,
                      const zq_exec_skip *skip, bool direct, bool judge_first,
                      zq_t *machine, zq_exec_pattern *starts_of, zq_exec_pattern *exact,
                      int first_start, int first_end, int last_start,
                      const unsigned char *text);

zq_exec_scout *zq_exec_make_scout(zq_binding *binding, const struct zq_regex *preg,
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

/* The automaton a binding holds in *slot, found on first use; the slot
 * keeps the use.  Null without memory (and the slot stays empty). */
static inline zq_unfa_t *zq_exec_held(zq_unfa_t **slot, zq_rexp_node_t *exp)
{
    if (!*slot)
        *slot = zq_exec_automaton(exp);
    return *slot;
}

/* Fills in the scout's key and what follows from it, once; 0, or -1
 * without memory (the scout then stays unprepared). */
static inline int zq_exec_prepare(const struct zq_regex *preg, zq_exec_scout *scout)
{
    return scout->prepared ? 0 : zq_exec_prepare_key(preg, scout);
}

/* For a pattern every match of which ends where '$' holds, which without
 * REG_NEWLINE is only at the end of the subject: the first start from
 * which the pattern's automaton can reach that end, found by one backward
 * run of the automaton of the reversed pattern until it dies.  No match
 * begins before it.  first_start when there is no such bound to find,
 * last_start + 1 when no start can reach the end, -1 without memory. */
static inline int zq_exec_trail_bound(zq_exec_pattern *exec, const struct zq_regex *preg,
                                      int trail, unsigned char flags, int first_start,
                                      int last_start, const unsigned char *text)
{
    if (trail != '$' || (flags & ZQ_CONTEXT_NEWLINE) || first_start >= last_start)
        return first_start;
    if (flags & ZQ_CONTEXT_NOTEOL)
        return last_start + 1;
    return zq_exec_trail_scan(exec, preg, first_start, last_start, text);
}

static inline const zq_plan *zq_exec_plan_of(zq_binding *binding, const struct zq_regex *preg)
{
    return binding->plan ? binding->plan : zq_exec_find_plan(binding, preg);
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
    zq_binding *binding = zq_bind_owned(&zq_thread, preg);
    if (!binding)
        binding = zq_bind(preg);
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

/* Whether the run every match holds occurs nowhere from first_start to
 * last_start, so that no match lies there. */
static inline bool zq_exec_lacks_required(const zq_plan *plan, int first_start, int last_start,
                                          const unsigned char *text)
{
    return plan->required &&
           zq_exec_find_required(plan->required, text, first_start, last_start) < 0;
}

/* Whether no match spans a line end and every match holds the infix:
 * lines without it hold no match. */
static inline bool zq_exec_by_lines(const struct zq_regex *preg, const zq_exec_scout *scout)
{
    return preg->newline_mode && scout->infix_length >= 2 && scout->alphabet_bounds &&
           !scout->alphabet[static_cast<unsigned char>('\n')];
}

static inline zq_exec_pattern *zq_exec_pattern_of(zq_binding *binding)
{
    if (!binding->exec)
        binding->exec = zq_new_zeroed<zq_exec_pattern>();
    return binding->exec;
}

/* The context flags byte for a search whose stretch ends at e: its end is
 * the end of a line when e is the subject's end (unless REG_NOTEOL says
 * otherwise) or, in newline mode, when a newline follows. */
static inline unsigned char zq_exec_flags_for_end(unsigned char flags, int e, int length,
                                                  const unsigned char *text)
{
    const bool newline = (flags & ZQ_CONTEXT_NEWLINE) != 0;
    const bool not_eol = (flags & ZQ_CONTEXT_NOTEOL) != 0;
    const bool before_newline = e < length && newline && text[e] == '\n';
    const bool ends_line = before_newline || (!not_eol && e == length);
    return ends_line ? (unsigned char)(flags & ~ZQ_CONTEXT_NOTEOL)
                     : (unsigned char)(flags | ZQ_CONTEXT_NOTEOL);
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
static inline bool zq_exec_context_holds_at_end(int context, unsigned char flags, int at,
                                                int length, const unsigned char *text)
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
        const bool utf8 = (flags & ZQ_CONTEXT_UTF8) != 0;
        const bool before = zq_word_before(text, at, length, utf8);
        const bool after = zq_word_after(text, at, length, utf8);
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
static inline bool zq_exec_may_end_at(const zq_exec_scout *scout, unsigned char flags, int e,
                                      int length, const unsigned char *text)
{
    if (e > 0 && (scout->end_bytes[text[e - 1] / 32] >> (text[e - 1] % 32) & 1))
        return true;
    for (int k = 0; k < scout->end_context_count; ++k)
        if (zq_exec_context_holds_at_end(scout->end_contexts[k], flags, e, length, text))
            return true;
    return false;
}

#endif /* ZQ_WALK_H */
