// SPDX-License-Identifier: MIT
// Many patterns used in turn: each must answer as it does alone, however
// many others were used since, and once every pattern has been used a
// round of calls makes no allocation.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "answers.hpp"
#include "posix_cases.hpp"
#include "zqint.h"

namespace {

using namespace zqtest;

constexpr int ICASE = ZQ_REG_ICASE;

// Two-letter syllables, so that words of three are all distinct.
const char *const syllables[] = {"ba", "ko", "ri", "se", "ta", "nu", "ve", "lo", "ax", "qu",
                                 "do", "fe", "mi", "zo", "ha", "pr", "ul", "ye", "wa", "ce"};
constexpr size_t syllable_count = sizeof syllables / sizeof syllables[0];

std::string word(size_t i)
{
    return std::string(syllables[i % syllable_count]) +
           syllables[(i / syllable_count) % syllable_count] +
           syllables[(i / syllable_count / syllable_count) % syllable_count];
}

struct Source {
    std::string pattern;
    int cflags;
};

// Mostly literal words; every fifth a shape that is not a literal, so the
// rotation goes through the other kinds of search too.
Source source(size_t i)
{
    const std::string w = word(i);
    switch (i % 5 == 4 ? (i / 5) % 8 : 8) {
    case 0:
        return {"^" + w, E | NL};
    case 1:
        return {w + "$", E};
    case 2:
        return {"(" + w + "|zz)[0-9]?", E};
    case 3:
        return {w + "[a-z]*", E | ICASE};
    case 4:
        return {"[0-9]+ " + w, E};
    case 5:
        return {"(" + w + ")( [a-z]+)?", E};
    case 6:
        return {"\\(" + w + "\\)\\{1,2\\}", 0};
    case 7:
        return {w.substr(0, 2) + "(" + w.substr(2, 2) + "|x)*" + w.substr(4), E};
    default:
        return {w, i % 3 == 0 ? 0 : i % 3 == 1 ? E : E | ICASE};
    }
}

std::string upper(std::string w)
{
    for (char &c : w)
        c = static_cast<char>(c - 'a' + 'A');
    return w;
}

// Text that source(i) matches, where a line may hold it.
std::string sample(size_t i)
{
    const std::string w = word(i);
    switch (i % 5 == 4 ? (i / 5) % 8 : 8) {
    case 2:
        return w + std::to_string(i % 10);
    case 3:
        return upper(w) + "ab";
    case 4:
        return std::to_string(i) + " " + w;
    case 5:
        return w + " tail";
    case 6:
        return w + w;
    case 7:
        return w.substr(0, 4) + w.substr(2, 2) + "x" + w.substr(4);
    default:
        // some of the words that fold case, in upper case
        return i % 5 != 4 && i % 6 == 2 ? upper(w) : w;
    }
}

// Lines of what the first 9, 64 or 1000 patterns match, among numbers and
// other words; a few of many lines, and the empty subject.
std::vector<std::string> subjects()
{
    Rng rng(7);
    const size_t reach[] = {9, 64, 1000};
    std::vector<std::string> out;
    for (size_t j = 0; j < 48; ++j) {
        const size_t r = reach[j % 3];
        // ^w takes the first place and w$ the last: every 40th from 4 and
        // every 40th from 9
        std::string line = sample(j % 2 ? 40 * rng.below((r + 35) / 40) + 4 : rng.below(r));
        for (size_t n = 2 + rng.below(5); n > 0; --n)
            line += " " + (rng.below(3) ? sample(rng.below(r)) : std::to_string(rng.below(1000)));
        const size_t ends = (r + 30) / 40;
        line += " " + sample(j % 4 < 2 && ends ? 40 * rng.below(ends) + 9 : rng.below(r));
        out.push_back(line);
    }
    for (size_t j = 0; j < 40; j += 8)
        out.push_back(out[j] + "\n" + out[j + 1] + "\n" + out[j + 2]);
    out.push_back("");
    return out;
}

const std::vector<std::string> &subject_table()
{
    static const std::vector<std::string> table = subjects();
    return table;
}

// regexec and regnexec take turns, so both are rotated.
bool whole(size_t s)
{
    return s % 2 == 0;
}

// What each of the first k patterns answers for every subject when it is
// the only pattern: compiled, run and freed before the next is compiled.
std::vector<std::vector<Answer>> alone(size_t k)
{
    const std::vector<std::string> &table = subject_table();
    std::vector<std::vector<Answer>> out(k);
    for (size_t i = 0; i < k; ++i) {
        Source src = source(i);
        Pattern p(src.pattern, src.cflags);
        if (p.rc != 0)
            break;
        for (size_t s = 0; s < table.size(); ++s)
            out[i].push_back(answer(p.re, table[s], 0, whole(s)));
    }
    return out;
}

// The first k patterns, compiled together.
class Rotation {
  public:
    explicit Rotation(size_t k)
    {
        for (size_t i = 0; i < k; ++i) {
            Source src = source(i);
            patterns_.push_back(std::make_unique<Pattern>(src.pattern, src.cflags));
        }
    }
    bool compiled() const
    {
        for (const auto &p : patterns_)
            if (p->rc != 0)
                return false;
        return true;
    }
    // One round: every subject, and on each every pattern in turn.  Counts
    // the answers that differ from expected.
    long round(const std::vector<std::vector<Answer>> &expected, std::string *first = nullptr)
    {
        const std::vector<std::string> &table = subject_table();
        long differ = 0;
        for (size_t s = 0; s < table.size(); ++s) {
            for (size_t i = 0; i < patterns_.size(); ++i) {
                got_.rc = run_into(patterns_[i]->re, table[s], 0, whole(s), got_.regs);
                if (got_ == expected[i][s])
                    continue;
                if (differ++ == 0 && first)
                    *first = "/" + source(i).pattern + "/ on \"" + table[s] + "\": " + show(got_) +
                             ", alone " + show(expected[i][s]);
            }
        }
        return differ;
    }

  private:
    std::vector<std::unique_ptr<Pattern>> patterns_;
    Answer got_;
};

class RotationAnswers : public ::testing::TestWithParam<size_t> {};
class RotationSteady : public ::testing::TestWithParam<size_t> {};

TEST(RotationTable, WordsAreDistinctAndCasesMatch)
{
    std::set<std::string> words;
    for (size_t i = 0; i < 1000; ++i)
        words.insert(word(i));
    EXPECT_EQ(words.size(), 1000u);

    // every shape, and plain words of every rank, find something
    std::vector<std::vector<Answer>> all = alone(1000);
    std::set<int> shapes_matched;
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i].size(), subject_table().size()) << source(i).pattern;
        for (const Answer &a : all[i]) {
            if (a.rc == 0 && i % 5 == 4)
                shapes_matched.insert(static_cast<int>((i / 5) % 8));
        }
    }
    EXPECT_EQ(shapes_matched.size(), 8u);
    // the ninth pattern and the 64th are the ones rotations of 9 and 64 add
    for (size_t i : {size_t{8}, size_t{63}}) {
        long found = 0;
        for (const Answer &a : all[i])
            found += a.rc == 0;
        EXPECT_GT(found, 0) << source(i).pattern;
    }
}

TEST_P(RotationAnswers, SameAsAlone)
{
    const size_t k = GetParam();
    const std::vector<std::vector<Answer>> expected = alone(k);
    Rotation rotation(k);
    ASSERT_TRUE(rotation.compiled());
    for (int r = 0; r < 2; ++r) {
        std::string first;
        EXPECT_EQ(rotation.round(expected, &first), 0) << "round " << r << ", first: " << first;
    }
}

// Each pattern keeps what its executions need, and the thread's cache grows
// with the patterns it keeps, so no size of rotation rebuilds anything.
TEST_P(RotationSteady, AllocatesNothing)
{
    const size_t k = GetParam();
    const std::vector<std::vector<Answer>> expected = alone(k);
    Rotation rotation(k);
    ASSERT_TRUE(rotation.compiled());
    ASSERT_EQ(rotation.round(expected), 0);
    CountAllocs allocs;
    long differ = rotation.round(expected);
    long made = allocs.count();
    EXPECT_EQ(made, 0) << "in a round of " << k * subject_table().size() << " calls";
    EXPECT_EQ(differ, 0);
}

INSTANTIATE_TEST_SUITE_P(Patterns, RotationAnswers, ::testing::Values(1, 8, 9, 64, 1000));
INSTANTIATE_TEST_SUITE_P(Patterns, RotationSteady, ::testing::Values(1, 8, 9, 64, 1000));

// Memory a freed pattern had is soon another pattern's: nothing derived
// from the first may be taken for the second.
TEST(RotationReuse, FreedPatternLeavesNothingBehind)
{
    const MatchCase cases[] = {
        {"(a)(b)", E, "xab", 0, "(1,3)(1,2)(2,3)"},
        {"(a)(c)", E, "xab", 0, "NOMATCH"},
        {"ab", 0, "xab", 0, "(1,3)"},
        {"(ab)\\1", E, "abab", 0, "(0,4)(0,2)"},
        {"(ab)\\1", E, "abac", 0, "NOMATCH"},
        {"(ba)\\1", E, "abab", 0, "NOMATCH"},
        {"^b", E | NL, "a\nb", 0, "(2,3)"},
        {"^b", E, "a\nb", 0, "NOMATCH"},
        {"B", E | ICASE, "ab", 0, "(1,2)"},
        {"B", E, "ab", 0, "NOMATCH"},
        {"(a|b)*c", E, "abac", 0, "(0,4)(2,3)"},
        {"(a|b)*d", E, "abac", 0, "NOMATCH"},
        {"a{2}", E, "aaa", 0, "(0,2)"},
        {"a{3}", E, "aaa", 0, "(0,3)"},
        {"a{4}", E, "aaa", 0, "NOMATCH"},
    };
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t n = 0; n < std::size(cases); ++n) {
            const MatchCase &c = cases[pass == 1 ? std::size(cases) - 1 - n : n];
            Pattern p(c.pattern, c.cflags);
            ASSERT_EQ(p.rc, 0);
            EXPECT_EQ(exec(p, c.subject, c.eflags), c.expected)
                << "pass " << pass << ": /" << c.pattern << "/ on \"" << c.subject << "\"";
        }
    }
}

} // namespace
