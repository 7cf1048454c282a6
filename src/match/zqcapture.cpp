// SPDX-License-Identifier: MIT
/*
 * zqcapture.cpp - the groups of a match whose extent is known, found in
 * one pass over that extent instead of by the solution search.
 *
 * For a pattern without back references the search's first solution over
 * a stretch is fixed by the language of each node alone: a concatenation
 * gives each operand the longest share after which the rest still
 * matches, an alternation takes its first alternative that matches, an
 * option its operand when it matches, a repetition its longest first
 * iteration after which the rest of the repetition matches (an empty
 * iteration only over an empty stretch).  Which stretches a node matches
 * is found here by memoised sets of end positions, one per (node, start
 * position), so the work stays polynomial in the tree and the extent; a
 * budget of a few passes over those tables bounds it further, and a call
 * that would pass it (or an extent, a tree or a nesting over the limits)
 * is left to the search.  Counted repetitions are counted as the search
 * counts them: iterations of a byte or more, empty ones only after the
 * last, to make up the minimum, or, around a context, while two or more
 * short of it.
 *
 * The search also writes registers on its way, but a group it enters and
 * then abandons gives its register back as it found it, so what shows is
 * the last group of each number in the chosen way of matching (a group in
 * a repetition keeps the value of the last iteration that set it), or
 * unset.  The capture writes the groups of that way in order, iterations
 * included; when every iteration of a repetition passes through every
 * group in it, only the last iteration is written.
 */
#include <string.h>

#include "match/zqmatch.h"
#include "syntax/zqutf8.h"

namespace {

enum cap_kind : uint8_t {
    cap_empty, /* the empty expression */
    cap_set,   /* one byte of a set */
    cap_ctx,   /* a context test */
    cap_group,
    cap_alt, /* kids[first..first+count) in order */
    cap_opt,
    cap_star,
    cap_plus,
    cap_seq, /* kids[first..first+count) in reading order */
    cap_run, /* a star (or, with plus, a plus) of one set */
    cap_counted, /* lo to hi iterations of a child without groups */
};

struct cap_node {
    cap_kind kind;
    bool groups; /* a group lies inside */
    bool plus;   /* cap_run: at least one byte */
    bool last_only; /* a repetition whose every iteration writes every group inside */
    bool early_empty; /* cap_counted: empty iterations may come early (see cap_ends) */
    int ctx;
    int group;
    int child; /* group, opt, star, plus: -1 for the empty expression */
    int first;
    int count;
    int lo;
    int hi;
    int nest; /* counted repetitions with groups, one inside another, here */
    int empties; /* their early empty iterations, added up along such a nesting */
    const zq_subset_t *set; /* borrowed from the tree, which the binding holds */
    /* cap_set, cap_run: a UTF-8 character's tree, set its one-byte members */
    const zq_rexp_node_t *character;
};

/* Refused above these: nesting costs native stack, and the tables of one
 * call grow with nodes times extent squared. */
constexpr int cap_max_depth = 48;
constexpr int cap_max_nodes = 2048;
constexpr int cap_max_extent = 4096;
constexpr long cap_max_words = 1L << 18;

/* One step of a plan that divides its extent in a single pass: a
 * sequence of single sets, runs of one set (lo to hi bytes of it) and
 * contexts, with groups around them, where no run of variable length
 * holds a byte that what follows it can begin with.  Each such run then
 * has one share that lets the rest match, its longest, so the first
 * solution is the only one.  Counted repetitions of a set are runs, as are
 * options of one; a repetition counted exactly is written out. */
enum cap_step_kind : uint8_t {
    step_set,
    step_run,
    step_ctx,
    step_open,
    step_close,
    /* Alternatives of fixed strings of sets whose first sets are disjoint,
     * so that the byte at hand chooses: step_alt (hi steps follow as its
     * body), then for each alternative a step_branch (lo sets long) and
     * its sets as step_branch_set. */
    step_alt,
    step_branch,
    step_branch_set,
};

constexpr int cap_unbounded = 0x7fffffff;

struct cap_step {
    cap_step_kind kind;
    int arg; /* the context, or the group */
    int lo;  /* step_run: bytes of the set, lo to hi */
    int hi;
    const zq_subset_t *set;
};

constexpr int cap_max_steps = 64;

} // namespace

struct zq_capture_pattern {
    const zq_rexp_node_t *tree;
    bool usable;
    int root;
    int groups;
    int depth;      /* deepest nesting of the plan */
    int counted_nest; /* counted repetitions with groups, one inside another */
    int counted_empties; /* and their early empty iterations along one nesting */
    bool counted;     /* a counted repetition lies anywhere */
    cap_node *nodes;
    int count;
    int capacity;
    int *kids;
    int kid_count;
    int kid_capacity;
    cap_step *steps; /* null when the plan is not one pass */
    int step_count;
    /* For zq_capture_find: whether the steps find the longest match from
     * a start with no end given, and the bytes a match can begin with. */
    bool find_known;
    bool find_ok;
    bool find_eol; /* a '$' follows the last byte */
    /* The first step that reads, when it is a run without a maximum: a
     * start inside the run a failed start began with reaches the same
     * end of it, and fails after it the same way. */
    int find_run;
    zq_byte_finder first;
    /* UTF-8 characters are among the sets: the one-pass steps take them
     * as their one-byte members, so they serve stretches of ASCII only. */
    bool ascii_only;
};

namespace {

inline bool cap_member(const zq_subset_t *set, unsigned char c)
{
    return (set[c >> 5] >> (c & 31)) & 1u;
}

/* ---- The plan, made once per thread and pattern ------------------- */

enum { cap_refused = -1, cap_no_memory = -2 };

/* Grows *items to hold at least needed entries; false, leaving it as it
 * was, without memory. */
template <class T> bool cap_room(T **items, int *capacity, int needed)
{
    if (needed <= *capacity)
        return true;
    int grown_capacity = *capacity ? *capacity : 16;
    while (grown_capacity < needed)
        grown_capacity *= 2;
    void *grown = zq_realloc(*items, (size_t)grown_capacity * sizeof(T));
    if (!grown)
        return false;
    *items = static_cast<T *>(grown);
    *capacity = grown_capacity;
    return true;
}

int cap_add(zq_capture_pattern *cp, const cap_node &n)
{
    if (cp->count >= cap_max_nodes)
        return cap_refused;
    if (!cap_room(&cp->nodes, &cp->capacity, cp->count + 1))
        return cap_no_memory;
    cp->nodes[cp->count] = n;
    return cp->count++;
}

/* The operands of one chain, as plan indices. */
struct cap_list : zq_int_list {
    cap_list() : zq_int_list{nullptr, 0, 0} {}
    ~cap_list() { zq_free(items); }
    cap_list(const cap_list &) = delete;
    cap_list &operator=(const cap_list &) = delete;
};

int cap_build(zq_capture_pattern *cp, const zq_rexp_node_t *n, int depth);

/* A sequence or alternation node over the listed operands. */
int cap_add_list(zq_capture_pattern *cp, cap_kind kind, const cap_list &list)
{
    if (!cap_room(&cp->kids, &cp->kid_capacity, cp->kid_count + list.count))
        return cap_no_memory;
    cap_node node{};
    node.kind = kind;
    node.child = -1;
    node.first = cp->kid_count;
    node.count = list.count;
    for (int i = 0; i < list.count; ++i) {
        const cap_node &kid = cp->nodes[list.items[i]];
        cp->kids[cp->kid_count++] = list.items[i];
        node.groups = node.groups || kid.groups;
        node.nest = node.nest > kid.nest ? node.nest : kid.nest;
        node.empties = node.empties > kid.empties ? node.empties : kid.empties;
    }
    return cap_add(cp, node);
}

/* A concatenation is a sequence along its right operands: the left
 * operand of each gets its share before the rest is divided, which is
 * what a sequence does element by element.  A concatenation met as a left
 * operand keeps its own share and becomes one element. */
int cap_build_seq(zq_capture_pattern *cp, const zq_rexp_node_t *n, int depth)
{
    cap_list list;
    for (; n; n = n->type == r_concat ? n->right : nullptr) {
        const zq_rexp_node_t *element = n->type == r_concat ? n->left : n;
        if (!element)
            continue; /* the empty expression takes no share */
        const int at = cap_build(cp, element, depth + 1);
        if (at < 0)
            return at;
        if (!zq_int_list_push(&list, at))
            return cap_no_memory;
    }
    if (list.count == 1)
        return list.items[0];
    return cap_add_list(cp, cap_seq, list);
}

/* Alternatives in order, whichever way the chain leans. */
int cap_build_alt(zq_capture_pattern *cp, const zq_rexp_node_t *n, int depth)
{
    cap_list list;
    const bool left = zq_rexp_chain_left_p(n) != 0;
    const zq_rexp_node_t *at = n;
    for (;;) {
        const bool more = at && at->type == r_alternate;
        const zq_rexp_node_t *alternative = !more ? at : left ? at->right : at->left;
        const int built = cap_build(cp, alternative, depth + 1); /* null: the empty one */
        if (built < 0)
            return built;
        if (!zq_int_list_push(&list, built))
            return cap_no_memory;
        if (!more)
            break;
        at = left ? at->left : at->right;
    }
    if (left)
        for (int i = 0, j = list.count - 1; i < j; ++i, --j) {
            const int t = list.items[i];
            list.items[i] = list.items[j];
            list.items[j] = t;
        }
    return cap_add_list(cp, cap_alt, list);
}

/* Whether every group in x lies on every way of matching it. */
bool cap_all_groups_mandatory(const zq_capture_pattern *cp, int x)
{
    const cap_node &n = cp->nodes[x];
    if (!n.groups)
        return true;
    if (n.kind == cap_group)
        return n.child < 0 || cap_all_groups_mandatory(cp, n.child);
    if (n.kind != cap_seq)
        return false;
    for (int i = 0; i < n.count; ++i)
        if (!cap_all_groups_mandatory(cp, cp->kids[n.first + i]))
            return false;
    return true;
}

/* How x can match the empty text: without a context (*anywhere) and
 * through one (*somewhere), as the search tells them. */
void cap_empty_ways(const zq_capture_pattern *cp, int x, bool *anywhere, bool *somewhere)
{
    const cap_node &n = cp->nodes[x];
    *anywhere = n.kind == cap_empty || n.kind == cap_opt || n.kind == cap_star ||
                (n.kind == cap_run && !n.plus) || (n.kind == cap_group && n.child < 0) ||
                (n.kind == cap_counted && n.lo == 0);
    *somewhere = n.kind == cap_ctx;
    if (n.kind == cap_alt || n.kind == cap_seq) {
        /* A sequence matches it through a context when each element
         * matches it somehow and one through a context. */
        bool every = true, some = false;
        *anywhere = n.kind == cap_seq;
        for (int i = 0; i < n.count; ++i) {
            bool a, s;
            cap_empty_ways(cp, cp->kids[n.first + i], &a, &s);
            *anywhere = n.kind == cap_seq ? *anywhere && a : *anywhere || a;
            every = every && (a || s);
            some = some || s;
        }
        *somewhere = some && (n.kind == cap_alt || every);
    } else if (n.kind != cap_run && n.kind != cap_ctx && n.child >= 0) {
        bool a;
        cap_empty_ways(cp, n.child, &a, somewhere);
        *anywhere = *anywhere || a;
    }
}

bool cap_judged_context(int c)
{
    return c == '^' || c == '$' || c == '<' || c == '>' || c == 'b' || c == 'B' || c == '`' ||
           c == '\'';
}

/* The one-byte members of a UTF-8 character's tree: its alternative that
 * is a lone set, if any. */
const zq_subset_t *cap_one_byte_members(const zq_rexp_node_t *n)
{
    static const zq_subset_t none[8] = {};
    while (n->type == r_alternate) {
        if (n->right && n->right->type == r_cset)
            return n->right->cset;
        n = n->left;
    }
    return n->type == r_cset ? n->cset : none;
}

bool cap_all_ascii(const unsigned char *text, int start, int end)
{
    unsigned char any = 0;
    for (int i = start; i < end; ++i)
        any |= text[i];
    return any < 0x80;
}

int cap_build(zq_capture_pattern *cp, const zq_rexp_node_t *n, int depth)
{
    if (depth > cap_max_depth)
        return cap_refused;
    if (depth > cp->depth)
        cp->depth = depth;
    cap_node node{};
    node.child = -1;
    if (!n) {
        node.kind = cap_empty;
        return cap_add(cp, node);
    }
    switch (n->type) {
    case r_cset:
        if (!n->cset || n->cset_size != 256)
            return cap_refused;
        node.kind = cap_set;
        node.set = n->cset;
        return cap_add(cp, node);
    case r_concat:
    case r_alternate:
        if (n->iv == ZQ_UTF8_CHARACTER) {
            node.kind = cap_set;
            node.set = cap_one_byte_members(n);
            node.character = n;
            cp->ascii_only = true;
            return cap_add(cp, node);
        }
        return n->type == r_concat ? cap_build_seq(cp, n, depth) : cap_build_alt(cp, n, depth);
    case r_conext:
        if (!cap_judged_context(n->iv))
            return cap_refused; /* back references and contexts nobody judges */
        node.kind = cap_ctx;
        node.ctx = n->iv;
        return cap_add(cp, node);
    case r_parens: {
        if (n->iv < 1 || n->iv >= cp->groups)
            return cap_refused;
        node.kind = cap_group;
        node.group = n->iv;
        node.groups = true;
        if (n->left) {
            node.child = cap_build(cp, n->left, depth + 1);
            if (node.child < 0)
                return node.child;
            node.nest = cp->nodes[node.child].nest;
            node.empties = cp->nodes[node.child].empties;
        }
        return cap_add(cp, node);
    }
    case r_opt:
    case r_star:
    case r_plus: {
        if (!n->left) {
            node.kind = cap_empty;
            return cap_add(cp, node);
        }
        const int child = cap_build(cp, n->left, depth + 1);
        if (child < 0)
            return child;
        const cap_node &c = cp->nodes[child];
        if (n->type != r_opt && c.kind == cap_set) {
            node.kind = cap_run;
            node.plus = n->type == r_plus;
            node.set = c.set;
            node.character = c.character;
            return cap_add(cp, node);
        }
        node.last_only = cap_all_groups_mandatory(cp, child);
        node.kind = n->type == r_opt ? cap_opt : n->type == r_star ? cap_star : cap_plus;
        node.child = child;
        node.groups = c.groups;
        node.nest = c.nest;
        node.empties = c.empties;
        return cap_add(cp, node);
    }
    case r_interval: {
        /* Counted as the search counts.  With groups inside, each count
         * an extent can hold is a state of its own (see cap_solve_counted). */
        if (n->iv < 0 || n->iv2 < n->iv)
            return cap_refused;
        const int child = cap_build(cp, n->left, depth + 1);
        if (child < 0)
            return child;
        const cap_node &c = cp->nodes[child];
        node.last_only = cap_all_groups_mandatory(cp, child);
        bool anywhere, somewhere;
        cap_empty_ways(cp, child, &anywhere, &somewhere);
        node.early_empty = somewhere && !anywhere;
        node.kind = cap_counted;
        node.child = child;
        node.groups = c.groups;
        node.lo = n->iv;
        node.hi = n->iv2;
        node.nest = c.nest + (c.groups ? 1 : 0);
        node.empties = c.empties + (c.groups && node.early_empty && node.lo > 1 ? node.lo - 1 : 0);
        cp->counted = true;
        return cap_add(cp, node);
    }
    default:
        return cap_refused;
    }
}

/* Whether every match of plan node x reads a byte. */
bool cap_reads_byte(const zq_capture_pattern *cp, int x)
{
    bool anywhere, somewhere;
    cap_empty_ways(cp, x, &anywhere, &somewhere);
    return !anywhere && !somewhere;
}

/* Appends the steps of plan node x; false when x is not made of them or
 * they are too many.  The recursion follows the plan's nesting, which
 * cap_max_depth bounds. */
bool cap_flatten(const zq_capture_pattern *cp, int x, cap_step *steps, int *count)
{
    const cap_node &nd = cp->nodes[x];
    auto add = [&](cap_step_kind kind, int arg, const zq_subset_t *set, int lo, int hi) {
        if (*count >= cap_max_steps)
            return false;
        steps[(*count)++] = cap_step{kind, arg, lo, hi, set};
        return true;
    };
    const cap_node *child = nd.child >= 0 ? &cp->nodes[nd.child] : nullptr;
    switch (nd.kind) {
    case cap_empty:
        return true;
    case cap_set:
        return add(step_set, 0, nd.set, 1, 1);
    case cap_run:
        return add(step_run, 0, nd.set, nd.plus ? 1 : 0, cap_unbounded);
    case cap_opt:
        return child && child->kind == cap_set && add(step_run, 0, child->set, 0, 1);
    case cap_counted:
        if (child && child->kind == cap_set)
            return add(step_run, 0, child->set, nd.lo, nd.hi);
        /* Iterations that each read a byte, as many as the count: the
         * last one written sets the groups, as in the search. */
        if (!child || nd.lo != nd.hi || nd.lo < 1 || !cap_reads_byte(cp, nd.child))
            return false;
        for (int k = 0; k < nd.lo; ++k)
            if (!cap_flatten(cp, nd.child, steps, count))
                return false;
        return true;
    case cap_ctx:
        return add(step_ctx, nd.ctx, nullptr, 0, 0);
    case cap_group:
        return add(step_open, nd.group, nullptr, 0, 0) &&
               (nd.child < 0 || cap_flatten(cp, nd.child, steps, count)) &&
               add(step_close, nd.group, nullptr, 0, 0);
    case cap_seq:
        for (int i = 0; i < nd.count; ++i)
            if (!cap_flatten(cp, cp->kids[nd.first + i], steps, count))
                return false;
        return true;
    case cap_alt: {
        const int head = *count;
        if (!add(step_alt, 0, nullptr, 1, 0))
            return false;
        for (int i = 0; i < nd.count; ++i) {
            const cap_node &kid = cp->nodes[cp->kids[nd.first + i]];
            const int branch = *count;
            if (!add(step_branch, 0, nullptr, 0, 0))
                return false;
            const int sets = kid.kind == cap_seq ? kid.count : 1;
            for (int k = 0; k < sets; ++k) {
                const cap_node &e = kid.kind == cap_seq ? cp->nodes[cp->kids[kid.first + k]] : kid;
                if (e.kind != cap_set || !add(step_branch_set, 0, e.set, 0, 0))
                    return false;
            }
            steps[branch].lo = sets;
            for (int j = head + 1; j < branch; j += 1 + steps[j].lo)
                for (int w = 0; w < 8; ++w)
                    if (steps[j + 1].set[w] & steps[branch + 1].set[w])
                        return false;
        }
        steps[head].hi = *count - head - 1;
        return true;
    }
    default:
        return false;
    }
}

inline bool cap_reads(const cap_step &t)
{
    return t.kind == step_set || t.kind == step_run;
}

/* Whether the step reads bytes (an alternation a byte at least). */
inline bool cap_begins(const cap_step &t)
{
    return cap_reads(t) || t.kind == step_alt;
}

/* Whether t can begin with a byte of set. */
bool cap_step_meets(const cap_step *steps, int at, const zq_subset_t *set)
{
    const cap_step &t = steps[at];
    if (t.kind != step_alt) {
        for (int k = 0; k < 8; ++k)
            if (set[k] & t.set[k])
                return true;
        return false;
    }
    for (int j = at + 1; j <= at + t.hi; j += 1 + steps[j].lo)
        for (int k = 0; k < 8; ++k)
            if (set[k] & steps[j + 1].set[k])
                return true;
    return false;
}

/* Adjacent steps over the same set become one run: x x? x? is x{1,3}.
 * Nothing tells apart how they share a stretch, and the run, unlike its
 * parts, may be disjoint from what follows.  The new count of steps. */
int cap_merge_runs(cap_step *steps, int count)
{
    int out = 0;
    for (int i = 0; i < count; ++i) {
        cap_step t = steps[i];
        cap_step *last = out ? &steps[out - 1] : nullptr;
        if (last && cap_reads(t) && cap_reads(*last) &&
            memcmp(last->set, t.set, 8 * sizeof *t.set) == 0) {
            last->lo += t.lo;
            last->hi = last->hi > cap_unbounded - t.hi ? cap_unbounded : last->hi + t.hi;
            last->kind = last->lo == 1 && last->hi == 1 ? step_set : step_run;
            continue;
        }
        if (t.kind == step_run && t.lo == 1 && t.hi == 1)
            t.kind = step_set;
        steps[out++] = t;
    }
    return out;
}

/* Whether no run of variable length holds a byte that the steps after it
 * can begin with. */
bool cap_steps_disjoint(const cap_step *steps, int count)
{
    for (int i = 0; i < count; ++i) {
        if (steps[i].kind != step_run || steps[i].lo == steps[i].hi)
            continue;
        for (int j = i + 1; j < count; ++j) {
            const cap_step &t = steps[j];
            if (!cap_begins(t))
                continue;
            if (cap_step_meets(steps, j, steps[i].set))
                return false;
            if (t.lo >= 1)
                break; /* nothing after it begins the rest */
        }
    }
    return true;
}

/* The one-pass steps of the plan, when it has them; false without
 * memory. */
bool cap_make_steps(zq_capture_pattern *cp)
{
    cap_step steps[cap_max_steps];
    int count = 0;
    if (!cap_flatten(cp, cp->root, steps, &count))
        return true;
    count = cap_merge_runs(steps, count);
    if (!cap_steps_disjoint(steps, count))
        return true;
    cp->steps = static_cast<cap_step *>(zq_malloc((size_t)(count ? count : 1) * sizeof(cap_step)));
    if (!cp->steps)
        return false;
    memcpy(cp->steps, steps, (size_t)count * sizeof(cap_step));
    cp->step_count = count;
    return true;
}

/* The steps from start, each run taking every byte of its set there is;
 * over the extent start..end they must end at end, and without an end
 * (given_end false) where they end is also the longest match from there, since a
 * run that stopped short would leave a byte no later step begins with.
 * Registers are written only on a match.  The match's end, or -1; *work
 * counts the bytes read. */
template <bool given_end>
int cap_steps_from(const zq_capture_pattern *cp, struct zq_regmatch *regs, unsigned char flags,
                   int start, int end, int length, const unsigned char *text, bool want_groups,
                   long *work, int *first_run_end = nullptr)
{
    const unsigned char *at = text + start;
    if (!given_end)
        end = length;
    const int n = end - start;
    int offsets[cap_max_steps];
    zq_str_closure_t closure{};
    closure.flags = flags;
    closure.text = text;
    closure.length = end;
    closure.subject_length = length;
    int pos = 0;
    auto fail = [&] {
        if (!given_end)
            *work += pos + 1;
        return -1;
    };
    for (int i = 0; i < cp->step_count; ++i) {
        const cap_step &step = cp->steps[i];
        switch (step.kind) {
        case step_set:
            if (pos >= n || !cap_member(step.set, at[pos]))
                return fail();
            ++pos;
            break;
        case step_run: {
            const int from = pos;
            const int most = n - pos < step.hi ? n : pos + step.hi;
            while (pos < most && cap_member(step.set, at[pos]))
                ++pos;
            if (pos - from < step.lo)
                return fail();
            if (!given_end && i == cp->find_run)
                *first_run_end = start + pos;
            break;
        }
        case step_ctx:
            if (zq_str_contextfn(&closure, step.arg, start + pos, start + pos, regs) != 0)
                return fail();
            break;
        case step_alt: {
            /* The one alternative whose first set holds the byte. */
            int j = i + 1;
            while (j <= i + step.hi && !(pos < n && cap_member(cp->steps[j + 1].set, at[pos])))
                j += 1 + cp->steps[j].lo;
            if (j > i + step.hi)
                return fail();
            const int length = cp->steps[j].lo;
            for (int k = 0; k < length; ++k)
                if (pos + k >= n || !cap_member(cp->steps[j + 1 + k].set, at[pos + k]))
                    return fail();
            pos += length;
            i += step.hi;
            break;
        }
        default:
            offsets[i] = pos;
            break;
        }
    }
    if (given_end && pos != n)
        return -1;
    if (!given_end)
        *work += pos + 1;
    for (int i = 0; want_groups && i < cp->step_count; ++i) {
        const cap_step &step = cp->steps[i];
        if (step.kind == step_open)
            regs[step.arg].rm_so = start + offsets[i];
        else if (step.kind == step_close)
            regs[step.arg].rm_eo = start + offsets[i];
    }
    return start + pos;
}

/* The steps over the extent start..end. */
int cap_one_pass(const zq_capture_pattern *cp, struct zq_regmatch *regs, unsigned char flags,
                 int start, int end, int length, const unsigned char *text, bool want_groups)
{
    return cap_steps_from<true>(cp, regs, flags, start, end, length, text, want_groups,
                                nullptr) >= 0
               ? ZQ_RESULT_MATCH
               : ZQ_RESULT_NONE;
}

/* Whether every byte the steps can read is a word byte. */
bool cap_reads_words(const zq_capture_pattern *cp)
{
    for (int i = 0; i < cp->step_count; ++i) {
        const cap_step &t = cp->steps[i];
        if (t.kind == step_set || t.kind == step_run || t.kind == step_branch_set)
            for (int c = 0; c < 256; ++c)
                if (cap_member(t.set, (unsigned char)c) && re_syntax_table[c] != 1)
                    return false;
    }
    return true;
}

/* Whether the steps find the longest match from a start with no end
 * given: contexts before the first byte, which a step of at least one
 * byte reads (so they are judged inside the match), and after the last
 * byte only those that no shorter match can meet where the longest way of
 * reading does not: '$' outside newline mode (*eol_after), which holds at
 * the subject's end alone, and '>' when every byte read is a word byte,
 * since a shorter match is followed by one the longest read. */
bool cap_find_ok(const zq_capture_pattern *cp, bool *eol_after)
{
    *eol_after = false;
    if (!cp->steps)
        return false;
    int first = -1, last = -1;
    for (int i = 0; i < cp->step_count; ++i)
        if (cap_begins(cp->steps[i])) {
            first = first < 0 ? i : first;
            last = i;
        }
    if (first < 0 || cp->steps[first].lo < 1)
        return false;
    for (int j = first + 1; j < cp->step_count; ++j) {
        if (cp->steps[j].kind != step_ctx)
            continue;
        const int ctx = cp->steps[j].arg;
        if (j < last || (ctx != '$' && ctx != '>') || (ctx == '>' && !cap_reads_words(cp)))
            return false;
        *eol_after = *eol_after || ctx == '$';
    }
    return true;
}

void cap_forget(zq_capture_pattern *cp)
{
    zq_free(cp->nodes);
    zq_free(cp->kids);
    zq_free(cp->steps);
    cp->nodes = nullptr;
    cp->kids = nullptr;
    cp->steps = nullptr;
    cp->step_count = 0;
    cp->find_known = false;
    cp->count = cp->capacity = cp->kid_count = cp->kid_capacity = 0;
}

/* ---- One capture ------------------------------------------------- */

/* Positions are relative to the extent's start, 0 to n; a set of them is
 * w words. */
struct cap_call {
    const zq_capture_pattern *cp;
    const unsigned char *text; /* at the extent's start */
    int start;
    int n;
    int w;
    uint64_t *memo;  /* 2 * count tables of (n + 1) sets: ends, then rests */
    uint8_t *done;   /* per (node, position) of the ends tables */
    int *mark;       /* per node: rests are known from this position on */
    bool memo_ready; /* done and mark cleared */
    uint64_t *arena;
    long arena_top;
    long arena_size;
    long work;
    long work_limit;
    bool over;
    zq_str_closure_t closure;
    struct zq_regmatch *regs;
};

inline uint64_t *cap_table(cap_call &r, int table, int p)
{
    return r.memo + ((long)table * (r.n + 1) + p) * r.w;
}

inline bool cap_test(const uint64_t *set, int p)
{
    return (set[p >> 6] >> (p & 63)) & 1u;
}

inline void cap_put(uint64_t *set, int p)
{
    set[p >> 6] |= uint64_t{1} << (p & 63);
}

/* Puts q..b-1. */
inline void cap_put_range(uint64_t *set, int q, int b)
{
    while (q < b) {
        const int bit = q & 63;
        const int span = b - q < 64 - bit ? b - q : 64 - bit;
        const uint64_t ones = span == 64 ? ~uint64_t{0} : ((uint64_t{1} << span) - 1);
        set[q >> 6] |= ones << bit;
        q += span;
    }
}

inline void cap_clear(uint64_t *set, int w)
{
    for (int i = 0; i < w; ++i)
        set[i] = 0;
}

inline bool cap_meets(const uint64_t *a, const uint64_t *b, int w)
{
    for (int i = 0; i < w; ++i)
        if (a[i] & b[i])
            return true;
    return false;
}

/* The highest member of a & b, or -1. */
inline int cap_highest_common(const uint64_t *a, const uint64_t *b, int w)
{
    for (int i = w - 1; i >= 0; --i) {
        const uint64_t both = a[i] & b[i];
        if (both)
            return i * 64 + 63 - __builtin_clzll(both);
    }
    return -1;
}

inline int cap_highest(const uint64_t *a, int w)
{
    for (int i = w - 1; i >= 0; --i)
        if (a[i])
            return i * 64 + 63 - __builtin_clzll(a[i]);
    return -1;
}

/* Calls fn(q) for every member q of a set, in increasing order. */
template <class Fn> inline void cap_each(const uint64_t *set, int w, Fn fn)
{
    for (int i = 0; i < w; ++i) {
        uint64_t word = set[i];
        while (word) {
            fn(i * 64 + __builtin_ctzll(word));
            word &= word - 1;
        }
    }
}

uint64_t *cap_take(cap_call &r, int sets)
{
    const long words = (long)sets * r.w;
    if (r.arena_top + words > r.arena_size) {
        r.over = true;
        return nullptr;
    }
    uint64_t *at = r.arena + r.arena_top;
    r.arena_top += words;
    return at;
}

/* Two sets for a walk forward from p: the first holding p alone. */
uint64_t *cap_take_from(cap_call &r, int p)
{
    uint64_t *cur = cap_take(r, 2);
    if (cur) {
        cap_clear(cur, r.w);
        cap_put(cur, p);
    }
    return cur;
}

inline bool cap_spend(cap_call &r, long units)
{
    r.work += units;
    if (r.work > r.work_limit)
        r.over = true;
    return !r.over;
}

bool cap_holds(cap_call &r, int ctx, int p)
{
    const int at = r.start + p;
    return zq_str_contextfn(&r.closure, ctx, at, at, r.regs) == 0;
}

/* How many bytes of the set follow p inside the extent. */
inline int cap_run_length(const cap_call &r, const zq_subset_t *set, int p)
{
    int q = p;
    while (q < r.n && cap_member(set, r.text[q]))
        ++q;
    return q - p;
}

/* Where one member of set node nd matched from p ends, or -1: a byte,
 * or a UTF-8 character (ASCII by its one-byte members). */
inline int cap_one_end(const cap_call &r, const cap_node &nd, int p)
{
    if (p >= r.n)
        return -1;
    if (!nd.character || r.text[p] < 0x80)
        return cap_member(nd.set, r.text[p]) ? p + 1 : -1;
    return zq_utf8_piece_end(nd.character, r.text, p, r.n);
}

void cap_prepare_memo(cap_call &r)
{
    if (r.memo_ready)
        return;
    const int count = r.cp->count;
    memset(r.done, 0, (size_t)count * (r.n + 1));
    for (int i = 0; i < count; ++i)
        r.mark[i] = r.n + 1;
    r.memo_ready = true;
}

const uint64_t *cap_ends(cap_call &r, int x, int p);

/* The ends of the iterations after the first of repetition x from p on
 * (every stretch p..q, q > p, that iterations of at least one byte
 * cover), filled in from the right down to p. */
const uint64_t *cap_rests(cap_call &r, int x, int p)
{
    const cap_node &nd = r.cp->nodes[x];
    const int table = r.cp->count + x;
    for (int y = r.mark[x] - 1; y >= p && !r.over; --y) {
        uint64_t *z = cap_table(r, table, y);
        cap_clear(z, r.w);
        if (nd.kind == cap_run) {
            const int e = cap_one_end(r, nd, y);
            if (e > y) {
                const uint64_t *next = cap_table(r, table, e);
                for (int i = 0; i < r.w; ++i)
                    z[i] = next[i];
                cap_put(z, e);
            }
        } else {
            const uint64_t *e = cap_ends(r, nd.child, y);
            for (int i = y >> 6; i < r.w && !r.over; ++i) {
                uint64_t word = e[i];
                if (i == (y >> 6))
                    word &= ~uint64_t{0} << (y & 63) << 1;
                while (word) {
                    const int m = i * 64 + __builtin_ctzll(word);
                    word &= word - 1;
                    const uint64_t *rest = cap_table(r, table, m);
                    for (int j = 0; j < r.w; ++j)
                        z[j] |= rest[j];
                    cap_put(z, m);
                    cap_spend(r, r.w);
                }
            }
        }
        cap_spend(r, r.w);
        r.mark[x] = y;
    }
    return cap_table(r, table, p);
}

/* The set of q such that node x matches p..q. */
const uint64_t *cap_ends(cap_call &r, int x, int p)
{
    cap_prepare_memo(r);
    const cap_node &nd = r.cp->nodes[x];
    if (nd.kind == cap_group && nd.child >= 0)
        return cap_ends(r, nd.child, p);
    uint64_t *out = cap_table(r, x, p);
    uint8_t &done = r.done[(long)x * (r.n + 1) + p];
    if (done || r.over)
        return out;
    done = 1;
    cap_clear(out, r.w);
    cap_spend(r, r.w);
    switch (nd.kind) {
    case cap_empty:
    case cap_group:
        cap_put(out, p);
        break;
    case cap_set: {
        const int e = cap_one_end(r, nd, p);
        if (e > p)
            cap_put(out, e);
        break;
    }
    case cap_ctx:
        if (cap_holds(r, nd.ctx, p))
            cap_put(out, p);
        break;
    case cap_alt:
        for (int i = 0; i < nd.count && !r.over; ++i) {
            const uint64_t *e = cap_ends(r, r.cp->kids[nd.first + i], p);
            for (int j = 0; j < r.w; ++j)
                out[j] |= e[j];
            cap_spend(r, r.w);
        }
        break;
    case cap_opt: {
        const uint64_t *e = cap_ends(r, nd.child, p);
        for (int j = 0; j < r.w; ++j)
            out[j] = e[j];
        cap_put(out, p);
        break;
    }
    case cap_star:
    case cap_plus:
    case cap_run: {
        const uint64_t *z = cap_rests(r, x, p);
        for (int j = 0; j < r.w; ++j)
            out[j] = z[j];
        const bool empty = nd.kind == cap_star || (nd.kind == cap_run && !nd.plus) ||
                           (nd.kind == cap_plus && cap_test(cap_ends(r, nd.child, p), p));
        if (empty)
            cap_put(out, p);
        break;
    }
    case cap_counted: {
        /* The search's iterations take a byte or more each, but for those
         * short of the minimum by two or more, which may be empty where the
         * operand's empty match needs a context (that may hold there only);
         * other empty ones come only after the last, where they make up
         * the minimum count. */
        if (nd.lo == 0 || cap_test(cap_ends(r, nd.child, p), p))
            cap_put(out, p);
        const long mark = r.arena_top;
        uint64_t *cur = cap_take_from(r, p);
        uint64_t *seen = cap_take(r, 1);
        if (!cur || !seen)
            break;
        uint64_t *next = cur + r.w;
        /* Past the minimum, with the maximum out of reach, the count no
         * longer matters: each end is followed once, by the ends first
         * reached from it. */
        bool counting = true;
        const int may_be_empty = nd.early_empty && nd.lo > 1 ? nd.lo - 1 : 0;
        for (int j = 1; j <= nd.hi && j <= may_be_empty + r.n - p && !r.over; ++j) {
            cap_clear(next, r.w);
            bool any = false;
            cap_each(cur, r.w, [&](int m) {
                const uint64_t *e = cap_ends(r, nd.child, m);
                for (int i = m >> 6; i < r.w; ++i) {
                    uint64_t word = e[i];
                    if (i == (m >> 6))
                        word &= ~uint64_t{0} << (m & 63) << (j <= may_be_empty ? 0 : 1);
                    if (!counting)
                        word &= ~seen[i];
                    next[i] |= word;
                    any = any || word;
                }
                cap_spend(r, r.w);
            });
            if (!any)
                break;
            /* Empty iterations that add no position change nothing up to
             * the last of them. */
            if (j < may_be_empty && memcmp(cur, next, (size_t)r.w * sizeof *cur) == 0)
                j = may_be_empty;
            if (!counting) {
                for (int i = 0; i < r.w; ++i) {
                    seen[i] |= next[i];
                    out[i] |= next[i];
                }
            } else {
                cap_each(next, r.w, [&](int v) {
                    if (j >= nd.lo || (j < nd.hi && cap_test(cap_ends(r, nd.child, v), v)))
                        cap_put(out, v);
                });
                if (j >= nd.lo && nd.hi - j > r.n - p) {
                    counting = false;
                    for (int i = 0; i < r.w; ++i)
                        seen[i] = next[i];
                }
            }
            uint64_t *t = cur;
            cur = next;
            next = t;
        }
        r.arena_top = mark;
        break;
    }
    case cap_seq: {
        const long mark = r.arena_top;
        uint64_t *cur = cap_take_from(r, p);
        if (!cur)
            break;
        uint64_t *next = cur + r.w;
        for (int k = 0; k < nd.count && !r.over; ++k) {
            const int element = r.cp->kids[nd.first + k];
            cap_clear(next, r.w);
            cap_each(cur, r.w, [&](int m) {
                const uint64_t *e = cap_ends(r, element, m);
                for (int j = 0; j < r.w; ++j)
                    next[j] |= e[j];
                cap_spend(r, r.w);
            });
            uint64_t *t = cur;
            cur = next;
            next = t;
        }
        for (int j = 0; j < r.w; ++j)
            out[j] = cur[j];
        r.arena_top = mark;
        break;
    }
    }
    return out;
}

/* Into before: the positions q from which element x matches a stretch
 * ending in after (positions of p..v). */
void cap_backward(cap_call &r, int x, const uint64_t *after, uint64_t *before, int p, int v)
{
    const cap_node &nd = r.cp->nodes[x];
    cap_clear(before, r.w);
    cap_spend(r, r.w);
    switch (nd.kind) {
    case cap_group:
        if (nd.child >= 0) {
            cap_backward(r, nd.child, after, before, p, v);
            return;
        }
        [[fallthrough]];
    case cap_empty:
        for (int i = 0; i < r.w; ++i)
            before[i] = after[i];
        return;
    case cap_ctx:
        cap_each(after, r.w, [&](int q) {
            if (cap_holds(r, nd.ctx, q))
                cap_put(before, q);
        });
        return;
    case cap_set:
        cap_each(after, r.w, [&](int b) {
            for (int k = 1; k <= (nd.character ? 4 : 1) && b - k >= p; ++k)
                if (cap_one_end(r, nd, b - k) == b)
                    cap_put(before, b - k);
        });
        return;
    case cap_run:
        if (nd.character) {
            /* From the right: q reaches an end of after by whole members,
             * one at least for a plus.  After one member at e the rest is
             * a star: an end at e, or before[e] (for a plus, every start
             * of one member or more is also a star's start). */
            for (int q = v; q >= p; --q) {
                const int e = cap_one_end(r, nd, q);
                const bool more = e > q && e <= v && (cap_test(after, e) || cap_test(before, e));
                if (more || (!nd.plus && cap_test(after, q)))
                    cap_put(before, q);
                cap_spend(r, 1);
            }
            return;
        }
        {
        /* Walking left from each end over bytes of the set; an end inside
         * the stretch the last walk covered would only walk it again. */
        int covered = v + 1;
        for (int i = r.w - 1; i >= 0; --i) {
            uint64_t word = after[i];
            while (word) {
                const int bit = 63 - __builtin_clzll(word);
                word &= ~(uint64_t{1} << bit);
                const int b = i * 64 + bit;
                if (!nd.plus)
                    cap_put(before, b);
                if (b >= covered || b <= p)
                    continue;
                int q = b;
                while (q > p && cap_member(nd.set, r.text[q - 1]))
                    --q;
                cap_put_range(before, q, b);
                covered = q;
                cap_spend(r, 1 + b - q);
            }
        }
        return;
    }
    default: {
        const int top = cap_highest(after, r.w);
        for (int q = p; q <= top && !r.over; ++q)
            if (cap_meets(cap_ends(r, x, q), after, r.w))
                cap_put(before, q);
        return;
    }
    }
}

/* Where element x, matching from p, ends in the first solution, given
 * the positions after from which the rest matches; -1 when nowhere. */
int cap_pick(cap_call &r, int x, int p, const uint64_t *after)
{
    const cap_node &nd = r.cp->nodes[x];
    switch (nd.kind) {
    case cap_group:
        if (nd.child >= 0)
            return cap_pick(r, nd.child, p, after);
        [[fallthrough]];
    case cap_empty:
        return cap_test(after, p) ? p : -1;
    case cap_ctx:
        return cap_test(after, p) && cap_holds(r, nd.ctx, p) ? p : -1;
    case cap_set: {
        const int e = cap_one_end(r, nd, p);
        return e > p && cap_test(after, e) ? e : -1;
    }
    case cap_run: {
        if (nd.character) {
            int best = -1;
            for (int q = cap_one_end(r, nd, p); q > p; q = cap_one_end(r, nd, q)) {
                if (cap_test(after, q))
                    best = q;
                cap_spend(r, 1);
            }
            if (best >= 0)
                return best;
            return !nd.plus && cap_test(after, p) ? p : -1;
        }
        const int length = cap_run_length(r, nd.set, p);
        cap_spend(r, 1 + length);
        for (int q = p + length; q > p; --q)
            if (cap_test(after, q))
                return q;
        return !nd.plus && cap_test(after, p) ? p : -1;
    }
    default:
        return cap_highest_common(cap_ends(r, x, p), after, r.w);
    }
}

void cap_solve(cap_call &r, int x, int p, int v);
void cap_solve_counted(cap_call &r, const cap_node &nd, int p, int v);

/* A sequence over p..v: the sets of positions from which each suffix of
 * it reaches v, then each element's longest share in turn.  False when
 * the sequence does not match p..v. */
bool cap_solve_seq(cap_call &r, const cap_node &nd, int p, int v, bool solve)
{
    const int k = nd.count;
    const int *elements = r.cp->kids + nd.first;
    int last = k - 1; /* the last element with groups: nothing after it is written */
    while (solve && last >= 0 && !r.cp->nodes[elements[last]].groups)
        --last;
    const long mark = r.arena_top;
    uint64_t *after = cap_take(r, k + 1);
    if (!after)
        return false;
    /* after + i * w: where elements i.. can begin and still end at v. */
    uint64_t *tail = after + (long)k * r.w;
    cap_clear(tail, r.w);
    cap_put(tail, v);
    for (int i = k - 1; i >= 1 && !r.over; --i)
        cap_backward(r, elements[i], after + (long)(i + 1) * r.w, after + (long)i * r.w, p, v);
    bool matched = false;
    if (!r.over) {
        int pos = cap_pick(r, elements[0], p, after + r.w);
        matched = pos >= 0;
        int from = p;
        for (int i = 0; matched && solve && i <= last && !r.over; ++i) {
            if (i > 0)
                pos = cap_pick(r, elements[i], from, after + (long)(i + 1) * r.w);
            if (pos < 0) {
                matched = false; /* cannot happen: the sets say it matches */
                break;
            }
            if (r.cp->nodes[elements[i]].groups)
                cap_solve(r, elements[i], from, pos);
            from = pos;
        }
    }
    r.arena_top = mark;
    return matched && !r.over;
}

/* Writes the registers of the first solution of x over p..v, which x is
 * known to match. */
void cap_solve(cap_call &r, int x, int p, int v)
{
    if (r.over)
        return;
    const cap_node &nd = r.cp->nodes[x];
    if (!nd.groups)
        return;
    switch (nd.kind) {
    case cap_group:
        if (nd.child >= 0)
            cap_solve(r, nd.child, p, v);
        r.regs[nd.group].rm_so = r.start + p;
        r.regs[nd.group].rm_eo = r.start + v;
        return;
    case cap_alt:
        for (int i = 0; i < nd.count; ++i) {
            const int alternative = r.cp->kids[nd.first + i];
            if (cap_test(cap_ends(r, alternative, p), v)) {
                cap_solve(r, alternative, p, v);
                return;
            }
        }
        return;
    case cap_opt:
        if (cap_test(cap_ends(r, nd.child, p), v))
            cap_solve(r, nd.child, p, v);
        return;
    case cap_seq:
        cap_solve_seq(r, nd, p, v, true);
        return;
    case cap_star:
    case cap_plus: {
        if (p == v) {
            /* An empty iteration is tried before none at all. */
            if (cap_test(cap_ends(r, nd.child, p), p))
                cap_solve(r, nd.child, p, p);
            return;
        }
        /* Iterations in order, each over the registers of the ones before;
         * when every iteration writes every group inside, only the last
         * one shows. */
        int pos = p;
        while (pos < v && !r.over) {
            const uint64_t *e = cap_ends(r, nd.child, pos);
            int m = v;
            for (; m > pos; --m)
                if (cap_test(e, m) && (m == v || cap_test(cap_rests(r, x, m), v)))
                    break;
            if (m <= pos)
                return; /* cannot happen: x matches p..v */
            if (m == v || !nd.last_only)
                cap_solve(r, nd.child, pos, m);
            pos = m;
        }
        return;
    }
    case cap_counted:
        cap_solve_counted(r, nd, p, v);
        return;
    default:
        return;
    }
}

/* Whether a and b have a member above m. */
inline bool cap_meet_above(const uint64_t *a, const uint64_t *b, int m, int w)
{
    const int first = (m + 1) >> 6;
    for (int i = first; i < w; ++i) {
        uint64_t both = a[i] & b[i];
        if (i == first)
            both &= ~uint64_t{0} << ((m + 1) & 63);
        if (both)
            return true;
    }
    return false;
}

/* A counted repetition with groups over p..v: its iterations in order (of
 * a byte or more, or empty where cap_ends allows), then, when those stop
 * short of the minimum, the empty ones after them.  good + k * w: the
 * positions from which the rest of the repetition, k iterations made,
 * reaches v.  k goes up to states: no further than the extent holds
 * iterations (those of a byte or more, and the early empty ones), and
 * when the maximum is out of reach no further than the minimum, the last
 * state then standing for every count from there on. */
void cap_solve_counted(cap_call &r, const cap_node &nd, int p, int v)
{
    const int lo = nd.lo;
    const int hi = nd.hi;
    if (p == v) {
        if (hi > 0 && cap_test(cap_ends(r, nd.child, p), p))
            cap_solve(r, nd.child, p, p);
        return;
    }
    const bool endless = hi > lo + r.n + 1; /* no way of matching reaches it */
    const int early = nd.early_empty && lo > 1 ? lo - 1 : 0; /* may be empty (see cap_ends) */
    int states = endless ? (lo > 1 ? lo : 1) : hi;
    const bool cut = states > v - p + early;
    if (cut)
        states = v - p + early;
    const long mark = r.arena_top;
    uint64_t *good = cap_take(r, states + 1);
    if (!good)
        return;
    auto row = [&](int k) { return good + (long)k * r.w; };
    /* The rest after k + 1 iterations, or null when there is none. */
    auto further = [&](int k) -> const uint64_t * {
        const int next = k + 1;
        if (!endless && next >= hi)
            return nullptr;
        if (next > states)
            return cut ? nullptr : row(states);
        return row(next);
    };
    const bool empty_fits = cap_test(cap_ends(r, nd.child, v), v);
    for (int k = states; k >= 1 && !r.over; --k) {
        uint64_t *g = row(k);
        cap_clear(g, r.w);
        if (!endless && k >= hi)
            continue;
        if (empty_fits)
            cap_put(g, v);
        const uint64_t *rest = further(k);
        const int shortest = nd.early_empty && k + 1 < lo ? 0 : 1; /* see cap_ends */
        /* After k iterations, all of a byte or more but the early empty
         * ones, the rest begins at p + k - early or later. */
        for (int m = v - 1; m >= p + (k > early ? k - early : 0) && !r.over; --m) {
            const uint64_t *e = cap_ends(r, nd.child, m);
            cap_spend(r, r.w);
            if ((k + 1 >= lo && cap_test(e, v)) ||
                (rest && cap_meet_above(e, rest, m + shortest - 1, r.w)))
                cap_put(g, m);
        }
    }
    int pos = p;
    for (int k = 0; pos < v && !r.over; ++k) {
        const uint64_t *e = cap_ends(r, nd.child, pos);
        const uint64_t *rest = further(k);
        const int shortest = nd.early_empty && k + 1 < lo ? 0 : 1;
        int m = v;
        for (; m >= pos + shortest; --m)
            if (cap_test(e, m) && ((m == v && k + 1 >= lo) || (rest && cap_test(rest, m))))
                break;
        if (m < pos + shortest)
            break; /* cannot happen: the repetition matches p..v */
        if (m == v || !nd.last_only)
            cap_solve(r, nd.child, pos, m);
        /* Short of the minimum, empty iterations make it up. */
        if (m == v && k + 1 < lo)
            cap_solve(r, nd.child, v, v);
        pos = m;
    }
    r.arena_top = mark;
}

} // namespace

void zq_capture_pattern_free(struct zq_capture_pattern *cp)
{
    if (!cp)
        return;
    cap_forget(cp);
    zq_free(cp);
}

/* The binding's plan for its tree, made on first use; null when the
 * pattern is not one the capture takes, or without memory. */
static zq_capture_pattern *zq_capture_plan_made(zq_binding *binding, const struct zq_regex *preg);

static inline zq_capture_pattern *zq_capture_plan(zq_binding *binding,
                                                  const struct zq_regex *preg)
{
    zq_capture_pattern *cp = binding->capture;
    if (cp && cp->tree == preg->tree && cp->groups == (int)preg->re_nsub)
        return cp->usable ? cp : nullptr;
    return zq_capture_plan_made(binding, preg);
}

static zq_capture_pattern *zq_capture_plan_made(zq_binding *binding, const struct zq_regex *preg)
{
    zq_capture_pattern *cp = binding->capture;
    if (!cp) {
        cp = zq_new_zeroed<zq_capture_pattern>();
        if (!cp)
            return nullptr;
        binding->capture = cp;
    }
    cap_forget(cp);
    cp->tree = preg->tree;
    cp->groups = (int)preg->re_nsub;
    cp->depth = 0;
    cp->counted = false;
    cp->usable = false;
    cp->ascii_only = false;
    const int root = cap_build(cp, preg->tree, 0);
    if (root == cap_no_memory) {
        cp->tree = nullptr; /* try again next time */
        cap_forget(cp);
        return nullptr;
    }
    if (root < 0) {
        cap_forget(cp);
        return nullptr;
    }
    cp->root = root;
    cp->counted_nest = cp->nodes[root].nest;
    cp->counted_empties = cp->nodes[root].empties;
    if (!cap_make_steps(cp)) {
        cp->tree = nullptr;
        cap_forget(cp);
        return nullptr;
    }
    cp->usable = true;
    return cp;
}

int zq_capture_find(zq_binding *binding, struct zq_regmatch *regs, const struct zq_regex *preg,
                    unsigned char flags, int first, int length, const unsigned char *text,
                    int *resume, bool bounded, const zq_capture_starts *starts)
{
    *resume = first;
    if (!zq_speed_paths || !preg->tree || binding->tree != preg->tree)
        return ZQ_CAPTURE_UNHANDLED;
    zq_capture_pattern *cp = zq_capture_plan(binding, preg);
    if (!cp)
        return ZQ_CAPTURE_UNHANDLED;
    if (!cp->find_known) {
        cp->find_ok = cap_find_ok(cp, &cp->find_eol);
        if (cp->find_ok)
            zq_byte_finder_init(&cp->first, preg->fastmap);
        cp->find_run = -1;
        for (int i = 0; cp->find_ok && i < cp->step_count; ++i)
            if (cap_begins(cp->steps[i])) {
                if (cp->steps[i].kind == step_run && cp->steps[i].hi == cap_unbounded)
                    cp->find_run = i;
                break;
            }
        cp->find_known = true;
    }
    if (!cp->find_ok || cp->ascii_only || (cp->find_eol && (flags & ZQ_CONTEXT_NEWLINE)))
        return ZQ_CAPTURE_UNHANDLED;
    /* Every start reads on to the end: unless the starts are few (one
     * byte admits them, and nothing before the first byte is a run), the
     * bound leaves fewer. */
    if (cp->find_eol && !bounded && (cp->first.members > 1 || cp->find_run >= 0))
        return ZQ_CAPTURE_WANTS_BOUND;
    const bool want_groups = regs && !zq_thread.register0_only;
    /* Starts in a long run of the first set cost a pass each: past a few
     * passes over the text the automata take over. */
    const long limit = 8L * (length - first) + 1024;
    long work = 0;
    int run_end = -1;
    auto next = [&](int from) {
        if (!starts)
            return zq_byte_finder_next(&cp->first, text, from, length);
        const int at = starts->next(starts->finder, text, from, length);
        return at < 0 ? length : at;
    };
    for (int p = next(first); p < length; p = next(p + 1)) {
        if (work > limit) {
            *resume = p;
            return ZQ_CAPTURE_UNHANDLED;
        }
        /* The record's fastmap may have lost bytes since the finder was
         * made from it. */
        if (!preg->fastmap[text[p]] || p < run_end)
            continue;
        const int end = cap_steps_from<false>(cp, regs, flags, p, -1, length, text, want_groups,
                                              &work, &run_end);
        if (end >= 0) {
            if (regs) {
                regs[0].rm_so = p;
                regs[0].rm_eo = end;
            }
            return 0;
        }
    }
    return ZQ_REG_NOMATCH;
}

int zq_capture(struct zq_regmatch *regs, const struct zq_regex *preg, unsigned char flags,
               int start, int end, int length, const unsigned char *text)
{
    zq_binding *binding = zq_thread.binding;
    if (!zq_speed_paths || !regs || !binding || !preg->tree || binding->tree != preg->tree)
        return ZQ_CAPTURE_UNHANDLED;
    const int n = end - start;
    if (n < 0 || n > cap_max_extent)
        return ZQ_CAPTURE_UNHANDLED;
    zq_capture_pattern *cp = zq_capture_plan(binding, preg);
    if (!cp)
        return ZQ_CAPTURE_UNHANDLED;
    if (cp->steps && (!cp->ascii_only || cap_all_ascii(text, start, end)))
        return cap_one_pass(cp, regs, flags, start, end, length, text, !zq_thread.register0_only);

    cap_call r{};
    r.cp = cp;
    r.text = text + start;
    r.start = start;
    r.n = n;
    r.w = (n + 1 + 63) / 64;
    r.closure.flags = flags;
    r.closure.text = text;
    r.closure.length = end;
    r.closure.subject_length = length;
    r.regs = regs;
    const long tables = 2L * cp->count * (n + 1) * r.w;
    if (tables > cap_max_words)
        return ZQ_CAPTURE_UNHANDLED;
    /* Sequences and counted repetitions on the way down, and the counts
     * of each counted repetition with groups being solved, one inside
     * another: as many as the extent holds iterations of a byte or more,
     * and the early empty ones. */
    const long counts = (long)cp->counted_nest * (n + 1) + cp->counted_empties;
    if (counts * r.w > cap_max_words)
        return ZQ_CAPTURE_UNHANDLED;
    /* Work beyond a few passes over every table is left to the search. */
    r.work_limit = 8 * (tables + counts * r.w) + 4096;
    r.arena_size = (long)(cp->kid_count + 3 * cp->depth + counts + n + 12) * r.w;
    const int groups = cp->groups;
    const size_t bytes = (size_t)(tables + r.arena_size) * sizeof(uint64_t) +
                         (size_t)cp->count * (n + 1) + (size_t)cp->count * sizeof(int) +
                         (size_t)groups * sizeof(struct zq_regmatch);
    zq_context &c = zq_thread;
    if (c.capture_bytes < bytes) {
        void *grown = zq_malloc(bytes);
        if (!grown)
            return ZQ_CAPTURE_UNHANDLED;
        zq_free(c.capture_scratch);
        c.capture_scratch = grown;
        c.capture_bytes = bytes;
    }
    uint64_t *words = static_cast<uint64_t *>(c.capture_scratch);
    r.memo = words;
    r.arena = words + tables;
    auto *saved = reinterpret_cast<struct zq_regmatch *>(r.arena + r.arena_size);
    r.mark = reinterpret_cast<int *>(saved + groups);
    r.done = reinterpret_cast<uint8_t *>(r.mark + cp->count);
    memcpy(saved, regs, (size_t)groups * sizeof *saved);

    const cap_node &root = cp->nodes[cp->root];
    const bool want_groups = !zq_thread.register0_only;
    bool matched;
    if (root.kind == cap_seq) {
        /* A counted repetition costs a pass per count from each position
         * the way back reaches, the way forward only from those that can
         * be reached: most extents it turns down are turned down sooner. */
        matched = !cp->counted || cap_test(cap_ends(r, cp->root, 0), n);
        if (matched)
            matched = cap_solve_seq(r, root, 0, n, want_groups);
    } else {
        matched = cap_test(cap_ends(r, cp->root, 0), n);
        if (matched && want_groups)
            cap_solve(r, cp->root, 0, n);
    }
    if (r.over) {
        memcpy(regs, saved, (size_t)groups * sizeof *saved);
        return ZQ_CAPTURE_UNHANDLED;
    }
    return matched ? ZQ_RESULT_MATCH : ZQ_RESULT_NONE;
}
