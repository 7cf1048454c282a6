// SPDX-License-Identifier: MIT
// Repetitions of what spans no bytes: a group holding only a context, and a
// count of a group whose alternatives are a context and a byte.  Each case
// must come out the same at nmatch 0, 1 and every register, with the
// execution shortcuts on and off, and with REG_NEWLINE as without it where
// the subject holds no newline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "posix_cases.hpp"
#include "speed_compare.hpp"
#include "zqint.h"

namespace
{

using namespace zqtest;

class EveryPath : public ::testing::TestWithParam<MatchCase>
{
};

TEST_P(EveryPath, SameAnswer)
{
    const MatchCase &k = GetParam();
    const std::string subject = k.subject;
    const std::string expected = k.expected;
    const std::string whole =
        expected == "NOMATCH" ? expected : expected.substr(0, expected.find(')') + 1);
    std::vector<int> cflags = {k.cflags};
    if (!(k.cflags & NL) && subject.find('\n') == std::string::npos)
        cflags.push_back(k.cflags | NL);
    for (int cf : cflags) {
        Pattern p(k.pattern, cf);
        ASSERT_EQ(p.rc, 0);
        for (int speed : {1, 0}) {
            SpeedPaths mode(speed);
            const std::string where = std::string("/") + k.pattern + "/ on \"" + k.subject + "\"" +
                                      (cf & NL ? " with REG_NEWLINE" : "") +
                                      (speed ? "" : " without the shortcuts");
            EXPECT_EQ(exec(p, subject, k.eflags), expected) << where;
            Reg one{-7, -7};
            const int rc1 = zq_posix_regnexec(&p.re, static_cast<int>(subject.size()),
                                              subject.data(), 1, &one, k.eflags);
            EXPECT_EQ(rc1 == 0 ? show(&one, 1) : "NOMATCH", whole) << where << ", nmatch 1";
            const int rc0 = zq_posix_regnexec(&p.re, static_cast<int>(subject.size()),
                                              subject.data(), 0, nullptr, k.eflags);
            EXPECT_EQ(rc0 == 0, expected != "NOMATCH") << where << ", nmatch 0";
        }
    }
}

// A repetition after a group repeats the group whatever it holds, in both
// syntaxes: a group of only ^, \<, \b or \B matches the empty text where its
// context holds, and an operator after it is no ordinary character.
const MatchCase group_of_a_context_cases[] = {
    {"\\(\\<\\)*", 0, "aa", 0, "(0,0)(0,0)"},
    {"\\(\\<\\)*", 0, "a*", 0, "(0,0)(0,0)"},
    {"a\\(\\b\\)*", 0, "a", 0, "(0,1)(1,1)"},
    {"a\\(\\b\\)*", 0, "a*", 0, "(0,1)(1,1)"},
    {"\\(\\b\\)\\{0,3\\}", 0, "aa", 0, "(0,0)(0,0)"},
    {"\\(\\b\\)\\{0,3\\}", 0, "a{0,3}", 0, "(0,0)(0,0)"},
    {"\\(^\\)*b", 0, "b", 0, "(0,1)(0,0)"},
    {"\\(^\\)*b", 0, "*b", 0, "(1,2)(?,?)"},
    {"\\(\\B\\)\\+", 0, "a+", 0, "(2,2)(2,2)"},
    {"\\(\\B\\)\\+", 0, "+", 0, "(0,0)(0,0)"},
    {"\\(^a\\)*", 0, "aa", 0, "(0,1)(0,1)"},
    {"\\(a\\b\\)*", 0, "a", 0, "(0,1)(0,1)"},
    {"\\(\\>\\)*", 0, "a", 0, "(0,0)(?,?)"},
    {"\\(\\>\\)\\{1,2\\}", 0, "a", 0, "(1,1)(1,1)"},
    {"\\($\\)*b", 0, "b", 0, "(0,1)(?,?)"},
    {"\\($\\)\\+", 0, "ab", 0, "(2,2)(2,2)"},
    {"(\\<)*", E, "aa", 0, "(0,0)(0,0)"},
    {"a(\\b)*", E, "a", 0, "(0,1)(1,1)"},
    {"(\\b){0,3}", E, "aa", 0, "(0,0)(0,0)"},
    {"(^)*b", E, "b", 0, "(0,1)(0,0)"},
    {"(\\B)+", E, "a+", 0, "(2,2)(2,2)"},
    {"(\\B)*a", E, "a", 0, "(0,1)(?,?)"},
    {"(\\>)+", E, "a", 0, "(1,1)(1,1)"},
    {"($)+", E, "ab", 0, "(2,2)(2,2)"},
    {"($){2}", E, "ab", NOTEOL, "NOMATCH"},
    {"(^)*a", E, "a", NOTBOL, "(0,1)(?,?)"},
    {"(^)+a", E, "a", NOTBOL, "NOMATCH"},
    {"(^)+a", E | NL, "b\na", NOTBOL, "(2,3)(2,2)"},
    {"(^){1,2}a", E | NL, "b\na", 0, "(2,3)(2,2)"},
    {"($)*\n", E | NL, "a\n", 0, "(1,2)(1,1)"},
};
INSTANTIATE_TEST_SUITE_P(GroupOfAContext, EveryPath, ::testing::ValuesIn(group_of_a_context_cases));

// A count short of its minimum by two or more may take an empty iteration
// before a byte, when what the operand matches without a byte is a
// context: ^ then a is two iterations.  Once the count is met, and for an
// operand that matches the empty text anywhere, the empty iteration comes
// last instead.
const MatchCase counted_context_cases[] = {
    {"(^|a){2}b", E, "ab", 0, "(0,2)(0,1)"},
    {"(^|a){2}", E, "a", 0, "(0,1)(0,1)"},
    {"(a|^){2}", E, "a", 0, "(0,1)(0,1)"},
    {"(^|a){2}", E, "ab", 0, "(0,1)(0,1)"},
    {"(^|a){2}b", E, "b", 0, "(0,1)(0,0)"},
    {"(^|a){2}b", E, "ab", NOTBOL, "NOMATCH"},
    {"(^|a){2}b", E | NL, "x\nab", 0, "(2,4)(2,3)"},
    {"(^|a){2}b", E | NL, "xab\nab", NOTBOL, "(4,6)(4,5)"},
    {"(^|a){3}b", E, "aab", 0, "(0,3)(1,2)"},
    {"(^|a){3}", E, "a", 0, "(0,1)(0,1)"},
    {"(^|a){2,3}b", E, "ab", 0, "(0,2)(0,1)"},
    {"(^|a){2,}b", E, "aab", 0, "(0,3)(1,2)"},
    {"(^|a){1,3}b", E, "aab", 0, "(0,3)(1,2)"},
    {"(^|a){0,2}b", E, "ab", 0, "(0,2)(0,1)"},
    {"(^|a)*b", E, "ab", 0, "(0,2)(0,1)"},
    {"(^|a)+b", E, "ab", 0, "(0,2)(0,1)"},
    {"x(^|a){2}", E, "xa", 0, "NOMATCH"},
    {"((^)|a){2}", E, "a", 0, "(0,1)(0,1)(0,0)"},
    {"(^|a*){2}", E, "a", 0, "(0,1)(1,1)"},
    {"(\\<|a){2}", E, "a", 0, "(0,1)(0,1)"},
    {"(\\b|a){2}b", E, "ab", 0, "(0,2)(0,1)"},
    {"(\\B|b){2}", E, "ab", 0, "(1,2)(1,2)"},
    {"(\\>|a){2}b", E, "a b", 0, "NOMATCH"},
    {"(a|\\>){3}", E, "aa", 0, "(0,2)(2,2)"},
    {"($|a){2}", E, "a", 0, "(0,1)(1,1)"},
    {"(a|$){2}b", E, "ab", 0, "NOMATCH"},
    {"(a$|^b){2}", E | NL, "b\na", 0, "NOMATCH"},
    {"(^|a)(^|a)b", E, "ab", 0, "(0,2)(0,0)(0,1)"},
    {"\\(^\\|a\\)\\{2\\}b", 0, "ab", 0, "(0,2)(0,1)"},
    {"\\(a\\|^\\)\\{2\\}", 0, "a", 0, "(0,1)(0,1)"},
    {"\\(^\\|a\\)\\{3\\}", 0, "a", NOTBOL, "NOMATCH"},
    // More empty iterations before the minimum than the text has bytes,
    // counts past 64, a maximum beyond what the text can hold, and one such
    // count inside another.
    {"(^|a){70}b", E, "ab", 0, "(0,2)(0,1)"},
    {"(^|a){100}b", E, "aab", 0, "(0,3)(1,2)"},
    {"(^|a){3,5}", E, "aa", 0, "(0,2)(1,2)"},
    {"(^|ab){4}", E, "abab", 0, "(0,4)(2,4)"},
    {"((^|a){3}){2}", E, "aa", 0, "(0,2)(0,2)(1,2)"},
    {"(^|a){2}(^|a){70}", E, "a", 0, "(0,1)(0,0)(0,1)"},
};
INSTANTIATE_TEST_SUITE_P(CountedContext, EveryPath, ::testing::ValuesIn(counted_context_cases));

} // namespace
