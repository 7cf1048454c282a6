// SPDX-License-Identifier: MIT
// Matches found after long stretches: long runs before a literal, long
// lines without a match, bytes of every value, groups, newline mode,
// REG_NOTBOL, leftmost-longest matches that begin before the match that
// ends first, and every match of a long subject in turn.  The subjects are
// longer than the ones matched start by start without automata, so the
// walk over the starts and its automata give these answers; each is
// pinned, and checked against the plain search.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "speed_compare.hpp"
#include "zqint.h"

namespace {

using zqtest::both_ways_differ;
using zqtest::Compiled;
using zqtest::exec_all_with;
using zqtest::exec_nmatch_with;

constexpr int E = ZQ_REG_EXTENDED;
constexpr int NL = ZQ_REG_NEWLINE;
constexpr int NOTBOL = ZQ_REG_NOTBOL;
constexpr int kRun = 5000;

// unit repeated up to count bytes, then tail.
std::string cycle(const std::string &unit, int count, const std::string &tail = "")
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += unit[static_cast<size_t>(i) % unit.size()];
    return s + tail;
}

// Bytes of every value but those of the patterns below, in a fixed order.
std::string noise(int count)
{
    std::string s;
    unsigned x = 12345;
    while (static_cast<int>(s.size()) < count) {
        x = x * 1103515245u + 12345u;
        const unsigned char b = static_cast<unsigned char>(x >> 16);
        if (!strchr("abcdfor\n", b) || b == 0)
            s += static_cast<char>(b);
    }
    return s;
}

struct Case {
    const char *pattern;
    int cflags;
    int eflags;
    std::string subject;
    size_t nmatch;
    std::string expected; // the answer, then the registers asked for
    bool pinned_only = false; // the plain search would take minutes
};

const std::string kN = std::to_string(kRun);
std::string at(int offset) { return std::to_string(kRun + offset); }

const Case kCases[] = {
    // A long run before the literal every match ends with.
    {"a*foo", E, 0, cycle("a", kRun, "foo"), 1, "0 (0," + at(3) + ")"},
    {"a*foo", E, 0, cycle("a", kRun, "foo"), 0, "0 (-7,-7)"},
    {"[ab]*foo", E, 0, cycle("ab", kRun, "foo"), 1, "0 (0," + at(3) + ")"},
    {"(a*)foo", E, 0, cycle("a", kRun, "foo"), 2, "0 (0," + at(3) + ")(0," + kN + ")"},
    {"a*b*foo", E, 0, cycle("a", kRun, "foo"), 1, "0 (0," + at(3) + ")"},
    {"(a*)(b*)foo", E, 0, cycle("a", kRun, "foo"), 3,
     "0 (0," + at(3) + ")(0," + kN + ")(" + kN + "," + kN + ")"},
    {"(a|b)*foo", E, 0, cycle("ab", kRun, "foo"), 2,
     "0 (0," + at(3) + ")(" + at(-1) + "," + kN + ")"},
    {"a*foo", E, 0, cycle("aaaab", kRun, "foo"), 1, "0 (" + kN + "," + at(3) + ")"},
    {"a*foo", E, 0, cycle("a", kRun, "fo"), 1, "1 (-7,-7)"},
    {"a*fo[ox]", E, 0, cycle("a", kRun, "fox"), 1, "0 (0," + at(3) + ")"},
    // Bytes of every value, the match at the end.
    {"a*foo", E, 0, noise(kRun) + "aaafoo", 1, "0 (" + kN + "," + at(6) + ")"},
    {"(a*)foo", E, 0, noise(kRun) + "aaafoo", 2,
     "0 (" + kN + "," + at(6) + ")(" + kN + "," + at(3) + ")"},
    {"[ab]*foo", E, 0, noise(kRun) + "abafoo", 1, "0 (" + kN + "," + at(6) + ")"},
    {"[a-z]*q[0-9]", E, 0, noise(kRun), 1, "1 (-7,-7)"},
    // The leftmost match begins long before the one that ends first: the
    // starts tried in turn would each read the run again.
    {"(a*)b|c", E, 0, cycle("a", kRun, "c"), 2, "0 (" + kN + "," + at(1) + ")(-1,-1)"},
    {"a*b|c", E, 0, cycle("a", kRun, "c"), 1, "0 (" + kN + "," + at(1) + ")"},
    {".*b|c", E, 0, cycle("a", kRun, "c"), 1, "0 (" + kN + "," + at(1) + ")"},
    {"(.*)b|c", E, 0, cycle("a", kRun, "c"), 2, "0 (" + kN + "," + at(1) + ")(-1,-1)"},
    {"(a|b)*c|d", E, 0, cycle("ab", kRun, "d"), 2, "0 (" + kN + "," + at(1) + ")(-1,-1)"},
    {"(a*)foo|b", E, 0, cycle("a", kRun, "b"), 2, "0 (" + kN + "," + at(1) + ")(-1,-1)"},
    {"a*bcd|bc", E, 0, cycle("a", kRun, "bcd"), 1, "0 (0," + at(3) + ")"},
    {"a*ab|b", E, 0, cycle("a", kRun, "b"), 1, "0 (0," + at(1) + ")"},
    // Leftmost-longest: bc ends first, yet the match begun before it wins.
    {"a[ab]*cd|bc", E, 0, "a" + cycle("b", kRun, "cd"), 1, "0 (0," + at(3) + ")"},
    {"(a[ab]*)cd|bc", E, 0, "a" + cycle("b", kRun, "cd"), 2,
     "0 (0," + at(3) + ")(0," + at(1) + ")"},
    {"a[ab]*cd|bc", E, 0, "a" + cycle("b", kRun, "cx"), 1, "0 (" + kN + "," + at(2) + ")"},
    {"(a[ab]*)cd|(bc)", E, 0, "xa" + cycle("b", kRun, "cx"), 3,
     "0 (" + at(1) + "," + at(3) + ")(-1,-1)(" + at(1) + "," + at(3) + ")"},
    // Long lines, in newline mode.
    {"a*foo", E | NL, 0, cycle(std::string(999, 'a') + "\n", kRun), 1, "1 (-7,-7)"},
    {"a*foo", E | NL, 0, cycle(std::string(999, 'a') + "\n", kRun, "aaafoo\n"), 1,
     "0 (" + kN + "," + at(6) + ")"},
    {"^a*foo$", E | NL, 0, cycle(std::string(999, 'a') + "\n", kRun, "aaafoo\nb"), 1,
     "0 (" + kN + "," + at(6) + ")"},
    {"(a*)b", E | NL, 0, cycle(std::string(999, 'a') + "\n", kRun), 2, "1 (-7,-7)(-7,-7)"},
    {"(a|b)*c", E | NL, 0, cycle(std::string(999, 'a') + "\n", kRun, "abc"), 2,
     "0 (" + kN + "," + at(3) + ")(" + at(1) + "," + at(2) + ")"},
    // The last part of every match is a context (or a context or a byte):
    // it fails at every end the run reaches, whatever the start, so no
    // start in the run is tried (the plain search tries each in turn).
    {"[a-z]*foo\\>", E, 0, cycle("abc", kRun, "fooa"), 1, "1 (-7,-7)", true},
    {"[a-z]*foo\\b", E, 0, cycle("abc", kRun, "fooa"), 1, "1 (-7,-7)", true},
    {"\\<a*foo\\>", E, 0, cycle("a", kRun, "fooa"), 1, "1 (-7,-7)", true},
    {"([a-z]*)foo\\>", E, 0, cycle("abc", kRun, "fooa"), 2, "1 (-7,-7)(-7,-7)", true},
    {"a*foo(x|$)", E, 0, cycle("a", kRun, "fooy"), 1, "1 (-7,-7)", true},
    {"a*foo(x|$)", E, 0, cycle("a", kRun, "foo"), 2,
     "0 (0," + at(3) + ")(" + at(3) + "," + at(3) + ")", true},
    {"a*foo(x|$)", E, ZQ_REG_NOTEOL, cycle("a", kRun, "foo"), 1, "1 (-7,-7)", true},
    {"a*foo(x|$)", E | NL, 0, cycle("a", kRun, "foo\nb"), 1, "0 (0," + at(3) + ")", true},
    // It holds further on, at an end of a match begun in the run.
    {"[a-z]*foo\\>", E, 0, cycle("abc", kRun, "fooafoo b"), 1, "0 (0," + at(7) + ")", true},
    {"([a-z]*)foo\\>", E, 0, cycle("abc", kRun, "fooa foo"), 2,
     "0 (" + at(5) + "," + at(8) + ")(" + at(5) + "," + at(5) + ")", true},
    {"\\<a*foo\\B", E, 0, cycle("a", kRun, "foo"), 1, "1 (-7,-7)", true},
    {"\\<a*foo\\B", E, 0, cycle("a", kRun, "fooa"), 1, "0 (0," + at(3) + ")", true},
    // REG_NOTBOL: the anchored branch cannot begin the subject.
    {"^a*foo|a*bar", E, NOTBOL, cycle("a", kRun, "foobar"), 1, "0 (" + at(3) + "," + at(6) + ")",
     true},
    {"^a*foo|a*bar", E, 0, cycle("a", kRun, "foobar"), 1, "0 (0," + at(3) + ")"},
    {"^(a*)foo", E | NL, NOTBOL, cycle("a", kRun, "foo\naafoo"), 2,
     "0 (" + at(4) + "," + at(9) + ")(" + at(4) + "," + at(6) + ")", true},
};

TEST(LongWalks, TableOfShapes)
{
    for (const Case &c : kCases) {
        Compiled p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        EXPECT_EQ(exec_nmatch_with(p, c.subject, c.nmatch, c.eflags, 1), c.expected)
            << c.pattern << " over " << c.subject.size() << " bytes";
        if (!c.pinned_only) {
            EXPECT_EQ(exec_nmatch_with(p, c.subject, c.nmatch, c.eflags, 0), c.expected)
                << c.pattern << " over " << c.subject.size() << " bytes, plain search";
        }
    }
}

// A caller stepping through every match of a long subject gets what the
// plain search gives, match after match.
TEST(LongWalks, EveryMatchInTurn)
{
    struct Stepping {
        const char *pattern;
        std::string subject;
    };
    const Stepping cases[] = {
        {"a*foo", cycle("aaaaaaafoo", kRun)},
        {"a*foo", cycle(std::string(997, 'a') + "foo", kRun)},
        {"(a*)foo", cycle("aaaaaaafoo", kRun)},
        {"[ab]*foo", cycle("abababafoo", kRun)},
        {"a*b*foo", cycle("aaabbbbfoo", kRun)},
        {"a*b", cycle("aaaaaaaaab", kRun)},
        {"abcd|bc", cycle("abcbcabcd", kRun)},
        {"(a[ab]*)cd|(bc)", cycle("abbbcdxbcbbcd", kRun)},
        {"(a*)b|c", cycle("aaacaab", kRun)},
    };
    for (const Stepping &c : cases) {
        Compiled p(c.pattern, E);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        EXPECT_EQ(both_ways_differ(p, c.subject), "") << c.pattern;
    }
    // Pinned: the last of the matches of a*foo over runs of 997.
    Compiled p("a*foo", E);
    const std::string all = exec_all_with(p, cycle(std::string(997, 'a') + "foo", kRun), 1);
    EXPECT_EQ(all.substr(all.rfind('@')), "@4000(0,1000)end 1");
}

// The automaton of "anything, then key" stops beginning matches where it
// is told to: from there it follows only those begun at or before that
// position.
class StopSeeding : public ::testing::Test
{
  protected:
    // The tree of "anything, then" the pattern.
    static zq_rexp_node_t *after_anything(const std::string &pattern)
    {
        zq_rexp_node_t *key = nullptr;
        EXPECT_EQ(zq_parse(&key, reinterpret_cast<const unsigned char *>(pattern.data()),
                           static_cast<int>(pattern.size()), ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr),
                  0);
        zq_bitset_t all = zq_cset(256);
        zq_bitset_universe(256, all);
        return zq_mk_r_binop(r_concat, zq_mk_r_monop(r_star, zq_mk_r_cset(r_cset, 256, all)),
                             key);
    }

    // The last end accepted after stopping at the end of before, reading
    // after; -1 when none, -2 when the machine is not of the shape.
    static int last_end(zq_rexp_node_t *tree, const std::string &before, const std::string &after)
    {
        EXPECT_TRUE(zq_context_automata()); // the thread's automaton cache
        zq_unfa_t *unfa = zq_unfa(zq_basic_uv, tree, 256);
        EXPECT_TRUE(unfa && unfa->machine);
        zq_scanner_t scanner;
        zq_init_system(&scanner, unfa->machine);
        EXPECT_EQ(zq_start_superstate(&scanner), 0);
        EXPECT_EQ(zq_advance(&scanner, reinterpret_cast<const unsigned char *>(before.data()),
                             static_cast<int>(before.size())),
                  0);
        int last = -1;
        const int rc = zq_scan_stop_seeding(&scanner);
        if (rc == 0)
            zq_longest(&last, 0, &scanner, reinterpret_cast<const unsigned char *>(after.data()),
                       static_cast<int>(after.size()));
        zq_terminate_system(&scanner);
        zq_free_unfa(unfa);
        return rc == 1 ? -2 : last;
    }
};

TEST_F(StopSeeding, FollowsOnlyTheMatchesBegunSoFar)
{
    struct Row {
        const char *key;
        const char *before;
        const char *after;
        int last;
    };
    const Row rows[] = {
        {"ab", "xa", "b", 1},      // begun one byte before
        {"ab", "xa", "ab", 2},     // begun where it stopped
        {"ab", "xa", "xab", -1},   // begun after: never
        {"a+b", "aa", "aab", 3},   // under way all along
        {"a+b", "aa", "baab", 1},  // the later one is not followed
        {"(ab|b)c", "a", "bcbc", 2},
        {"x|a*bcd", "aa", "bcdx", 3},
    };
    for (const Row &r : rows) {
        zq_rexp_node_t *tree = after_anything(r.key);
        EXPECT_EQ(last_end(tree, r.before, r.after), r.last)
            << r.key << " after " << r.before << " then " << r.after;
        zq_free_rexp(tree);
    }
}

TEST_F(StopSeeding, LeavesOtherMachinesAlone)
{
    zq_rexp_node_t *key = nullptr;
    ASSERT_EQ(zq_parse(&key, reinterpret_cast<const unsigned char *>("a*b"), 3,
                       ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr),
              0);
    EXPECT_EQ(last_end(key, "aa", "ab"), -2);
    zq_free_rexp(key);
}

} // namespace
