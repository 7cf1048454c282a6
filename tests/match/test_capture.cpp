// SPDX-License-Identifier: MIT
// The one-pass capture of groups over a known extent must give exactly the
// registers the solution search gives: the same match, every register the
// same, for every count of registers asked for.  Each case runs both ways
// by flipping zq_speed_paths (the capture is one of the shortcuts).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "posix_cases.hpp"
#include "speed_compare.hpp"
#include "zqint.h"

namespace {

using Pattern = zqtest::Compiled;
using zqtest::E;
using zqtest::exec_all_with;
using zqtest::MatchCase;
using zqtest::NL;
using zqtest::NOTBOL;
using zqtest::NOTEOL;
using zqtest::Reg;
using zqtest::show_registers;
using zqtest::SpeedPaths;

// The answer and the first nmatch registers (nmatch may be 0).
std::string run(const struct zq_regex &re, const std::string &subject, int eflags, size_t nmatch,
                int speed)
{
    SpeedPaths mode(speed);
    std::vector<Reg> regs(nmatch + 1, Reg{-7, -7});
    const int rc = zq_posix_regnexec(&re, static_cast<int>(subject.size()), subject.data(), nmatch,
                                     nmatch ? regs.data() : nullptr, eflags);
    return std::to_string(rc) + " " + show_registers(regs.data(), nmatch);
}

// Both ways, for no register, register 0 alone, every register and one
// more than the pattern has.
void expect_agreement(const struct zq_regex &re, const std::string &pattern,
                      const std::string &subject, int eflags)
{
    const size_t full = re.re_nsub;
    for (size_t nmatch : {size_t{0}, size_t{1}, full, full + 1}) {
        ASSERT_EQ(run(re, subject, eflags, nmatch, 1), run(re, subject, eflags, nmatch, 0))
            << "/" << pattern << "/ on \"" << subject << "\" eflags " << eflags << " nmatch "
            << nmatch;
    }
}

// Known answers: the rules of the groups, taken by the capture.  Unset
// registers show as (?,?).
const MatchCase kKnown[] = {
    {"^([a-z]+)-([0-9]+)$", E, "abc-123", 0, "(0,7)(0,3)(4,7)"},
    {"([a-z]+) ([a-z]+) ([a-z]+)$", E, "one two three four", 0, "(4,18)(4,7)(8,13)(14,18)"},
    {"(a|ab)(c|bcd)(d*)", E, "abcd", 0, "(0,4)(0,2)(2,3)(3,4)"},
    {"(a|ab)(bc|c)", E, "abc", 0, "(0,3)(0,2)(2,3)"},
    {"(a*)(a*)", E, "aaa", 0, "(0,3)(0,3)(3,3)"},
    {"(a*)*", E, "", 0, "(0,0)(0,0)"},
    {"(a*)+", E, "b", 0, "(0,0)(0,0)"},
    {"(ab)*", E, "ababx", 0, "(0,4)(2,4)"},
    {"x(a)*y", E, "xy", 0, "(0,2)(?,?)"},
    {"([a-z]+ )*", E, "ab cd e", 0, "(0,6)(3,6)"},
    // A group that did not take part is unset, whatever was tried (more
    // of these in test_mended.cpp, which runs through the capture too).
    {"(a)b$|(a)(b)|ab", E, "abb", 0, "(0,2)(?,?)(0,1)(1,2)"},
    {"((a)|a)(b)", E, "ab", 0, "(0,2)(0,1)(0,1)(1,2)"},
    {"(a(b)?)c|a(b)c", E, "abc", 0, "(0,3)(0,2)(1,2)(?,?)"},
    {"(a|)+(b)", E, "aab", 0, "(0,3)(1,2)(2,3)"},
    {"(|a)(a)", E, "aa", 0, "(0,2)(0,1)(1,2)"},
    {"((a)(b))+", E, "abab", 0, "(0,4)(2,4)(2,3)(3,4)"},
    {"(a){2,3}", E, "aaa", 0, "(0,3)(2,3)"},
    {"(a*){3}", E, "aa", 0, "(0,2)(2,2)"},
    {"(a*){2,3}", E, "", 0, "(0,0)(0,0)"},
    {"(a){0}b", E, "ab", 0, "(1,2)(?,?)"},
    // Contexts inside the pattern and at its edges.
    {"(^a|b)(b*)", E | NL, "x\nabb", 0, "(2,5)(2,3)(3,5)"},
    {"(a)(\\<b|c)", E, "ac ab", 0, "(0,2)(0,1)(1,2)"},
    {"\\<([a-z]+)\\>", E, "12 word!", 0, "(3,7)(3,7)"},
    {"(x)(y)$", E | NL, "xy\nz", 0, "(0,2)(0,1)(1,2)"},
    {"^(ab|a)(b*)$", E | NL, "ab\nabb", 0, "(0,2)(0,2)(2,2)"},
    {"(a)(b)?$", E, "ab", NOTEOL, "NOMATCH"},
};

TEST(Capture, KnownRegisters)
{
    for (const MatchCase &k : kKnown) {
        zqtest::Pattern p(k.pattern, k.cflags);
        EXPECT_EQ(zqtest::exec(p, k.subject, k.eflags), k.expected)
            << "/" << k.pattern << "/ on \"" << k.subject << "\"";
        expect_agreement(p.re, k.pattern, k.subject, k.eflags);
    }
}

// The capture itself, called as the execution calls it: which patterns it
// takes and which it leaves to the search.
int capture(const Pattern &p, const std::string &subject, std::vector<Reg> &regs)
{
    zq_binding *binding = zq_bind(&p.re);
    EXPECT_NE(binding, nullptr);
    zq_binding *outer = zq_thread.binding;
    zq_thread.binding = binding;
    regs.assign(p.re.re_nsub, Reg{-1, -1});
    const int n = static_cast<int>(subject.size());
    const int rc = zq_capture(regs.data(), &p.re, 0, 0, n, n,
                              reinterpret_cast<const unsigned char *>(subject.data()));
    zq_thread.binding = outer;
    zq_unbind(binding);
    return rc;
}

TEST(Capture, TakesWhatItCanBeSureOf)
{
    struct Case {
        const char *pattern;
        const char *subject;
        int rc;
    } cases[] = {
        {"^([a-z]+)-([0-9]+)$", "ab-12", ZQ_RESULT_MATCH},
        {"([a-z]+)-([0-9]+)", "ab-1x", ZQ_RESULT_NONE},
        {"(a|b)*c(d)", "abcd", ZQ_RESULT_MATCH},
        {"\\<(a)\\>", "a", ZQ_RESULT_MATCH},
        {"([0-9]{3})-(a{0,2}b)", "123-ab", ZQ_RESULT_MATCH},
        {"(a){2}", "aa", ZQ_RESULT_MATCH},
        {"((a)|b){2}", "ab", ZQ_RESULT_MATCH},
        {"((a)|b)*", "ab", ZQ_RESULT_MATCH},
        {"((a)*b)*", "ab", ZQ_RESULT_MATCH},
        // Groups under a count of any size: no more counts are states of
        // their own than the extent holds iterations.
        {"(a){65}", "a", ZQ_RESULT_NONE},
        {"(a|b){65}|(x)", "x", ZQ_RESULT_MATCH},
        {"(..?){65}|x", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", ZQ_RESULT_NONE},
        {"(a){2,32767}", "aaaa", ZQ_RESULT_MATCH},
        // Empty iterations of a context before the minimum count too.
        {"(^|a){70}b", "ab", ZQ_RESULT_MATCH},
        {"(^|a){2,9}b", "aab", ZQ_RESULT_MATCH},
        // Back references are the search's.
        {"(a)\\1", "aa", ZQ_CAPTURE_UNHANDLED},
    };
    for (const Case &c : cases) {
        Pattern p(c.pattern, E);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        std::vector<Reg> regs;
        EXPECT_EQ(capture(p, c.subject, regs), c.rc) << c.pattern;
        if (c.rc != ZQ_RESULT_MATCH) {
            for (const Reg &r : regs)
                EXPECT_EQ(r.rm_so, -1) << c.pattern;
        }
    }
    SpeedPaths off(0);
    Pattern p("(a)b", E);
    std::vector<Reg> regs;
    EXPECT_EQ(capture(p, "ab", regs), ZQ_CAPTURE_UNHANDLED);
}

// Long chains cost no native stack: a literal of thousands of bytes around
// a group is one sequence; an extent past the capture's limit goes to the
// search, with the same answer.
TEST(Capture, LongLiteralsAndLongExtents)
{
    std::string literal(3000, 'q');
    const std::string pattern = "(" + literal + ")(x*)";
    Pattern p(pattern, E);
    ASSERT_EQ(p.rc, 0);
    expect_agreement(p.re, "(q{3000})(x*)", "z" + literal + "xx", 0);
    // Nesting deeper than the capture takes, and many groups.
    std::string deep;
    for (int i = 0; i < 30; ++i)
        deep = "(a" + deep + ")?";
    Pattern nested(deep, E);
    ASSERT_EQ(nested.rc, 0);
    expect_agreement(nested.re, "30 nested groups", std::string(20, 'a'), 0);
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "(a|b)";
    Pattern groups(many, E);
    ASSERT_EQ(groups.rc, 0);
    std::string ab;
    for (int i = 0; i < 110; ++i)
        ab += "ab"[i % 3 == 0];
    expect_agreement(groups.re, "100 groups", ab, 0);
    Pattern wide("(a|b)*(c)", E);
    std::string subject(6000, 'a');
    subject += "c";
    expect_agreement(wide.re, "(a|b)*(c)", subject, 0);
}

// Without memory for its tables the capture steps aside: the answer is the
// search's, or REG_ESPACE, never another match.
TEST(Capture, AllocationFailuresChangeNoAnswer)
{
    const char *const cases[][2] = {
        {"^([a-z]+)-([0-9]+)$", "ab-12"},
        {"(a|ab)(c|bcd)(d*)", "x abcd"},
        {"(x(y)z)+w", "xyzxyzw"},
    };
    for (const auto &c : cases) {
        const char *pattern = c[0];
        const std::string subject = c[1];
        Pattern p(pattern, E);
        ASSERT_EQ(p.rc, 0);
        std::vector<Reg> want(p.re.re_nsub);
        {
            SpeedPaths off(0);
            ASSERT_EQ(zq_posix_regexec(&p.re, subject.c_str(), want.size(), want.data(), 0), 0);
        }
        const int saved = zq_keep_bindings;
        zq_keep_bindings = 0; // every call meets the allocations of a first one
        const long fired = zqtest::sweep_alloc_failures([&](long at) {
            std::vector<Reg> regs(p.re.re_nsub);
            const int rc = zq_posix_regexec(&p.re, subject.c_str(), regs.size(), regs.data(), 0);
            zq_alloc_fail_countdown = 0;
            if (rc == 0)
                EXPECT_EQ(show_registers(regs.data(), regs.size()),
                          show_registers(want.data(), want.size()))
                    << pattern << " at " << at;
            else
                EXPECT_EQ(rc, ZQ_REG_ESPACE) << pattern << " at " << at;
            return true;
        });
        zq_keep_bindings = saved;
        EXPECT_GT(fired, 10) << pattern;
    }
}

// ---- Random patterns, both ways --------------------------------------

struct Rng {
    uint64_t state;
    uint32_t next()
    {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>(state >> 33);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    bool percent(int p) { return below(100) < p; }
};

struct PatternGen {
    Rng &rng;
    int groups = 0;

    std::string atom(int depth)
    {
        const int r = rng.below(100);
        if (r < 30 && depth > 0 && groups < 8) {
            ++groups;
            return "(" + alternation(depth - 1) + ")";
        }
        if (r < 36)
            return ".";
        if (r < 44) {
            static const char *const sets[] = {"[ab]", "[^a]", "[a-c]", "[[:space:]]", "[^ b]"};
            return sets[rng.below(5)];
        }
        if (r < 52) {
            static const char *const contexts[] = {"^", "$", "\\<", "\\>", "\\b", "\\B"};
            return contexts[rng.below(6)];
        }
        return std::string(1, "aab b"[rng.below(5)]);
    }

    std::string piece(int depth)
    {
        std::string a = atom(depth);
        if (!rng.percent(35) || a == "^" || a == "$" || a[0] == '\\')
            return a;
        switch (rng.below(6)) {
        case 0:
        case 1: return a + "*";
        case 2: return a + "+";
        case 3: return a + "?";
        default: {
            const int lo = rng.below(3);
            const int hi = lo + rng.below(3);
            return a + "{" + std::to_string(lo) + "," + std::to_string(hi) + "}";
        }
        }
    }

    std::string sequence(int depth)
    {
        std::string out;
        const int n = rng.below(4); // an empty branch now and then
        for (int i = 0; i < n; ++i)
            out += piece(depth);
        return out;
    }

    std::string alternation(int depth)
    {
        std::string out = sequence(depth);
        while (rng.percent(25))
            out += "|" + sequence(depth);
        return out;
    }
};

std::string random_subject(Rng &rng)
{
    std::string s;
    const int n = rng.below(9);
    for (int i = 0; i < n; ++i)
        s += "aabb \n"[rng.below(6)];
    return s;
}

TEST(Capture, RandomPatternsAgreeBothWays)
{
    Rng rng{20261225};
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        PatternGen gen{rng};
        std::string pattern = gen.alternation(3);
        if (pattern.empty())
            pattern = "()";
        const int cflags = E | (rng.percent(30) ? NL : 0);
        Pattern p(pattern, cflags);
        if (p.rc != 0)
            continue;
        for (int s = 0; s < 6; ++s) {
            const std::string subject = random_subject(rng);
            const int eflags = rng.percent(20) ? NOTBOL : rng.percent(20) ? NOTEOL : 0;
            expect_agreement(p.re, pattern, subject, eflags);
            if (HasFatalFailure())
                return;
            ++compared;
        }
        const std::string subject = random_subject(rng) + random_subject(rng);
        ASSERT_EQ(exec_all_with(p, subject, 1), exec_all_with(p, subject, 0))
            << "/" << pattern << "/ on \"" << subject << "\", every match";
    }
    EXPECT_GT(compared, 10000);
}

// Groups in and out of repetitions, over longer subjects of few letters,
// where the search's choices are many.
TEST(Capture, RepeatedGroupsAgreeBothWays)
{
    static const char *const patterns[] = {
        "(a|ab)*(b*)",     "(ab|a)+(b?)(a*)", "((a)(b))*(a)?",    "(a(b)?)+",
        "(x(a|b)*y)+",     "((ab)|a)(b*)",    "(a*)(a|b)*(b+)",   "^(a+|b)(a*)$",
        "(a|b|)+(b)",      "((a))+(b)*",      "(\\<a|b\\>)(b*)",  "([ab]+ )*([ab]+)$",
        "(a?)((ab)?)(b?)", "(.)(.*)(a)",      "(a|(b))+",        "((a|b)(b|a))*",
        // Counted repetitions without groups inside, counted as the search
        // counts: empty iterations only after the last one.
        "((^|a){3})(a*)",  "((a?){2,3})(b*)$", "(a{2,}|a)(a*)",  "((a|ab){1,2})(b*)",
        "(\\<[ab]{1,2}\\>)( *)", "(x{0})(a{0,1}b)", "((a*){2})(b)",   "(b|a{2}|ab){1,3}",
        // Groups in counted repetitions: the last iteration shows, or the
        // empty ones that make up the minimum after it.
        "(a){2,3}",         "(a*){3}(b)",      "(a?){2}(a*)",     "((a|ab)(b?)){1,2}(b*)",
        "(a*){0,2}",        "(a|){2,}(b)",     "(ab|a){2,}",      "x(a*){2,4}y",
        // Groups of a context or bytes, whose empty iterations may come
        // before the minimum.
        "(^|a){3}(b*)",     "(^|ab){2,5}",     "((^|a){2}b?){3}", "(\\<|a|b){4,}",
    };
    Rng rng{42};
    for (const char *pattern : patterns) {
        Pattern p(pattern, E);
        ASSERT_EQ(p.rc, 0) << pattern;
        for (int s = 0; s < 400; ++s) {
            std::string subject;
            const int n = rng.below(14);
            for (int i = 0; i < n; ++i)
                subject += "abxy "[rng.below(rng.percent(70) ? 2 : 5)];
            expect_agreement(p.re, pattern, subject, 0);
            if (HasFatalFailure())
                return;
        }
    }
}

// Sequences of sets, runs of one set and contexts, with groups around
// them: when no run holds a byte that what follows it can begin with, the
// capture divides the extent in one pass, and without tables.  Sets that
// overlap leave the pattern to the general capture; both must agree with
// the search.
struct OnePassGen {
    Rng &rng;
    int groups = 0;

    std::string piece()
    {
        static const char *const sets[] = {"[a-z]", "[0-9]", "-", " ", "a", "b", "[ab]", "[^a]"};
        const int r = rng.below(100);
        if (r < 12) {
            static const char *const contexts[] = {"^", "$", "\\<", "\\>", "\\b", "\\B"};
            return contexts[rng.below(6)];
        }
        std::string a = sets[rng.below(8)];
        const int q = rng.below(4);
        return q == 0 ? a + "+" : q == 1 ? a + "*" : a;
    }

    std::string sequence(int depth)
    {
        std::string out;
        const int n = 1 + rng.below(4);
        for (int i = 0; i < n; ++i) {
            if (depth > 0 && groups < 6 && rng.percent(35)) {
                ++groups;
                out += "(" + sequence(depth - 1) + ")";
            } else {
                out += piece();
            }
        }
        return out;
    }
};

// Eight subjects of up to most - 1 bytes of the alphabet, with random
// flags: both ways agree on every register, and, with every_match, on
// every match of the subject too.
void expect_random_subjects(Rng &rng, const Pattern &p, const std::string &pattern,
                            const char *alphabet, int most, bool every_match)
{
    const int letters = static_cast<int>(strlen(alphabet));
    for (int s = 0; s < 8; ++s) {
        std::string subject;
        const int n = rng.below(most);
        for (int i = 0; i < n; ++i)
            subject += alphabet[rng.below(letters)];
        const int eflags = rng.percent(15) ? NOTBOL : rng.percent(15) ? NOTEOL : 0;
        expect_agreement(p.re, pattern, subject, eflags);
        if (every_match) {
            EXPECT_EQ(zqtest::both_ways_differ(p, subject, {eflags}), "")
                << "/" << pattern << "/ on \"" << subject << "\"";
        }
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST(Capture, OnePassSequencesAgreeBothWays)
{
    Rng rng{1225};
    for (int round = 0; round < 3000; ++round) {
        OnePassGen gen{rng};
        const std::string pattern = gen.sequence(2);
        const int cflags = E | (rng.percent(25) ? NL : 0);
        Pattern p(pattern, cflags);
        if (p.rc != 0)
            continue;
        expect_random_subjects(rng, p, pattern, "ab09- xa\n", 12, false);
        if (HasFatalFailure())
            return;
    }
}

// The one-pass division needs none of the capture's tables; a run that
// the next set overlaps needs them, and gets the same registers as the
// search.
TEST(Capture, OnePassTakesNoTables)
{
    struct Case {
        const char *pattern;
        const char *subject;
        bool one_pass;
        const char *registers;
    } cases[] = {
        {"^([a-z]+)-([0-9]+)$", "abc-123", true, "(0,7)(0,3)(4,7)"},
        {"([a-z]+)@([a-z]+)\\.org", "ab@cd.org", true, "(0,9)(0,2)(3,5)"},
        {"(a*)(b+)([0-9]*)$", "aabb", true, "(0,4)(0,2)(2,4)(4,4)"},
        {"((x)[0-9]*)-", "x12-", true, "(0,4)(0,3)(0,1)"},
        // The run overlaps what can follow it, across a run that may be
        // empty: the general capture decides.
        {"([a-z]+)(-*)([a-z])", "ab-c", false, "(0,4)(0,2)(2,3)(3,4)"},
        {"([a-z]+)ing", "doing", false, "(0,5)(0,2)"},
        // Counted repetitions of one set, options of one, and repetitions
        // of a sequence counted exactly go into the one pass too: x x? x?
        // and x{1,3} are one run, ([0-9]{1,3}\.){3} is written out, and
        // the last iteration written gives the groups.  A group boundary
        // between runs that overlap, an alternation, or a count range
        // around groups leave it to the tables.
        {"^([0-9]{1,3}\\.){3}[0-9]{1,3}$", "10.200.3.44", true, "(0,11)(7,9)"},
        {"^([0-9][0-9]?[0-9]?\\.)[0-9]$", "122.5", true, "(0,5)(0,4)"},
        {"([0-9]{4})-([0-9]{2})-([0-9]{2})", "2027-01-04", true, "(0,10)(0,4)(5,7)(8,10)"},
        {"\\<[0-9a-f]{8}\\>", "deadbeef", true, "(0,8)"},
        {"(a?a?a?)(b)", "aab", true, "(0,3)(0,2)(2,3)"},
        {"(a{0,2}a)(b)", "aab", true, "(0,3)(0,2)(2,3)"},
        {"((a)b){2}c", "ababc", true, "(0,5)(2,4)(2,3)"},
        {"(x[0-9]{2}){2}", "x12x34", true, "(0,6)(3,6)"},
        {"(a{2})(a*)b", "aaaab", true, "(0,5)(0,2)(2,4)"},
        {"a{2,3}(a)", "aaa", false, "(0,3)(2,3)"},
        {"(a{1,2})(a)", "aaa", false, "(0,3)(0,2)(2,3)"},
        {"(a|b){2}", "ab", true, "(0,2)(1,2)"},
        {"(a|ab){2}", "aab", false, "(0,3)(1,3)"},
        {"((a)b){1,2}c", "ababc", false, "(0,5)(2,4)(2,3)"},
        {"(a*){2}b", "aab", false, "(0,3)(2,2)"},
        // Alternatives of fixed strings whose first bytes differ: the byte
        // at hand chooses one.  Overlapping first sets, an empty
        // alternative, or a run before them that holds their first bytes
        // leave it to the tables.
        {"\\<(foo|bar)[a-z]*\\>", "barn", true, "(0,4)(0,3)"},
        {"(ab|cd|e)x", "cdx", true, "(0,3)(0,2)"},
        {"[0-9]*(ab|cd)", "12cd", true, "(0,4)(2,4)"},
        {"(ab|ac)x", "acx", false, "(0,3)(0,2)"},
        {"(a|)b", "b", false, "(0,1)(0,0)"},
        {"[a-z]*(ab|cd)", "xxab", false, "(0,4)(2,4)"},
    };
    for (const Case &c : cases) {
        Pattern p(c.pattern, E);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        zq_free(zq_thread.capture_scratch);
        zq_thread.capture_scratch = nullptr;
        zq_thread.capture_bytes = 0;
        std::vector<Reg> regs;
        ASSERT_EQ(capture(p, c.subject, regs), ZQ_RESULT_MATCH) << c.pattern;
        regs[0] = Reg{0, static_cast<int>(strlen(c.subject))};
        EXPECT_EQ(show_registers(regs.data(), regs.size()), c.registers) << c.pattern;
        EXPECT_EQ(zq_thread.capture_bytes == 0, c.one_pass) << c.pattern;
        expect_agreement(p.re, c.pattern, c.subject, 0);
    }
}

// Random sequences of counted, optional and plain pieces over a few sets,
// and alternations, with groups, some counted exactly: the one pass, where it is taken, and
// the search agree on every register, over subjects whose runs pass the
// counts' maxima.
TEST(Capture, CountedSequencesAgreeBothWays)
{
    Rng rng{4711};
    auto piece = [&] {
        static const char *const sets[] = {"a", "[ab]", "[0-9]", "-", "[^a]"};
        static const char *const counts[] = {"", "?", "*", "+", "{2}", "{1,3}", "{0,2}", "{2,}"};
        static const char *const alternatives[] = {"(ab|-)", "(b|0a|-b)", "(a|ab)", "(0|b-)"};
        if (rng.percent(8))
            return std::string(rng.percent(50) ? "$" : "\\<");
        if (rng.percent(10))
            return std::string(alternatives[rng.below(4)]);
        return std::string(sets[rng.below(5)]) + counts[rng.below(8)];
    };
    for (int round = 0; round < 3000; ++round) {
        std::string pattern;
        const int n = 1 + rng.below(4);
        for (int i = 0; i < n; ++i) {
            if (rng.percent(30)) {
                std::string inner = piece() + (rng.percent(50) ? piece() : "");
                pattern += "(" + inner + ")" + (rng.percent(50) ? "{2}" : "");
            } else {
                pattern += piece();
            }
        }
        const int cflags = E | (rng.percent(25) ? NL : 0);
        Pattern p(pattern, cflags);
        if (p.rc != 0)
            continue;
        expect_random_subjects(rng, p, pattern, "aab09-b\n", 14, true);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

// A match that must end where '$' holds is looked for at the subject's end
// alone outside newline mode; in newline mode, with REG_NOTEOL, with back
// references and with counted repetitions that bound its length, every
// register must still be the search's.
TEST(Capture, TrailingDollarAgreesBothWays)
{
    static const char *const patterns[] = {
        "^([a-z]+)-([0-9]+)$", "([a-z]+) ([a-z]+)$", "(a|ab)(b*)$",  "^(a*)$",
        "(a)\\1$",             "([ab])\\1*$",        "(x{1,3})$",     "([a-z]{2})$",
        "^$",                  "(b*)$",              "((a)|b)+$",     "\\<([a-z]+)$",
    };
    static const char *const subjects[] = {
        "",     "a",       "ab",     "abb",   "ab-12", "ab-12\n", "x ab cd", "aa\nbb",
        "xxxx", "ab cd\n", "b\nab", "aab",   "ba",    "ab-1x",   "xx",      "abab",
    };
    for (const char *pattern : patterns) {
        for (int cflags : {E, E | NL}) {
            Pattern p(pattern, cflags);
            ASSERT_EQ(p.rc, 0) << pattern;
            for (const char *subject : subjects)
                for (int eflags : {0, NOTBOL, NOTEOL}) {
                    expect_agreement(p.re, pattern, subject, eflags);
                    if (HasFatalFailure())
                        return;
                }
        }
    }
}

// Over a short subject, one-pass patterns are matched from each start
// without automata, taking the longest match there.  That holds only while
// contexts stand before the first byte and a start's cost stays small: the
// patterns here sit on both sides of those lines, and the long runs of the
// first set pass the budget, so that the automata go on from where the
// starts stopped.  nmatch 0 and 1 too.
TEST(Capture, ShortSubjectsFoundWithoutAutomataAgreeBothWays)
{
    const char *patterns[] = {
        "a+\\B",         "x[a-z]*\\>",   "\\<a+b",        "^ab+c",         "(a+)=([0-9]+)",
        "a+$",           "$a",           "[a-z]+=([0-9]*)x", "\\B(b+)a",   "(x)(y*)(z)",
        "a*b",           "\\`a+",        "([a-z]+)[0-9]", "b+(\\<a)?", "a+b",
        "a{2,3}",        "a{2,3}$",      "([a-z]+) ([0-9]{3})$", "(ab){2}$", "b[a-z]?[a-z]?=",
        "([a-z]+) ([a-z]+)$", "=[a-z]*=$",  "[a-z]+[0-9]",  "\\<[a-z]+ b$",
        "\\<(ab|x)[a-z]*\\>", "a[a-z-]*\\>", "(b|-)[a-z]*\\>",
    };
    std::vector<std::string> subjects = {"",       "a",       "aab",       "xab1 xab",  "ab abc",
                                         "aa=12x", "ba=x b=1", "yxyyz xz", "abbc\nabbbc",
                                         "bba bba", "q a\nb", "ab cd ef", "abc abc1",
                                         "=a= =ab=", "ab b ab b", "ab 123 cd 12",
                                         "ab-cd- x", "xab abc_ b-a"};
    subjects.push_back(std::string(150, 'a') + "=1x b");
    subjects.push_back(std::string(90, 'a') + " " + std::string(90, 'a') + "b");
    subjects.push_back(std::string(150, 'a') + "c aab a=1");
    for (const char *pattern : patterns)
        for (int cflags : {E, E | NL}) {
            Pattern p(pattern, cflags);
            ASSERT_EQ(p.rc, 0) << pattern;
            for (const std::string &subject : subjects) {
                EXPECT_EQ(zqtest::both_ways_differ(p, subject, {0, NOTBOL, NOTEOL}), "")
                    << "/" << pattern << "/ " << cflags << " on \"" << subject.substr(0, 20)
                    << "\"";
                for (size_t nmatch : {size_t{0}, size_t{1}}) {
                    EXPECT_EQ(zqtest::exec_nmatch_with(p, subject, nmatch, 0, 1),
                              zqtest::exec_nmatch_with(p, subject, nmatch, 0, 0))
                        << "/" << pattern << "/ nmatch " << nmatch;
                }
            }
        }
}

} // namespace
