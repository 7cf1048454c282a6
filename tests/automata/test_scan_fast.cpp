// SPDX-License-Identifier: MIT
// The fast scanning of regexec: the unanchored automaton skipping idle
// text to the bytes that lead out of it, candidate starts bounded by the
// first end and the key's longest stretch, counted repetitions written out
// in the key, and fixed strings found by a block search.  Every one of
// them must give what the plain walk gives (zq_speed_paths = 0): the
// answer and every register, also on no match.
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
using zqtest::show_registers;
using zqtest::SpeedPaths;

constexpr int E = ZQ_REG_EXTENDED;
constexpr int I = ZQ_REG_ICASE;
constexpr int NL = ZQ_REG_NEWLINE;
constexpr int NOTBOL = ZQ_REG_NOTBOL;
constexpr int NOTEOL = ZQ_REG_NOTEOL;

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// ---- skipping to the bytes of a set ----------------------------------------

std::vector<unsigned char> member_table(const std::string &members)
{
    std::vector<unsigned char> member(256, 0);
    for (unsigned char c : members)
        member[c] = 1;
    return member;
}

std::string byte_range(int lo, int hi)
{
    std::string s;
    for (int c = lo; c <= hi; ++c)
        s += static_cast<char>(c);
    return s;
}

TEST(ByteFinder, FindsTheNextMemberAsALoopWould)
{
    // Sets of one byte (memchr), of up to four runs (a block at a time) and
    // of more runs (the table), with the extreme byte values.
    const std::string sets[] = {
        "",
        "c",
        std::string(1, '\0'),
        "\xff",
        "tT",
        byte_range('0', '9'),
        "EFLST",
        "aeiou",
        byte_range('a', 'z') + byte_range('A', 'Z') + "_",
        byte_range(0, 31) + byte_range(128, 255),
        byte_range(0, 255),
    };
    std::mt19937 rng(7);
    for (const std::string &set : sets) {
        const std::vector<unsigned char> member = member_table(set);
        zq_byte_finder finder;
        zq_byte_finder_init(&finder, member.data());
        EXPECT_EQ(finder.members, static_cast<int>(set.size()));
        for (int round = 0; round < 300; ++round) {
            // Mostly bytes outside the set, so that long stretches are skipped.
            const int n = static_cast<int>(rng() % 90);
            std::string text(static_cast<size_t>(n), 'x');
            for (char &c : text)
                c = rng() % 8 == 0 ? static_cast<char>(rng() % 256) : 'x';
            const int from = n ? static_cast<int>(rng() % (n + 1)) : 0;
            const int to = from + static_cast<int>(rng() % (n - from + 1));
            int want = from;
            while (want < to && !member[static_cast<unsigned char>(text[want])])
                ++want;
            ASSERT_EQ(zq_byte_finder_next(&finder, bytes(text), from, to), want)
                << "set of " << set.size() << " in \"" << text << "\" " << from << ".." << to;
        }
    }
}

// The runs of consecutive members, up to four (else -1), and the member
// table as 0 and 1, for sets whose runs cross the eight-byte words the
// finder is built a word at a time from, given with any non-zero marks.
TEST(ByteFinder, RunsAreTheSetsStretches)
{
    const std::string sets[] = {
        "",
        byte_range(6, 10),
        byte_range(0, 7) + byte_range(16, 23),
        byte_range(7, 8) + byte_range(15, 16) + "\xff",
        byte_range(1, 2) + byte_range(4, 5) + byte_range(7, 9) + byte_range(200, 255),
        byte_range(1, 2) + byte_range(4, 5) + byte_range(7, 9) + "\x0b" + "\xf0",
        byte_range(0, 255),
    };
    for (const std::string &set : sets) {
        std::vector<unsigned char> member = member_table(set);
        for (size_t b = 0; b < member.size(); ++b)
            if (member[b])
                member[b] = static_cast<unsigned char>(1 + b % 3);
        std::vector<std::pair<int, int>> runs;
        for (int b = 0; b < 256; ++b)
            if (member[static_cast<size_t>(b)]) {
                if (!runs.empty() && runs.back().second == b - 1)
                    runs.back().second = b;
                else
                    runs.emplace_back(b, b);
            }
        zq_byte_finder finder;
        zq_byte_finder_init(&finder, member.data());
        EXPECT_EQ(finder.members, static_cast<int>(set.size()));
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(finder.member[b], member[static_cast<size_t>(b)] ? 1 : 0) << b;
        if (runs.size() > ZQ_FINDER_RUNS) {
            EXPECT_EQ(finder.runs, -1) << set.size();
            continue;
        }
        ASSERT_EQ(finder.runs, static_cast<int>(runs.size())) << set.size();
        for (size_t r = 0; r < runs.size(); ++r) {
            EXPECT_EQ(finder.low[r], runs[r].first);
            EXPECT_EQ(finder.high[r], runs[r].second);
        }
    }
}

// Two sets at a distance: the first position holding a member of the one
// with a member of the other gap bytes further, found a block at a time.
TEST(ByteFinder, PairsFoundAsALoopWould)
{
    const std::string sets[][2] = {
        {"oO", "fF"}, {"t", "e"}, {byte_range('0', '9'), "."}, {"aeiou", "EFLST"},
        {byte_range(0, 31) + byte_range(128, 255), "x"}, {"", "a"}};
    std::mt19937 rng(11);
    for (const auto &pair : sets) {
        const std::vector<unsigned char> one = member_table(pair[0]), two = member_table(pair[1]);
        zq_byte_finder first, second;
        zq_byte_finder_init(&first, one.data());
        zq_byte_finder_init(&second, two.data());
        const std::string alphabet = pair[0] + pair[1] + "xy";
        for (int round = 0; round < 400; ++round) {
            const int gap = 1 + static_cast<int>(rng() % 4);
            const int n = gap + static_cast<int>(rng() % 80);
            std::string text(static_cast<size_t>(n), 'y');
            for (char &c : text)
                c = rng() % 4 == 0 ? alphabet[rng() % alphabet.size()] : 'y';
            const int last = n - gap; // the positions whose partner lies inside the text
            const int from = static_cast<int>(rng() % (last + 1));
            const int to = from + static_cast<int>(rng() % (last - from + 1));
            int want = from;
            while (want < to && !(one[static_cast<unsigned char>(text[want])] &&
                                  two[static_cast<unsigned char>(text[want + gap])]))
                ++want;
            ASSERT_EQ(zq_byte_finder_next_pair(&first, &second, gap, bytes(text), from, to), want)
                << pair[0] << "/" << pair[1] << " gap " << gap << " in \"" << text << "\" " << from
                << ".." << to;
        }
    }
}

// ---- fixed strings of byte sets -------------------------------------------

TEST(SetString, OnlyShortConcatenationsOfSetsAreStrings)
{
    struct Case {
        const char *pattern;
        int cflags;
        int length; // 0: not a string
    } cases[] = {
        {"computer", E, 8},
        {"Computer", E | I, 8},
        {"c[ao]t", E, 3},
        {"a", E, 1},
        {"[a-z]x", E, 2},         // one position of at most two bytes is enough
        {"[a-z][0-9]", E, 0},     // none
        {"ab*", E, 0},
        {"ab|cd", E, 0},
        {"(ab)", E, 0},
        {"^ab", E, 0},
        {"a.c", E, 3},
    };
    for (const Case &k : cases) {
        Compiled p(k.pattern, k.cflags);
        ASSERT_EQ(p.rc, 0) << k.pattern;
        zq_set_string string;
        zq_set_string_of(p.re.tree, &string);
        EXPECT_EQ(string.length, k.length) << k.pattern;
    }
    const std::string longest(ZQ_SET_STRING_LONGEST, 'q');
    Compiled fits(longest, E);
    Compiled too_long(longest + "q", E);
    zq_set_string string;
    zq_set_string_of(fits.re.tree, &string);
    EXPECT_EQ(string.length, ZQ_SET_STRING_LONGEST);
    zq_set_string_of(too_long.re.tree, &string);
    EXPECT_EQ(string.length, 0);
}

TEST(SetString, FindsTheFirstOccurrenceInsideTheRange)
{
    // Small alphabets, so that partial occurrences abound and the block
    // compare's candidates often fail the full check.
    struct Case {
        const char *pattern;
        int cflags;
        const char *alphabet;
    } cases[] = {
        {"abab", E, "ab"},   {"aab", E, "ab"},        {"b", E, "ab"},
        {"AbA", E | I, "aAbB"}, {"a[ab]b", E, "abc"}, {"[a-c]b[a-c]", E, "abc"},
    };
    std::mt19937 rng(11);
    for (const Case &k : cases) {
        Compiled p(k.pattern, k.cflags);
        ASSERT_EQ(p.rc, 0) << k.pattern;
        zq_set_string string;
        zq_set_string_of(p.re.tree, &string);
        ASSERT_GT(string.length, 0) << k.pattern;
        const int letters = static_cast<int>(strlen(k.alphabet));
        for (int round = 0; round < 400; ++round) {
            const int n = static_cast<int>(rng() % 70);
            std::string text;
            for (int i = 0; i < n; ++i)
                text += k.alphabet[rng() % letters];
            const int from = n ? static_cast<int>(rng() % (n + 1)) : 0;
            const int to = rng() % 4 == 0 ? n : from + static_cast<int>(rng() % (n - from + 1));
            int want = -1;
            for (int at = from; want < 0 && at + string.length <= to; ++at) {
                bool all = true;
                for (int j = 0; j < string.length && all; ++j) {
                    const unsigned char c = static_cast<unsigned char>(text[at + j]);
                    all = (string.sets[j][c / 32] & zq_subset_singletons[c % 32]) != 0;
                }
                if (all)
                    want = at;
            }
            ASSERT_EQ(zq_set_string_find(&string, bytes(text), from, to), want)
                << k.pattern << " in \"" << text << "\" " << from << ".." << to;
        }
    }
}

// ---- the primitives behind the skipping scan -------------------------------

long total_pins(zq_cache_t *cache)
{
    long pins = 0;
    for (zq_superstate_t *head : {cache->live, cache->probation}) {
        if (!head)
            continue;
        zq_superstate_t *s = head;
        do {
            pins += s->pins;
            s = s->ring_next;
        } while (s != head);
    }
    return pins;
}

struct Scanner {
    zq_scanner_t sc;
    explicit Scanner(zq_t *machine) { zq_init_system(&sc, machine); }
    ~Scanner() { zq_terminate_system(&sc); }
};

// A machine like the execution's unanchored one: anything, then the key.
TEST(SkippingScan, IdleSuperstateIsLeftOnlyByTheKeysFirstBytes)
{
    zqtest::OwnCache cache;
    zqtest::Pattern p(cache, "[^\x01]*(ab|ac)");
    ASSERT_NE(p.machine(), nullptr);
    Scanner start(p.machine());
    ASSERT_EQ(zq_start_superstate(&start.sc), 0);
    std::vector<unsigned char> leaving(256), live(256);
    ASSERT_EQ(zq_scan_byte_targets(&start.sc, leaving.data(), live.data()), 0);
    EXPECT_FALSE(live[1]); // the one byte the pattern excludes is a dead end
    EXPECT_TRUE(leaving[1]);
    EXPECT_TRUE(live['a'] && live['q']);

    const int idle = zq_scan_idle_byte(&start.sc);
    ASSERT_GE(idle, 0);
    Scanner rest(p.machine());
    zq_scan_rest_on(&rest.sc, start.sc.current);
    const unsigned char b = static_cast<unsigned char>(idle);
    ASSERT_EQ(zq_advance(&rest.sc, &b, 1), 0);
    ASSERT_EQ(zq_scan_byte_targets(&rest.sc, leaving.data(), nullptr), 0);
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(leaving[c] != 0, c == 'a' || c == 1) << "byte " << c;
    EXPECT_EQ(total_pins(cache.get()), 2);
    EXPECT_CACHE_OK(cache.get());
}

TEST(SkippingScan, GivesWhatTheByteByByteScanGives)
{
    zqtest::OwnCache cache;
    zqtest::Pattern p(cache, "[^\x01]*(ab|ac)");
    ASSERT_NE(p.machine(), nullptr);
    Scanner start(p.machine());
    ASSERT_EQ(zq_start_superstate(&start.sc), 0);
    const int idle_byte = zq_scan_idle_byte(&start.sc);
    ASSERT_GE(idle_byte, 0);
    Scanner idle(p.machine());
    zq_scan_rest_on(&idle.sc, start.sc.current);
    const unsigned char b = static_cast<unsigned char>(idle_byte);
    ASSERT_EQ(zq_advance(&idle.sc, &b, 1), 0);
    std::vector<unsigned char> leaving(256);
    ASSERT_EQ(zq_scan_byte_targets(&idle.sc, leaving.data(), nullptr), 0);
    zq_byte_finder leave;
    zq_byte_finder_init(&leave, leaving.data());

    std::mt19937 rng(3);
    const char alphabet[] = "xxxxxxxaabc\x01";
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const int n = static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        Scanner plain(p.machine());
        Scanner skipping(p.machine());
        zq_scan_rest_on(&plain.sc, start.sc.current);
        zq_scan_rest_on(&skipping.sc, start.sc.current);
        int plain_at = -1, skipping_at = -1;
        const int want = zq_scan_first_accepting(&plain_at, 5, &plain.sc, bytes(text), n);
        const int got = zq_scan_first_accepting_skipping(&skipping_at, 5, &skipping.sc, bytes(text),
                                                         n, idle.sc.current, &leave);
        ASSERT_EQ(got, want) << "\"" << text << "\"";
        ASSERT_EQ(skipping_at, plain_at) << "\"" << text << "\"";
        ASSERT_EQ(skipping.sc.current, plain.sc.current) << "\"" << text << "\"";
        // Each scanner that is positioned holds one pin, beside the two
        // of start and idle.
        ASSERT_EQ(total_pins(cache.get()), 2 + (want == 0 || want == 2 ? 2 : 0));
    }
    EXPECT_CACHE_OK(cache.get());
}

// ---- execution against the plain walk --------------------------------------

struct Case {
    const char *pattern;
    int cflags;
};

// Patterns for each shortcut: fixed strings, alternatives of bounded
// length, counted repetitions (written out or not), unbounded keys that
// are sparse or dense, line contexts, groups that not every match sets,
// and back references.
const Case kPatterns[] = {
    {"computer", E},
    {"a", E},
    {"ab", E},
    {"abcdefghijklmnopqrstuvwxyz0123456789", E},
    {"c[ao]t", E},
    {"Computer", E | I},
    {"tHe", E | I},
    {"Einstein|Twain|Lincoln", E},
    {"ab|cd|efg", E},
    {"x[0-9]{1,3}y", E},
    {"(ab){2,3}c", E},
    {"((a)|b){2}c", E},
    {"(a|b)(c){1,2}", E},
    {"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)", E},
    {"(a){0,2}b", E},
    {"(ab){2,}", E},
    {"the [a-z]+ of", E | I},
    {"q[a-z]*z", E},
    {"([a-z]+) ([a-z]+)$", E | NL},
    {"^[A-Z][a-z]+:", E | NL},
    {"^ab", E | NL},
    {"ab$", E | NL},
    {"(^a|b)c", E | NL},
    {"\\<the\\>", E},
    {"(a)?bc", E},
    {"(x)|yz", E},
    {"[[:alnum:]_.+-]+@[[:alnum:]_.-]+\\.[[:alnum:]_.-]+", E},
    {"[[:alnum:]_]+://[^/[:space:]?#]+[^[:space:]?#]+(\\?[^[:space:]#]*)?(#[^[:space:]]*)?", E},
    {"a[^x]*b", E},
    {"(c)[a-z ]*t$", E | NL},
    {"(a)x\\1", E},
    {"([a-c])\\1{2}", E},
    {"\\(ab\\)\\{1,2\\}\\1", 0},
};

// Text of words, near misses and matches, with newlines.
std::string random_text(std::mt19937 &rng, int words)
{
    const char *const pieces[] = {
        "computer", "compute", "Computer", "COMPUTER", "cat", "cot", "cut", "the", "The",
        "the cat of", "THE Dog OF", "of", "Einstein", "Einstei", "Twain", "Lincoln", "ab",
        "abab", "ababc", "abababc", "aab", "bc", "abc", "x1y", "x1234y", "x99y", "1.2.3.4",
        "10.0.0.256", "192.168.1.1", "999.1.1.1", "q", "qz", "quiz", "Heading:", "Two Words:",
        "axa", "aaa", "bbb", "yz", "me@x.org", "a.b+c@ex-1.co.uk", "@x.", "http://h/p?q#f",
        "ftp://a", "x://", "axxb", "acb", "\n", "\n", " ", " ", "  ", "abcdefghijklmnopqrstuvwxyz0123456789",
    };
    std::string s;
    for (int i = 0; i < words; ++i) {
        s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        if (rng() % 3)
            s += ' ';
    }
    return s;
}

// First of the executions: the superstate cache holds nothing of other
// tests yet, so the automata of these patterns keep all their superstates
// (under a full cache, reclamation can take them between runs).
TEST(FastExecution, SteadyStateAllocatesNothing)
{
    const Case cases[] = {
        {"computer", E},
        {"COMPUTER", E | I},
        {"Einstein|Twain", E},
        {"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)", E},
        {"the [a-z]+ of", E | I},
        {"q[a-z]*z", E},
    };
    std::mt19937 rng(5);
    const std::string subject = random_text(rng, 200);
    for (const Case &c : cases) {
        Compiled p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        auto run = [&] { exec_all_with(p, subject, 1); };
        run(); // automata, superstates and what the pattern keeps are made here
        run();
        zqtest::CountAllocs count;
        run();
        EXPECT_EQ(count.count(), 0) << c.pattern;
    }
}

TEST(FastExecution, AgreesWithThePlainWalk)
{
    std::vector<std::string> subjects = {
        "",
        "computer",
        "x computer",
        "compute",
        std::string(40, 'x') + "computer",
        std::string(40, 'x') + "compute",
        "computer" + std::string(40, 'x'),
        "ab\nab\nxab",
        "Head: x\nTail: y\n",
        "1.2.3.4",
    };
    std::mt19937 rng(2024);
    for (int i = 0; i < 12; ++i)
        subjects.push_back(random_text(rng, 5 + 10 * i));
    for (const Case &c : kPatterns) {
        Compiled p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0) << c.pattern;
        for (const std::string &subject : subjects) {
            for (int eflags : {0, NOTBOL, NOTEOL, NOTBOL | NOTEOL})
                EXPECT_EQ(exec_with(p, subject, eflags, 1), exec_with(p, subject, eflags, 0))
                    << "/" << c.pattern << "/ on \"" << subject << "\" eflags " << eflags;
            EXPECT_EQ(exec_all_with(p, subject, 1), exec_all_with(p, subject, 0))
                << "/" << c.pattern << "/ on \"" << subject << "\", every match";
        }
    }
}

// Matches where a search window closes: the first and the last byte of
// the subject, and subjects just long enough for the block search.
TEST(FastExecution, MatchesAtTheVeryStartAndEnd)
{
    for (int pad = 0; pad < 40; ++pad) {
        const std::string filler(static_cast<size_t>(pad), '.');
        for (const Case &c : {Case{"computer", E}, Case{"COMPUTER", E | I}, Case{"Einstein|Twain", E},
                              Case{"(ab){2}c", E}, Case{"x[0-9]+y", E}}) {
            Compiled p(c.pattern, c.cflags);
            ASSERT_EQ(p.rc, 0);
            const std::string match = c.pattern[0] == '(' ? "ababc"
                                      : c.pattern[0] == 'x' ? "x12y"
                                      : c.pattern[0] == 'E' ? "Twain"
                                                            : "computer";
            for (const std::string &subject :
                 {match + filler, filler + match, filler + match.substr(0, match.size() - 1),
                  match.substr(1) + filler}) {
                EXPECT_EQ(exec_with(p, subject, 0, 1), exec_with(p, subject, 0, 0))
                    << "/" << c.pattern << "/ on \"" << subject << "\"";
                EXPECT_EQ(exec_all_with(p, subject, 1), exec_all_with(p, subject, 0))
                    << "/" << c.pattern << "/ on \"" << subject << "\"";
            }
        }
    }
}

TEST(FastExecution, FixedStringHonoursTheFastmap)
{
    Compiled p("ab", E);
    ASSERT_EQ(p.rc, 0);
    const std::string subject = std::string(30, 'x') + "ab" + std::string(30, 'x');
    EXPECT_EQ(exec_with(p, subject, 0, 1), "0 (30,32)(-1,-1)");
    p.re.fastmap[(unsigned char)'a'] = 0;
    EXPECT_EQ(exec_with(p, subject, 0, 1), exec_with(p, subject, 0, 0));
    EXPECT_EQ(exec_with(p, subject, 0, 1), "1 (-7,-7)(-7,-7)");
}

// Counted repetitions and groups in them, where writing the repetitions out
// in the key lets the walk pass over starts that the plain walk searches.
std::string random_counted_pattern(std::mt19937 &rng, int depth)
{
    const char *const atoms[] = {"a", "b", "[ab]", "a?", "c"};
    if (depth == 0 || rng() % 4 == 0)
        return atoms[rng() % 5];
    const std::string l = random_counted_pattern(rng, depth - 1);
    switch (rng() % 7) {
    case 0:
        return l + random_counted_pattern(rng, depth - 1);
    case 1:
        return "(" + l + "|" + random_counted_pattern(rng, depth - 1) + ")";
    case 2:
        return "(" + l + "){2}";
    case 3:
        return "(" + l + "){1,3}";
    case 4:
        return "(" + l + "){0,2}";
    case 5:
        return "(" + l + "){2,}";
    default:
        return "(" + l + ")+";
    }
}

TEST(FastExecution, RandomCountedPatternsAgree)
{
    std::mt19937 rng(99);
    const char alphabet[] = "aabbcx";
    for (int i = 0; i < 250; ++i) {
        const std::string pattern = random_counted_pattern(rng, 4);
        Compiled p(pattern, E);
        if (p.rc != 0)
            continue;
        for (int s = 0; s < 6; ++s) {
            std::string subject;
            const int n = static_cast<int>(rng() % 40);
            for (int k = 0; k < n; ++k)
                subject += alphabet[rng() % (sizeof alphabet - 1)];
            EXPECT_EQ(exec_with(p, subject, 0, 1), exec_with(p, subject, 0, 0))
                << "/" << pattern << "/ on \"" << subject << "\"";
            EXPECT_EQ(exec_all_with(p, subject, 1), exec_all_with(p, subject, 0))
                << "/" << pattern << "/ on \"" << subject << "\"";
        }
    }
}

// ---- memory ---------------------------------------------------------------

// Every execution builds its automata afresh: the expression-keyed cache
// keeps none that is unused.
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

TEST(FastExecution, AllocationFailuresAreReported)
{
    const Case cases[] = {
        {"computer", E},
        {"Einstein|Twain", E},
        {"((a)|b){2}c", E},
        {"x[0-9]{1,3}y", E},
        {"the [a-z]+ of", E | I},
        {"^[A-Z][a-z]+:", E | NL},
    };
    const std::string subject = "Heading: the cat of x12y " + std::string(30, '.') +
                                "ababc Twain computer";
    FreshAutomata fresh;
    for (const Case &c : cases) {
        std::string want;
        {
            Compiled p(c.pattern, c.cflags);
            want = exec_with(p, subject, 0, 1);
        }
        long fired = zqtest::sweep_alloc_failures([&](long k) {
            // A pattern of its own for every run, so that the execution
            // prepares everything it keeps per pattern again; compiling is
            // not what is swept.
            const long armed = zq_alloc_fail_countdown;
            zq_alloc_fail_countdown = 0;
            Compiled p(c.pattern, c.cflags);
            zq_alloc_fail_countdown = armed;
            const std::string got = exec_with(p, subject, 0, 1);
            zq_alloc_fail_countdown = 0;
            const std::string where = std::string(c.pattern) + " failing allocation " +
                                      std::to_string(k);
            if (got != want) {
                EXPECT_EQ(got.substr(0, 3), "12 ") << where << ": " << got;
            }
            EXPECT_EQ(zq_check_cache(zq_posix_cache()), nullptr) << where;
            EXPECT_EQ(exec_with(p, subject, 0, 1), want) << where << ", next execution";
            return !::testing::Test::HasFailure();
        });
        // A fixed string is found without the thread's state: nothing to fail.
        bool direct = false;
        {
            Compiled p(c.pattern, c.cflags);
            direct = zq_plan_direct(&p.re) != nullptr;
        }
        if (direct)
            EXPECT_EQ(fired, 0) << c.pattern;
        else
            EXPECT_GT(fired, 0) << c.pattern;
    }
}

// ---- long patterns --------------------------------------------------------

// Last in the file: the automata of these leave the superstate cache full,
// and what runs after them finds it reclaiming.
// Long chains: the walks over the key loop along them.  (Searches that
// must divide a 100 000-byte stretch among groups are a cost of their own,
// so the long literal is given a subject the automaton rules out.)
TEST(FastExecution, LongChainsNeedNoDeepRecursion)
{
    const std::string literal(100000, 'k');
    Compiled grouped("(a)" + literal + "(b){2}", E);
    ASSERT_EQ(grouped.rc, 0);
    const std::string near_miss = "xx" + literal + "bb";
    EXPECT_EQ(exec_with(grouped, near_miss, 0, 1), "1 (-7,-7)(-7,-7)(-7,-7)(-7,-7)");
    EXPECT_EQ(exec_with(grouped, near_miss, 0, 1), exec_with(grouped, near_miss, 0, 0));

    std::string words;
    for (int i = 0; i < 20000; ++i)
        words += (i ? "|w" : "w") + std::to_string(i);
    Compiled alternatives("(" + words + "){1,2}z", E);
    ASSERT_EQ(alternatives.rc, 0);
    EXPECT_EQ(exec_with(alternatives, "w19999w7z", 0, 1), "0 (0,9)(6,8)(-1,-1)");
    EXPECT_EQ(exec_with(alternatives, "w19999w7z", 0, 1), exec_with(alternatives, "w19999w7z", 0, 0));
}


// ---- filling a whole table -----------------------------------------------

// The NFA states of a superstate, as ids: equal across two machines of the
// same pattern.
std::vector<int> ids_of(const zq_superstate_t *s)
{
    std::vector<int> ids;
    for (zq_superset_t *m = s->superset; m->state; m = m->rest)
        ids.push_back(m->state->id);
    return ids;
}

// zq_scan_byte_targets installs each byte's whole class at once; what it
// tells must be what one step per byte finds, from a machine of the same
// pattern in another cache whose tables fill byte by byte, and the table
// it leaves must hold no miss and pass the cache's check.
TEST(ByteTargets, AgreeWithOneStepPerByteAndLeaveNoMiss)
{
    const char *const patterns[] = {"[^\x01]*(ab|ac)", "(a|b)*a(a|b)(a|b)", ".*[0-9]+x",
                                    "[a-z]*q|[a-c]*r", "(x[^y]*y)*z", "[\x80-\xff]+a|b"};
    const char *const leads[] = {"", "a", "ab", "zq", "x\x90", "9"};
    for (const char *pattern : patterns) {
        for (const char *lead : leads) {
            SCOPED_TRACE(std::string(pattern) + " after \"" + lead + "\"");
            zqtest::OwnCache filled_cache, stepped_cache;
            zqtest::Pattern filled(filled_cache, pattern), stepped(stepped_cache, pattern);
            ASSERT_TRUE(filled.machine() && stepped.machine());
            Scanner at(filled.machine());
            ASSERT_EQ(zq_start_superstate(&at.sc), 0);
            if (zq_advance(&at.sc, bytes(lead), (int)strlen(lead)) != 0 || !at.sc.current)
                continue; // the lead kills the automaton
            const std::vector<int> here = ids_of(at.sc.current);
            std::vector<unsigned char> leaving(256), live(256);
            ASSERT_EQ(zq_scan_byte_targets(&at.sc, leaving.data(), live.data()), 0);
            for (int c = 0; c < 256; ++c) {
                const zq_transition_t &e = at.sc.current->table[c];
                EXPECT_FALSE(!e.next_table && e.instruction == ZQ_INSTR_MISS) << "byte " << c;
            }
            EXPECT_CACHE_OK(filled_cache.get());
            for (int c = 0; c < 256; ++c) {
                Scanner step(stepped.machine());
                ASSERT_EQ(zq_start_superstate(&step.sc), 0);
                ASSERT_EQ(zq_advance(&step.sc, bytes(lead), (int)strlen(lead)), 0);
                const unsigned char b = static_cast<unsigned char>(c);
                const int rc = zq_advance(&step.sc, &b, 1);
                ASSERT_TRUE(rc == 0 || rc == 1) << "byte " << c;
                EXPECT_EQ(live[c] != 0, rc == 0) << "byte " << c;
                EXPECT_EQ(leaving[c] != 0, rc != 0 || ids_of(step.sc.current) != here)
                    << "byte " << c;
            }
            EXPECT_CACHE_OK(stepped_cache.get());
        }
    }
}

} // namespace
