// SPDX-License-Identifier: MIT
// Known-hard patterns at growing subject sizes: how time grows.
//
// Each case runs regnexec at sizes 10, 100, 1 000 and 10 000 (the cases
// that grow exponentially at 8, 16, 24 and 32).  A size whose
// time, extrapolated from the two sizes before it, would pass
// ZQ_BENCH_HOSTILE_LIMIT seconds per iteration (default 20) is skipped and
// reported as such.  After the runs a table prints the time per call at
// every size and the growth factor from each size to the next.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "zqint.h"

namespace {

// The record's tag is shared with the internal function zq_regmatch.
using Register = struct zq_regmatch;

std::string repeat(const std::string &unit, int n)
{
    std::string s;
    while (static_cast<int>(s.size()) < n)
        s += unit;
    s.resize(static_cast<size_t>(n));
    return s;
}

struct Hostile {
    const char *name;
    const char *pattern;
    int cflags;
    std::string (*subject)(int n);
    int expect;        // 0 match, 1 no match
    bool small = false; // grows too fast for the usual sizes: 8, 16, 24, 32
};

const Hostile kCases[] = {
    {"nested-plus (a+)+b", "(a+)+b", ZQ_REG_EXTENDED, [](int n) { return repeat("a", n); }, 1},
    {"nested-plus-match (a+)+b", "(a+)+b", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n - 1) + "b"; }, 0},
    {"alt-in-star (a|aa)*c", "(a|aa)*c", ZQ_REG_EXTENDED, [](int n) { return repeat("a", n); }, 1},
    {"backref-star (a*)*\\1b", "(a*)*\\1b", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n); }, 1},
    {"overlapping (a|ab|abc|b|bc|c)*d", "(a|ab|abc|b|bc|c)*d", ZQ_REG_EXTENDED,
     [](int n) { return repeat("abc", n); }, 1},
    {"overlapping-match (ab|a|b)*$", "(ab|a|b)*$", ZQ_REG_EXTENDED,
     [](int n) { return repeat("ab", n); }, 0},
    {"nested-star ((a|b)*)*c", "((a|b)*)*c", ZQ_REG_EXTENDED,
     [](int n) { return repeat("ab", n); }, 1},
    {"long-backref ^(.*)\\1$", "^(.*)\\1$", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n); }, 0},
    {"long-backref-miss (a+)\\1b", "(a+)\\1b", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n); }, 1},
    {"backref-star-match (a*)*\\1b", "(a*)*\\1b", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n - 1) + "b"; }, 0},
    {"backref-odd ^(a+)\\1$", "^(a+)\\1$", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n + 1); }, 1},
    {"nested-star-match ((a|b)*)*c", "((a|b)*)*c", ZQ_REG_EXTENDED,
     [](int n) { return repeat("ab", n - 1) + "c"; }, 0},
    {"anchor-in-interval x(.?){7,}^", "x(.?){7,}^", ZQ_REG_EXTENDED,
     [](int n) { return "x" + repeat("a", n - 1); }, 1},
    {"literal-miss abcd", "abcd", ZQ_REG_EXTENDED, [](int n) { return repeat("abc", n); }, 1},
    // The rest x?(.) cannot match the empty stretch left to it however the
    // run was divided among the iterations: one division must answer for
    // all of them.
    {"enumeration ((a)|(aa))+x?(.)", "((a)|(aa))+x?(.)", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n); }, 0},
    // The same with an anchor that fails after every division of the run.
    {"nested-star-anchor (b*)*$", "(b*)*$", ZQ_REG_EXTENDED,
     [](int n) { return repeat("b", n - 1) + "a"; }, 0},
    // Nested repetitions of groups between literals, from a slow fuzz unit.
    {"nested-groups ^([^!]+!)?([^!]+.|$^)+!([^!]+!)([^!]+)x", "^([^!]+!)?([^!]+.|$^)+!([^!]+!)([^!]+)x",
     ZQ_REG_EXTENDED, [](int n) { return repeat("ab!", n); }, 1},
};

constexpr int kSizes[] = {10, 100, 1000, 10000};
constexpr int kSmallSizes[] = {8, 16, 24, 32};

const int *sizes_of(const Hostile &h) { return h.small ? kSmallSizes : kSizes; }

// The size before this one in the case's series, or 0.
int size_before(const Hostile &h, int size)
{
    const int *sizes = sizes_of(h);
    for (int i = 1; i < 4; ++i)
        if (sizes[i] == size)
            return sizes[i - 1];
    return 0;
}

// Seconds per call, by case and size, of the runs so far.
std::map<std::pair<int, int>, double> measured;

double limit_seconds()
{
    const char *v = getenv("ZQ_BENCH_HOSTILE_LIMIT");
    return v && *v ? atof(v) : 20.0;
}

// The time a size would take, from the growth between the two sizes below.
double predicted(int which, int size)
{
    const Hostile &h = kCases[which];
    const int one = size_before(h, size);
    if (!one)
        return 0.0;
    auto below = measured.find({which, one});
    if (below == measured.end())
        return INFINITY; // skipped below: skip too
    const int two = size_before(h, one);
    auto further = two ? measured.find({which, two}) : measured.end();
    const double ratio = static_cast<double>(size) / one;
    double growth = further == measured.end() || further->second <= 0
                        ? ratio
                        : std::max(ratio, below->second / further->second);
    return below->second * growth;
}

void run_case(benchmark::State &state, int which, int size)
{
    const Hostile &h = kCases[which];
    if (predicted(which, size) > limit_seconds()) {
        state.SkipWithError("skipped: the sizes below predict more than the time limit");
        return;
    }
    zq_regex re;
    if (zq_posix_regcomp(&re, h.pattern, h.cflags) != 0) {
        state.SkipWithError("pattern does not compile");
        return;
    }
    const std::string subject = h.subject(size);
    Register m[4];
    double total = 0;
    long calls = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = zq_posix_regnexec(&re, static_cast<int>(subject.size()), subject.data(), 4, m, 0);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++calls;
        benchmark::DoNotOptimize(rc);
        if (rc != h.expect) {
            state.SkipWithError("wrong answer");
            break;
        }
    }
    zq_posix_regfree(&re);
    if (calls)
        measured[{which, size}] = total / static_cast<double>(calls);
    state.SetComplexityN(size);
}

void print_table()
{
    printf("\nseconds per call (growth from the size before in brackets)\n");
    for (bool small : {false, true}) {
        bool any = false;
        for (const Hostile &h : kCases)
            any = any || h.small == small;
        if (!any)
            continue;
        printf("%-40s", "case");
        for (int size : small ? kSmallSizes : kSizes)
            printf(" %18d", size);
        printf("\n");
        for (int which = 0; which < static_cast<int>(sizeof kCases / sizeof kCases[0]); ++which) {
            if (kCases[which].small != small)
                continue;
            printf("%-40s", kCases[which].name);
            double prev = 0;
            for (int i = 0; i < 4; ++i) {
                auto it = measured.find({which, sizes_of(kCases[which])[i]});
                if (it == measured.end()) {
                    printf(" %18s", "skipped");
                    prev = 0;
                    continue;
                }
                char cell[64];
                if (prev > 0)
                    snprintf(cell, sizeof cell, "%.3g (x%.0f)", it->second, it->second / prev);
                else
                    snprintf(cell, sizeof cell, "%.3g", it->second);
                printf(" %18s", cell);
                prev = it->second;
            }
            printf("\n");
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    for (int which = 0; which < static_cast<int>(sizeof kCases / sizeof kCases[0]); ++which)
        for (int i = 0; i < 4; ++i)
            benchmark::RegisterBenchmark((std::string(kCases[which].name) + "/" +
                                          std::to_string(sizes_of(kCases[which])[i]))
                                             .c_str(),
                                         run_case, which, sizes_of(kCases[which])[i])
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
