// SPDX-License-Identifier: MIT
// Skipping to a run of bytes every match must pass through: regexec finds
// the run's next occurrence, walks the part of the pattern before it
// backwards to the earliest start that reaches it, and starts the
// unanchored automaton there.  Whatever it skips, the answer and every
// register must be what the plain walk (zq_speed_paths = 0) gives.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "cache_check.hpp"
#include "speed_compare.hpp"

namespace {

using Reg = struct zq_regmatch;
using zqtest::Compiled;
using zqtest::exec_all_with;
using zqtest::exec_with;

constexpr int E = ZQ_REG_EXTENDED;
constexpr int I = ZQ_REG_ICASE;
constexpr int NL = ZQ_REG_NEWLINE;
constexpr int NOTBOL = ZQ_REG_NOTBOL;
constexpr int NOTEOL = ZQ_REG_NOTEOL;

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

struct Case {
    const char *pattern;
    int cflags;
};

// Runs after an empty prefix, after prefixes of words, of alternatives, of
// groups and of counted repetitions; runs of one byte and of several, of
// sets under case folding; runs whose later bytes the prefix can hold;
// matches that hold the run more than once; line contexts around them.
const Case kPatterns[] = {
    {"[[:alnum:]_.+-]+@[[:alnum:]_.-]+\\.[[:alnum:]_.-]+", E},
    {"[[:alnum:]_]+://[^/[:space:]?#]+[^[:space:]?#]+(\\?[^[:space:]#]*)?(#[^[:space:]]*)?", E},
    {"^[A-Z][a-z]+:", E | NL},
    {"^[A-Z][a-z]+:", E},
    {"[a-z]+:$", E | NL},
    {"@[a-z]+", E},
    {"::x*", E},
    {"[a-z]*@", E},
    {"b+ab", E},
    {"[a-z]+:[a-z:]+", E},
    {"[a-z]+::[a-z]*", E},
    {"(ab|b)+@(c)?", E},
    {"([a-z])+@([a-z]+)", E},
    {"(a|bc){1,3}@d", E},
    {"x{2,}@", E},
    {"[a-z]+Q[a-z]+", E | I},
    {"[0-9]+x[0-9]*", E | I},
    {"[0-9]+xY[0-9]*", E | I},
    {"[ab]@c", E},
    {"(a)b@\\1", E},
    {"\\<[a-z]+@", E},
    {"[^@ ]+@@[^ ]*", E},
    {"[a-z]*@", E | NL},
    {"x*a@", E},     // searched for by its second byte
    {"b*ea:[a-z]*", E},
};

const char *const kPieces[] = {
    "a",    "b",     "ab",     "abab",  "bab",      "c",     "bc",     "x",    "xx",
    "Q",    "q",     "aQb",    "aqb",   "@",        "@@",    "@@@",    "a@b",  "ab@c",
    "ab@a", "me@x.org", ":",   "::",    "a:b:c",    "ab::",  "Head:",  "Tail:", "HEAD:",
    "1x2",  "1X",    "1xy2",   "1XY",   "xY",       "a@c",   "b@@c",   "x://", "ftp://a",
    "a@",   "@d",    "bc@d",   "\n",    "\n",       " ",     " ",      "  ",   "9",
    ".",    "-",     "http://h/p?q#f",
};

std::string random_text(std::mt19937 &rng, int words)
{
    std::string s;
    for (int i = 0; i < words; ++i) {
        s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
        if (rng() % 3 == 0)
            s += ' ';
    }
    return s;
}

TEST(RequiredLiteral, TheRunIsFoundWhereEveryMatchPassesThrough)
{
    struct Expect {
        const char *pattern;
        int cflags;
        int length;        // 0: no run
        const char *plain; // its bytes when each set holds one
    } cases[] = {
        {"[[:alnum:]_]+://[^/[:space:]?#]+[^[:space:]?#]+(\\?[^[:space:]#]*)?(#[^[:space:]]*)?", E,
         3, "://"},
        {"[[:alnum:]_.+-]+@[[:alnum:]_.-]+\\.[[:alnum:]_.-]+", E, 1, "@"},
        {"^[A-Z][a-z]+:", E | NL, 1, ":"},
        {"computer", E, 8, "computer"},
        {"[ab]+@c", E, 2, "@c"},
        {"[a-z]+ [0-9]+@", E, 1, "@"}, // the rarer run
        {"the [a-z]+ of", E | I, 4, ""},
        {"[a-z]+ [a-z]+", E, 0, ""},   // a space is too common to pay
        {"x*@", E, 1, "@"},
        {"(ab)*@c", E, 2, "@c"},       // groups give way to their content
        {"(a)\\1@", E, 3, "aa@"},      // back references give way to their group
        {"b+ab", E, 2, "ab"},          // later bytes may be the prefix's
        {"[0-9]+xY", E | I, 2, ""},    // sets of two bytes
        {"x*a@", E, 2, "a@"},
        {"[a-z]+[a-z]x", E, 0, ""},    // every set is one the prefix holds
        {"a|b@", E, 0, ""},            // alternatives end it
        {"(a@)?Q", E, 1, "Q"},         // options too
        {"[a-z]+(@|#)", E, 0, ""},
        {"[^:]+:", E, 1, ":"},
        {"[a-z]+[^a-z]", E, 0, ""},    // a set of too many bytes
        {"a*", E, 0, ""},
        {"[a-z]+:0123456789abcdefghij", E, 16, ":0123456789abcde"},
    };
    for (const Expect &k : cases) {
        Compiled p(k.pattern, k.cflags);
        ASSERT_EQ(p.rc, 0) << k.pattern;
        char plain[32];
        EXPECT_EQ(zq_exec_required_run(&p.re, plain, sizeof plain), k.length) << k.pattern;
        EXPECT_STREQ(plain, k.plain) << k.pattern;
    }
}

TEST(RequiredLiteral, EarliestStartIsTheLastOfTheAcceptingStarts)
{
    // The reversed automaton of [a-c]+x?, run backwards from the end.
    Compiled p("x?[a-c]+", E);
    ASSERT_EQ(p.rc, 0);
    static zq_unfaniverse_t *const universe = zq_make_unfaniverse(0);
    ASSERT_NE(universe, nullptr);
    zq_unfa_t *unfa = zq_unfa(universe, p.re.tree, 256);
    ASSERT_NE(unfa, nullptr);
    ASSERT_NE(unfa->machine, nullptr);
    const std::string texts[] = {"", "a", "q", "xab", "zzab", "abcz", "bbbbx", "xxab", "cab"};
    for (const std::string &text : texts) {
        const int n = static_cast<int>(text.size());
        for (int from = 0; from <= n; ++from) {
            zq_scanner_t all;
            zq_init_system(&all, unfa->machine);
            ASSERT_EQ(zq_start_superstate(&all), 0);
            zq_int_list starts = {nullptr, 0, 0};
            const int want_rc = zq_scan_accepting_starts(&all, bytes(text), from, n, &starts);
            const int want = starts.count ? starts.items[starts.count - 1] : -5;
            zq_terminate_system(&all);
            zq_free(starts.items);

            zq_scanner_t one;
            zq_init_system(&one, unfa->machine);
            ASSERT_EQ(zq_start_superstate(&one), 0);
            int got = -5;
            EXPECT_EQ(zq_scan_earliest_start(&got, &one, bytes(text), from, n), want_rc) << text;
            EXPECT_EQ(got, want) << "\"" << text << "\" from " << from;
            // Positioned after running out, empty after dying.
            EXPECT_EQ(one.current != nullptr, want_rc == 2) << text;
            zq_terminate_system(&one);
        }
    }
    zq_free_unfa(unfa);
}

TEST(RequiredLiteral, HomingScanStopsAtHomeOrAtTheFirstEnd)
{
    Compiled p("x*ab", E);
    ASSERT_EQ(p.rc, 0);
    static zq_unfaniverse_t *const universe = zq_make_unfaniverse(0);
    zq_unfa_t *unfa = zq_unfa(universe, p.re.tree, 256);
    ASSERT_NE(unfa, nullptr);
    ASSERT_NE(unfa->machine, nullptr);
    zq_scanner_t home;
    zq_init_system(&home, unfa->machine);
    ASSERT_EQ(zq_start_superstate(&home), 0);
    ASSERT_EQ(zq_advance(&home, bytes("x"), 1), 0);
    struct Expect {
        const char *text;
        int rc;
        int out;
        int home_at;
    } cases[] = {
        {"xab", 3, -1, 11}, {"ab", 0, 12, -1}, {"abx", 0, 12, -1},
        {"ay", 1, -1, -1},  {"a", 2, -1, -1},  {"", 2, -1, -1},
    };
    for (const Expect &k : cases) {
        zq_scanner_t scan;
        zq_init_system(&scan, unfa->machine);
        ASSERT_EQ(zq_start_superstate(&scan), 0);
        int out = -1;
        int home_at = -1;
        const int n = static_cast<int>(strlen(k.text));
        EXPECT_EQ(zq_scan_first_accepting_homing(&out, &home_at, 10, &scan, bytes(k.text), n,
                                                 home.current),
                  k.rc)
            << k.text;
        EXPECT_EQ(out, k.out) << k.text;
        EXPECT_EQ(home_at, k.home_at) << k.text;
        EXPECT_EQ(scan.current == home.current, k.rc == 3) << k.text;
        EXPECT_EQ(scan.current != nullptr, k.rc != 1) << k.text;
        zq_terminate_system(&scan);
    }
    zq_terminate_system(&home);
    zq_free_unfa(unfa);
}

TEST(RequiredLiteral, EdgesAgreeWithThePlainWalk)
{
    // The run at the very start and end of the subject, its prefix reaching
    // back to the start, occurrences without a prefix before them, several
    // in one match, overlapping ones, and newlines around them.
    const std::string subjects[] = {
        "",
        "@",
        "a@",
        "@a",
        "a@b",
        "me@x.org",
        "me@x.org ",
        " @x.org a@b.c",
        "@@@@a@b.cc",
        "ab:cd:ef",
        "::",
        ":::xx",
        "Head: x\nTail: y\n",
        "head:\nHead:",
        "\nHead:",
        "bbbabab",
        "abab@c ab@",
        "aQb aqb AQB",
        "11x2 1X",
        "xx@ xxx@ x@",
        "http://h/p?q#f",
        "see ftp://a and x:// then http://h/p?q#f.",
        "a@@b c@@@d @@",
        "bc@d a@d aa@d",
        "ab@a b@b",
        "1xy 2XY3 xY 44xY",
        "a@c @c ab@c ba@@c",
        "x@ y@ z@. w.v@q.r",     // occurrences the rest does not follow
        "a:// b:/ c://d e://f/g",
        "Tail Head x: y:\nHead:",
        "@a@",
        "xxa@",
        "ea:",
        ":ea: bea:x a:ea",
    };
    const int eflags[] = {0, NOTBOL, NOTEOL, NOTBOL | NOTEOL};
    for (const Case &c : kPatterns) {
        Compiled p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        for (const std::string &s : subjects) {
            for (int f : eflags)
                EXPECT_EQ(exec_with(p, s, f, 1), exec_with(p, s, f, 0))
                    << "/" << c.pattern << "/ on \"" << s << "\" eflags " << f;
            EXPECT_EQ(exec_all_with(p, s, 1), exec_all_with(p, s, 0))
                << "/" << c.pattern << "/ on \"" << s << "\"";
        }
    }
}

TEST(RequiredLiteral, KnownMatches)
{
    struct Known {
        const char *pattern;
        int cflags;
        const char *subject;
        const char *want;
    } known[] = {
        {"[a-z]+:[a-z:]+", E, "12 ab:cd:ef", "0 (3,11)(-1,-1)"},
        {"b+ab", E, "bbbabab", "0 (0,5)(-1,-1)"},
        {"([a-z])+@([a-z]+)", E, "x AB@ cd@ef", "0 (6,11)(7,8)(9,11)(-1,-1)"},
        {"[^@ ]+@@[^ ]*", E, "@@@b", "1 (-7,-7)(-7,-7)"},
        {"[^@ ]+@@[^ ]*", E, "a@@@b", "0 (0,5)(-1,-1)"},
        {"^[A-Z][a-z]+:", E | NL, "x Head:\nTail: y", "0 (8,13)(-1,-1)"},
        {"[a-z]+Q[a-z]+", E | I, "12 abqCD", "0 (3,8)(-1,-1)"},
    };
    for (const Known &k : known) {
        Compiled p(k.pattern, k.cflags);
        ASSERT_EQ(p.rc, 0) << k.pattern;
        EXPECT_EQ(exec_with(p, k.subject, 0, 1), k.want) << k.pattern << " on " << k.subject;
        EXPECT_EQ(exec_with(p, k.subject, 0, 0), k.want) << k.pattern << " on " << k.subject;
    }
}

TEST(RequiredLiteral, RandomTextsAgreeWithThePlainWalk)
{
    std::mt19937 rng(4711);
    for (const Case &c : kPatterns) {
        Compiled p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        for (int round = 0; round < 40; ++round) {
            const std::string s = random_text(rng, 1 + round);
            EXPECT_EQ(exec_all_with(p, s, 1), exec_all_with(p, s, 0))
                << "/" << c.pattern << "/ on \"" << s << "\"";
            EXPECT_EQ(exec_with(p, s, NOTEOL, 1), exec_with(p, s, NOTEOL, 0))
                << "/" << c.pattern << "/ on \"" << s << "\"";
        }
    }
}

TEST(RequiredLiteral, RandomPatternsAgreeWithThePlainWalk)
{
    const char *const prefixes[] = {"",         "a+",  "[ab]*", "(ab|b)+", "a{1,2}", "(a)?b",
                                    "[^@ :]+",  "x*",  "^a*",   "(a|x)",   "b(a)*",  "\\<a+"};
    const char *const runs[] = {"@", "@@", "@a", ":/", "a@", "x:@", "Q", "c"};
    const char *const suffixes[] = {"", "b+", "(a|b)*", "[^ ]*", "(@)?", "a$", "c", "(b)\\1",
                                    "[a@]{1,2}"};
    const char alphabet[] = "aab@@ :/\nxcb";
    std::mt19937 rng(31337);
    for (int i = 0; i < 300; ++i) {
        const std::string pattern =
            std::string(prefixes[rng() % (sizeof prefixes / sizeof prefixes[0])]) +
            runs[rng() % (sizeof runs / sizeof runs[0])] +
            suffixes[rng() % (sizeof suffixes / sizeof suffixes[0])];
        const int cflags = E | (rng() % 3 == 0 ? NL : 0) | (rng() % 5 == 0 ? I : 0);
        Compiled p(pattern, cflags);
        ASSERT_EQ(p.rc, 0) << pattern;
        for (int k = 0; k < 6; ++k) {
            std::string subject;
            const int n = static_cast<int>(rng() % 48);
            for (int j = 0; j < n; ++j)
                subject += alphabet[rng() % (sizeof alphabet - 1)];
            EXPECT_EQ(exec_with(p, subject, 0, 1), exec_with(p, subject, 0, 0))
                << "/" << pattern << "/ " << cflags << " on \"" << subject << "\"";
            EXPECT_EQ(exec_all_with(p, subject, 1), exec_all_with(p, subject, 0))
                << "/" << pattern << "/ " << cflags << " on \"" << subject << "\"";
        }
    }
}

TEST(RequiredLiteral, SteadyStateAllocatesNothing)
{
    std::mt19937 rng(3);
    const std::string subject = random_text(rng, 200);
    for (const Case &c : {kPatterns[0], kPatterns[2], kPatterns[5], kPatterns[11]}) {
        Compiled p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        auto run = [&] { exec_all_with(p, subject, 1); };
        run();
        run();
        zqtest::CountAllocs count;
        run();
        EXPECT_EQ(count.count(), 0) << c.pattern;
    }
}

// Every execution builds its automata afresh.
class FreshAutomata {
  public:
    FreshAutomata() : saved_(zq_basic_uv)
    {
        static zq_unfaniverse_t *const universe = zq_make_unfaniverse(0);
        zq_basic_uv = universe;
        zq_keep_bindings = 0;
    }
    ~FreshAutomata()
    {
        zq_basic_uv = saved_;
        zq_keep_bindings = 1;
    }
    FreshAutomata(const FreshAutomata &) = delete;
    FreshAutomata &operator=(const FreshAutomata &) = delete;

  private:
    zq_unfaniverse_t *saved_;
};

// Every allocation of one execution made to fail in turn: the answer is
// the one wanted or REG_ESPACE, the cache stays whole, and the next
// execution answers.  How many failures fired.
long sweep_executions(const Case &c, const std::string &subject, const std::string &want)
{
    return zqtest::sweep_alloc_failures([&](long k) {
        // A pattern of its own for every run, so that what the execution
        // keeps per pattern is made again; compiling is not what is swept.
        const long armed = zq_alloc_fail_countdown;
        zq_alloc_fail_countdown = 0;
        Compiled p(c.pattern, c.cflags);
        zq_alloc_fail_countdown = armed;
        const std::string got = exec_with(p, subject, 0, 1);
        zq_alloc_fail_countdown = 0;
        const std::string where =
            std::string(c.pattern) + " failing allocation " + std::to_string(k);
        if (got != want) {
            EXPECT_EQ(got.substr(0, 3), "12 ") << where << ": " << got;
        }
        EXPECT_EQ(zq_check_cache(zq_posix_cache()), nullptr) << where;
        EXPECT_EQ(exec_with(p, subject, 0, 1), want) << where << ", next execution";
        return !::testing::Test::HasFailure();
    });
}

TEST(RequiredLiteral, AllocationFailuresAreReported)
{
    const Case cases[] = {kPatterns[0], kPatterns[1], kPatterns[5], kPatterns[11]};
    const std::string subject = "words and more words " + std::string(30, '.') +
                                " a@b ab@c me@x.org http://h/p?q#f";
    FreshAutomata fresh;
    for (const Case &c : cases) {
        std::string want;
        {
            Compiled p(c.pattern, c.cflags);
            want = exec_with(p, subject, 0, 1);
            EXPECT_EQ(want, exec_with(p, subject, 0, 0)) << c.pattern;
        }
        EXPECT_GT(sweep_executions(c, subject, want), 0) << c.pattern;
    }
}

// The rarest run every match holds, which the plan keeps: a subject
// without it holds no match.  Anchored patterns, case folding, runs before
// and after the one skipped to, runs inside counted and optional parts
// (which are not required), and subjects where the run stands just
// outside the stretch a match could span.
const Case kSecondRuns[] = {
    {"^.*love.*$", E},
    {"^.*love.*$", E | NL},
    {"the [a-z]+ of", E | I},
    {"the [a-z]+ of", E},
    {"@[a-z]+ of", E},
    {"^(xy|z)+ ab:", E},
    {"ab:[a-z]* cd", E | NL},
    {"(ab)? cd[a-z]*:x", E},
    {"[a-z]*@[a-z]+\\.org", E},
    {"x(ab){2}@", E},
};

TEST(RequiredLiteral, SecondRunsAgreeWithThePlainWalk)
{
    const std::string subjects[] = {
        "",
        "i love you",
        "love",
        "lov e\nlove",
        "i lovE it\nLOVE",
        "the end of it",
        "The Best OF all. the cat, of",
        "the cat\nof the dog of",
        "the catof the dog  of the x of",
        "@ab of @cd. of @ef of",
        "xy ab: z ab xyz ab:",
        "ab:x cd ab:y\n cd ab: cd",
        "ab cd:x  cdq:x ab cdcd:x",
        "me@x.org a@b.org. c@d,org",
        "xabab@ xab@ xababab@",
        "of the of the the of",
        "the cat of.",
        "x, the cat of, @ab of.",
        "xhe cat of thx cat of th e cat of tHE cat OF",
        "she cat of,the cat of",
    };
    // Long subjects too, which the automata search rather than the
    // one-pass capture.
    std::string padding;
    while (padding.size() < 2100)
        padding += "ab. the x,";
    std::vector<std::string> all(std::begin(subjects), std::end(subjects));
    for (const std::string &s : subjects)
        all.push_back(padding + s);
    for (const Case &c : kSecondRuns) {
        Compiled p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        for (const std::string &s : all) {
            const bool padded = s.size() > 2048;
            for (int f : {0, NOTBOL, NOTEOL}) {
                if (padded && f)
                    break;
                EXPECT_EQ(exec_with(p, s, f, 1), exec_with(p, s, f, 0))
                    << "/" << c.pattern << "/ on \"" << s.substr(0, 40) << "\" eflags " << f;
            }
            if (!padded) { // every match of a long subject costs the plain walk too much
                EXPECT_EQ(exec_all_with(p, s, 1), exec_all_with(p, s, 0))
                    << "/" << c.pattern << "/ on \"" << s << "\"";
            }
        }
    }
}

// The anchored path looks for the run before it runs its automaton: a
// failed allocation on the way is reported, and the next execution
// answers.
TEST(RequiredLiteral, AnchoredPathAllocationFailuresAreReported)
{
    const std::string subject = "no such word here, but i love it";
    FreshAutomata fresh;
    const Case c = kSecondRuns[0];
    std::string want;
    {
        Compiled p(c.pattern, c.cflags);
        want = exec_with(p, subject, 0, 1);
        EXPECT_EQ(want, exec_with(p, subject, 0, 0));
    }
    EXPECT_GT(sweep_executions(c, subject, want), 0);
}

} // namespace
