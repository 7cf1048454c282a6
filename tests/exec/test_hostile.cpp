// SPDX-License-Identifier: MIT
// Patterns and subjects built to make a matcher blow up: each must give
// the plain answer (the benchmark bench_hostile --rows times them).
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.hpp"
#include "answers.hpp"
#include "posix_cases.hpp"
#include "zqint.h"

namespace {

using namespace zqtest;

std::string times(const std::string &unit, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += unit;
    return s;
}

struct Hostile {
    const char *name;
    std::string pattern;
    std::string subject;
    std::string first; // register 0 and the first groups, as show() prints them
};

std::vector<Hostile> hostile_cases()
{
    return {
        {"empty alternatives under an interval", "(a" + times("|", 7) + "){10}", "", "(0,0)(0,0)"},
        {"empty alternatives before a failing tail", "(ab|" + times("|", 13) + "|bad){5,}a",
         "aaaaab", "(0,1)(0,0)"},
        {"interval at the largest bound", "a{32767}", times("a", 100000), "(0,32767)"},
        // No maximum is 32767 too: the search stops there.
        {"interval without a maximum past 32767", "a{1000,}", times("a", 40000), "(0,32767)"},
        {"interval past 32767 after a star", "x*a{30000,}", times("a", 40000), "(0,32767)"},
        {"nested intervals, too short", "(a{100}){100}", times("a", 1000), "NOMATCH"},
        {"nested intervals", "(a{100}){100}", times("a", 12000), "(0,10000)(9900,10000)"},
        {"counted groups before a star", "(a{10}){3}b*", times("a", 100000), "(0,30)(20,30)"},
        {"thousands of groups", times("(a)", 3333), times("a", 3333), "(0,3333)(0,1)(1,2)"},
        {"a group and its repetition over a long text", "(.*)\\1", times("abcdefg ", 1250),
         "(0,10000)(0,5000)"},
        {"a group and its repetition, odd text", "(.*)\\1", times("abcdefg ", 1250) + "x",
         "(0,10000)(0,5000)"},
        {"a group, its repetition, then more", "(.*)\\1x", "ab" + times("zy", 100) + "abx",
         "(204,205)(204,204)"},
        {"a group, its repetition, then more, found later", "(.*)\\1x",
         times("qr", 100) + "abcabcx", "(200,207)(200,203)"},
        {"a million stars in a row", times("a*", 1000000), times("a", 1000), "(0,1000)"},
        {"stars in a row around a group", times("[ab]*", 1000) + "(c)" + times("[ab]*", 1000) + "x",
         times("ab", 500) + "c" + times("ba", 500), "NOMATCH"},
        {"stars in a row around a group, matching", times("[ab]*", 1000) + "(c)" + times("[ab]*", 1000),
         times("ab", 500) + "c" + times("ba", 500), "(0,2001)(1000,1001)"},
        {"deeply nested stars", times("(", 333) + "a" + times(")*", 333), times("a", 100),
         "(0,100)(0,100)(0,100)"},
    };
}

TEST(Hostile, PlainAnswers)
{
    for (const Hostile &h : hostile_cases()) {
        Pattern p(h.pattern, E);
        ASSERT_EQ(p.rc, 0) << h.name;
        std::string got = exec(p, h.subject);
        EXPECT_EQ(got.substr(0, h.first.size()), h.first) << h.name;
    }
}

} // namespace

namespace {

// Past the ceiling on what one machine may hold, building more of it fails
// as memory running out does: the call answers REG_ESPACE at once, and the
// same pattern runs again once there is room.
TEST(Hostile, MachineCeilingGivesEspace)
{
    std::string pattern;
    Rng rng(3);
    for (int i = 0; i < 3000; ++i)
        pattern += (i ? "|" : "") + random_word(rng);
    // One alternative that is not a literal keeps the list off the
    // multi-string search: the machine must be built.
    pattern += "|q+z";
    std::string subject = times("xyzzy plover ", 50) + "end";
    const size_t saved = zq_machine_limit;
    zq_machine_limit = 64 * 1024;
    {
        Pattern p(pattern, E);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(exec(p, subject), "ERROR " + std::to_string(ZQ_REG_ESPACE));
    }
    zq_machine_limit = saved;
    Pattern p(pattern, E);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(exec(p, subject), "NOMATCH");
}

} // namespace

namespace {

// A pattern whose states do not fit the thread's cache makes its calls
// build evicted states again and again: its room grows until they fit, and
// goes with the pattern.
TEST(Hostile, ThrashingPatternGetsRoomBackAfterRegfree)
{
    std::string pattern;
    Rng rng(8);
    std::vector<std::string> words;
    for (int i = 0; i < 150; ++i)
        words.push_back(random_word(rng));
    for (const std::string &w : words)
        pattern += (pattern.empty() ? "" : "|") + w;
    pattern += "|q+z"; // not a literal: the list runs on superstates
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += words[rng.below(words.size())] + (i % 7 ? " " : "\n");
    {
        Pattern warm("x+", E); // the thread's cache exists from here on
        // (a fixed string alone would not make it)
        exec(warm, "x");
    }
    const int base = zq_thread.cache->budget;
    {
        Pattern p(pattern, E);
        ASSERT_EQ(p.rc, 0);
        std::vector<Reg> regs(1);
        for (int round = 0; round < 3; ++round)
            for (size_t at = 0; at < text.size();) {
                if (zq_posix_regnexec(&p.re, (int)(text.size() - at), text.data() + at, 1, regs.data(),
                                      at ? ZQ_REG_NOTBOL : 0) != 0)
                    break;
                at += (size_t)(regs[0].rm_eo > 0 ? regs[0].rm_eo : 1);
            }
        EXPECT_GT(zq_thread.cache->budget, base + ZQ_BINDING_BUDGET);
    }
    EXPECT_EQ(zq_thread.cache->budget, base);
}

} // namespace

namespace {

// The shortcuts a search takes when memory allows (lists of where parts
// may end or begin) must not change its answer when they cannot be made:
// with any one allocation failing, a call answers REG_ESPACE or what it
// answers with all the memory it wants.  Repetitions counted from the
// middle of their iterations are where it went wrong once.
TEST(Hostile, ShortcutsLostToMemoryKeepTheAnswer)
{
    const char *const patterns[] = {"((aa)|a){3}", "(a|aa){3}", "(a|aa){3}b*", "(a{2}|b){2,3}c?",
                                    "x*(ab|a){2,}"};
    const char *const subjects[] = {"aaaa", "aaaaa", "abab aab", "aabaa"};
    for (const char *pattern : patterns)
        for (const char *subject : subjects) {
            FreshAutomata fresh;
            Pattern p(pattern, E);
            ASSERT_EQ(p.rc, 0) << pattern;
            const std::string want = exec(p, subject);
            zqtest::sweep_alloc_failures([&](long at) {
                FreshAutomata again;
                const std::string got = exec(p, subject);
                if (got != "ERROR " + std::to_string(ZQ_REG_ESPACE)) {
                    EXPECT_EQ(got, want) << "/" << pattern << "/ on " << subject << ", failing at " << at;
                }
                return true;
            });
        }
}

} // namespace

namespace {

// In newline mode a pattern that cannot span a line end and must hold a
// run of bytes skips the lines without it; the answers stay those of the
// plain path, from every start.
TEST(Hostile, LinesWithoutTheInfixAreSkipped)
{
    const char *const patterns[] = {"[a-z]+ing[[:blank:]]", "[^x]*abc", "(ab)cd[0-9]?", "[a-z]*ab$",
                                    "^[a-z]+ing", "x.*yz.", "(q|z)*ing\\>"};
    const std::string subject = "sing\nthe thing is\nabcd1 xabc\nzzab\nxxyz!\nsinging\nqzing\nend";
    for (const char *pattern : patterns) {
        Pattern p(pattern, E | NL);
        ASSERT_EQ(p.rc, 0) << pattern;
        for (size_t from = 0; from <= subject.size(); ++from) {
            const std::string rest = subject.substr(from);
            const int saved = zq_speed_paths;
            zq_speed_paths = 0;
            const std::string plain = exec(p, rest, from ? ZQ_REG_NOTBOL : 0);
            zq_speed_paths = saved;
            EXPECT_EQ(exec(p, rest, from ? ZQ_REG_NOTBOL : 0), plain)
                << "/" << pattern << "/ from " << from;
        }
    }
}

} // namespace
