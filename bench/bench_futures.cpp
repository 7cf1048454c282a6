// SPDX-License-Identifier: MIT
// Cost of the possible-futures walk from a machine's start state.
//
// The walk follows every simple path of non-consuming edges, so patterns
// whose epsilon graph has many paths between the same states cost
// exponentially more than their size: a run of empty-or-empty groups
// doubles the paths with each group, and a run of (^|$) doubles the
// distinct side-effect lists as well.  The linear cases (a long chain of
// optional bytes, many alternatives) are here for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "zqint.h"

namespace
{

zq_rexp_node_t *byte(int c)
{
    zq_bitset_t set = zq_cset(256);
    set[c / 32] |= zq_subset_singletons[c % 32];
    return zq_mk_r_cset(r_cset, 256, set);
}

// Concatenation of n copies made by make(), leaning right as parsed.
template <class Make> zq_rexp_node_t *run_of(int n, Make make)
{
    zq_rexp_node_t *tree = make();
    for (int i = 1; i < n; ++i)
        tree = zq_mk_r_binop(r_concat, make(), tree);
    return tree;
}

// (|)(|)...: two empty alternatives per group.
zq_rexp_node_t *empty_choices(int n)
{
    return run_of(
        n, [] { return zq_mk_r_monop(r_parens, zq_mk_r_binop(r_alternate, nullptr, nullptr)); });
}

// (^|$)(^|$)...: two side effects per group.
zq_rexp_node_t *anchor_choices(int n)
{
    return run_of(n, [] {
        return zq_mk_r_monop(r_parens, zq_mk_r_binop(r_alternate, zq_mk_r_int(r_conext, '^'),
                                                     zq_mk_r_int(r_conext, '$')));
    });
}

// ((a*)*)*...: stars nested n deep.
zq_rexp_node_t *nested_stars(int n)
{
    zq_rexp_node_t *tree = byte('a');
    for (int i = 0; i < n; ++i)
        tree = zq_mk_r_monop(r_star, zq_mk_r_monop(r_parens, tree));
    return tree;
}

// a?a?a?...: one long epsilon path.
zq_rexp_node_t *optional_bytes(int n)
{
    return run_of(n, [] { return zq_mk_r_monop(r_opt, byte('a')); });
}

// w0|w1|w2|...: one state fanning out to many.
zq_rexp_node_t *alternatives(int n)
{
    zq_rexp_node_t *tree = byte('0');
    for (int i = 1; i < n; ++i)
        tree = zq_mk_r_binop(r_alternate, tree, byte('0' + i % 10));
    return tree;
}

template <zq_rexp_node_t *(*Make)(int)> void start_futures(benchmark::State &state)
{
    zq_rexp_node_t *tree = Make(static_cast<int>(state.range(0)));
    size_t futures = 0, destinations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        zq_t *machine = zq_make_zq(256);
        zq_nfa_state_t *start = nullptr, *end = nullptr;
        if (!machine || !zq_build_nfa(machine, tree, &start, &end)) {
            state.SkipWithError("out of memory building the machine");
            break;
        }
        int id = 0;
        for (zq_nfa_state_t *s = machine->states; s; s = s->next)
            s->id = id++;
        end->flags |= ZQ_STATE_IS_FINAL;
        state.ResumeTiming();

        zq_possible_future_t *list = zq_state_possible_futures(machine, start);
        benchmark::DoNotOptimize(list);

        state.PauseTiming();
        futures = destinations = 0;
        for (zq_possible_future_t *f = list; f; f = f->next, ++futures)
            for (zq_state_set_t *d = f->destinations; d; d = d->rest)
                ++destinations;
        zq_free_zq(machine);
        state.ResumeTiming();
    }
    state.counters["futures"] = static_cast<double>(futures);
    state.counters["destinations"] = static_cast<double>(destinations);
    zq_free_rexp(tree);
}

BENCHMARK(start_futures<empty_choices>)->DenseRange(8, 18, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(start_futures<anchor_choices>)->DenseRange(6, 12, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(start_futures<nested_stars>)->DenseRange(4, 20, 4)->Unit(benchmark::kMillisecond);
// Linear walks with large destination sets.
BENCHMARK(start_futures<optional_bytes>)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(start_futures<alternatives>)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
