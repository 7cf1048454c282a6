// SPDX-License-Identifier: MIT
// The shortcuts of execution and of the enumerator (whole-subject
// rejection, fast starts, candidate ends, candidate splits) must give
// exactly what the plain search gives: same answer, same registers, and
// for the enumerator the same solutions in the same order.  Each case runs
// both ways by flipping zq_speed_paths.  A steady-state regexec must not
// allocate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "speed_compare.hpp"
#include "zqint.h"

namespace {

using Reg = struct zq_regmatch;
using Pattern = zqtest::Compiled;
using zqtest::exec_all_with;
using zqtest::exec_with;
using zqtest::show_registers;
using zqtest::SpeedPaths;

constexpr int E = ZQ_REG_EXTENDED;
constexpr int I = ZQ_REG_ICASE;
constexpr int NL = ZQ_REG_NEWLINE;

struct Case {
    const char *pattern;
    int cflags;
};

const Case kPatterns[] = {
    {"", E},
    {"a", E},
    {"abc", E},
    {"a*", E},
    {"(a*)*", E},
    {"(a*)+b", E},
    {"(a*)*b", E},
    {"((a|b)*)*c", E},
    {"(ab)*", E},
    {"(a|ab)(c|bcd)(d*)", E},
    {"(a|ab)(bc|c)", E},
    {"([a-z]+ )*", E},
    {"([a-z]+) ([a-z]+)", E},
    {"([[:alpha:]]+) ([[:alpha:]]+) ([[:alpha:]]+)$", E},
    {"([a-z]+) \\1", E},
    {"(a*)\\1", E},
    {"(a+)(b*)\\2\\1", E},
    {"(a){2,3}", E},
    {"(a|b){1,3}b", E},
    {"((a)|b)*", E},
    {"(a?)((ab)?)(b?)", E},
    {"x(a)*y", E},
    {"^a", E},
    {"^a", E | NL},
    {"a$", E},
    {"a$", E | NL},
    {"^.*b.*$", E | NL},
    {"^[A-Z][a-z]+:", E | NL},
    {"the [a-z]+ of", E | I},
    {"(A|b)+", E | I},
    {"[[:alnum:]_.+-]+@[[:alnum:]_.-]+\\.[[:alnum:]_.-]+", E},
    {"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)", E},
    {"\\(a*\\)*\\1", 0},
    {"a\\{2\\}\\(b\\)", 0},
    {"(b|)+", E},
    // Edge contexts: skipped starts and ends must hide no register that an
    // abandoned attempt leaves behind.
    {"(x)?y$", E},
    {"(x)?y$", E | NL},
    {"((x)|y)+$", E},
    {"(x)(y)$", E | NL},
    {"^(a)(b)?", E | NL},
    {"^(ab|a)(b*)$", E | NL},
    {"(^a|b)(b*)", E | NL},
    {"(a|)*(b|)*", E},
};

const char *const kSubjects[] = {
    "",
    "a",
    "b",
    "ab",
    "ba",
    "abab",
    "aab",
    "aaaa",
    "aaab",
    "abcd",
    "abbcd",
    "xay",
    "xaaay",
    "xy",
    "abc abc",
    "the cat of the  mat of",
    "THE dog Of",
    "one two three\nfour five\nsix seven eight",
    "To: x\nSubject: hello\nbody b\n",
    "mail me at a.b+c@example.org today",
    "at 192.168.0.256 or 10.0.0.1.",
    "b\na\nab",
    "aaaaaaaaaaaaaaaaab",
    "abababababababababc",
    "cc ab ab c aa aa",
    "xyy",
    "xyxy\nxy\nyx",
    "ab\nabb\nb",
};

TEST(SpeedPaths, ExecutionAgreesWithThePlainSearch)
{
    for (const Case &c : kPatterns) {
        Pattern p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        for (const char *subject : kSubjects) {
            for (int eflags : {0, ZQ_REG_NOTBOL, ZQ_REG_NOTEOL}) {
                EXPECT_EQ(exec_with(p, subject, eflags, 1), exec_with(p, subject, eflags, 0))
                    << "/" << c.pattern << "/ on \"" << subject << "\" eflags " << eflags;
            }
            EXPECT_EQ(exec_all_with(p, subject, 1), exec_all_with(p, subject, 0))
                << "/" << c.pattern << "/ on \"" << subject << "\", every match";
        }
    }
}

// Every solution over one stretch, in order, with its registers; the
// undecided answer is asked again, as the execution does.
std::string solutions(const Pattern &p, const std::string &text, int start, int end, int speed)
{
    SpeedPaths mode(speed);
    std::vector<Reg> regs(p.re.re_nsub, Reg{-1, -1});
    unsigned char flags = 0;
    zq_solutions_t *s = zq_basic_make_solutions(
        regs.data(), p.re.tree, p.re.group_nodes, start, end, &flags,
        reinterpret_cast<const unsigned char *>(text.data()));
    if (!s)
        return "no search";
    std::string out;
    for (int n = 0; n < 200; ++n) {
        int rc;
        do
            rc = zq_next_solution(s);
        while (rc == ZQ_RESULT_RETRY);
        if (rc != ZQ_RESULT_MATCH) {
            out += "end " + std::to_string(rc);
            break;
        }
        out += show_registers(regs.data(), regs.size()) + " ";
    }
    zq_basic_free_solutions(s);
    return out;
}

TEST(SpeedPaths, EnumeratorGivesTheSameSolutionsInTheSameOrder)
{
    for (const Case &c : kPatterns) {
        Pattern p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        for (const char *subject : kSubjects) {
            const std::string text = subject;
            const int n = static_cast<int>(text.size());
            for (int start = 0; start <= n && start <= 3; ++start) {
                for (int end : {n, n - 1, start}) {
                    if (end < start)
                        continue;
                    EXPECT_EQ(solutions(p, text, start, end, 1), solutions(p, text, start, end, 0))
                        << "/" << c.pattern << "/ on \"" << subject << "\" " << start << ".."
                        << end;
                }
            }
        }
    }
}

// Random patterns over a small alphabet, where the shortcuts have the most
// room to go wrong: many division points, empty iterations, groups in
// repetitions and back references.
std::string random_pattern(unsigned &seed, int depth)
{
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    if (depth == 0 || next() % 4 == 0) {
        const char *atoms[] = {"a", "b", "[ab]", "a?", ""};
        return atoms[next() % 5];
    }
    std::string l = random_pattern(seed, depth - 1);
    switch (next() % 7) {
    case 0:
        return l + random_pattern(seed, depth - 1);
    case 1:
        return "(" + l + "|" + random_pattern(seed, depth - 1) + ")";
    case 2:
        return "(" + l + ")*";
    case 3:
        return "(" + l + ")+";
    case 4:
        return "(" + l + "){1,2}";
    case 5:
        return "(" + l + ")" + random_pattern(seed, depth - 1) + "\\1";
    default:
        return "(" + l + ")" + random_pattern(seed, depth - 1);
    }
}

TEST(SpeedPaths, RandomPatternsAgree)
{
    unsigned seed = 2024;
    const char *subjects[] = {"", "a", "ab", "ba", "aab", "abab", "bbaab", "aabba", "ababab"};
    for (int i = 0; i < 300; ++i) {
        const std::string pattern = random_pattern(seed, 4);
        Pattern p(pattern, E);
        if (p.rc != 0)
            continue;
        for (const char *subject : subjects) {
            EXPECT_EQ(exec_with(p, subject, 0, 1), exec_with(p, subject, 0, 0))
                << "/" << pattern << "/ on \"" << subject << "\"";
            const int n = static_cast<int>(strlen(subject));
            EXPECT_EQ(solutions(p, subject, 0, n, 1), solutions(p, subject, 0, n, 0))
                << "/" << pattern << "/ on \"" << subject << "\"";
        }
    }
}

// Asked for register 0 alone (nmatch 0 or 1), a pattern observed for its
// groups alone is matched by automata only: the match must be the one the
// full search reports, on the fixed cases and on random patterns.
TEST(SpeedPaths, RegisterZeroAloneAgreesWithTheFullSearch)
{
    auto register0 = [](const Pattern &p, const std::string &subject, size_t nmatch, int eflags) {
        std::vector<Reg> regs(std::max<size_t>(p.re.re_nsub, 1), Reg{-7, -7});
        const int rc = zq_posix_regnexec(&p.re, static_cast<int>(subject.size()), subject.data(),
                                         nmatch, nmatch ? regs.data() : nullptr, eflags);
        return rc != 0 ? std::to_string(rc)
                       : std::to_string(regs[0].rm_so) + "," + std::to_string(regs[0].rm_eo);
    };
    auto compare = [&](const std::string &pattern, int cflags,
                       const std::vector<std::string> &subjects) {
        Pattern p(pattern, cflags);
        if (p.rc != 0)
            return;
        for (const std::string &subject : subjects)
            for (int eflags : {0, ZQ_REG_NOTBOL, ZQ_REG_NOTEOL}) {
                const std::string full = register0(p, subject, p.re.re_nsub, eflags);
                const std::string where = "/" + pattern + "/ " + std::to_string(cflags) + " on \"" +
                                          subject + "\" eflags " + std::to_string(eflags);
                EXPECT_EQ(register0(p, subject, 1, eflags), full) << where;
                // With nmatch 0 only the answer is reported.
                EXPECT_EQ(register0(p, subject, 0, eflags) == "1", full == "1") << where;
            }
    };
    const std::vector<std::string> fixed(std::begin(kSubjects), std::end(kSubjects));
    for (const Case &c : kPatterns)
        compare(c.pattern, c.cflags, fixed);
    // Groups between line contexts, where contexts hold and where not.
    const Case edges[] = {
        {"^([a-z]+)-([0-9]+)$", E},   {"^([a-z]+)-([0-9]+)$", E | NL}, {"(a|b)+$", E | NL},
        {"^(ab|a)(b*)", E | NL},      {"x(y)^", E | NL},               {"$(a)", E | NL},
        {"^(a*)$", E},                {"^(a*)$", E | NL},              {"(b)^", E},
    };
    const std::vector<std::string> lines = {"", "a", "ab", "abc-12", "abc-12\nxy-3", "ab\nb",
                                            "xy\nz", "b\na", "aa\n", "\naa", "-1"};
    for (const Case &c : edges)
        compare(c.pattern, c.cflags, lines);
    // Random patterns nest repetitions of groups, which the full search
    // takes its time over on long subjects: short ones only.
    const std::vector<std::string> short_ones = {"", "a", "ab", "ba", "aab", "abab", "bbaab",
                                                 "aabba", "ababab"};
    unsigned seed = 77;
    for (int i = 0; i < 300; ++i)
        compare(random_pattern(seed, 4), E, short_ones);
    // The same around line contexts.
    for (int i = 0; i < 200; ++i) {
        const std::string body = random_pattern(seed, 3);
        compare("^" + body, E | NL, short_ones);
        compare(body + "$", E, short_ones);
        compare("^" + body + "$", E | NL, {"", "a", "ab\nab", "ba\n", "\naab"});
    }
}

// The rejection pass must not hide a match that the plain walk finds far
// from the start, nor one that ends at the very end of the subject.
TEST(SpeedPaths, MatchesFarIntoTheSubject)
{
    std::string subject(20000, 'x');
    subject += "computer";
    Pattern literal("computer", E);
    EXPECT_EQ(exec_with(literal, subject, 0, 1), "0 (20000,20008)(-1,-1)");
    Pattern grouped("(com)(puter)$", E);
    EXPECT_EQ(exec_with(grouped, subject, 0, 1), exec_with(grouped, subject, 0, 0));
    EXPECT_EQ(exec_with(grouped, subject, ZQ_REG_NOTEOL, 1), "1 (-7,-7)(-7,-7)(-7,-7)(-7,-7)");
    subject += "s";
    EXPECT_EQ(exec_with(literal, subject, 0, 1), "0 (20000,20008)(-1,-1)");
    EXPECT_EQ(exec_with(grouped, subject, 0, 1), "1 (-7,-7)(-7,-7)(-7,-7)(-7,-7)");
}

TEST(SpeedPaths, SteadyStateExecutionAllocatesNothing)
{
    const Case cases[] = {
        {"computer", E},
        {"Einstein|Shakespeare|Lincoln", E},
        {"([[:alpha:]]+) ([[:alpha:]]+)$", E},
        {"([a-z]+) \\1", E},
        {"([a-z]+ )*", E},
        {"^[A-Z][a-z]+:", E | NL},
    };
    const std::string subject = "Dear Einstein: the the computer is on the table\nTo: me\nabc ";
    for (const Case &c : cases) {
        Pattern p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        std::vector<Reg> regs(p.re.re_nsub);
        auto run = [&] {
            for (size_t at = 0; at < subject.size(); at += 7)
                zq_posix_regnexec(&p.re, static_cast<int>(subject.size() - at),
                                  subject.data() + at, regs.size(), regs.data(), 0);
        };
        run(); // automata, superstates and reusable buffers are made here
        run();
        zqtest::CountAllocs count;
        run();
        EXPECT_EQ(count.count(), 0) << c.pattern;
    }
}

} // namespace

// Anchors and nested repetitions, where a failure after a repetition can
// end the search of one division point early: the groups left behind must
// be those of the plain search.  ZQ_SPEED_CASES asks for more patterns.
std::string random_anchored_pattern(unsigned &seed, int depth)
{
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    if (depth == 0 || next() % 4 == 0) {
        const char *atoms[] = {"a", "b", "[ab]", "a?", "", "^", "$", "."};
        return atoms[next() % 8];
    }
    std::string l = random_anchored_pattern(seed, depth - 1);
    switch (next() % 7) {
    case 0:
        return l + random_anchored_pattern(seed, depth - 1);
    case 1:
        return "(" + l + "|" + random_anchored_pattern(seed, depth - 1) + ")";
    case 2:
        return "(" + l + ")*";
    case 3:
        return "(" + l + ")+" + random_anchored_pattern(seed, depth - 1);
    case 4:
        return "(" + l + "){0,2}";
    case 5:
        return "(" + l + ")" + random_anchored_pattern(seed, depth - 1) + "\\1";
    default:
        return "(" + l + ")" + random_anchored_pattern(seed, depth - 1);
    }
}

TEST(SpeedPaths, RandomAnchoredPatternsAgree)
{
    unsigned seed = 77;
    int cases = 1500;
    if (const char *env = getenv("ZQ_SPEED_CASES"))
        cases = atoi(env);
    // The plain search is exponential in the nesting of repetitions, so
    // the subjects stay short.
    const char *subjects[] = {"", "a", "b", "ab", "ba", "aab", "abab", "baab", "abba"};
    for (int i = 0; i < cases; ++i) {
        const std::string pattern = random_anchored_pattern(seed, 4);
        Pattern p(pattern, E);
        if (p.rc != 0)
            continue;
        for (const char *subject : subjects)
            for (int eflags : {0, ZQ_REG_NOTEOL})
                ASSERT_EQ(exec_with(p, subject, eflags, 1), exec_with(p, subject, eflags, 0))
                    << "/" << pattern << "/ on \"" << subject << "\" eflags " << eflags;
    }
}

// A pattern that must end at the end of the subject is walked only from
// where its reversed automaton, run back from the end, still lives.
TEST(SpeedPaths, TrailingDollarBoundsTheStarts)
{
    const char *patterns[] = {"(b*)*$", "([a-z]+) ([a-z]+)$", "x*$", "$", "(a|ab)(c|bcd)$",
                              "(a)\\1$", "a$|b", "(^a|b)$", "[^x]*y?$"};
    const std::string subjects[] = {"",   "a",          "bbba",       "aa",       "abcd",
                                    "xx", "the big dog", "dog\nthe big", std::string(12, 'b') + "a"};
    for (const char *pattern : patterns) {
        Pattern p(pattern, E);
        ASSERT_EQ(p.rc, 0) << pattern;
        for (const std::string &subject : subjects)
            for (int eflags : {0, ZQ_REG_NOTEOL, ZQ_REG_NOTBOL})
                EXPECT_EQ(exec_with(p, subject, eflags, 1), exec_with(p, subject, eflags, 0))
                    << "/" << pattern << "/ on \"" << subject.substr(0, 20) << "\" eflags " << eflags;
        Pattern nl(pattern, E | ZQ_REG_NEWLINE);
        for (const std::string &subject : subjects)
            EXPECT_EQ(exec_with(nl, subject, 0, 1), exec_with(nl, subject, 0, 0))
                << "/" << pattern << "/ newline on \"" << subject.substr(0, 20) << "\"";
    }
}

// With back references a start is first asked whether any end can do, by
// one search over the pattern followed by anything; the registers of that
// search must not show in the answer.
TEST(SpeedPaths, BackReferenceStartsAskedOnce)
{
    const char *patterns[] = {"([a-z]+) \\1", "(a|ab)(c|bcd)\\2", "((a)|b)+\\2", "([a-z]*)x\\1$",
                              "(.)\\1*", "(a*)(b)?\\1", "((.)(.)) \\3\\2"};
    const char *subjects[] = {"",           "the end",          "hello world hello", "abcdbcd",
                              "abab ab",    "xaxa aax",         "aab ba",            "ab ba ab",
                              "mississippi", "this is the thing"};
    for (const char *pattern : patterns) {
        Pattern p(pattern, E);
        ASSERT_EQ(p.rc, 0) << pattern;
        for (const char *subject : subjects) {
            EXPECT_EQ(exec_with(p, subject, 0, 1), exec_with(p, subject, 0, 0))
                << "/" << pattern << "/ on \"" << subject << "\"";
            EXPECT_EQ(exec_all_with(p, subject, 1), exec_all_with(p, subject, 0))
                << "/" << pattern << "/ on \"" << subject << "\"";
        }
    }
}

// Patterns holding a run of single bytes and bounded by an alphabet are
// searched line by line in newline mode, from where the run's next
// occurrence allows, and their first start is found by one backward run.
// Every match in turn, register 0 alone and all registers, must be what
// the plain search gives, over lines short and long (past the stretch
// the backward run reads ahead) and with bytes outside the alphabet.
TEST(SpeedPaths, InfixLinesAndBackwardStartsAgree)
{
    const char *patterns[] = {
        "[a-z]+ing[[:blank:]]", "[a-z]*ing",           "(in|ing)g+[a-z]*",     "[a-z ]+ng ",
        "ab|ing[a-z]*",         "[a-z]+ing( [a-z]+)?", "(ing|[a-z])+ng",       "[gin]+ngi",
        "a[a-z]*ing|ing[ a-z]*a", "[^.]*ng\\.",        "x?inging",             "[a-z]{2,5}ing",
        "\\<[a-z]+ing\\>",      "^[a-z]*ing$",         "([a-z]+)ing \\1",      "(g|n)*ing(a|ing)*",
    };
    std::vector<std::string> subjects = {"", "ing", "singing ", "a sing\nking ring\n", "ing.\n"};
    unsigned seed = 31;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    const char bytes[] = "aginnng  x.\n-";
    for (int i = 0; i < 60; ++i) {
        std::string s;
        const int length = static_cast<int>(next() % 140);
        for (int k = 0; k < length; ++k)
            s += bytes[next() % (sizeof bytes - 1)];
        subjects.push_back(s);
    }
    // Runs of the alphabet longer than the backward run reads ahead.
    std::string run;
    while (run.size() < 1500)
        run += "gin ning a ";
    subjects.push_back(run + "ing x");
    subjects.push_back("x" + run + "\n" + run + "singing.");
    for (const char *pattern : patterns)
        for (int cflags : {E, E | NL}) {
            Pattern p(pattern, cflags);
            ASSERT_EQ(p.rc, 0) << pattern;
            for (const std::string &subject : subjects)
                for (size_t nmatch : {size_t{1}, size_t{p.re.re_nsub} + 1}) {
                    const std::string plain = exec_all_with(p, subject, 0, nmatch);
                    EXPECT_EQ(exec_all_with(p, subject, 1, nmatch), plain)
                        << "/" << pattern << "/ " << cflags << " nmatch " << nmatch << " on \""
                        << subject.substr(0, 40) << "\"";
                }
        }
}

// Counted repetitions with a maximum, written out in the key, let the
// automaton alone answer for register 0 (and for every register of a
// pattern without groups).  Unbounded counts stop where the search stops
// (32767 iterations), which the written-out key would not: they must keep
// to the search.
TEST(SpeedPaths, WrittenOutCountsAgree)
{
    const char *patterns[] = {
        "[a-z]{2,5}ing", "(in|an){1,3}g", "e{2}",        "a{2}b{0,3}",    "(a|ab){2,3}(c)?",
        "x(a{1,2}|b){2}", "a{3,}",        "(ab){2,}",    "[ab]{1,40}b",   "a{0,2}",
        "(a{2}){2,3}b",  "^a{2,3}",       "a{1,2}$",     "\\<a{2}",       "(a)\\1{1,2}",
        "a{200}",        "[ab]{2,3}|b{1,4}a",
    };
    std::vector<std::string> subjects = {"",      "a",        "aa",       "aab",   "abab",
                                         "aaaab", "singing",  "inang ang", "xaab",  "eeee",
                                         "abbbb", "abcabcab", "b\naa\nab", "aaaaaaaaaaaaaaab"};
    subjects.push_back(std::string(70, 'a') + "b");
    for (const char *pattern : patterns)
        for (int cflags : {E, E | NL}) {
            Pattern p(pattern, cflags);
            ASSERT_EQ(p.rc, 0) << pattern;
            for (const std::string &subject : subjects)
                for (int eflags : {0, ZQ_REG_NOTBOL, ZQ_REG_NOTEOL})
                    for (size_t nmatch : {size_t{0}, size_t{1}, size_t{p.re.re_nsub} + 1}) {
                        EXPECT_EQ(zqtest::exec_nmatch_with(p, subject, nmatch, eflags, 1),
                                  zqtest::exec_nmatch_with(p, subject, nmatch, eflags, 0))
                            << "/" << pattern << "/ " << cflags << " nmatch " << nmatch
                            << " eflags " << eflags << " on \"" << subject.substr(0, 20) << "\"";
                    }
        }
    // Past where the search stops counting (the plain search takes
    // seconds there: the answers are written down).
    const std::string many(33000, 'a');
    const std::pair<const char *, const char *> past[] = {
        {"a{3,}", "0 (0,32767)(-1,-1)"},
        {"(a){2,}", "0 (0,32767)(32766,32767)(-1,-1)"},
        {"a{0,2}", "0 (0,2)(-1,-1)"},
        {"a{200}", "0 (0,200)(-1,-1)"},
    };
    for (const auto &[pattern, expected] : past) {
        Pattern p(pattern, E);
        ASSERT_EQ(p.rc, 0) << pattern;
        EXPECT_EQ(exec_with(p, many, 0, 1), expected) << pattern;
    }
}
