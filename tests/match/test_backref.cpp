// SPDX-License-Identifier: MIT
// A pattern read as a group with a reference to it after it has its
// starts checked before any search: a start is passed over when no end of
// the group leaves the group's bytes again where the reference could
// stand.  Whatever the check passes over must be what the plain search
// (zq_speed_paths = 0) finds no match at; every answer and register must
// be the same both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "speed_compare.hpp"
#include "zqint.h"

namespace {

using Pattern = zqtest::Compiled;
using zqtest::both_ways_differ;
using zqtest::exec_with;

constexpr int E = ZQ_REG_EXTENDED;

struct Case {
    const char *pattern;
    int cflags;
};

// Each part of the form in turn: bytes and contexts before the group, gaps
// of fixed, bounded and unbounded length, gaps that contexts or counted
// repetitions make up, groups that may be empty, and the dialects.
const Case kPatterns[] = {
    {"([a-z]+) \\1", E},
    {"([a-z]+) \\1x", E},
    {"([a-z]+)\\1", E},
    {"([a-z]*) \\1", E},
    {"x([a-z]+) \\1", E},
    {"[xy]a([a-z]+)-\\1", E},
    {"\\<([a-z]+) \\1\\>", E},
    {"\\b([a-z]+) +\\1\\b", E},
    {"\\B([a-z]+) \\1", E},
    {"a\\>([a-z ]+)\\1", E},
    {"([a-z]+) *\\1", E},
        {"([a-z]+) {2}\\1", E},
    {"([a-z]+)\\> \\<\\1", E},
    {"([a-z]+).*\\1", E},
    {"([a-z]+)x?\\1", E},
    {"(a|ab)(c|bcd)\\1", E},
    {"((a)b) \\1", E},
    {"(ab|a)b*\\1$", E},
    {"^([a-z]+) \\1", E},
    {"([a-z]+) \\1|x", E},
    {"\\<\\(\\w\\w*\\)[[:space:]][[:space:]]*\\1\\>", 0},
    {"\\(a*\\)b\\1", 0},
    {"([a-z]+) \\1", E | ZQ_REG_ICASE},
    {"([a-z]+)\n\\1", E | ZQ_REG_NEWLINE},
    {"([^ ]+) \\1$", E | ZQ_REG_NEWLINE},
};

const char *const kSubjects[] = {
    "",
    "a",
    "the the",
    "the then",
    "then the",
    "is this the thing",
    "hello world hello",
    "xab ab xab  ab",
    "yaab-ab xaq-aq",
    "a a",
    " a a ",
    "ab  ab ab   ab",
    "ab-ab ab--ab ab----ab",
    "Ab ab aB aB",
    "abcbcd abcbcd",
    "ab ab\nab\nab",
    "cd\ncd cd\nx",
    "a_b a_b a_ba_b",
    "_ab ab_ ab ab",
    "aaaa aaa aa a",
    "abab abb abbb",
};

TEST(GroupThenReference, AgreesWithThePlainSearch)
{
    for (const Case &c : kPatterns) {
        Pattern p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        for (const char *subject : kSubjects)
            EXPECT_EQ(both_ways_differ(p, subject, {0, ZQ_REG_NOTBOL, ZQ_REG_NOTEOL}), "")
                << "/" << c.pattern << "/ on \"" << subject << "\"";
    }
}

// Answers worked out by hand, for the places the check could wrongly pass
// over: a repeat at the subject's very end, word contexts at its edges, a
// reference that holds only part of what the group's first scan reaches,
// and bytes that differ in case only.
TEST(GroupThenReference, KnownAnswers)
{
    struct Known {
        const char *pattern;
        int cflags;
        const char *subject;
        const char *answer;
    };
    const Known known[] = {
        {"([a-z]+) \\1", E, "the the", "0 (0,7)(0,3)(-1,-1)"},
        {"([a-z]+) \\1", E, "then the", "1 (-7,-7)(-7,-7)(-7,-7)"},
        {"([a-z]+) \\1", E, "ab b", "0 (1,4)(1,2)(-1,-1)"},
        {"([a-z]+) \\1", E, "ab ac", "1 (-7,-7)(-7,-7)(-7,-7)"},
        {"\\<([a-z]+) \\1\\>", E, "a a", "0 (0,3)(0,1)(-1,-1)"},
        {"\\<([a-z]+) \\1\\>", E, "xa a", "1 (-7,-7)(-7,-7)(-7,-7)"},
        {"\\<([a-z]+) \\1\\>", E, "a ab a a", "0 (5,8)(5,6)(-1,-1)"},
        {"([a-z]+) *\\1", E, "abab", "0 (0,4)(0,2)(-1,-1)"},
        {"([a-z]+)[ -]{1,3}\\1", E, "ab----ab ab---ab", "0 (6,11)(6,8)(-1,-1)"},
        {"([a-z]+).*\\1", E, "xyz q yz", "0 (1,8)(1,3)(-1,-1)"},
        {"([a-z]+) \\1", E | ZQ_REG_ICASE, "Ab ab aB aB", "0 (6,11)(6,8)(-1,-1)"},
        {"([a-z]*) \\1", E, "x y", "0 (1,2)(1,1)(-1,-1)"},
        {"x([a-z]+) \\1", E, "xab b xab ab", "0 (6,12)(7,9)(-1,-1)"},
        // A repetition that may stop after an iteration: when a reference
        // after it turns that down, the iteration's next way of matching
        // stops there too.
        {"((a*)a|b){2,3}{1,2}\\2\\1", E, "baaax", "0 (0,4)(2,3)(2,2)(-1,-1)"},
        {"(a|(b))*\\2", E, "bab", "0 (0,3)(1,2)(0,1)(-1,-1)"},
        // Iterations that leave the referenced group as others did (the
        // plain search below tries every division: kept short for it).
        {"(|b|(\\*)|ab|$){8}?\\2", E, "ab*b*", "0 (0,5)(4,4)(2,3)(-1,-1)"},
    };
    for (const Known &k : known) {
        Pattern p(k.pattern, k.cflags);
        ASSERT_EQ(p.rc, 0) << k.pattern;
        for (int speed : {1, 0})
            EXPECT_EQ(exec_with(p, k.subject, 0, speed), k.answer)
                << "/" << k.pattern << "/ on \"" << k.subject << "\" speed " << speed;
    }
}

// The check looks a few thousand bytes from the start at most: a group or
// a gap that runs on further leaves the start to the search, and so do
// many places where the group's first byte comes again, which use up the
// check's effort.
TEST(GroupThenReference, LongSubjectsAgree)
{
    std::string far(4400, 'q');
    far.replace(100, 4, "abcd");
    far.replace(4300, 3, "abc");
    std::string words;
    for (int i = 0; i < 450; ++i)
        words += i == 440 ? "echo echo " : "each echo ";
    const std::string runs = std::string(150, 'a') + "b";
    const std::string spaced = "x abc" + std::string(4400, ' ') + "abc";
    const struct {
        const char *pattern;
        const std::string *subject;
    } cases[] = {
        {"(ab[a-z])d.*\\1", &far},     {"(ab[a-z])d.*\\1$", &far},
        {"\\<([a-z]+) \\1\\>", &words}, {"([a-z]+) \\1", &words},
        {"(a+).*\\1b", &runs},          {"(a+)a*\\1b", &runs},
        {"([a-z]+) *\\1", &spaced},     {"([a-z]+)[ x]*\\1$", &spaced},
    };
    for (const auto &c : cases) {
        Pattern p(c.pattern, E);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        EXPECT_EQ(exec_with(p, *c.subject, 0, 1), exec_with(p, *c.subject, 0, 0))
            << "/" << c.pattern << "/ on a subject of " << c.subject->size() << " bytes";
    }
}

// Runs longer than the check follows byte by byte: a group whose bytes
// run on past them is bounded by its automaton instead, alive to the
// subject's end or not, and a gap that runs on bounds nothing.
TEST(GroupThenReference, LongRunsAgree)
{
    const std::string subjects[] = {
        std::string(70, 'a') + "xa",
        "ab" + std::string(70, '-') + "ab",
        std::string(70, 'b') + "a" + std::string(20, 'b'),
        [] {
            std::string s;
            for (int i = 0; i < 40; ++i)
                s += "ab";
            return s + s;
        }(),
    };
    const Case patterns[] = {
        {"(a[b-z]*)x\\1", E},      {"([a-z]+)-*\\1", E}, {"(b*a)[b-z]*\\1", E},
        {"([ab]+)\\1$", E},        {"([a-z]+) \\1", E},  {"\\<([a-z]+) +\\1\\>", E},
    };
    for (const Case &c : patterns) {
        Pattern p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        for (const std::string &subject : subjects)
            EXPECT_EQ(both_ways_differ(p, subject), "")
                << "/" << c.pattern << "/ on a subject of " << subject.size() << " bytes";
    }
}

// Patterns of the form, made at random from small parts, over subjects of
// few letters, where most starts have the group's first byte again within
// reach and the check has the most room to be wrong.
TEST(GroupThenReference, RandomPatternsAgreeWithThePlainSearch)
{
    unsigned seed = 7;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    const char *leads[] = {"", "x", "\\<", "\\b", "\\B", "[ab]", "^", "a\\>"};
    const char *groups[] = {"a+", "[ab]+", "a*", "ab?", "(a|b)+", "[ab][ab]?", "b|ab", ".", "a{1,2}b"};
    const char *gaps[] = {"", " ", " *", " +", "x?", "[ x]{1,2}", "\\>", "\\> \\<", ".*", "b*"};
    const char *tails[] = {"", "a", "$", "b*", "\\>"};
    const char *letters = "ab x";
    for (int i = 0; i < 400; ++i) {
        const std::string pattern = std::string(leads[next() % 8]) + "(" + groups[next() % 9] +
                                    ")" + gaps[next() % 10] + "\\1" + tails[next() % 5];
        Pattern p(pattern, E);
        ASSERT_EQ(p.rc, 0) << pattern;
        for (int j = 0; j < 12; ++j) {
            std::string subject;
            const int n = static_cast<int>(next() % 12);
            for (int k = 0; k < n; ++k)
                subject += letters[next() % 4];
            EXPECT_EQ(both_ways_differ(p, subject), "")
                << "/" << pattern << "/ on \"" << subject << "\"";
        }
    }
}

// Repetitions of groups that may be empty or alike, with references to
// groups inside them from after or within: many divisions give the same
// registers, and only the first of them may be kept.
TEST(RepeatedGroupReference, RandomPatternsAgreeWithThePlainSearch)
{
    unsigned seed = 11;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    const char *bodies[] = {"(a)|b|", "a|(b*)", "(a|)|ab", "()|a", "(a*)(b?)",
                            "(a)|(b)|$", "^|(a)", "(ab|a)", "a*", "(a*)a|b"};
    const char *counts[] = {"*", "+", "{2}", "{0,3}", "{1,4}", "{3,}", "{2,3}{1,2}", "?"};
    const char *tails[] = {"\\1", "\\2", "b\\1", "\\1$", "\\2a", "(\\1)*", "", "\\1b", "\\2\\1"};
    const char *letters = "abx";
    for (int i = 0; i < 600; ++i) {
        const std::string pattern = std::string("(") + bodies[next() % 10] + ")" +
                                    counts[next() % 8] + tails[next() % 9];
        Pattern p(pattern, E);
        if (p.rc != 0)
            continue; // a reference to a group the body lacks
        for (int j = 0; j < 10; ++j) {
            std::string subject;
            const int n = static_cast<int>(next() % 8);
            for (int k = 0; k < n; ++k)
                subject += letters[next() % 3];
            EXPECT_EQ(both_ways_differ(p, subject), "")
                << "/" << pattern << "/ on \"" << subject << "\"";
        }
    }
}

// The check makes its automata on a pattern's first execution; when
// memory runs out there, the answer is the right one or REG_ESPACE, never
// a start wrongly passed over.  Each run has a pattern of its own (the
// group's set holds bytes the subject lacks), so that no automaton made
// by an earlier run spares the allocations of this one.
TEST(GroupThenReference, ExhaustedMemoryNeverLosesAMatch)
{
    const std::string subject = "is this the the thing";
    const std::string right = "0 (8,15)(8,11)(-1,-1)";
    auto pattern_for = [](long k) {
        std::string extra;
        extra += static_cast<char>(128 + k % 128);
        extra += static_cast<char>(128 + (k / 128) % 128);
        return "\\<([a-z" + extra + "]+)[ " + extra + "]+\\1\\>";
    };
    {
        Pattern p(pattern_for(0), E);
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(exec_with(p, subject, 0, 0), right);
    }
    const long fired = zqtest::sweep_alloc_failures([&](long k) {
        Pattern p(pattern_for(k), E);
        if (p.rc != 0)
            return true; // the compile took the failure
        const std::string got = exec_with(p, subject, 0, 1);
        const bool ok = got == right || got.substr(0, 3) == std::to_string(ZQ_REG_ESPACE) + " ";
        EXPECT_TRUE(ok) << "allocation " << k << " failing: " << got;
        return ok;
    });
    EXPECT_GT(fired, 0);
}

} // namespace
