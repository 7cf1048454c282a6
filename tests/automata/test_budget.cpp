// SPDX-License-Identifier: MIT
// The byte budget under load: a machine whose DFA has thousands of states
// scans a megabyte of random text through a cache far too small for it.
// Every answer is checked against a plain NFA simulation, the charged
// bytes against the budget, and the cache against its invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "cache_check.hpp"

namespace {

using zqtest::OwnCache;
using zqtest::Pattern;

// (a|b)*a followed by twelve (a|b): the text twelve bytes back from the
// end is an 'a'.
constexpr int kTail = 12;

std::string pattern()
{
    std::string p = "(a|b)*a";
    for (int i = 0; i < kTail; ++i)
        p += "(a|b)";
    return p;
}

// The NFA of that pattern, simulated with one bit per state: bit 0 is the
// looping start, bit k (1..13) means "the 'a' was k-1 bytes ago".
struct Simulation {
    uint32_t states = 1;
    void step(unsigned char c)
    {
        if (c != 'a' && c != 'b') {
            states = 0;
            return;
        }
        uint32_t next = states & 1; // (a|b)* keeps the start
        if ((states & 1) && c == 'a')
            next |= 2;
        next |= (states << 1) & ~uint32_t{3} & ((uint32_t{1} << (kTail + 2)) - 1);
        states = next;
    }
    bool accepting() const { return (states >> (kTail + 1)) & 1; }
};

const unsigned char *at(const std::string &s, size_t pos)
{
    return reinterpret_cast<const unsigned char *>(s.data()) + pos;
}

void run(int budget, size_t text_size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string text(text_size, 'a');
    for (char &c : text)
        c = (rng() & 1) ? 'a' : 'b';

    OwnCache cache(budget);
    Pattern p(cache, pattern());
    ASSERT_NE(p.machine(), nullptr);
    zq_scanner_t sc;
    zq_init_system(&sc, p.machine());
    ASSERT_EQ(zq_start_superstate(&sc), 0);

    // The budget is soft: it may be passed by the superstate allocated when
    // nothing else can be reclaimed (the scanner's own is pinned), and by
    // what is not a superstate: the supersets and their index, classes and
    // DFA edges of the few superstates kept, and the machine's start set.
    const int slack = zq_superstate_size(256) + 24 * 1024;
    int worst = 0;
    Simulation sim;
    size_t pos = 0;
    long calls = 0;
    while (pos < text.size()) {
        size_t piece = 1 + rng() % 4096;
        if (piece > text.size() - pos)
            piece = text.size() - pos;
        int len = static_cast<int>(piece);
        int kind = static_cast<int>(rng() % 4);
        SCOPED_TRACE("call " + std::to_string(calls) + " at " + std::to_string(pos) + ", kind " +
                     std::to_string(kind) + ", length " + std::to_string(len));
        if (kind == 0) {
            for (size_t i = 0; i < piece; ++i)
                sim.step(text[pos + i]);
            ASSERT_EQ(zq_fit_p(&sc, at(text, pos), len), sim.accepting() ? 0 : 2);
            pos += piece;
        } else if (kind == 1) {
            int want_out = -1;
            for (size_t i = 0; i < piece; ++i) {
                sim.step(text[pos + i]);
                if (sim.accepting())
                    want_out = static_cast<int>(pos + i + 1);
            }
            int out = -1;
            ASSERT_EQ(zq_longest(&out, static_cast<int>(pos), &sc, at(text, pos), len), 2);
            ASSERT_EQ(out, want_out);
            pos += piece;
        } else if (kind == 2) {
            for (size_t i = 0; i < piece; ++i)
                sim.step(text[pos + i]);
            ASSERT_EQ(zq_advance(&sc, at(text, pos), len), 0);
            pos += piece;
        } else {
            // Stops before the first byte that reaches a final superstate.
            size_t stop = piece;
            Simulation probe = sim;
            for (size_t i = 0; i < piece; ++i) {
                probe.step(text[pos + i]);
                if (probe.accepting()) {
                    stop = i;
                    break;
                }
            }
            int r = zq_match_here_p(&sc, at(text, pos), len);
            ASSERT_EQ(r, stop < piece ? 0 : 2);
            for (size_t i = 0; i < stop; ++i)
                sim.step(text[pos + i]);
            pos += stop;
        }
        ++calls;
        ASSERT_NE(sc.current, nullptr);
        ASSERT_EQ(sc.current->pins, 1);
        worst = std::max(worst, cache->charged - budget);
        ASSERT_LE(cache->charged, budget + slack);
        ASSERT_CACHE_OK(cache.get());
    }
    // The budget is far too small for this DFA: superstates were freed
    // all along, and only a few remain.
    EXPECT_LE(cache->superstate_count * zq_superstate_size(256), budget + slack);
    zq_terminate_system(&sc);
    ::testing::Test::RecordProperty("worst_overshoot", worst);
}

TEST(Budget, OneSuperstateBudgetOverAMegabyte)
{
    run(zq_superstate_size(256), 1 << 20, 1);
}

TEST(Budget, DefaultBudgetOverAMegabyte)
{
    run(524288, 1 << 20, 2);
}

} // namespace
