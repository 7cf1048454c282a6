// SPDX-License-Identifier: MIT
// Counted repetitions: their matches and the exact registers of their
// groups, with counts on both sides of 64 and counts far beyond what the
// subject can hold, for every number of registers asked for.  A group in
// a counted repetition reports its last iteration; earlier iterations take
// the longest share after which the rest of the repetition still matches,
// and the empty iterations that make up a minimum come last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "posix_cases.hpp"
#include "speed_compare.hpp"
#include "zqint.h"

namespace {

using zqtest::E;
using zqtest::Reg;

struct CountCase {
    const char *pattern;
    const char *unit; // the subject is unit, repeated, then tail
    int repeats;
    const char *tail;
    const char *expected; // every register, or NOMATCH
    bool plain_too;       // also cheap enough for the search without shortcuts
};

void PrintTo(const CountCase &k, std::ostream *os)
{
    *os << "/" << k.pattern << "/ on \"" << k.unit << "\" x " << k.repeats << " + \"" << k.tail
        << "\"";
}

std::string subject_of(const CountCase &k)
{
    std::string s;
    for (int i = 0; i < k.repeats; ++i)
        s += k.unit;
    return s + k.tail;
}

// regnexec with nmatch registers, in an array one longer filled with a
// value the execution never writes: the answer, the registers asked for,
// and the one past them, which must stay as it was.
std::string run(const zqtest::Pattern &p, const std::string &subject, size_t nmatch)
{
    std::vector<Reg> regs(nmatch + 1, Reg{-7, -7});
    const int rc = zq_posix_regnexec(&p.re, static_cast<int>(subject.size()), subject.data(),
                                     nmatch, nmatch ? regs.data() : nullptr, 0);
    if (regs[nmatch].rm_so != -7 || regs[nmatch].rm_eo != -7)
        return "wrote past nmatch";
    if (rc == ZQ_REG_NOMATCH)
        return "NOMATCH";
    if (rc != 0)
        return "ERROR " + std::to_string(rc);
    return zqtest::show(regs.data(), nmatch);
}

// The first n registers of a full expected answer.
std::string first_registers(const std::string &all, size_t n)
{
    if (all == "NOMATCH")
        return all;
    size_t at = 0;
    for (size_t i = 0; i < n && at != std::string::npos; ++i)
        at = all.find(')', at) + 1;
    return all.substr(0, at);
}

class Counts : public ::testing::TestWithParam<CountCase> {};

TEST_P(Counts, ExactRegistersForEveryNmatch)
{
    const CountCase &k = GetParam();
    zqtest::Pattern p(k.pattern, E);
    ASSERT_EQ(p.rc, 0);
    const std::string subject = subject_of(k);
    const std::string expected = k.expected;
    const size_t all = p.re.re_nsub;
    EXPECT_EQ(run(p, subject, all), expected);
    EXPECT_EQ(run(p, subject, 0), expected == "NOMATCH" ? "NOMATCH" : "");
    EXPECT_EQ(run(p, subject, 1), first_registers(expected, 1));
    if (all > 2) {
        EXPECT_EQ(run(p, subject, 2), first_registers(expected, 2));
    }
    // Registers past the pattern's are unset.
    const std::string beyond = expected == "NOMATCH" ? expected : expected + "(?,?)";
    EXPECT_EQ(run(p, subject, all + 1), beyond);
    if (k.plain_too) {
        zqtest::Compiled c(k.pattern, E);
        ASSERT_EQ(c.rc, 0);
        EXPECT_EQ(zqtest::exec_with(c, subject, 0, 0), zqtest::exec_with(c, subject, 0, 1));
        EXPECT_EQ(zqtest::exec_all_with(c, subject, 0), zqtest::exec_all_with(c, subject, 1));
    }
}

const CountCase count_cases[] = {
    // (a{n}){m}: every iteration the same length.
    {"(a{2}){3}", "a", 6, "", "(0,6)(4,6)", true},
    {"(a{2}){3}", "a", 7, "", "(0,6)(4,6)", true},
    {"(a{2}){3}", "a", 5, "", "NOMATCH", true},
    {"x(a{2}){2,3}y", "a", 5, "y", "NOMATCH", true},
    {"(a{3}){64}", "a", 200, "", "(0,192)(189,192)", false},
    {"(a{3}){65}", "a", 195, "", "(0,195)(192,195)", true},
    {"(a{3}){65}", "a", 200, "", "(0,195)(192,195)", false},
    {"(b{10}){200}", "b", 2000, "", "(0,2000)(1990,2000)", false},
    {"(a{1000}){3}", "a", 3500, "", "(0,3000)(2000,3000)", false},
    {"(b{1000}){3}", "b", 3000, "", "(0,3000)(2000,3000)", false},
    // Iterations of one length: only the multiples of it can match.
    {"(b{1000}){1,50}", "b", 40500, "", "(0,40000)(39000,40000)", false},
    {"([^a]{32767}){1,3}", "b", 70000, "", "(0,65534)(32767,65534)", false},
    {"x(ab){2,40}", "x", 1, "ababababa", "(0,9)(7,9)", true},
    // More bytes than the subject has, however they are divided.
    {"(b{1000}){1000}", "b", 40000, "", "NOMATCH", false},
    {"([^a]{32767}){32767}", "b", 70000, "", "NOMATCH", false},
    // (a|b){n}
    {"(a|b){63}", "ab", 40, "", "(0,63)(62,63)", true},
    {"(a|b){64}", "ab", 40, "", "(0,64)(63,64)", true},
    {"(a|b){65}", "ab", 40, "", "(0,65)(64,65)", true},
    {"(a|b){65}", "ab", 20, "", "NOMATCH", true},
    {"(a|b){200}", "ab", 150, "", "(0,200)(199,200)", true},
    {"(a|b){63,65}c", "ab", 40, "c", "(15,81)(79,80)", true},
    {"((a)|(b)){64}", "ba", 40, "", "(0,64)(63,64)(63,64)(62,63)", true},
    {"((a)|(b)){65}", "ab", 40, "", "(0,65)(64,65)(64,65)(63,64)", true},
    // (..?){n}|x: too few bytes for the count leave x alone to match.
    {"(..?){63}|x", "x", 36, "", "(0,1)(?,?)", false},
    {"(..?){64}|x", "x", 36, "", "(0,1)(?,?)", false},
    {"(..?){65}|x", "x", 36, "", "(0,1)(?,?)", false},
    {"(..?){200}|x", "x", 36, "", "(0,1)(?,?)", false},
    {"(..?){63}|x", "x", 100, "", "(0,100)(99,100)", false},
    {"(..?){64}|x", "x", 100, "", "(0,100)(99,100)", false},
    {"(..?){65}|x", "x", 100, "", "(0,100)(99,100)", false},
    {"(..?){200}|x", "x", 100, "", "(0,1)(?,?)", false},
    {"(..?){65}|x", "x", 130, "", "(0,130)(128,130)", true},
    {"(..?){65}|x", "x", 131, "", "(0,130)(128,130)", false},
    {"(..?){200}|x", "x", 300, "", "(0,300)(299,300)", false},
    {"(..?){200}|x", "x", 401, "", "(0,400)(398,400)", false},
    {"(..?){3000}|x", "x", 10000, "", "(0,6000)(5998,6000)", false},
    // Counts of counts over an operand that can be empty: each copy
    // reaches every later one without reading.
    {"(c|b*){2,16}{2,16}x", "b", 4, "cx", "(0,6)(5,5)", true},
    {"((a)|b*){3,16}{2,9}c", "a", 1, "abac", "(0,5)(4,4)(3,4)", true},
    {"(a|b*){2,16}{2,16}", "ab", 200, "", "(0,256)(255,256)", false},
    {"(a|b*){2,16}{2,16}$", "ab", 200, "", "(144,400)(399,400)", false},
    // Optional chains: the last iteration may be empty, after the others.
    {"(x?)(x?)(x?)", "x", 2, "", "(0,2)(0,1)(1,2)(2,2)", true},
    {"(x?x?x?){3}", "x", 5, "", "(0,5)(5,5)", true},
    {"((x?)(x?)){2,3}", "x", 3, "", "(0,3)(2,3)(2,3)(3,3)", true},
    {"(x?){65}", "x", 10, "", "(0,10)(10,10)", true},
    {"(x?){65}", "x", 70, "", "(0,65)(64,65)", true},
    {"(x?x?){64}y", "x", 100, "y", "(0,101)(100,100)", true},
    {"(a?){2}(a?){2}", "a", 3, "", "(0,3)(1,2)(3,3)", true},
    {"(a{0,2}){65}", "a", 10, "", "(0,10)(10,10)", true},
    // Alternatives of different lengths under a count.
    {"(a|ab|abc){3}", "abc", 1, "abab", "(0,7)(5,7)", true},
    {"((ab|a)(c|bcd)){2}", "abcd", 2, "", "(0,8)(4,8)(4,5)(5,8)", true},
    {"(a|ab){65}", "ab", 70, "", "(0,130)(128,130)", true},
    {"(ab|a){65}", "ab", 70, "", "(0,130)(128,130)", true},
    {"(a|aa){65}", "a", 100, "", "(0,100)(99,100)", false},
    {"(aa|a){65}b", "a", 100, "b", "(0,101)(99,100)", false},
    {"(a{1,2}){65}", "a", 140, "", "(0,130)(128,130)", false},
    {"(a|bc|d){5,}", "abcd", 30, "", "(0,120)(119,120)", true},
    // Behind a back reference the search divides: the a's take the
    // longest shares first, and the count turns most of them down only
    // at the b's.
    {"(x)(a|aa|bb){18}\\1", "x", 1, "aaaaaaaaaaaaaaaabbbbx", "(0,22)(0,1)(19,21)", true},
    {"(x)(a|aa|bb){19}\\1", "x", 1, "aaaaaaaaaaaaaaaabbbbx", "NOMATCH", true},
    {"(x)((a)|(aa)|(bb)){15}\\1", "x", 1, "aaaaaaaaaaaaaaaabbbbx",
     "(0,22)(0,1)(19,21)(16,17)(5,7)(19,21)", true},
    // A rest that had solutions is asked again when a reference after
    // the repetition turns down the group's last iteration.
    {"((a|b){1,2}){1,3}\\1", "ab", 3, "", "(0,6)(2,4)(3,4)", true},
    {"(([ab]){1,2}){2,4}\\1", "ab", 3, "", "(0,6)(2,4)(3,4)", true},
    {"((a|b){1,3}){2}\\1", "aab", 2, "", "(0,5)(3,4)(3,4)", true},
    // A group of an alternative the last iterations did not take keeps
    // the value of the last iteration that took it.
    {"((a)|(aa)){64}", "a", 100, "", "(0,100)(99,100)(99,100)(70,72)", false},
    {"((a)|(aa)){65}", "a", 100, "", "(0,100)(99,100)(99,100)(68,70)", false},
};
INSTANTIATE_TEST_SUITE_P(Table, Counts, ::testing::ValuesIn(count_cases));

} // namespace
