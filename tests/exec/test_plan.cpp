// SPDX-License-Identifier: MIT
// The plan regcomp decides for a pattern: the walk, the finder of its
// matches, what gives the groups, the contexts that frame every match;
// its dump; and a tree given to the record after regcomp.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "alloc_fail.hpp"
#include "zqint.h"

namespace
{

struct Compiled {
    zq_regex re{};
    int rc;
    Compiled(const std::string &pattern, int cflags)
        : rc(zq_posix_regcomp(&re, pattern.c_str(), cflags))
    {
    }
    ~Compiled()
    {
        if (rc == 0)
            zq_posix_regfree(&re);
    }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
    const zq_plan *plan() const { return zq_pattern_of(&re)->plan; }
};

std::string dump(const zq_regex *re)
{
    testing::internal::CaptureStdout();
    const int rc = zq_print_plan(re);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    return out;
}

constexpr int E = ZQ_REG_EXTENDED;

struct PlanCase {
    std::string pattern;
    int cflags;
    zq_plan_walk walk;
    zq_plan_finder finder;
    zq_plan_capture capture;
    int lead;
    int trail;
};

TEST(Plan, DecidedFromTheTreeAtCompileTime)
{
    const PlanCase cases[] = {
        {"abc", E, ZQ_PLAN_STARTS, ZQ_PLAN_SET_STRING, ZQ_PLAN_NO_GROUPS, 0, 0},
        {"^abc", E, ZQ_PLAN_ONE_START, ZQ_PLAN_AUTOMATON, ZQ_PLAN_CONTEXTS, '^', 0},
        // In newline mode every line start is a start.
        {"^abc", E | ZQ_REG_NEWLINE, ZQ_PLAN_STARTS, ZQ_PLAN_AUTOMATON, ZQ_PLAN_CONTEXTS, '^', 0},
        {"foo|bar|baz", E, ZQ_PLAN_STARTS, ZQ_PLAN_LITSET, ZQ_PLAN_NO_GROUPS, 0, 0},
        {"(foo|bar|baz)", E, ZQ_PLAN_STARTS, ZQ_PLAN_LITSET, ZQ_PLAN_GROUPS_ONLY, 0, 0},
        {std::string(100, 'x'), E, ZQ_PLAN_STARTS, ZQ_PLAN_LITERAL, ZQ_PLAN_NO_GROUPS, 0, 0},
        {"a[0-9]+b", E, ZQ_PLAN_STARTS, ZQ_PLAN_AUTOMATON, ZQ_PLAN_NO_GROUPS, 0, 0},
        {"([a-z]+) \\1", E, ZQ_PLAN_STARTS, ZQ_PLAN_AUTOMATON, ZQ_PLAN_BACK_REFERENCES, 0, 0},
        {"(x{2,3})y$", E, ZQ_PLAN_STARTS, ZQ_PLAN_AUTOMATON, ZQ_PLAN_CONTEXTS, 0, '$'},
        {"\\<(ab|cd)\\>", E, ZQ_PLAN_STARTS, ZQ_PLAN_LITSET, ZQ_PLAN_CONTEXTS, 0, 0},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.pattern);
        Compiled re(c.pattern, c.cflags);
        ASSERT_EQ(re.rc, 0);
        const zq_plan *plan = re.plan();
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(plan->tree, re.re.tree);
        EXPECT_EQ((int)plan->walk, (int)c.walk);
        EXPECT_EQ((int)plan->finder, (int)c.finder);
        EXPECT_EQ((int)plan->capture, (int)c.capture);
        EXPECT_EQ(plan->lead, c.lead);
        EXPECT_EQ(plan->trail, c.trail);
    }
}

TEST(Plan, TheWalkFindsWhatThePlanFinds)
{
    // Each finder on a subject long enough for it, the match past a long
    // stretch of near misses.
    const std::string miss(5000, 'a');
    struct Case {
        std::string pattern;
        std::string subject;
        int so, eo;
    } cases[] = {
        {"abc", miss + "abc", 5000, 5003},
        {"foo|bar|baz", miss + "xbaz", 5001, 5004},
        {std::string(100, 'x'), miss + std::string(101, 'x'), 5000, 5100},
        {"a[0-9]+b", miss + "a12b", 5000, 5004},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 20));
        Compiled re(c.pattern, E);
        ASSERT_EQ(re.rc, 0);
        struct zq_regmatch m[1];
        ASSERT_EQ(zq_posix_regnexec(&re.re, (int)c.subject.size(), c.subject.data(), 1, m, 0), 0);
        EXPECT_EQ(m[0].rm_so, c.so);
        EXPECT_EQ(m[0].rm_eo, c.eo);
    }
}

TEST(Plan, DumpNamesTheWalkTheFinderThePassesAndTheCapture)
{
    struct Case {
        std::string pattern;
        std::string lines;
    } cases[] = {
        {"foo|bar", "walk: starts\nfinder: set of literals\n"
                    "passes: the capture over short subjects, the set of literals\n"
                    "capture: none (automaton alone)\n"},
        {"^(a|b)c",
         "walk: one start\npasses: the first start\ncapture: contexts (capture or search)\n"},
        {"([a-z]+)-\\1$",
         "walk: starts\nfinder: unanchored automaton\n"
         "passes: the capture over short subjects, the bound from the end, the first end, each "
         "start before an end\n"
         "capture: back references (search)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        Compiled re(c.pattern, E);
        ASSERT_EQ(re.rc, 0);
        const std::string out = dump(&re.re);
        EXPECT_EQ(out.substr(0, c.lines.size()), c.lines) << out;
    }
}

// The rarest run of narrow sets every match holds, for the walk of one
// start, which looks for it before its automaton runs; none where the walk
// over the starts skips to a run of its own, none of a single byte, and
// none inside an option.
TEST(Plan, TheRequiredRunIsTheRarestMandatoryOne)
{
    struct Case {
        const char *pattern;
        int cflags;
        const char *line; // null: none
    } cases[] = {
        {"^.*love.*$", E, "required run: 4 sets\n"},
        {"^.*LOVE.*$", E | ZQ_REG_ICASE, "required run: 4 sets\n"},
        {"^[a-z]+ quiz$", E, "required run: 5 sets\n"},
        {"^x(quiz)?y", E, nullptr},
        {"^[a-z]+e$", E, nullptr},
        {"the [a-z]+ of", E, nullptr},
        {"^.*love.*$", E | ZQ_REG_NEWLINE, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        Compiled re(c.pattern, c.cflags);
        ASSERT_EQ(re.rc, 0);
        const std::string out = dump(&re.re);
        if (c.line)
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("required run"), std::string::npos) << out;
    }
}

// A client may give the record another tree after regcomp (as zqgrep does
// with the trees it builds): the plan made for the first tree is not the
// new tree's, and the search makes one for it.
TEST(Plan, ATreeGivenAfterCompileGetsItsOwnPlan)
{
    zq_regex re{};
    ASSERT_EQ(zq_posix_regcomp(&re, "", E), 0);
    zq_rexp_node_t *tree = nullptr;
    const std::string text = "needle";
    ASSERT_EQ(zq_parse(&tree, reinterpret_cast<const unsigned char *>(text.data()),
                       (int)text.size(), ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr),
              0);
    zq_free_rexp(re.tree);
    re.tree = tree;
    re.re_nsub = 1;
    ASSERT_GE(zq_posix_analyze_rexp(&re.group_nodes, &re.re_nsub, tree, 0), 0);
    zq_fill_in_fastmap(256, re.fastmap, tree);
    re.anchored = zq_is_anchored_p(tree) ? 1 : 0;
    EXPECT_NE(zq_pattern_of(&re)->plan->tree, re.tree);
    EXPECT_NE(dump(&re).find("finder: set string of 6\n"), std::string::npos);
    const std::string subject = std::string(3000, 'n') + "needle";
    struct zq_regmatch m[1];
    ASSERT_EQ(zq_posix_regnexec(&re, (int)subject.size(), subject.data(), 1, m, 0), 0);
    EXPECT_EQ(m[0].rm_so, 3000);
    EXPECT_EQ(m[0].rm_eo, 3006);
    zq_posix_regfree(&re);
}

TEST(Plan, ExhaustionWhileDecidingItFailsTheCompileWhole)
{
    // The last two look for a run every match holds, the longer one over a
    // chain too long for the stack.
    for (const std::string &pattern :
         {std::string("foo|bar|baz"), std::string(80, 'q'), std::string("(a|b)+c$"),
          std::string("^.*love.*$"), "^" + std::string(80, 'q') + ".*"}) {
        SCOPED_TRACE(pattern.substr(0, 20));
        const long fired = zqtest::sweep_alloc_failures([&](long) {
            zq_regex re{};
            const int rc = zq_posix_regcomp(&re, pattern.c_str(), E);
            if (rc != 0) {
                EXPECT_EQ(rc, ZQ_REG_ESPACE);
                return true;
            }
            EXPECT_NE(zq_pattern_of(&re)->plan, nullptr);
            zq_posix_regfree(&re);
            return true;
        });
        EXPECT_GT(fired, 0);
    }
}

TEST(Plan, DirectOnlyWhenTheFixedStringIsTheWholePattern)
{
    const struct {
        std::string pattern;
        int cflags;
        bool direct;
    } cases[] = {
        {"abc", E, true},
        {"abc", E | ZQ_REG_ICASE, true},
        {"abc", E | ZQ_REG_NEWLINE, true},
        {"abc", E | ZQ_REG_NOSUB, true},
        {std::string(100, 'x'), E, true},
        {"(abc)", E, false},
        {"^abc", E, false},
        {"^abc", E | ZQ_REG_NEWLINE, false},
        {"abc$", E, false},
        {"\\<abc", E, false},
        {"foo|bar", E, false},
        {"a[0-9]b", E, true},
        {"a[0-9]+b", E, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 20));
        Compiled re(c.pattern, c.cflags);
        ASSERT_EQ(re.rc, 0);
        EXPECT_EQ(re.plan()->direct, c.direct);
        EXPECT_EQ(zq_plan_direct(&re.re) != nullptr, c.direct);
        EXPECT_EQ(dump(&re.re).find("passes: the fixed string alone") != std::string::npos,
                  c.direct);
    }
}

// Every length of subject around the block of sixteen starts, the match at
// every place, behind a near miss: the first occurrence is the match, and
// the registers past the first are unset.
TEST(Plan, DirectFindsTheFirstOccurrenceAtEveryPlace)
{
    const struct {
        std::string pattern;
        int cflags;
        std::string put; // what the subject holds at the match
    } cases[] = {
        {"abcd", E, "abcd"},
        {"ab", E, "ab"},
        {"abcd", E | ZQ_REG_ICASE, "AbCd"},
        {std::string(70, 'q') + "r", E, std::string(70, 'q') + "r"},
    };
    for (const auto &c : cases) {
        Compiled re(c.pattern, c.cflags);
        ASSERT_EQ(re.rc, 0);
        const int n = (int)c.put.size();
        for (int length = 0; length <= n + 40; ++length) {
            std::string subject(length, 'x');
            // A near miss: all but the last byte.
            if (length >= n)
                subject.replace(0, n - 1, c.put.substr(0, n - 1));
            struct zq_regmatch m[3];
            EXPECT_EQ(zq_posix_regnexec(&re.re, length, subject.data(), 3, m, 0),
                      ZQ_REG_NOMATCH)
                << "length " << length;
            for (int at = 1; at + n <= length; ++at) {
                std::string hit = subject;
                hit.replace(at, n, c.put);
                if (at + n + n <= length)
                    hit.replace(at + n, n, c.put); // a later one is not taken
                m[1].rm_so = m[2].rm_so = 7;
                ASSERT_EQ(zq_posix_regnexec(&re.re, length, hit.data(), 3, m, 0), 0)
                    << c.pattern.substr(0, 8) << " length " << length << " at " << at;
                EXPECT_EQ(m[0].rm_so, at);
                EXPECT_EQ(m[0].rm_eo, at + n);
                EXPECT_EQ(m[1].rm_so, -1);
                EXPECT_EQ(m[2].rm_so, -1);
            }
        }
    }
}

// A fixed string needs none of the thread's state: a thread's first call
// allocates nothing, so it cannot fail for want of memory.
TEST(Plan, DirectCallsAllocateNothing)
{
    for (const std::string &pattern : {std::string("needle"), std::string(90, 'n')}) {
        SCOPED_TRACE(pattern.substr(0, 10));
        Compiled re(pattern, E);
        ASSERT_EQ(re.rc, 0);
        const std::string subject = std::string(200, 'x') + pattern + "tail";
        long allocations = -1;
        int rc = -1;
        struct zq_regmatch m[1] = {};
        std::thread([&] {
            zqtest::CountAllocs count;
            zqtest::FailNth fail(1);
            rc = zq_posix_regnexec(&re.re, (int)subject.size(), subject.data(), 1, m, 0);
            allocations = count.count();
        }).join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(allocations, 0);
        EXPECT_EQ(m[0].rm_so, 200);
    }
}

} // namespace
