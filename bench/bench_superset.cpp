// SPDX-License-Identifier: MIT
// Cost of interning supersets as their number grows.
//
// Each run interns N supersets of one machine in a cache of its own and
// gives them back.  Three shapes:
//   - Chain: one set of N states, N cells each consed onto the last;
//   - Singletons: N one-state sets, all sharing the empty set as rest, so
//     their keys differ only in the state;
//   - Hits: the N cells of a chain consed again while they exist, which
//     finds every one of them.
// The time per superset should stay flat from 1e3 to 1e5 (the complexity
// line should read O(N)).
#include <benchmark/benchmark.h>

#include <vector>

#include "zqint.h"

namespace
{

// A cache filled in like the library's own, with a budget nothing reaches,
// and a machine of n states made in it.
struct Setup {
    zq_cache_t cache{};
    zq_t *machine = nullptr;
    std::vector<zq_nfa_state_t *> states;

    explicit Setup(int n)
    {
        zq_cache_t *model = zq_default_cache;
        cache.superset_rules = model->superset_rules;
        cache.instructions = model->instructions;
        cache.charset_size = model->charset_size;
        cache.budget = 1 << 30;
        zq_default_cache = &cache;
        machine = zq_make_zq(256);
        zq_default_cache = model;
        states.resize(static_cast<size_t>(n));
        for (int i = n - 1; i >= 0; --i) {
            states[static_cast<size_t>(i)] = zq_nfa_state(machine);
            states[static_cast<size_t>(i)]->id = i;
        }
    }
    ~Setup()
    {
        zq_free_zq(machine);
        if (cache.empty_set)
            zq_cache_free(&cache, sizeof(zq_superset_t), cache.empty_set);
    }
    zq_superset_t *empty() { return zq_superset_cons(machine, nullptr, nullptr); }

    // The set of every state, consed from the highest id down.
    zq_superset_t *chain()
    {
        zq_superset_t *set = empty();
        for (size_t i = states.size(); i-- > 0;)
            set = zq_superset_cons(machine, states[i], set);
        return set;
    }
};

void finish(benchmark::State &state, Setup &s)
{
    if (s.cache.charged != static_cast<int>(sizeof(zq_superset_t)))
        state.SkipWithError("supersets left behind");
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_Chain(benchmark::State &state)
{
    Setup s(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        zq_superset_t *set = s.chain();
        benchmark::DoNotOptimize(set);
        set->refs += 1;
        zq_release_superset(s.machine, set);
    }
    finish(state, s);
}

void BM_Singletons(benchmark::State &state)
{
    Setup s(static_cast<int>(state.range(0)));
    std::vector<zq_superset_t *> sets(s.states.size());
    for (auto _ : state) {
        zq_superset_t *empty = s.empty();
        for (size_t i = 0; i < s.states.size(); ++i) {
            sets[i] = zq_superset_cons(s.machine, s.states[i], empty);
            sets[i]->refs += 1;
        }
        for (zq_superset_t *set : sets)
            zq_release_superset(s.machine, set);
    }
    finish(state, s);
}

void BM_Hits(benchmark::State &state)
{
    Setup s(static_cast<int>(state.range(0)));
    zq_superset_t *held = s.chain();
    held->refs += 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.chain());
    zq_release_superset(s.machine, held);
    finish(state, s);
}

BENCHMARK(BM_Chain)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);
BENCHMARK(BM_Singletons)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);
BENCHMARK(BM_Hits)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
