/*
 * zqscan.cpp - running a machine's superstates over text fed in pieces.
 *
 * A scanner rests on one superstate between calls and holds one pin on it.
 * During a call the superstates passed through are not pinned: the only
 * thing that can allocate (and so reclaim) is a cache miss, and the miss
 * handler pins the superstate it works on.
 */
#include "zqint.h"

static inline zq_superstate_t *zq_scan_superstate_of(zq_transition_t *table)
{
    return reinterpret_cast<zq_superstate_t *>(reinterpret_cast<char *>(table) -
                                               offsetof(zq_superstate_t, table));
}

enum zq_scan_mode { zq_scan_match_here, zq_scan_fit, zq_scan_longest, zq_scan_advance };

/* The transition loop shared by the four scanning calls; `current` is
 * known to be set and len to be positive. */
template <zq_scan_mode mode>
static inline int zq_scan_run(zq_scanner_t *scanner, const unsigned char *text, int len, int *out,
                              int base)
{
    zq_t *machine = scanner->machine;
    zq_superstate_t *present = scanner->current;
    present->pins -= 1;
    scanner->current = nullptr;

    for (int i = 0; i < len; ++i) {
        unsigned char b = text[i];
        zq_transition_t *e = &present->table[b];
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
        if (e->info) {
            if constexpr (mode == zq_scan_match_here) {
                present->pins += 1;
                scanner->current = present;
                return 0;
            }
            if constexpr (mode == zq_scan_longest)
                *out = base + i + 1;
        }
        present = zq_scan_superstate_of(e->next_table);
    }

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
