// SPDX-License-Identifier: MIT
// Allocation failure sweep over compile, execute and free.
//
// For every case of the table, regcomp + regnexec + regfree run once with
// allocation k failing, for k = 1, 2, ... until a run no longer reaches
// the injected failure.  Each run must give the answer of a run without
// injection or report the failure (12 from regcomp or from the
// execution), leave the superstate cache consistent, leak nothing, and be
// followed by a run without injection that gives the right answer again.
//
// Before every run the expression-keyed automaton cache is emptied, so each
// run builds its automata, futures and superstates afresh and the sweep
// reaches the NFA construction and the superstate engine, not only the
// parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "automata.hpp"
#include "zqint.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZQ_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_TEST_LSAN 1
#endif
#endif
#ifdef ZQ_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using zqtest::flush_automata;

// The record's tag is shared with the internal function zq_regmatch.
using Register = struct zq_regmatch;

constexpr int kRegs = 8;

std::string ab_text(size_t n, unsigned seed)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += (seed >> 16) & 1 ? 'a' : 'b';
    }
    return s;
}

// A budget that holds about three superstates: every new state reclaims.
int tiny_budget() { return 3 * zq_superstate_size(256); }

struct SweepCase {
    const char *name;
    const char *pattern;
    int cflags;
    std::string subject;
    int eflags;
    bool small_budget;
};

const SweepCase kCases[] = {
    {"BasicLiteral", "abc", 0, "xxabcxx", 0, false},
    {"BasicGroupsAndBackReference", "\\(a*\\)b\\1", 0, "aaabaa", 0, false},
    {"BasicInterval", "a\\{2,3\\}b", 0, "aaaab", 0, false},
    {"BasicAlternationAndPlus", "ab\\|cd\\+", 0, "xcddd", 0, false},
    {"ExtendedAlternationInRepetition", "(foo|bar)+baz", ZQ_REG_EXTENDED, "xfoobarbazy", 0, false},
    {"ExtendedIntervalOfGroup", "(ab){2,4}c", ZQ_REG_EXTENDED, "abababc", 0, false},
    {"IntervalsWithOptionalTail", "(a|b){1,3}(c){0,2}", ZQ_REG_EXTENDED, "abcc", 0, false},
    {"IcaseClass", "[[:upper:]]+X", ZQ_REG_EXTENDED | ZQ_REG_ICASE, "abcx", 0, false},
    {"IcaseLiteral", "HeLLo", ZQ_REG_ICASE, "say hello", 0, false},
    {"NewlineAnchors", "^b.*$", ZQ_REG_EXTENDED | ZQ_REG_NEWLINE, "a\nbcd\ne", 0, false},
    {"NewlineNotbol", "^a", ZQ_REG_EXTENDED | ZQ_REG_NEWLINE, "a\na", ZQ_REG_NOTBOL, false},
    {"NewlineInfixLines", "[a-z]+ing[[:blank:]]", ZQ_REG_EXTENDED | ZQ_REG_NEWLINE,
     "Sing\nx walking.\nthe kings sat singing here\n", 0, false},
    {"NotbolNoteol", "^a|b$", ZQ_REG_EXTENDED, "ab", ZQ_REG_NOTBOL | ZQ_REG_NOTEOL, false},
    {"DotMatchesNewline", "a.b", ZQ_REG_EXTENDED, "a\nb", 0, false},
    {"Brackets", "[^a-c]+[[:digit:]]x?", ZQ_REG_EXTENDED, "abxy9z", 0, false},
    {"NestedRepetitions", "((a|b)*)*c", ZQ_REG_EXTENDED, "ababbac", 0, false},
    {"BackReferenceAfterRepetition", "(a*)*\\1b", ZQ_REG_EXTENDED, "aaab", 0, false},
    {"LongestFirstGroups", "(a|ab)(c|bcd)(d*)", ZQ_REG_EXTENDED, "abcd", 0, false},
    // Rests of a count that fail, kept so as not to be tried again; and a
    // count past 64 over groups, each count a state of the capture.
    {"CountedRestsThatFail", "(x)(a|aa|bb){7}\\1", ZQ_REG_EXTENDED, "xaaaabbbbx", 0, false},
    {"CountOverGroups", "((a)|(b)){65}|x", ZQ_REG_EXTENDED, ab_text(80, 5), 0, false},
    {"WordContexts", "\\<ab\\>", ZQ_REG_EXTENDED, "xx ab yy", 0, false},
    {"WordBoundaries", "a\\b|\\Bb", ZQ_REG_EXTENDED, "ab a", 0, false},
    {"BufferContexts", "\\`a.*c\\'", ZQ_REG_EXTENDED, "abc", 0, false},
    {"NoSub", "a+b", ZQ_REG_EXTENDED | ZQ_REG_NOSUB, "caab", 0, false},
    {"EmptyPattern", "", ZQ_REG_EXTENDED, "abc", 0, false},
    {"NoMatch", "x(y|z)", ZQ_REG_EXTENDED, "abcabcx", 0, false},
    {"ErrorUnmatchedBrace", "a\\{1", 0, "a", 0, false},
    {"ErrorUnmatchedParen", "(ab|c", ZQ_REG_EXTENDED, "ab", 0, false},
    {"ErrorClassName", "ab[[:foo:]]", ZQ_REG_EXTENDED, "ab", 0, false},
    {"ErrorBackReference", "\\(a\\)\\2", 0, "aa", 0, false},
    {"ErrorRange", "a(b[z-a])", ZQ_REG_EXTENDED, "ab", 0, false},
    // UTF-8 mode: lists of characters split into byte sets, a class
    // closed under case folding, folded back references, word contexts.
    {"Utf8ListAndClass", "[[:alpha:]\xc3\xa9-\xc3\xbf]+\\>", ZQ_REG_EXTENDED | ZQ_REG_UTF8 | ZQ_REG_ICASE,
     "12 \xc3\x89l\xc3\xa0n \xce\xa9", 0, false},
    {"Utf8DotAndFoldedBackReference", "(.\xcf\x83)\\1", ZQ_REG_EXTENDED | ZQ_REG_UTF8 | ZQ_REG_ICASE,
     "x\xce\xb1\xcf\x82\xce\x91\xce\xa3y", 0, false},
    {"Utf8NegatedListsUnderNewline", "[^a]\\W.$", ZQ_REG_EXTENDED | ZQ_REG_UTF8 | ZQ_REG_NEWLINE,
     "\xe6\x97\xa5 \xf0\x9f\x98\x80\n\xff", 0, false},
    {"LongSubjectReclaims", "[ab]*a[ab][ab][ab][ab]", ZQ_REG_EXTENDED, ab_text(200, 7), 0, true},
    {"GroupsUnderSmallBudget", "(a|b)*a(a|b)", ZQ_REG_EXTENDED, ab_text(40, 3), 0, true},
};

struct Result {
    int comp = -1;
    int exec = -1;
    Register regs[kRegs];
};

bool same(const Result &a, const Result &b)
{
    if (a.comp != b.comp || a.exec != b.exec)
        return false;
    if (a.comp != 0)
        return true;
    for (int i = 0; i < kRegs; ++i)
        if (a.regs[i].rm_so != b.regs[i].rm_so || a.regs[i].rm_eo != b.regs[i].rm_eo)
            return false;
    return true;
}

std::string show(const Result &r)
{
    if (r.comp != 0)
        return "regcomp " + std::to_string(r.comp);
    std::string s = "regexec " + std::to_string(r.exec);
    for (int i = 0; i < kRegs && r.exec == 0; ++i)
        s += " (" + std::to_string(r.regs[i].rm_so) + "," + std::to_string(r.regs[i].rm_eo) + ")";
    return s;
}

Result run_once(const SweepCase &c)
{
    Result r;
    zq_regex re;
    r.comp = zq_posix_regcomp(&re, c.pattern, c.cflags);
    if (r.comp == 0) {
        for (auto &m : r.regs)
            m = {-5, -5};
        r.exec = zq_posix_regnexec(&re, static_cast<int>(c.subject.size()), c.subject.data(),
                                   kRegs, r.regs, c.eflags);
    }
    zq_posix_regfree(&re);
    return r;
}

class BudgetScope {
  public:
    explicit BudgetScope(bool small) : saved_(zq_default_cache->budget)
    {
        if (small)
            zq_default_cache->budget = tiny_budget();
    }
    ~BudgetScope() { zq_default_cache->budget = saved_; }
    BudgetScope(const BudgetScope &) = delete;
    BudgetScope &operator=(const BudgetScope &) = delete;

  private:
    int saved_;
};

struct Totals {
    long points = 0;
    long survived = 0;
    long compile_reported = 0;
    long exec_reported = 0;
    long answer_kept = 0;
    int cases = 0;
};
Totals totals;

class PrintTotals : public ::testing::Environment {
  public:
    void TearDown() override
    {
        printf("allocation sweep: %d cases, %ld allocation points swept, %ld injected failures "
               "survived (%ld regcomp 12, %ld regexec 12, %ld answer unchanged)\n",
               totals.cases, totals.points, totals.survived, totals.compile_reported,
               totals.exec_reported, totals.answer_kept);
    }
};
[[maybe_unused]] ::testing::Environment *const print_totals =
    ::testing::AddGlobalTestEnvironment(new PrintTotals);

class AllocSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AllocSweep, EveryFailureIsReportedOrAbsorbed)
{
    const SweepCase &c = GetParam();
    BudgetScope budget(c.small_budget);

    // Two runs without injection: the first fills the spare records and
    // creates the shared automaton cache, the second is the reference.
    run_once(c);
    flush_automata();
    const Result expected = run_once(c);
    ASSERT_EQ(zq_check_cache(zq_posix_cache()), nullptr);
    ASSERT_NE(expected.comp, ZQ_REG_ESPACE) << show(expected);

    Totals here;
    long points = zqtest::sweep_alloc_failures([&](long k) {
        // The flush itself allocates: keep the countdown away from it.
        const long armed = zq_alloc_fail_countdown;
        zq_alloc_fail_countdown = 0;
        flush_automata();
        zq_alloc_fail_countdown = armed;
        const long before = zq_alloc_failures;
        Result got = run_once(c);
        zq_alloc_fail_countdown = 0; // nothing below is injected
        const bool fired = zq_alloc_failures != before;

        const char *fault = zq_check_cache(zq_posix_cache());
        EXPECT_EQ(fault, nullptr) << "allocation " << k << " failed: cache inconsistent";
        if (fault)
            return false;

        if (fired) {
            bool ok;
            if (same(got, expected)) {
                ok = true;
                ++here.answer_kept;
            } else if (got.comp == ZQ_REG_ESPACE) {
                ok = true;
                ++here.compile_reported;
            } else if (got.comp == expected.comp && got.comp == 0 &&
                       got.exec == ZQ_REG_ESPACE) {
                ok = true;
                ++here.exec_reported;
            } else {
                ok = false;
            }
            EXPECT_TRUE(ok) << "allocation " << k << " failed: got " << show(got)
                            << ", without injection " << show(expected);
            if (!ok)
                return false;
            ++here.survived;
        } else {
            EXPECT_TRUE(same(got, expected)) << "run " << k << " without a failure: " << show(got)
                                             << ", expected " << show(expected);
        }

        // The run after a failure must not be disturbed by it.
        Result again = run_once(c);
        EXPECT_TRUE(same(again, expected)) << "after failing allocation " << k << ": "
                                           << show(again) << ", expected " << show(expected);
        EXPECT_EQ(zq_check_cache(zq_posix_cache()), nullptr);
        return same(again, expected);
    });

#ifdef ZQ_TEST_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leak under allocation failures";
#endif
    printf("sweep %-32s %5ld allocation points, %5ld survived (%ld regcomp 12, %ld regexec "
           "12, %ld unchanged)\n",
           c.name, points, here.survived, here.compile_reported, here.exec_reported,
           here.answer_kept);
    EXPECT_GT(points, 0);
    totals.points += points;
    totals.survived += here.survived;
    totals.compile_reported += here.compile_reported;
    totals.exec_reported += here.exec_reported;
    totals.answer_kept += here.answer_kept;
    ++totals.cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocSweep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SweepCase> &info) {
                             return std::string(info.param.name);
                         });

// The long case reaches the superstate engine's reclamation: with room for
// every state a second run finds them all cached, under the small budget it
// has to build them again.
TEST(AllocSweepReach, SmallBudgetForcesReclamation)
{
    const SweepCase *c = nullptr;
    for (const SweepCase &k : kCases)
        if (std::string(k.name) == "LongSubjectReclaims")
            c = &k;
    ASSERT_NE(c, nullptr);
    auto second_run = [&](bool small) {
        BudgetScope budget(small);
        flush_automata(); // a new machine, whose states are all to be built
        run_once(*c);
        // Built, not allocated: a full cache reuses the records it frees.
        const uint64_t built = zq_thread.superstates_built;
        Result r = run_once(*c);
        EXPECT_EQ(r.comp, 0);
        EXPECT_EQ(r.exec, 0);
        EXPECT_EQ(zq_check_cache(zq_posix_cache()), nullptr);
        return static_cast<long>(zq_thread.superstates_built - built);
    };
    const long roomy = second_run(false);
    const long tight = second_run(true);
    EXPECT_GT(tight, roomy + 100) << "states were not reclaimed under the small budget: " << roomy
                                 << " built with room, " << tight << " without";
}

} // namespace
