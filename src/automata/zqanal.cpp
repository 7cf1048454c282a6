// SPDX-License-Identifier: MIT
/*
 * zqanal.cpp - analyses of a parsed tree (group numbering with each node's
 * fixed length, observed flag and id; the first-byte map; the anchoring
 * test), and the scanning primitives that run a machine's superstates
 * over text.
 *
 * Like every walk over trees, these loop along concatenation and
 * alternation chains and recurse only into the other child (see
 * zq_rexp_chain_left_p), so a long literal or a long list of alternatives
 * costs no stack.
 */
#include <string.h>

#include <algorithm>

#include "automata/zqautomata.h"
#include "syntax/zqutf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/* ------------------------------------------------------------------ */
/* Groups, lengths, observed nodes                                      */
/* ------------------------------------------------------------------ */

/* While a node waits on the way back up a chain, its len field (written
 * only when the node is finished) says which child pointer was turned
 * round to point at its parent. */
#define ZQ_WAITING_LEFT (-2)
#define ZQ_WAITING_RIGHT (-3)

/* Takes the next group slot for a group node; false when the array can't
 * grow, leaving it and the counter as they were. */
static bool zq_take_group_slot(zq_rexp_node_t ***group_nodes, uint32_t *group_count,
                               zq_rexp_node_t *group)
{
    uint32_t slot = *group_count;
    size_t bytes = (static_cast<size_t>(slot) + 1) * sizeof(zq_rexp_node_t *);
    zq_rexp_node_t **grown = static_cast<zq_rexp_node_t **>(zq_realloc(*group_nodes, bytes));
    if (!grown)
        return false;
    /* A new array has slots below the first group that nobody writes;
     * keep them null rather than undefined. */
    if (!*group_nodes)
        for (uint32_t k = 0; k < slot; ++k)
            grown[k] = nullptr;
    grown[slot] = group;
    *group_nodes = grown;
    *group_count = slot + 1;
    return true;
}

static bool zq_zero_length_context_p(int c)
{
    switch (c) {
    case '$':
    case '\'':
    case '<':
    case '=':
    case '>':
    case 'B':
    case '`':
    case 'b':
        return true;
    default:
        return false;
    }
}

/* The node's own facts, once both children have theirs. */
static int zq_finish_node(zq_rexp_node_t *node, int id)
{
    const zq_rexp_node_t *l = node->left;
    const zq_rexp_node_t *r = node->right;
    int left_len = l ? l->len : 0;
    int right_len = r ? r->len : 0;
    int left_observed = l ? l->observed : 0;
    int right_observed = r ? r->observed : 0;

    switch (node->type) {
    case r_cset:
        node->len = 1;
        node->observed = 0;
        break;
    case r_concat:
    case r_alternate:
        if (left_len < 0 || right_len < 0)
            node->len = -1;
        else if (node->type == r_concat)
            node->len = left_len + right_len;
        else
            node->len = left_len == right_len ? left_len : -1;
        node->observed = left_observed || right_observed;
        break;
    case r_opt:
    case r_star:
    case r_plus:
        node->len = -1;
        node->observed = left_observed;
        break;
    case r_interval:
        node->len = -1;
        node->observed = 1;
        break;
    case r_parens:
        node->len = left_len;
        node->observed = 1;
        break;
    case r_conext:
        node->len = zq_zero_length_context_p(node->iv) ? 0 : -1;
        node->observed = 1;
        break;
    default:
        /* Not a node the parser makes; claim nothing about it. */
        node->len = -1;
        node->observed = 0;
        break;
    }
    if (node->observed)
        node->id = id++;
    return id;
}

/*
 * Post-order over the tree.  Going down a chain, each node's pointer to
 * the child the chain continues in is turned round to point at its parent
 * (the stack lives in the tree itself); coming back up, the pointer is
 * put back, the node's other child is analysed if it comes after the
 * chain, and the node is finished.  The order of slots (pre-order) and of
 * ids (post-order, left before right) is that of a plain recursive walk.
 */
extern "C" int zq_posix_analyze_rexp(zq_rexp_node_t ***group_nodes, uint32_t *group_count,
                                     zq_rexp_node_t *node, int first_id)
{
    int id = first_id;
    bool failed = false;
    zq_rexp_node_t *up = nullptr;
    zq_rexp_node_t *cur = node;

    while (cur) {
        if (cur->type == r_parens && !zq_take_group_slot(group_nodes, group_count, cur)) {
            failed = true;
            break;
        }
        zq_rexp_node_t *next;
        if (zq_rexp_chain_left_p(cur)) {
            next = cur->left;
            cur->left = up;
            cur->len = ZQ_WAITING_LEFT;
        } else {
            if (cur->left) {
                id = zq_posix_analyze_rexp(group_nodes, group_count, cur->left, id);
                if (id < 0) {
                    failed = true;
                    break;
                }
            }
            next = cur->right;
            cur->right = up;
            cur->len = ZQ_WAITING_RIGHT;
        }
        up = cur;
        cur = next;
    }

    /* On the way up after a failure only the pointers are put back. */
    zq_rexp_node_t *below = cur;
    while (up) {
        zq_rexp_node_t *parent = up;
        if (parent->len == ZQ_WAITING_LEFT) {
            up = parent->left;
            parent->left = below;
            if (!failed && parent->right) {
                id = zq_posix_analyze_rexp(group_nodes, group_count, parent->right, id);
                failed = id < 0;
            }
        } else {
            up = parent->right;
            parent->right = below;
        }
        if (!failed)
            id = zq_finish_node(parent, id);
        else
            parent->len = -1;
        below = parent;
    }
    return failed ? -1 : id;
}

/* ------------------------------------------------------------------ */
/* First bytes                                                          */
/* ------------------------------------------------------------------ */

static int zq_fill_all(int map_size, unsigned char *fastmap)
{
    for (int i = 0; i < map_size; ++i)
        fastmap[i] = 1;
    return 1;
}

extern "C" int zq_fill_in_fastmap(int map_size, unsigned char *fastmap, zq_rexp_node_t *node)
{
    int result = 0;
    for (;;) {
        if (!node)
            return result | zq_fill_all(map_size, fastmap);
        switch (node->type) {
        case r_cset: {
            if (!node->cset)
                return result;
            int size = node->cset_size < map_size ? node->cset_size : map_size;
            for (int c = 0; c < size; ++c)
                if (node->cset[c / 32] & zq_subset_singletons[c % 32])
                    fastmap[c] = 1;
            return result;
        }
        case r_concat:
        case r_plus:
        case r_parens:
            /* A left side that can match empty reaches a rule that fills
             * the whole map, so the right side never adds anything. */
            node = node->left;
            break;
        case r_interval:
            if (node->iv == 0)
                return result | zq_fill_all(map_size, fastmap);
            node = node->left;
            break;
        case r_alternate:
            /* Both sides; the order makes no difference to the map. */
            if (zq_rexp_chain_left_p(node)) {
                result |= zq_fill_in_fastmap(map_size, fastmap, node->right);
                node = node->left;
            } else {
                result |= zq_fill_in_fastmap(map_size, fastmap, node->left);
                node = node->right;
            }
            break;
        case r_opt:
        case r_star:
        case r_conext:
            return result | zq_fill_all(map_size, fastmap);
        default:
            return result;
        }
    }
}

/* ------------------------------------------------------------------ */
/* Anchoring                                                            */
/* ------------------------------------------------------------------ */

extern "C" int zq_is_anchored_p(zq_rexp_node_t *node)
{
    for (;;) {
        if (!node)
            return 0;
        switch (node->type) {
        case r_concat:
        case r_plus:
        case r_parens:
            node = node->left;
            break;
        case r_interval:
            if (node->iv == 0)
                return 0;
            node = node->left;
            break;
        case r_alternate:
            /* Anchored only when both sides are. */
            if (zq_rexp_chain_left_p(node)) {
                if (!zq_is_anchored_p(node->right))
                    return 0;
                node = node->left;
            } else {
                if (!zq_is_anchored_p(node->left))
                    return 0;
                node = node->right;
            }
            break;
        case r_conext:
            return node->iv == '^';
        default:
            return 0;
        }
    }
}

/* ================================================================== */
/* Scanning: running a machine's superstates over text                */
/* ================================================================== */

/* A scanner rests on one superstate between calls and holds one pin on it.
 * During a call the superstates passed through are not pinned: the only
 * thing that can allocate (and so reclaim) is a cache miss, and the miss
 * handler pins the superstate it works on. */

static inline zq_superstate_t *zq_scan_superstate_of(zq_transition_t *table)
{
    return reinterpret_cast<zq_superstate_t *>(reinterpret_cast<char *>(table) -
                                               offsetof(zq_superstate_t, table));
}

/* ------------------------------------------------------------------ */
/* Scans by simulation                                                  */
/* ------------------------------------------------------------------ */

/* The work of misses (NFA states of the superstates they are met in)
 * past which a machine's scans are checked for progress, and the bytes
 * they must take per miss to stay on superstates. */
#define ZQ_SIM_WORK (uint64_t{1} << 16)
#define ZQ_SIM_BYTES_PER_MISS 16
/* Bytes scanned by simulation after a switch before superstates are
 * tried again; doubled at each switch, up to the most. */
#define ZQ_SIM_FIRST_LEASE (uint64_t{1} << 22)
#define ZQ_SIM_LONGEST_LEASE (uint64_t{1} << 34)

int zq_scan_simulation = 1;

/* Counts a miss in superstate s after `taken` bytes of a scan, of which
 * `counted` were counted already (-1 before its first miss); true when
 * the machine's superstates are being built again and again, at a cost,
 * and a lease of simulation has begun. */
/* Out of line, and so is the switch below: inlined into the scanning
 * loops they took registers the loops' own values then lost to the stack. */
#if defined(__GNUC__)
#define ZQ_SCAN_COLD __attribute__((noinline, cold))
#else
#define ZQ_SCAN_COLD
#endif

ZQ_SCAN_COLD static bool zq_scan_thrashes(zq_machine_record *record, zq_superstate_t *s, int taken,
                                          int *counted)
{
    if (zq_scan_simulation != 1) {
        if (zq_scan_simulation == 0 || (record->sim && zq_sim_unsupported(record->sim)))
            return false;
        record->sim_lease = record->sim_credit = ZQ_SIM_LONGEST_LEASE;
        return true;
    }
    record->scan_bytes += static_cast<uint64_t>(taken - (*counted < 0 ? 0 : *counted));
    *counted = taken;
    record->scan_misses += 1;
    record->scan_work += static_cast<uint64_t>(zq_superstate_members(s));
    if (record->scan_bytes > (uint64_t{1} << 24)) {
        record->scan_bytes >>= 1;
        record->scan_misses >>= 1;
        record->scan_work >>= 1;
    }
    if (record->scan_work < ZQ_SIM_WORK ||
        record->scan_misses * ZQ_SIM_BYTES_PER_MISS <= record->scan_bytes ||
        (record->sim && zq_sim_unsupported(record->sim)))
        return false;
    const uint64_t lease = record->sim_lease ? record->sim_lease * 2 : ZQ_SIM_FIRST_LEASE;
    record->sim_lease = std::min(lease, ZQ_SIM_LONGEST_LEASE);
    record->sim_credit = record->sim_lease;
    record->scan_misses = record->scan_work = record->scan_bytes = 0;
    if (record->machine.superstate_cache == zq_thread.cache)
        zq_thread.scans_thrashed = true;
    return true;
}

/* Counts the rest of a scan's bytes, in scans that missed: those that did
 * not leave the counts alone, so that scans on superstates already built
 * write nothing. */
static inline void zq_scan_took(zq_machine_record *record, int taken, int counted)
{
    if (counted >= 0)
        record->scan_bytes += static_cast<uint64_t>(taken - counted);
}

/* A scan by simulation in place of superstates, its bytes taken from
 * the credit; -3 when the machine cannot be simulated (the credit goes). */
ZQ_SCAN_COLD static int zq_scan_by_sim(zq_t *machine, zq_superset_t *from,
                                       const unsigned char *text, int first, int last,
                                       bool backwards, zq_superstate_t *home,
                                       const zq_byte_finder *leave, zq_sim_note_t note,
                                       void *closure, zq_superset_t **reached = nullptr)
{
    zq_machine_record *record = zq_machine_record_of(machine);
    int scanned = 0;
    const int rc =
        zq_sim_scan(machine, from, text, first, last, backwards, home ? home->superset : nullptr,
                    leave, note, closure, reached, &scanned);
    if (rc == -3) {
        record->sim_credit = 0;
        return rc;
    }
    ++zq_thread.simulated_scans;
    /* Just switched: the superstates built so far are of no use for the
     * lease and go back to the cache (those pinned stay, emptied). */
    if (record->sim_credit == record->sim_lease)
        zq_shed_superstates(machine);
    const uint64_t used = static_cast<uint64_t>(scanned);
    record->sim_credit = record->sim_credit > used ? record->sim_credit - used : 0;
    return rc;
}

/* The longest match from a start by simulation; the scanner is left on
 * the superstate of the states reached, built once at the end. */
ZQ_SCAN_COLD static int zq_scan_longest_by_sim(zq_scanner_t *scanner, zq_superstate_t *from,
                                               const unsigned char *text, int first, int len,
                                               int *out, int base)
{
    zq_t *machine = scanner->machine;
    struct found {
        int *out;
        int base;
    } at = {out, base};
    zq_superset_t *reached = nullptr;
    int rc = zq_scan_by_sim(
        machine, from->superset, text, first, len, false, nullptr, nullptr,
        [](void *closure, int i) {
            const found *f = static_cast<const found *>(closure);
            *f->out = f->base + i + 1;
            return 1;
        },
        &at, &reached);
    if (rc == 2) {
        reached->refs += 1;
        zq_superstate_t *s = zq_superstate(machine, reached);
        zq_release_superset(machine, reached);
        if (s) {
            s->pins += 1;
            scanner->current = s;
        } else {
            rc = -1;
        }
    }
    return rc;
}

/* The backward scan by simulation, each position noted. */
template <typename Note>
ZQ_SCAN_COLD static int zq_scan_back_by_sim(zq_t *machine, zq_superstate_t *at,
                                            const unsigned char *text, int from, int last,
                                            Note *note)
{
    return zq_scan_by_sim(
        machine, at->superset, text, from, last, true, nullptr, nullptr,
        [](void *closure, int i) { return (*static_cast<Note *>(closure))(i) ? 1 : -1; }, note);
}

/* The scan for the first accepting position by simulation. */
ZQ_SCAN_COLD static int zq_scan_skipping_by_sim(zq_t *machine, zq_superstate_t *at,
                                                const unsigned char *text, int first, int len,
                                                zq_superstate_t *home, const zq_byte_finder *leave,
                                                int *out, int base)
{
    struct found {
        int *out;
        int base;
    } found_at = {out, base};
    return zq_scan_by_sim(
        machine, at->superset, text, first, len, false, home, leave,
        [](void *closure, int i) {
            const found *f = static_cast<const found *>(closure);
            *f->out = f->base + i + 1;
            return 0;
        },
        &found_at);
}

enum zq_scan_mode {
    zq_scan_match_here,
    zq_scan_fit,
    zq_scan_longest,
    zq_scan_advance,
    zq_scan_ends,
    zq_scan_first
};

/* The transition loop shared by the four scanning calls; `current` is
 * known to be set and len to be positive. */
template <zq_scan_mode mode>
static inline int zq_scan_run(zq_scanner_t *scanner, const unsigned char *text, int len, int *out,
                              int base, zq_int_list *ends = nullptr)
{
    zq_t *machine = scanner->machine;
    const uint8_t *const index = zq_machine_record_of(machine)->byte_index;
    zq_superstate_t *present = scanner->current;
    /* The longest match from a start goes by simulation while the
     * machine's superstates thrash; the scanner then rests on the
     * superstate of the states reached, built once at the end. */
    [[maybe_unused]] zq_machine_record *record = zq_machine_record_of(machine);
    [[maybe_unused]] int counted = -1; /* no miss yet */
    /* Only for the POSIX layer's machines: a client's own keep the
     * superstates of every scan. */
    [[maybe_unused]] auto may_simulate = [machine] {
        return machine->superstate_cache == zq_thread.cache;
    };
    if constexpr (mode == zq_scan_longest) {
        if (record->sim_credit > 0 && may_simulate()) {
            scanner->current = nullptr;
            const int rc = zq_scan_longest_by_sim(scanner, present, text, 0, len, out, base);
            if (rc != -3) {
                present->pins -= 1;
                return rc;
            }
            scanner->current = present;
        }
    }
    present->pins -= 1;
    scanner->current = nullptr;

    for (int i = 0; i < len; ++i) {
        unsigned char b = text[i];
        zq_transition_t *e = &present->table[index[b]];
        while (!e->next_table) {
            if (e->instruction == ZQ_INSTR_MISS) {
                if constexpr (mode == zq_scan_longest) {
                    if (may_simulate() && zq_scan_thrashes(record, present, i, &counted)) {
                        const int rc =
                            zq_scan_longest_by_sim(scanner, present, text, i, len, out, base);
                        if (rc != -3)
                            return rc;
                    }
                }
                e = zq_handle_cache_miss(machine, present, b,
                                         reinterpret_cast<zq_dfa_edge_t *>(e->info));
                if (!e)
                    return -1;
                continue;
            }
            if constexpr (mode == zq_scan_longest)
                zq_scan_took(record, i, counted);
            return e->instruction == ZQ_INSTR_FAIL ? 1 : -1;
        }
        if (e->info) {
            if constexpr (mode == zq_scan_match_here) {
                present->pins += 1;
                scanner->current = present;
                return 0;
            }
            if constexpr (mode == zq_scan_longest)
                *out = base + i + 1;
            if constexpr (mode == zq_scan_ends) {
                if (!zq_int_list_push(ends, base + i + 1))
                    return -1;
            }
            if constexpr (mode == zq_scan_first) {
                *out = base + i + 1;
                present = zq_scan_superstate_of(e->next_table);
                present->pins += 1;
                scanner->current = present;
                return 0;
            }
        }
        present = zq_scan_superstate_of(e->next_table);
    }
    if constexpr (mode == zq_scan_longest)
        zq_scan_took(record, len, counted);

    present->pins += 1;
    scanner->current = present;
    if constexpr (mode == zq_scan_fit)
        return present->superset->is_final ? 0 : 2;
    if constexpr (mode == zq_scan_advance)
        return 0;
    return 2;
}

extern "C" {

void zq_init_system(zq_scanner_t *scanner, zq_t *machine)
{
    scanner->machine = machine;
    scanner->current = nullptr;
}

void zq_terminate_system(zq_scanner_t *scanner)
{
    if (scanner->current) {
        scanner->current->pins -= 1;
        scanner->current = nullptr;
    }
}

/* The machine keeps one reference on the superset it caches, so the
 * cached pointer stays valid for as long as the machine holds it. */
static zq_superset_t *zq_scan_start_superset(zq_t *machine, int *status)
{
    zq_superset_t *cached = machine->start_superset;
    if (cached && cached->cached_by == machine &&
        cached->machine_id == static_cast<int>(machine->machine_id))
        return cached;

    zq_possible_future_t *futures = zq_state_possible_futures(machine, machine->start_state);
    if (!futures) {
        *status = -1;
        return nullptr;
    }
    if (futures->next) {
        *status = -2;
        return nullptr;
    }
    zq_superset_t *empty = zq_superset_cons(machine, nullptr, nullptr);
    zq_superset_t *set =
        empty ? zq_superstate_eclosure_union(machine, empty, futures->destinations) : nullptr;
    if (!set) {
        *status = -1;
        return nullptr;
    }
    set->refs += 1;
    set->cached_by = machine;
    machine->start_superset = set;
    if (cached) {
        if (cached != set && cached->cached_by == machine)
            cached->cached_by = nullptr;
        zq_release_superset(machine, cached);
    }
    return set;
}

int zq_start_superstate(zq_scanner_t *scanner)
{
    zq_terminate_system(scanner);
    zq_t *machine = scanner->machine;
    int status = 0;
    zq_superset_t *set = zq_scan_start_superset(machine, &status);
    if (!set)
        return status;

    zq_superstate_t *s = set->superstate;
    if (!s || s->machine_id != static_cast<int>(machine->machine_id)) {
        set->refs += 1;
        s = zq_superstate(machine, set);
        zq_release_superset(machine, set);
        if (!s)
            return -1;
    }
    s->pins += 1;
    scanner->current = s;
    return 0;
}

int zq_match_here_p(zq_scanner_t *scanner, const unsigned char *text, int len)
{
    if (!scanner->current)
        return -1;
    if (len <= 0)
        return scanner->current->superset->is_final ? 0 : 2;
    return zq_scan_run<zq_scan_match_here>(scanner, text, len, nullptr, 0);
}

int zq_fit_p(zq_scanner_t *scanner, const unsigned char *text, int len)
{
    if (!scanner->current)
        return -1;
    if (len <= 0)
        return scanner->current->superset->is_final ? 0 : 2;
    return zq_scan_run<zq_scan_fit>(scanner, text, len, nullptr, 0);
}

int zq_longest(int *out, int base, zq_scanner_t *scanner, const unsigned char *text, int len)
{
    if (!scanner->current)
        return -1;
    if (len <= 0) {
        if (!scanner->current->superset->is_final)
            return 2;
        *out = base;
        return 0;
    }
    return zq_scan_run<zq_scan_longest>(scanner, text, len, out, base);
}

int zq_advance(zq_scanner_t *scanner, const unsigned char *text, int len)
{
    if (!scanner->current)
        return -1;
    if (len <= 0)
        return 0;
    return zq_scan_run<zq_scan_advance>(scanner, text, len, nullptr, 0);
}

} /* extern "C" */

/* Scans that the execution layer and the enumerator use to find where an
 * automaton accepts, instead of asking stretch after stretch. */

bool zq_int_list_push(zq_int_list *list, int value)
{
    if (list->count == list->capacity) {
        int capacity = list->capacity ? list->capacity * 2 : 64;
        void *grown = zq_realloc(list->items, (size_t)capacity * sizeof(int));
        if (!grown)
            return false;
        list->items = static_cast<int *>(grown);
        list->capacity = capacity;
    }
    list->items[list->count++] = value;
    return true;
}

int zq_scan_accepting_ends(zq_scanner_t *scanner, const unsigned char *text, int len, int base,
                           zq_int_list *ends)
{
    if (!scanner->current)
        return -1;
    if (len <= 0)
        return 2;
    return zq_scan_run<zq_scan_ends>(scanner, text, len, nullptr, base, ends);
}

int zq_scan_first_accepting(int *out, int base, zq_scanner_t *scanner, const unsigned char *text,
                            int len)
{
    if (!scanner->current)
        return -1;
    if (len <= 0)
        return 2;
    return zq_scan_run<zq_scan_first>(scanner, text, len, out, base);
}

/* Runs the scanner backwards over text[to - 1] down to text[from], handing
 * every position after which it is final to note (false: out of memory).
 * Results as for zq_scan_accepting_starts.  With may_simulate, a machine
 * whose superstates thrash is run by simulation, which leaves the scanner
 * empty. */
template <typename Note>
static int zq_scan_back(zq_scanner_t *scanner, const unsigned char *text, int from, int to,
                        Note note, bool may_simulate)
{
    if (!scanner->current)
        return -1;
    if (to <= from)
        return 2;
    zq_t *machine = scanner->machine;
    const uint8_t *const index = zq_machine_record_of(machine)->byte_index;
    zq_superstate_t *present = scanner->current;
    zq_machine_record *record = zq_machine_record_of(machine);
    if (may_simulate && record->sim_credit > 0) {
        const int rc = zq_scan_back_by_sim(machine, present, text, from, to, &note);
        if (rc != -3) {
            zq_terminate_system(scanner);
            return rc;
        }
    }
    present->pins -= 1;
    scanner->current = nullptr;
    int counted = -1; /* no miss yet */
    for (int i = to - 1; i >= from; --i) {
        unsigned char b = text[i];
        zq_transition_t *e = &present->table[index[b]];
        while (!e->next_table) {
            if (e->instruction == ZQ_INSTR_MISS) {
                if (may_simulate && zq_scan_thrashes(record, present, to - 1 - i, &counted)) {
                    const int rc = zq_scan_back_by_sim(machine, present, text, from, i + 1, &note);
                    if (rc != -3)
                        return rc;
                }
                e = zq_handle_cache_miss(machine, present, b,
                                         reinterpret_cast<zq_dfa_edge_t *>(e->info));
                if (!e)
                    return -1;
                continue;
            }
            zq_scan_took(record, to - 1 - i, counted);
            return e->instruction == ZQ_INSTR_FAIL ? 1 : -1;
        }
        if (e->info && !note(i))
            return -1;
        present = zq_scan_superstate_of(e->next_table);
    }
    zq_scan_took(record, to - from, counted);
    present->pins += 1;
    scanner->current = present;
    return 2;
}

int zq_scan_accepting_starts(zq_scanner_t *scanner, const unsigned char *text, int from, int to,
                             zq_int_list *starts)
{
    return zq_scan_back(
        scanner, text, from, to, [starts](int i) { return zq_int_list_push(starts, i); }, false);
}

int zq_scan_earliest_start(int *out, zq_scanner_t *scanner, const unsigned char *text, int from,
                           int to)
{
    return zq_scan_back(
        scanner, text, from, to,
        [out](int i) {
            *out = i;
            return true;
        },
        true);
}

int zq_scan_first_accepting_homing(int *out, int *home_at, int base, zq_scanner_t *scanner,
                                   const unsigned char *text, int len, zq_superstate_t *home)
{
    if (!scanner->current)
        return -1;
    if (len <= 0)
        return 2;
    zq_t *machine = scanner->machine;
    const uint8_t *const index = zq_machine_record_of(machine)->byte_index;
    zq_superstate_t *present = scanner->current;
    present->pins -= 1;
    scanner->current = nullptr;
    for (int i = 0; i < len; ++i) {
        unsigned char b = text[i];
        zq_transition_t *e = &present->table[index[b]];
        while (!e->next_table) {
            if (e->instruction == ZQ_INSTR_MISS) {
                e = zq_handle_cache_miss(machine, present, b,
                                         reinterpret_cast<zq_dfa_edge_t *>(e->info));
                if (!e)
                    return -1;
                continue;
            }
            return e->instruction == ZQ_INSTR_FAIL ? 1 : -1;
        }
        present = zq_scan_superstate_of(e->next_table);
        if (e->info) {
            *out = base + i + 1;
            present->pins += 1;
            scanner->current = present;
            return 0;
        }
        if (present == home) {
            *home_at = base + i + 1;
            present->pins += 1;
            scanner->current = present;
            return 3;
        }
    }
    present->pins += 1;
    scanner->current = present;
    return 2;
}

/* ------------------------------------------------------------------ */
/* Skipping ahead                                                       */
/* ------------------------------------------------------------------ */

/* An unanchored automaton spends most of a text in its start superstate,
 * which most bytes lead back to; the bytes that lead out of it are found
 * by a search over the text instead of one transition per byte. */

void zq_byte_finder_init(zq_byte_finder *finder, const unsigned char member[256])
{
    finder->runs = 0;
    finder->members = 0;
    bool in_run = false;
    /* Eight absent bytes at a time: most sets are a few bytes. */
    for (int at = 0; at < 256; at += 8) {
        uint64_t word;
        memcpy(&word, member + at, sizeof word);
        if (word == 0) {
            memset(finder->member + at, 0, sizeof word);
            in_run = false;
            continue;
        }
        for (int b = at; b < at + 8; ++b) {
            const bool in = member[b] != 0;
            finder->member[b] = in ? 1 : 0;
            if (!in) {
                in_run = false;
                continue;
            }
            ++finder->members;
            if (in_run) {
                if (finder->runs > 0)
                    finder->high[finder->runs - 1] = static_cast<unsigned char>(b);
                continue;
            }
            in_run = true;
            if (finder->runs >= 0 && finder->runs < ZQ_FINDER_RUNS) {
                finder->low[finder->runs] = static_cast<unsigned char>(b);
                finder->high[finder->runs] = static_cast<unsigned char>(b);
                ++finder->runs;
            } else {
                finder->runs = -1;
            }
        }
    }
}

#if defined(__SSE2__)
/* Bit i set when byte i of the block lies in one of the runs. */
static inline unsigned zq_finder_block(const zq_byte_finder *finder, const unsigned char *at)
{
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i zero = _mm_setzero_si128();
    __m128i hits = zero;
    for (int r = 0; r < finder->runs; ++r) {
        /* b - low, wrapping, is at most high - low exactly inside the run. */
        const __m128i shifted = _mm_sub_epi8(block, _mm_set1_epi8(static_cast<char>(finder->low[r])));
        const __m128i width = _mm_set1_epi8(static_cast<char>(finder->high[r] - finder->low[r]));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_subs_epu8(shifted, width), zero));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

int zq_byte_finder_next(const zq_byte_finder *finder, const unsigned char *text, int from, int to)
{
    if (from >= to || finder->members == 0)
        return to;
    /* In dense stretches the next byte is often a member already. */
    if (finder->member[text[from]])
        return from;
    if (finder->runs == 1 && finder->low[0] == finder->high[0]) {
        const void *hit = memchr(text + from, finder->low[0], static_cast<size_t>(to - from));
        return hit ? static_cast<int>(static_cast<const unsigned char *>(hit) - text) : to;
    }
    const unsigned char *member = finder->member;
#if defined(__SSE2__)
    if (finder->runs > 0) {
        for (; from + 16 <= to; from += 16) {
            unsigned bits = zq_finder_block(finder, text + from);
            if (bits)
                return from + __builtin_ctz(bits);
        }
    }
#endif
    for (; from + 4 <= to; from += 4) {
        if (member[text[from]])
            return from;
        if (member[text[from + 1]])
            return from + 1;
        if (member[text[from + 2]])
            return from + 2;
        if (member[text[from + 3]])
            return from + 3;
    }
    for (; from < to; ++from)
        if (member[text[from]])
            return from;
    return to;
}

int zq_byte_finder_next_pair(const zq_byte_finder *first, const zq_byte_finder *second, int gap,
                             const unsigned char *text, int from, int to)
{
    if (first->members == 0 || second->members == 0)
        return to;
#if defined(__SSE2__)
    if (first->runs > 0 && second->runs > 0) {
        for (; from + 16 <= to; from += 16) {
            const unsigned bits =
                zq_finder_block(first, text + from) & zq_finder_block(second, text + from + gap);
            if (bits)
                return from + __builtin_ctz(bits);
        }
    }
#endif
    for (; from < to; ++from)
        if (first->member[text[from]] && second->member[text[from + gap]])
            return from;
    return to;
}

int zq_scan_byte_targets(zq_scanner_t *scanner, unsigned char leaving[256], unsigned char live[256])
{
    zq_superstate_t *s = scanner->current;
    if (!s)
        return -1;
    /* A miss fills its byte's whole class, so few bytes take one. */
    const zq_transition_t *table = s->table;
    const uint8_t *const index = zq_machine_record_of(scanner->machine)->byte_index;
    for (int b = 0; b < 256; ++b) {
        const zq_transition_t *e = &table[index[b]];
        if (!e->next_table && e->instruction == ZQ_INSTR_MISS) {
            e = zq_complete_entry(scanner->machine, s, static_cast<unsigned char>(b));
            if (!e)
                return -1;
        }
        if (leaving)
            leaving[b] = e->next_table != table;
        if (live)
            live[b] = e->next_table != nullptr;
    }
    return 0;
}

int zq_scan_idle_byte(zq_scanner_t *scanner)
{
    zq_superstate_t *s = scanner->current;
    if (!s || zq_scan_byte_targets(scanner, nullptr, nullptr) != 0)
        return -1;
    const uint8_t *const index = zq_machine_record_of(scanner->machine)->byte_index;
    /* Few distinct targets: each is counted in a short list of those
     * met so far. */
    struct tally {
        zq_transition_t *target;
        int first;
        int count;
    };
    tally seen[256];
    int distinct = 0;
    int best = 0;
    int k = 0;
    for (int b = 0; b < 256; ++b) {
        zq_transition_t *target = s->table[index[b]].next_table;
        /* Neighbouring bytes mostly share a target. */
        if (distinct == 0 || seen[k].target != target)
            for (k = 0; k < distinct && seen[k].target != target;)
                ++k;
        if (k == distinct)
            seen[distinct++] = tally{target, b, 0};
        seen[k].count += 1;
    }
    for (int j = 1; j < distinct; ++j)
        if (seen[j].count > seen[best].count)
            best = j;
    return seen[best].first;
}

int zq_scan_first_accepting_skipping(int *out, int base, zq_scanner_t *scanner,
                                     const unsigned char *text, int len, zq_superstate_t *home,
                                     const zq_byte_finder *leave)
{
    if (!scanner->current)
        return -1;
    if (len <= 0)
        return 2;
    zq_t *machine = scanner->machine;
    const uint8_t *const index = zq_machine_record_of(machine)->byte_index;
    zq_superstate_t *present = scanner->current;
    zq_machine_record *record = zq_machine_record_of(machine);
    if (record->sim_credit > 0) {
        const int rc =
            zq_scan_skipping_by_sim(machine, present, text, 0, len, home, leave, out, base);
        if (rc != -3) {
            zq_terminate_system(scanner);
            return rc;
        }
    }
    present->pins -= 1;
    scanner->current = nullptr;
    int counted = -1; /* no miss yet */
    for (int i = 0;; ++i) {
        if (present == home) {
            i = zq_byte_finder_next(leave, text, i, len);
            if (i >= len)
                break;
        }
        unsigned char b = text[i];
        zq_transition_t *e = &present->table[index[b]];
        while (!e->next_table) {
            if (e->instruction == ZQ_INSTR_MISS) {
                /* Superstates that do not stay long enough to be used
                 * again: the rest goes by simulation, and so do the next
                 * scans, for a while. */
                if (zq_scan_thrashes(record, present, i, &counted)) {
                    const int rc =
                        zq_scan_skipping_by_sim(machine, present, text, i, len, home, leave, out, base);
                    if (rc != -3)
                        return rc;
                }
                e = zq_handle_cache_miss(machine, present, b,
                                         reinterpret_cast<zq_dfa_edge_t *>(e->info));
                if (!e)
                    return -1;
                continue;
            }
            zq_scan_took(record, i, counted);
            return e->instruction == ZQ_INSTR_FAIL ? 1 : -1;
        }
        present = zq_scan_superstate_of(e->next_table);
        if (e->info) {
            zq_scan_took(record, i + 1, counted);
            *out = base + i + 1;
            present->pins += 1;
            scanner->current = present;
            return 0;
        }
        if (i + 1 >= len)
            break;
    }
    zq_scan_took(record, len, counted);
    present->pins += 1;
    scanner->current = present;
    return 2;
}

void zq_scan_rest_on(zq_scanner_t *scanner, zq_superstate_t *s)
{
    zq_terminate_system(scanner);
    s->pins += 1;
    scanner->current = s;
}

/* ------------------------------------------------------------------ */
/* Fixed strings of byte sets                                           */
/* ------------------------------------------------------------------ */

static inline bool zq_set_has(zq_bitset_t set, unsigned char c)
{
    return (set[c / 32] & zq_subset_singletons[c % 32]) != 0;
}

/* Sets out->length to length when one of the first length sets has one
 * or two members, with the anchors; to 0 otherwise. */
static void zq_set_string_anchors(zq_set_string *out, int length)
{
    out->length = 0;
    int anchors = 0;
    for (int k = 0; k < length; ++k) {
        unsigned char bytes[2];
        int members = 0;
        for (int c = 0; c < 256 && members <= 2; ++c)
            if (zq_set_has(out->sets[k], static_cast<unsigned char>(c))) {
                if (members < 2)
                    bytes[members] = static_cast<unsigned char>(c);
                ++members;
            }
        if (members == 0)
            return; /* matches nothing; the automaton knows that best */
        if (members > 2)
            continue;
        /* The first and the last such position: their pairs are rarer
         * than two neighbours, which tend to go together. */
        const int slot = anchors == 0 ? 0 : 1;
        out->anchor[slot] = k;
        out->anchor_bytes[slot][0] = bytes[0];
        out->anchor_bytes[slot][1] = bytes[members - 1];
        if (anchors == 0) {
            out->anchor[1] = k;
            out->anchor_bytes[1][0] = bytes[0];
            out->anchor_bytes[1][1] = bytes[members - 1];
        }
        ++anchors;
    }
    if (anchors > 0)
        out->length = length;
}

void zq_set_string_of(zq_rexp_node_t *tree, zq_set_string *out)
{
    out->length = 0;
    int length = 0;
    /* Literals come out of the parser as concatenations leaning right. */
    zq_rexp_node_t *n = tree;
    while (n && n->type == r_concat && n->left && n->left->type == r_cset) {
        if (length == ZQ_SET_STRING_LONGEST || !n->left->cset)
            return;
        out->sets[length++] = n->left->cset;
        n = n->right;
    }
    if (!n || n->type != r_cset || !n->cset || length == ZQ_SET_STRING_LONGEST)
        return;
    out->sets[length++] = n->cset;
    zq_set_string_anchors(out, length);
}

int zq_lead_string_match(const zq_rexp_node_t *tree, const unsigned char *text, int at, int end)
{
    const zq_rexp_node_t *n = tree;
    int p = at;
    for (;;) {
        const bool chain = n->type == r_concat && n->iv != ZQ_UTF8_CHARACTER;
        p = zq_utf8_piece_end(chain ? n->left : n, text, p, end);
        if (p < 0 || !chain)
            return p;
        n = n->right;
    }
}

/* A piece of a string of characters: a byte set, or a UTF-8 character. */
static bool zq_string_piece_p(const zq_rexp_node_t *n)
{
    return n && ((n->type == r_cset && n->cset) ||
                 ((n->type == r_alternate || n->type == r_concat) && n->iv == ZQ_UTF8_CHARACTER));
}

void zq_lead_string_of(zq_rexp_node_t *tree, zq_set_string *out, int *least, int *most)
{
    out->length = 0;
    /* The run under way and the best so far, by their first piece. */
    int run = 0, run_least = 0, run_most = 0;
    int best = 0, best_least = 0, best_most = 0;
    int sets = 0, characters = 0; /* pieces read */
    zq_set_string runs;
    zq_rexp_node_t *n = tree;
    for (;;) {
        const bool chain = n && n->type == r_concat && n->iv != ZQ_UTF8_CHARACTER;
        zq_rexp_node_t *piece = chain ? n->left : n;
        if (!zq_string_piece_p(piece))
            return;
        if (piece->type == r_cset) {
            if (run == 0) {
                run_least = sets + characters;
                run_most = sets + 4 * characters;
            }
            if (run < ZQ_SET_STRING_LONGEST && best < 8)
                runs.sets[run++] = piece->cset;
            ++sets;
        } else {
            run = 0;
            ++characters;
        }
        if (run > best && best < 8) {
            best = run;
            best_least = run_least;
            best_most = run_most;
            memcpy(out->sets, runs.sets, (size_t)run * sizeof runs.sets[0]);
        }
        if (!chain)
            break;
        n = n->right;
    }
    /* Strings of byte sets alone are the set strings' and the literal
     * sets' to find. */
    if (characters == 0 || best == 0)
        return;
    zq_set_string_anchors(out, best);
    *least = best_least;
    *most = best_most;
}

static bool zq_set_string_at(const zq_set_string *string, const unsigned char *text, int p)
{
    for (int k = 0; k < string->length; ++k)
        if (!zq_set_has(string->sets[k], text[p + k]))
            return false;
    return true;
}

int zq_set_string_find(const zq_set_string *string, const unsigned char *text, int from, int to)
{
    const int last = to - string->length; /* the last possible start */
    int p = from;
#if defined(__SSE2__)
    const int a0 = string->anchor[0];
    const int a1 = string->anchor[1];
    const __m128i x0 = _mm_set1_epi8(static_cast<char>(string->anchor_bytes[0][0]));
    const __m128i y0 = _mm_set1_epi8(static_cast<char>(string->anchor_bytes[0][1]));
    const __m128i x1 = _mm_set1_epi8(static_cast<char>(string->anchor_bytes[1][0]));
    const __m128i y1 = _mm_set1_epi8(static_cast<char>(string->anchor_bytes[1][1]));
    /* Sixteen starts at a time; a block of starts up to last reads below to. */
    auto block = [&](int q) {
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + q + a0));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + q + a1));
        const __m128i hit0 = _mm_or_si128(_mm_cmpeq_epi8(b0, x0), _mm_cmpeq_epi8(b0, y0));
        const __m128i hit1 = _mm_or_si128(_mm_cmpeq_epi8(b1, x1), _mm_cmpeq_epi8(b1, y1));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(hit0, hit1)));
    };
    auto first_in = [&](int base, unsigned bits) {
        for (; bits; bits &= bits - 1)
            if (zq_set_string_at(string, text, base + __builtin_ctz(bits)))
                return base + __builtin_ctz(bits);
        return -1;
    };
    for (; p + 15 <= last; p += 16)
        if (const int at = first_in(p, block(p)); at >= 0)
            return at;
    /* The starts left, by one block that ends at last and overlaps starts
     * already tried, where the subject holds one: short subjects are the
     * common case of a call per line. */
    if (p <= last && last - 15 >= from)
        return first_in(p, block(last - 15) >> (p - (last - 15)));
#endif
    for (; p <= last; ++p)
        if (zq_set_string_at(string, text, p))
            return p;
    return -1;
}

/* ------------------------------------------------------------------ */
/* Matches begun so far                                                 */
/* ------------------------------------------------------------------ */

/* The star's states: the start state, whose one edge leads to the star's
 * loop state, whose edge over every byte leads to the state after it. */
static bool zq_scan_star_states(zq_t *machine, zq_nfa_state_t *star[3])
{
    zq_nfa_state_t *start = machine->start_state;
    if (!start || !start->edges || start->edges->next || start->edges->kind != zq_edge_epsilon)
        return false;
    zq_nfa_state_t *loop = start->edges->dest;
    zq_nfa_state_t *after = nullptr;
    for (zq_nfa_edge_t *e = loop->edges; e; e = e->next)
        if (e->kind == zq_edge_cset) {
            const zq_bitset_t set = reinterpret_cast<zq_bitset_t>(e->label);
            bool every = after == nullptr && set;
            for (int w = 0; every && w < 8; ++w)
                every = set[w] == ~0u;
            if (!every)
                return false;
            after = e->dest;
        }
    if (!after || after == loop || after == start)
        return false;
    bool back = false;
    for (zq_nfa_edge_t *e = after->edges; e; e = e->next)
        back = back || (e->kind == zq_edge_epsilon && e->dest == loop);
    star[0] = start;
    star[1] = loop;
    star[2] = after;
    return back;
}

int zq_scan_stop_seeding(zq_scanner_t *scanner)
{
    zq_superstate_t *s = scanner->current;
    if (!s)
        return -1;
    zq_t *machine = scanner->machine;
    zq_nfa_state_t *star[3];
    if (!zq_scan_star_states(machine, star))
        return 1;
    /* The members kept, in the chain's order, then consed back from the
     * last: the chain is interned, so equal sets meet in one superset. */
    int count = 0;
    for (zq_superset_t *c = s->superset; c && c->state; c = c->rest)
        ++count;
    zq_nfa_state_t *local[64];
    zq_nfa_state_t **kept = count <= 64 ? local
                                        : static_cast<zq_nfa_state_t **>(
                                              zq_malloc((size_t)count * sizeof(zq_nfa_state_t *)));
    if (!kept) {
        zq_terminate_system(scanner);
        return -1;
    }
    int n = 0;
    for (zq_superset_t *c = s->superset; c && c->state; c = c->rest)
        if (c->state != star[0] && c->state != star[1] && c->state != star[2])
            kept[n++] = c->state;
    if (n == 0) {
        if (kept != local)
            zq_free(kept);
        zq_terminate_system(scanner);
        return 2;
    }
    zq_superset_t *set = zq_superset_cons(machine, nullptr, nullptr);
    for (int i = n - 1; set && i >= 0; --i) {
        zq_superset_t *cell = zq_superset_cons(machine, kept[i], set);
        if (!cell && set->state) {
            set->refs += 1;
            zq_release_superset(machine, set);
        }
        set = cell;
    }
    if (kept != local)
        zq_free(kept);
    zq_superstate_t *next = set ? set->superstate : nullptr;
    if (set && (!next || next->machine_id != static_cast<int>(machine->machine_id))) {
        set->refs += 1;
        next = zq_superstate(machine, set);
        zq_release_superset(machine, set);
    }
    if (!next) {
        zq_terminate_system(scanner);
        return -1;
    }
    zq_scan_rest_on(scanner, next);
    return 0;
}
