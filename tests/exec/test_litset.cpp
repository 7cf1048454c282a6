// SPDX-License-Identifier: MIT
// Sets of literals (word lists, alone, in a group or between word
// contexts, with or without case folding) and long case-folded literals
// are searched by a multi-string automaton: it must give what the plain
// search gives, every register included, and report exhaustion as
// REG_ESPACE.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.hpp"
#include "speed_compare.hpp"
#include "zqint.h"

namespace {

using Pattern = zqtest::Compiled;
using zqtest::exec_all_with;
using zqtest::exec_with;

constexpr int E = ZQ_REG_EXTENDED;
constexpr int I = ZQ_REG_ICASE;
constexpr int NL = ZQ_REG_NEWLINE;

// Whether the pattern is taken as a set of literals.
bool taken(const Pattern &p)
{
    struct zq_litset *set = nullptr;
    EXPECT_EQ(zq_litset_of(p.re.tree, &set), 0);
    const bool yes = set != nullptr;
    zq_litset_free(set);
    return yes;
}

void expect_both_ways(const Pattern &p, const std::string &pattern, const std::string &subject)
{
    for (int eflags : {0, ZQ_REG_NOTBOL, ZQ_REG_NOTEOL})
        ASSERT_EQ(exec_with(p, subject, eflags, 1), exec_with(p, subject, eflags, 0))
            << "pattern " << pattern << " subject [" << subject << "] eflags " << eflags;
    ASSERT_EQ(exec_all_with(p, subject, 1), exec_all_with(p, subject, 0))
        << "pattern " << pattern << " subject [" << subject << "]";
}

struct ShapeCase {
    const char *pattern;
    int cflags;
    bool set;
};

// The shapes the automaton takes, and near ones it must leave alone.
const ShapeCase kShapes[] = {
    {"abc|abd", E, true},
    {"(abc|abd|b)", E, true},
    {"\\<(the|then|they)\\>", E, true},
    {"\\b(a|ab)\\B", E, true},
    {"\\<(The|thE)\\>", E | I, true},
    {"ab|[xy]z", E, true},          // [xy] is one class: x and y go together
    {"ab|[xy]z|x", E, false},       // [xy] is not one class once x stands alone
    {"a|b*", E, false},
    {"(a)|b", E, false},
    {"(a|b)c", E, false},
    {"x(a|b)", E, false},
    {"\\<a|b\\>", E, false},        // the contexts belong to the alternatives
    {"^(a|b)", E, false},
    {"(a|b)$", E, false},
    {"((a|b))", E, false},
    {"\\(ab\\|cd\\)", 0, true},
    {"\\<\\(ab\\|cd\\)\\>", 0, true},
    // A set counted exactly is that many sets of the literal; a range is
    // not one literal.
    {"a\\{2\\}\\|b", 0, true},
    {"a\\{2,3\\}\\|b", 0, false},
    {"\\<[0-9a-f]{8}\\>", E, true},
    {"\\<(x[0-9]{2}|[a-f]{3})\\>", E, true},
    {"(a[0-9]{2}){2}", E, false},
    {"[0-9]{65}", E, false},
};

TEST(Litset, TakesTheShapesOfWordLists)
{
    for (const ShapeCase &c : kShapes) {
        Pattern p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        EXPECT_EQ(taken(p), c.set) << c.pattern;
    }
}

struct FixedCase {
    const char *pattern;
    int cflags;
    const char *subject;
};

// Leftmost first, then longest; contexts that turn the longest literal at
// a start down for a shorter one, or for a later start.
const FixedCase kFixed[] = {
    {"bcd|abcdef", E, "xabcdefg abcd bcd"},
    {"a|ab|abc|abcd", E, "xxabcabcdab"},
    {"(b|abc|bcde)", E, "abcde abcd bcde"},
    {"\\<(ab|a)\\>", E, "ab_ a ab"},
    {"\\<(foo|foobar)\\>", E, "foobarx foo foobar"},
    {"\\<(foo|foobar)", E, "xfoobar foobar"},
    {"(foo|foobar)\\>", E, "foobarx foo_ foobar"},
    {"\\b(ab|b|abc)\\b", E, "zabc ab_ b"},
    {"\\B(ab|b|abc)\\B", E, "ab zabcz zbz"},
    {"\\<(-a|a-|a)\\>", E, "-a- a- -a a"},
    {"(the|he|her|here|there)", E, "ot there here heres"},
    {"(THE|he|HeR)", E | I, "oT tHeRe hEr"},
    {"\\<(the|them|then)\\>", E | I, "THEME Them THEN, the"},
    {"\\<(a|b)\\>", E | NL, "a\nb\nab\n"},
    {"(a\nb|b\nc)", E | NL, "a\nb\nc"},
    {"\\(ab\\|cd\\)", 0, "xxcdab"},
    {"[[:digit:]]x|y[[:digit:]]", E, "y 7x y8"},
    {"\\<[0-9a-f]{8}\\>", E, "0123456 deadbeef0 cafe1234 x"},
    {"\\<(x[0-9]{2}|[a-f]{3})\\>", E, "x1 x123 x12 abcd abc fed"},
    {"a{3}|b{1}c", E, "aa bc aaaa"},
};

TEST(Litset, FixedCasesAgreeWithThePlainSearch)
{
    for (const FixedCase &c : kFixed) {
        Pattern p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        EXPECT_TRUE(taken(p)) << c.pattern;
        expect_both_ways(p, c.pattern, c.subject);
        // Subjects with NUL bytes, through regnexec.
        std::string with_nul = std::string(c.subject) + '\0' + c.subject;
        expect_both_ways(p, c.pattern, with_nul);
    }
}

// ---- random word lists ----------------------------------------------------

const char *const kWraps[][2] = {
    {"", ""},           {"(", ")"},      {"\\<(", ")\\>"}, {"\\b(", ")\\b"},
    {"\\<(", ")"},      {"(", ")\\>"},   {"\\B(", ")\\B"}, {"\\<", "\\>"},
};

// Words of a small alphabet with shared stems, prefixes and suffixes, so
// that literals overlap, contain one another and end inside each other.
std::vector<std::string> random_words(std::mt19937 &rng, int count, bool mixed_case)
{
    const std::string letters = mixed_case ? "abcAB_-" : "abc_- ";
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto stem = [&]() {
        std::string s;
        const int n = 1 + pick(5);
        for (int i = 0; i < n; ++i)
            s += letters[static_cast<size_t>(pick(static_cast<int>(letters.size())))];
        return s;
    };
    std::vector<std::string> prefixes{"", "", "a", "ba", "cab"};
    std::vector<std::string> suffixes{"", "", "c", "ab", "bca"};
    std::vector<std::string> words;
    while (static_cast<int>(words.size()) < count) {
        std::string w = prefixes[static_cast<size_t>(pick(5))] + stem() +
                        suffixes[static_cast<size_t>(pick(5))];
        // Longer lists need longer words to stay distinct.
        if (count > 100)
            w += stem();
        words.push_back(w);
    }
    return words;
}

std::string alternation(const char *before, const std::vector<std::string> &words,
                        const char *after)
{
    std::string out = before;
    for (size_t i = 0; i < words.size(); ++i)
        out += (i ? "|" : "") + words[i];
    return out + after;
}

std::string random_subject(std::mt19937 &rng, const std::vector<std::string> &words, int pieces,
                           bool flip_case)
{
    const char *const separators[] = {"", " ", "-", "_", "x", "\n", "ab", "  "};
    std::string s;
    for (int i = 0; i < pieces; ++i) {
        std::string w = words[rng() % words.size()];
        if (rng() % 4 == 0) // a piece of a word
            w = w.substr(rng() % w.size());
        if (rng() % 5 == 0)
            w = w.substr(0, 1 + rng() % w.size());
        if (flip_case)
            for (char &ch : w)
                if (rng() % 2)
                    ch = static_cast<char>(isupper(static_cast<unsigned char>(ch))
                                               ? tolower(static_cast<unsigned char>(ch))
                                               : toupper(static_cast<unsigned char>(ch)));
        s += w;
        s += separators[rng() % 8];
    }
    return s;
}

TEST(Litset, RandomWordListsAgreeWithThePlainSearch)
{
    std::mt19937 rng(20251225);
    const int sizes[] = {1, 2, 3, 5, 8, 13, 40, 120};
    // The long lists last, and few: the plain search is slow on them.
    struct Round {
        int count;
        bool icase;
        bool newline;
        size_t wrap;
    };
    std::vector<Round> rounds;
    for (int r = 0; r < 48; ++r)
        rounds.push_back({sizes[r % 8], r % 3 == 1, r % 7 == 3, static_cast<size_t>(r / 3) % 8});
    rounds.push_back({600, false, false, 2});
    rounds.push_back({600, true, false, 1});
    rounds.push_back({2000, false, false, 0});
    rounds.push_back({2000, true, true, 2});
    int sets = 0;
    for (const Round &r : rounds) {
        const auto &wrap = kWraps[r.wrap];
        const std::vector<std::string> words = random_words(rng, r.count, r.icase);
        const std::string pattern = alternation(wrap[0], words, wrap[1]);
        Pattern p(pattern, E | (r.icase ? I : 0) | (r.newline ? NL : 0));
        ASSERT_EQ(p.rc, 0) << pattern;
        sets += taken(p);
        if (r.count >= 600) {
            const std::string subject = random_subject(rng, words, 20, r.icase);
            ASSERT_EQ(exec_all_with(p, subject, 1), exec_all_with(p, subject, 0))
                << r.count << " words, subject [" << subject << "]";
            continue;
        }
        for (int s = 0; s < 3; ++s) {
            const std::string subject = random_subject(rng, words, 60, r.icase);
            expect_both_ways(p, pattern, subject);
            if (HasFatalFailure())
                return;
        }
    }
    EXPECT_GE(sets, 40); // the wraps outside the shape are the rest
}

// ---- long case-folded literals --------------------------------------------

std::string random_literal(std::mt19937 &rng, size_t length, int kind)
{
    std::string s(length, 'a');
    for (size_t i = 0; i < length; ++i) {
        switch (kind) {
        case 0: // one byte over and over
            s[i] = 'a';
            break;
        case 1: // periodic, with a period that nearly repeats
            s[i] = "abaabab"[i % 7];
            break;
        case 2: // letters of both cases, digits and blanks
            s[i] = "aAbBzZ09 ,-"[rng() % 11];
            break;
        }
        if (rng() % 2)
            s[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
    }
    return s;
}

// The first occurrence of needle in hay, ASCII letters folded, by the C
// library's linear search over folded copies.
long reference_find(std::string hay, std::string needle)
{
    for (std::string *s : {&hay, &needle})
        for (char &c : *s)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const void *hit = memmem(hay.data(), hay.size(), needle.data(), needle.size());
    return hit ? static_cast<const char *>(hit) - hay.data() : -1;
}

TEST(Litset, LongCaseFoldedLiteralsAreFoundAtEveryOffset)
{
    std::mt19937 rng(1225);
    const size_t lengths[] = {64, 65, 100, 1000, 4096, 100000, 1 << 20};
    for (size_t length : lengths) {
        for (int kind = 0; kind < 3; ++kind) {
            const std::string literal = random_literal(rng, length, kind);
            Pattern p(literal, E | I);
            ASSERT_EQ(p.rc, 0);
            EXPECT_TRUE(taken(p)) << length;
            // Near misses first: the literal with its last byte changed,
            // and its longest proper prefix; then the literal in another
            // case at an offset.
            std::string miss = literal;
            miss.back() = miss.back() == '#' ? '%' : '#';
            const std::string prefix = literal.substr(0, length - 1);
            for (size_t offset : {size_t{0}, size_t{1}, size_t{7}, length / 2, length + 3}) {
                std::string upper = literal;
                for (char &ch : upper)
                    ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
                std::string subject = miss + prefix + std::string(offset, kind == 0 ? 'A' : '.');
                const long expected = reference_find(subject + upper + prefix, literal);
                subject += upper + prefix;
                const std::string got = exec_with(p, subject, 0, 1);
                const std::string want = "0 (" + std::to_string(expected) + "," +
                                         std::to_string(expected + static_cast<long>(length)) +
                                         ")";
                ASSERT_EQ(got.substr(0, want.size()), want) << "length " << length << " kind " << kind << " offset "
                                     << offset;
                // The plain search, slow on long literals, on a few.
                if (length <= 100 || (length <= 1000 && offset == 7)) {
                    ASSERT_EQ(got, exec_with(p, subject, 0, 0)) << length;
                }
                // No occurrence at all.
                ASSERT_EQ(exec_with(p, miss + miss, 0, 1).substr(0, 2), "1 ");
            }
        }
    }
}

// ---- memory ---------------------------------------------------------------

TEST(Litset, ExhaustionIsReportedAndLeaksNothing)
{
    const FixedCase cases[] = {
        {"\\<(the|then|they|them|other)\\>", E, "they then other"},
        {"(ab|cd|abc)", E | I, "xxABCd"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", E | I,
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    };
    const int saved = zq_keep_bindings;
    zq_keep_bindings = 0; // every execution builds its automaton afresh
    for (const FixedCase &c : cases) {
        Pattern p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0);
        const std::string want = exec_with(p, c.subject, 0, 1);
        ASSERT_EQ(want, exec_with(p, c.subject, 0, 0));
        // The whole execution: the answer, or REG_ESPACE.
        const long fired = zqtest::sweep_alloc_failures([&](long k) {
            const std::string got = exec_with(p, c.subject, 0, 1);
            zq_alloc_fail_countdown = 0;
            EXPECT_TRUE(got == want || got.rfind("12 ", 0) == 0)
                << c.pattern << " allocation " << k << ": " << got;
            return !HasFailure();
        });
        EXPECT_GT(fired, 10) << c.pattern;
    }
    zq_keep_bindings = saved;
}

// Each allocation of building the pattern's set fails in turn: -1, and
// no set left behind.
void expect_each_failure_builds_nothing(const char *pattern)
{
    Pattern p(pattern, E);
    ASSERT_EQ(p.rc, 0);
    const long before = zq_alloc_calls;
    struct zq_litset *set = nullptr;
    ASSERT_EQ(zq_litset_of(p.re.tree, &set), 0);
    ASSERT_NE(set, nullptr);
    const long calls = zq_alloc_calls - before;
    zq_litset_free(set);
    for (long k = 1; k <= calls; ++k) {
        zqtest::FailNth guard(k);
        set = nullptr;
        EXPECT_EQ(zq_litset_of(p.re.tree, &set), -1) << pattern << " " << k;
        EXPECT_EQ(set, nullptr);
    }
}

TEST(Litset, FailureOfTheSetBuildsNothingHalfway)
{
    expect_each_failure_builds_nothing("\\<(alpha|beta|gamma|delta)\\>");
}

// ---- sets too large for one table ---------------------------------------------

// Lowers the budget of the tables of states by classes for one scope.
struct TableBudget {
    explicit TableBudget(int entries) : saved(zq_litset_table_entries)
    {
        zq_litset_table_entries = entries;
    }
    ~TableBudget() { zq_litset_table_entries = saved; }
    int saved;
};

// No table: the trie alone; a root row only; rows for the first depths;
// every state in one table.
const int kBudgets[] = {0, 16, 200, 3000, 1 << 20};

TEST(Litset, EveryBudgetOfTablesGivesThePlainAnswers)
{
    std::mt19937 rng(20270104);
    for (int budget : kBudgets) {
        TableBudget scope(budget);
        for (int count : {3, 40, 600}) {
            for (bool icase : {false, true}) {
                const std::vector<std::string> words = random_words(rng, count, icase);
                const std::string pattern = alternation(count == 40 ? "\\<(" : "(", words,
                                                        count == 40 ? ")\\>" : ")");
                Pattern p(pattern, E | (icase ? I : 0));
                ASSERT_EQ(p.rc, 0) << pattern;
                ASSERT_TRUE(taken(p)) << pattern;
                const std::string subject = random_subject(rng, words, 40, icase);
                ASSERT_EQ(exec_all_with(p, subject, 1), exec_all_with(p, subject, 0))
                    << "budget " << budget << ", " << count << " words, subject [" << subject << "]";
            }
        }
    }
}

TEST(Litset, FailureOfTheNearRowsBuildsNothingHalfway)
{
    TableBudget scope(200); // rows for some states, not for all
    expect_each_failure_builds_nothing("(alpha|beta|gamma|delta|epsilon|zeta|eta|theta)");
}

// ---- threads ----------------------------------------------------------------

TEST(Threads, OneWordListSearchedFromManyThreads)
{
    std::mt19937 rng(7);
    const std::vector<std::string> words = random_words(rng, 300, false);
    Pattern p(alternation("\\<(", words, ")\\>"), E);
    ASSERT_EQ(p.rc, 0);
    ASSERT_TRUE(taken(p));
    const std::string subject = random_subject(rng, words, 400, false);
    // The match from every offset, the threads' answers to agree with
    // (zq_speed_paths is a setting: no thread may flip it meanwhile).
    auto from_each = [&]() {
        std::vector<long> out;
        struct zq_regmatch regs[2];
        for (size_t at = 0; at < subject.size(); at += 3) {
            const int rc = zq_posix_regnexec(&p.re, static_cast<int>(subject.size() - at),
                                             subject.data() + at, 2, regs, 0);
            out.push_back(rc == 0 ? regs[0].rm_so * 100000L + regs[1].rm_eo : -rc);
        }
        return out;
    };
    const std::vector<long> want = from_each();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&]() {
            for (int r = 0; r < 3; ++r)
                if (from_each() != want)
                    ++wrong;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
