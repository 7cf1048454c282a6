// SPDX-License-Identifier: MIT
// Six behaviours where this library's execution is stricter than the bare
// algorithm: memory failures are reported, an abandoned group gives back
// the register it found, word and buffer contexts are judged, empty
// iterations end, depth costs no stack, and a negative length reads
// nothing.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "posix_cases.hpp"
#include "zqint.h"

namespace {

using namespace zqtest;

class Match : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Match, Registers)
{
    const MatchCase &k = GetParam();
    Pattern p(k.pattern, k.cflags);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(exec(p, k.subject, k.eflags), k.expected)
        << "/" << k.pattern << "/ on \"" << k.subject << "\"";
}

// 1. Lack of memory is REG_ESPACE, never "no match" and never another match.

TEST(MendedMemory, TemporaryRegisterArrayFailure)
{
    Pattern p("(a)b", E);
    Reg regs[1] = {{7, 7}};
    {
        zqtest::FailNth guard(1); // the temporary array is the first allocation
        EXPECT_EQ(zq_posix_regexec(&p.re, "xab", 1, regs, 0), ZQ_REG_ESPACE);
        EXPECT_TRUE(guard.fired());
    }
    EXPECT_EQ(show(regs, 1), "(7,7)");
    EXPECT_EQ(zq_posix_regexec(&p.re, "xab", 1, regs, 0), 0);
    EXPECT_EQ(show(regs, 1), "(1,3)");
}

TEST(MendedMemory, SearchFailureIsReportedAsSuch)
{
    struct Case {
        const char *pattern;
        const char *subject;
    } cases[] = {
        {"(a)b", "xab"},
        {"(a)b", "xac"},
        // A failure at the longest end must not let a shorter one win.
        {"(a|ab)(c|bcd)(d*)", "abcd"},
        {"(a*)\\1", "aaaa"},
        {"(x)?y$", "xyy"},
    };
    FreshAutomata fresh;
    for (const auto &k : cases) {
        Pattern p(k.pattern, E);
        const std::string want = exec(p, k.subject);
        long espace = 0;
        zqtest::sweep_alloc_failures([&](long at) {
            std::vector<Reg> regs(p.re.re_nsub);
            int rc = zq_posix_regexec(&p.re, k.subject, regs.size(), regs.data(), 0);
            zq_alloc_fail_countdown = 0;
            if (rc == ZQ_REG_ESPACE)
                ++espace;
            else if (rc == 0)
                EXPECT_EQ(show(regs.data(), regs.size()), want) << k.pattern << " at " << at;
            else
                EXPECT_EQ("NOMATCH", want) << k.pattern << " at " << at;
            return true;
        });
        EXPECT_GT(espace, 0) << k.pattern;
    }
}

// 2. A group whose search runs dry gives its register back as it was when
// that search began: no abandoned way of matching shows through, and a
// group in a repetition reports the last iteration that set it, even when
// later iterations tried it and took another alternative.  Every way of
// searching must agree: the plain walk, and the skipping of a division's
// other solutions once what follows has failed (zq_solve_pruning).
class EveryWalk : public ::testing::TestWithParam<MatchCase> {};

TEST_P(EveryWalk, Registers)
{
    const MatchCase &k = GetParam();
    Pattern p(k.pattern, k.cflags);
    ASSERT_EQ(p.rc, 0);
    const int speed = zq_speed_paths;
    const int pruning = zq_solve_pruning;
    for (int fast : {1, 0})
        for (int skip : {1, 0}) {
            zq_speed_paths = fast;
            zq_solve_pruning = skip;
            EXPECT_EQ(exec(p, k.subject, k.eflags), k.expected)
                << "/" << k.pattern << "/ on \"" << k.subject << "\", speed paths " << fast
                << ", pruning " << skip;
        }
    zq_speed_paths = speed;
    zq_solve_pruning = pruning;
}

const MatchCase group_cases[] = {
    {"(a)$|a", E, "ab", 0, "(0,1)(?,?)"},
    {"(a)$|x", E, "ax", 0, "(1,2)(?,?)"},
    {"(a)b|ac", E, "ac", 0, "(0,2)(?,?)"},
    {"(a)(x)|a.", E, "ab", 0, "(0,2)(?,?)(?,?)"},
    {"((a)b|a)c", E, "ac", 0, "(0,2)(0,1)(?,?)"},
    {"(a*)(b)|a*c", E, "aac", 0, "(0,3)(?,?)(?,?)"},
    {"(a)?a", E, "a", 0, "(0,1)(?,?)"},
    {"\\(a\\)\\(b\\)*c\\|ad", 0, "ad", 0, "(0,2)(?,?)(?,?)"},
    {"((a)|b)*", E, "ab", 0, "(0,2)(1,2)(0,1)"},
};
INSTANTIATE_TEST_SUITE_P(MendedGroups, EveryWalk, ::testing::ValuesIn(group_cases));

// Later iterations try (aa) again and give up on it: group 2 keeps the
// value the first iteration gave it, or stays unset when none did.
const MatchCase iteration_group_cases[] = {
    {"((aa)|a){3}", E, "aaaa", 0, "(0,4)(3,4)(0,2)"},
    {"((aa)|a){2}", E, "aaa", 0, "(0,3)(2,3)(0,2)"},
    {"((aa)|a){3}", E, "aaaaa", 0, "(0,5)(4,5)(2,4)"},
    {"((aa)|a){3}", E, "aaa", 0, "(0,3)(2,3)(?,?)"},
    {"((aa)|a)+", E, "aaa", 0, "(0,3)(2,3)(0,2)"},
    {"((aa)|a)*", E, "aaaa", 0, "(0,4)(2,4)(2,4)"},
    {"((..)|(.)){3}", E, "aaaa", 0, "(0,4)(3,4)(0,2)(3,4)"},
    {"(((aa)|a)b?){3}", E, "aaaa", 0, "(0,4)(3,4)(3,4)(0,2)"},
    {"(((aa)|a){3})*", E, "aaaa", 0, "(0,4)(0,4)(3,4)(0,2)"},
    // What follows the repetition fails for some divisions of the run.
    {"((aa)|a){3}x", E, "aaaax", 0, "(0,5)(3,4)(0,2)"},
    {"x((aa)|a){3}", E, "xaaaa", 0, "(0,5)(4,5)(1,3)"},
    {"((aa)|a){3}(a?)", E, "aaaa", 0, "(0,4)(3,4)(0,2)(4,4)"},
    {"\\(\\(aa\\)\\|a\\)\\{3\\}$", 0, "aaaa", 0, "(0,4)(3,4)(0,2)"},
    {"((aa)|a){3}$", E, "aaaa", NOTEOL, "NOMATCH"},
};
INSTANTIATE_TEST_SUITE_P(MendedIterationGroups, EveryWalk,
                         ::testing::ValuesIn(iteration_group_cases));

// 3. Word and buffer contexts, judged against the whole subject.
const MatchCase context_cases[] = {
    {"\\<a", E, "ba a", 0, "(3,4)"},
    {"a\\>", E, "ab a", 0, "(3,4)"},
    {"a\\>", E, "ab", 0, "NOMATCH"},
    {"\\bfoo\\b", E, "afoo foo", 0, "(5,8)"},
    {"\\Bo\\B", E, "foo", 0, "(1,2)"},
    {"\\Bx", E, "x", 0, "NOMATCH"},
    {"\\b", E, "", 0, "NOMATCH"},
    {"\\B", E, "", 0, "(0,0)"},
    {"\\<\\w+\\>", E, "  hello ", 0, "(2,7)"},
    {"(a\\>|ab)", E, "ab", 0, "(0,2)(0,2)"},
    {"\\<\\(ab\\)\\>", 0, "xab ab", 0, "(4,6)(4,6)"},
    // Buffer ends ignore the line flags; line anchors do not.
    {"\\`a", E, "aa", NOTBOL, "(0,1)"},
    {"^a", E, "aa", NOTBOL, "NOMATCH"},
    {"a\\'", E, "aa", NOTEOL, "(1,2)"},
    {"a$", E, "aa", NOTEOL, "NOMATCH"},
    {"a\\'", E | NL, "a\na", 0, "(2,3)"},
    {"\\`b", E | NL, "a\nb", 0, "NOMATCH"},
};
INSTANTIATE_TEST_SUITE_P(MendedContexts, Match, ::testing::ValuesIn(context_cases));

TEST(MendedContexts, CountedSubjectEndsWhereItsLengthSays)
{
    Pattern end_of_word("a\\>", E);
    EXPECT_EQ(exec(end_of_word, "ab", 0, 1), "(0,1)");
    EXPECT_EQ(exec(end_of_word, "ab", 0, 2), "NOMATCH");
    Pattern end_of_buffer("a\\'", E);
    EXPECT_EQ(exec(end_of_buffer, "ab", 0, 1), "(0,1)");
    EXPECT_EQ(exec(end_of_buffer, "ab", 0, 2), "NOMATCH");
    Pattern inside_word("a\\B", E);
    EXPECT_EQ(exec(inside_word, "ab", 0, 1), "NOMATCH");
    EXPECT_EQ(exec(inside_word, "ab", 0, 2), "(0,1)");
}

// 4. Empty iterations end: each of these must run out of ways to match
// (or find the one that a trailing empty iteration allows).
const MatchCase empty_iteration_cases[] = {
    {"(a*)*$", E, "", NOTEOL, "NOMATCH"},
    {"(a*)+$", E, "b", NOTEOL, "NOMATCH"},
    {"(a*){2,}$", E, "", NOTEOL, "NOMATCH"},
    {"(a*){0,5}$", E, "aa", NOTEOL, "NOMATCH"},
    {"(a*)*b", E, "aac", 0, "NOMATCH"},
    {"(|a)*x", E, "aa", 0, "NOMATCH"},
    {"(()|a)+x", E, "aa", 0, "NOMATCH"},
    {"\\(a*\\)*\\(x\\)\\(\\1\\)", 0, "ax", 0, "(0,2)(1,1)(1,2)(2,2)"},
    {"(a*)*\\1y", E, "aay", 0, "(0,3)(2,2)"},
    {"(a*){1000}", E, "", 0, "(0,0)(0,0)"},
    {"(a*){1000}$", E, "", NOTEOL, "NOMATCH"},
    {"(a*){32767}", E, "b", 0, "(0,0)(0,0)"},
};
INSTANTIATE_TEST_SUITE_P(MendedEmptyIterations, Match, ::testing::ValuesIn(empty_iteration_cases));

// 5. A repetition as deep as a 100 000-byte subject, through regnexec.
TEST(MendedDepth, LongRepetition)
{
    std::string subject;
    for (int i = 0; i < 50000; ++i)
        subject += "ab";
    Pattern p("(ab)*", E);
    EXPECT_EQ(exec(p, subject), "(0,100000)(99998,100000)");
    Pattern q("x?(a|b)*", E);
    EXPECT_EQ(exec(q, subject), "(0,100000)(99999,100000)");
}

// 6. A negative length matches nothing and reads nothing: the subject here
// is an unreadable page.
TEST(MendedLength, NegativeLengthReadsNothing)
{
    long page = sysconf(_SC_PAGESIZE);
    void *unreadable = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    for (const char *pattern : {"", "a*", "(a)"}) {
        Pattern p(pattern, E);
        for (int length : {-1, -100, INT_MIN}) {
            Reg regs[2] = {{7, 7}, {8, 8}};
            EXPECT_EQ(zq_posix_regnexec(&p.re, length, static_cast<const char *>(unreadable), 2,
                                        regs, 0),
                      ZQ_REG_NOMATCH)
                << pattern << " " << length;
            EXPECT_EQ(show(regs, 2), "(7,7)(8,8)");
        }
    }
    munmap(unreadable, page);
}

} // namespace
