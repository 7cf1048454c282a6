// SPDX-License-Identifier: MIT
// Stack and memory bounds on large inputs.
//
// Every test body runs in a thread with an 8 MB stack, so a walk that
// recurses once per pattern element or once per repetition of a long
// subject overflows here (in the sanitizer build too) instead of passing
// on a machine with a larger main stack.
//
// The long-subject cases run both through regnexec and through the
// solution search over exactly one stretch, so a fault of either shows.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "automata.hpp"
#include "zqint.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZQ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_TEST_ASAN 1
#endif
#endif
#ifdef ZQ_TEST_ASAN
// From the sanitizer runtime (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using zqtest::flush_automata;

// The record's tag is shared with the internal function zq_regmatch.
using Register = struct zq_regmatch;

constexpr size_t kStack = 8u << 20;

void on_small_stack(const std::function<void()> &body)
{
    flush_automata();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
    pthread_t thread;
    auto trampoline = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()> *>(&body)),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

size_t heap_in_use()
{
#ifdef ZQ_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

unsigned next_rand(unsigned &seed)
{
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
}

std::string ab_text(size_t n, unsigned seed)
{
    std::string s(n, 'a');
    for (auto &c : s)
        c = next_rand(seed) & 1 ? 'a' : 'b';
    return s;
}

struct Compiled {
    zq_regex re;
    int rc;
    Compiled(const std::string &pattern, int cflags)
    {
        rc = zq_posix_regcomp(&re, pattern.c_str(), cflags);
    }
    ~Compiled() { zq_posix_regfree(&re); }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;

    // 0 or 1 from regnexec; registers in m (at least re_nsub of them).
    int exec(const std::string &subject, std::vector<Register> &m, int eflags = 0)
    {
        m.assign(re.re_nsub + 1, Register{-1, -1});
        return zq_posix_regnexec(&re, static_cast<int>(subject.size()), subject.data(), m.size(),
                                 m.data(), eflags);
    }

    // The first solution of the search over exactly subject[start, end).
    int first_solution(const std::string &subject, int start, int end, std::vector<Register> &m)
    {
        m.assign(re.re_nsub, Register{-1, -1});
        unsigned char flags = 0;
        zq_solutions_t *s =
            zq_basic_make_solutions(m.data(), re.tree, re.group_nodes, start, end, &flags,
                                    reinterpret_cast<const unsigned char *>(subject.data()));
        if (!s)
            return ZQ_RESULT_ERROR;
        int r;
        do
            r = zq_next_solution(s);
        while (r == ZQ_RESULT_RETRY);
        zq_basic_free_solutions(s);
        return r;
    }
};

#define EXPECT_REG(m, i, so, eo)                                                                   \
    do {                                                                                           \
        EXPECT_EQ((m)[i].rm_so, (so)) << "register " << (i);                                       \
        EXPECT_EQ((m)[i].rm_eo, (eo)) << "register " << (i);                                       \
    } while (0)

// ---- long patterns ----------------------------------------------------------------

TEST(StackBounds, MegabyteLiteral)
{
    on_small_stack([] {
        // One x, then a megabyte of letters without x: only start 0 passes
        // the first-byte filter.
        unsigned seed = 11;
        std::string lit = "x";
        while (lit.size() < (1u << 20))
            lit += static_cast<char>('a' + next_rand(seed) % 23);
        Compiled c(lit, ZQ_REG_EXTENDED);
        ASSERT_EQ(c.rc, 0);
        std::vector<Register> m;
        EXPECT_EQ(c.exec(lit, m), 0);
        EXPECT_REG(m, 0, 0, static_cast<int>(lit.size()));
        std::string other = lit;
        other.back() = 'y';
        EXPECT_EQ(c.exec(other, m), ZQ_REG_NOMATCH);
    });
}

// Four letters, the first varying fastest: distinct for every i below 26^4.
std::string word(int i)
{
    std::string w;
    for (int k = 0; k < 4; ++k, i /= 26)
        w += static_cast<char>('a' + i % 26);
    return w;
}

std::string alternatives(int n, const char *bar)
{
    std::string p;
    for (int i = 0; i < n; ++i)
        p += (i ? bar : "") + word(i);
    return p;
}

// 50 000 alternatives are a left-leaning chain of 50 000 r_alternate nodes
// for the parser, the analyses, the NFA builder, the hashing and equality
// of the automaton cache and the release.  Their start state leads to
// 50 000 NFA states, whose superset is interned cons by cons in a hash
// table of 16 chains, so one execution at that size is the slow part; the
// other shapes run at 5 000.
TEST(StackBounds, FiftyThousandAlternatives)
{
    on_small_stack([] {
        const std::string alts = alternatives(50000, "|");
        {
            Compiled c(alts, ZQ_REG_EXTENDED);
            ASSERT_EQ(c.rc, 0);
            std::vector<Register> m;
            ASSERT_EQ(c.exec(word(31337), m), 0);
            EXPECT_REG(m, 0, 0, 4);
        }
        Compiled grouped("(" + alts + ")!", ZQ_REG_EXTENDED);
        EXPECT_EQ(grouped.rc, 0);
        Compiled basic(alternatives(50000, "\\|"), 0);
        EXPECT_EQ(basic.rc, 0);
    });
}

TEST(StackBounds, ManyAlternativesMatch)
{
    on_small_stack([] {
        const std::string alts = alternatives(5000, "|");
        for (bool grouped : {false, true}) {
            SCOPED_TRACE(grouped ? "grouped" : "bare");
            Compiled c(grouped ? "(" + alts + ")!" : alts, ZQ_REG_EXTENDED);
            ASSERT_EQ(c.rc, 0);
            std::vector<Register> m;
            ASSERT_EQ(c.exec("zz!" + word(3137) + "! " + word(4999) + "!", m), 0);
            EXPECT_REG(m, 0, 3, grouped ? 8 : 7);
            if (grouped)
                EXPECT_REG(m, 1, 3, 7);
            EXPECT_EQ(c.exec("zzzz!" + word(12).substr(0, 3), m), ZQ_REG_NOMATCH);
        }
        Compiled b(alternatives(5000, "\\|"), 0);
        ASSERT_EQ(b.rc, 0);
        std::vector<Register> m;
        EXPECT_EQ(b.exec("." + word(4242), m), 0);
        EXPECT_REG(m, 0, 1, 5);
    });
}

// ---- nesting ----------------------------------------------------------------------

std::string nested(int depth, const char *open, const char *inner, const char *close)
{
    std::string p;
    for (int i = 0; i < depth; ++i)
        p += open;
    p += inner;
    for (int i = 0; i < depth; ++i)
        p += close;
    return p;
}

TEST(StackBounds, NestingAtTheLimitCompilesAndMatches)
{
    on_small_stack([] {
        // The limit counts groups and repetition operators: a starred or
        // optional group is two levels.  Every shape compiles at the limit
        // and fails one group past it.  The search time grows steeply with
        // the depth of nested repetitions and alternatives (nested starred
        // groups take seconds at a depth of 250), so those shapes run at a
        // smaller depth; plain groups run at the limit.
        struct Shape {
            const char *name;
            const char *open, *inner, *close;
            int levels;
            int exec_depth; // 0: at the limit
            int cflags;
            const char *subject;
            int so, eo;
        };
        const Shape shapes[] = {
            {"extended groups", "(", "ab", ")", 1, 0, ZQ_REG_EXTENDED, "xaby", 1, 3},
            {"basic groups", "\\(", "ab", "\\)", 1, 0, 0, "xaby", 1, 3},
            {"optional groups", "(", "a", ")?", 2, 1000, ZQ_REG_EXTENDED, "baa", 0, 0},
            {"starred groups", "(", "a", ")*", 2, 60, ZQ_REG_EXTENDED, "aab", 0, 2},
            {"alternatives", "(b|", "a", ")", 1, 60, ZQ_REG_EXTENDED, "xa", 1, 2},
        };
        for (const Shape &s : shapes) {
            SCOPED_TRACE(s.name);
            const int depth = ZQ_MAX_NESTING / s.levels;
            Compiled c(nested(depth, s.open, s.inner, s.close), s.cflags);
            ASSERT_EQ(c.rc, 0);
            EXPECT_EQ(c.re.re_nsub, static_cast<uint32_t>(depth) + 1);
            Compiled deeper(nested(depth + 1, s.open, s.inner, s.close), s.cflags);
            EXPECT_EQ(deeper.rc, ZQ_ERR_TOO_BIG);

            Compiled run(nested(s.exec_depth ? s.exec_depth : depth, s.open, s.inner, s.close),
                         s.cflags);
            ASSERT_EQ(run.rc, 0);
            std::vector<Register> m;
            ASSERT_EQ(run.exec(s.subject, m), 0);
            EXPECT_REG(m, 0, s.so, s.eo);
        }
        // A starred atom inside the deepest group is one level more.
        Compiled star(nested(ZQ_MAX_NESTING, "(", "a*", ")"), ZQ_REG_EXTENDED);
        EXPECT_EQ(star.rc, ZQ_ERR_TOO_BIG);
        Compiled fits(nested(ZQ_MAX_NESTING - 1, "(", "a*", ")"), ZQ_REG_EXTENDED);
        EXPECT_EQ(fits.rc, 0);
        // Far past the limit, and unclosed: still a clean error.
        Compiled open(std::string(4 * ZQ_MAX_NESTING, '('), ZQ_REG_EXTENDED);
        EXPECT_NE(open.rc, 0);
    });
}

TEST(StackBounds, NestedGroupsReportEveryRegister)
{
    on_small_stack([] {
        Compiled c(nested(ZQ_MAX_NESTING, "(", "ab", ")"), ZQ_REG_EXTENDED);
        ASSERT_EQ(c.rc, 0);
        std::vector<Register> m;
        ASSERT_EQ(c.exec("zab", m), 0);
        for (int i = 0; i <= ZQ_MAX_NESTING; i += 499)
            EXPECT_REG(m, i, 1, 3);
    });
}

// ---- repetitions over long subjects -------------------------------------------------

// Sizes.  Every repetition here runs over its subject in linear time: an
// iteration is tried only where one scan found its operand's automaton
// accepting, and the rest of the repetition only where one backward scan
// found that it can begin.
constexpr int kPairs = 1 << 19;    // (ab)* over 1 MB
constexpr int kWords = 200000;     // ([a-z]+ )* over about 1 MB
constexpr int kRunLength = 100000; // (a*)*b and ((a|b)*)*c

TEST(StackBounds, GroupInStarOverLongSubject)
{
    on_small_stack([] {
        Compiled c("(ab)*", ZQ_REG_EXTENDED);
        ASSERT_EQ(c.rc, 0);
        std::string s;
        for (int i = 0; i < kPairs; ++i)
            s += "ab";
        const int n = static_cast<int>(s.size());
        std::vector<Register> m;
        ASSERT_EQ(c.first_solution(s, 0, n, m), ZQ_RESULT_MATCH);
        EXPECT_REG(m, 1, n - 2, n);
        EXPECT_EQ(c.first_solution(s, 0, n - 1, m), ZQ_RESULT_NONE);
        ASSERT_EQ(c.exec(s, m), 0);
        EXPECT_REG(m, 0, 0, n);
        EXPECT_REG(m, 1, n - 2, n);
    });
}

TEST(StackBounds, WordsInStarOverLongSubject)
{
    on_small_stack([] {
        Compiled c("([a-z]+ )*", ZQ_REG_EXTENDED);
        ASSERT_EQ(c.rc, 0);
        unsigned seed = 5;
        std::string s, last;
        for (int i = 0; i < kWords; ++i) {
            last.clear();
            for (unsigned k = 1 + next_rand(seed) % 7; k > 0; --k)
                last += static_cast<char>('a' + next_rand(seed) % 26);
            last += ' ';
            s += last;
        }
        const int n = static_cast<int>(s.size());
        std::vector<Register> m;
        ASSERT_EQ(c.first_solution(s, 0, n, m), ZQ_RESULT_MATCH);
        EXPECT_REG(m, 1, n - static_cast<int>(last.size()), n);
        ASSERT_EQ(c.exec(s + "X", m), 0);
        EXPECT_REG(m, 0, 0, n);
        EXPECT_REG(m, 1, n - static_cast<int>(last.size()), n);
    });
}

TEST(StackBounds, NestedStarsOverLongRuns)
{
    on_small_stack([] {
        {
            Compiled c("(a*)*b", ZQ_REG_EXTENDED);
            ASSERT_EQ(c.rc, 0);
            std::string s(kRunLength - 1, 'a');
            s += 'b';
            std::vector<Register> m;
            ASSERT_EQ(c.exec(s, m), 0);
            EXPECT_REG(m, 0, 0, kRunLength);
            EXPECT_REG(m, 1, 0, kRunLength - 1);
            s.back() = 'a';
            EXPECT_EQ(c.first_solution(s, 0, kRunLength, m), ZQ_RESULT_NONE);
        }
        {
            Compiled c("((a|b)*)*c", ZQ_REG_EXTENDED);
            ASSERT_EQ(c.rc, 0);
            std::string s = ab_text(kRunLength - 1, 9) + "c";
            std::vector<Register> m;
            ASSERT_EQ(c.exec(s, m), 0);
            EXPECT_REG(m, 0, 0, kRunLength);
            EXPECT_REG(m, 1, 0, kRunLength - 1);
            EXPECT_REG(m, 2, kRunLength - 2, kRunLength - 1);
        }
    });
}

// ---- memory -------------------------------------------------------------------------

// (a|b)*a followed by sixteen (a|b): the DFA has 2^17 states, far more
// than fit.  With brackets instead of groups the search has nothing to
// divide and only the automaton runs.
std::string blow_up_pattern(bool grouped = false)
{
    const char *any = grouped ? "(a|b)" : "[ab]";
    std::string p = std::string(any) + "*a";
    for (int i = 0; i < 16; ++i)
        p += any;
    return p;
}

// Subject of n random a/b bytes that matches as a whole.
std::string blow_up_subject(size_t n, unsigned seed)
{
    std::string s = ab_text(n, seed);
    s[n - 17] = 'a';
    return s;
}

TEST(MemoryBounds, BlowUpStaysWithinTheBudget)
{
    on_small_stack([] {
        const int budget = zq_default_cache->budget;
        // Supersets and DFA edges behind the superstates are charged too,
        // and only superstates are reclaimed.
        const int slack = budget / 2;
        int most = 0;
        struct Run {
            bool grouped;
            size_t n;
        };
        const Run runs[] = {{true, 1u << 20}, {false, 1u << 16}, {false, 1u << 16}, {true, 1u << 16}};
        unsigned seed = 1;
        for (const Run &r : runs) {
            Compiled c(blow_up_pattern(r.grouped), ZQ_REG_EXTENDED);
            ASSERT_EQ(c.rc, 0);
            std::string s = blow_up_subject(r.n, seed++);
            std::vector<Register> m;
            ASSERT_EQ(c.exec(s, m), 0);
            EXPECT_REG(m, 0, 0, static_cast<int>(r.n));
            if (r.grouped)
                EXPECT_REG(m, 1, static_cast<int>(r.n) - 18, static_cast<int>(r.n) - 17);
            most = std::max(most, zq_posix_cache()->charged);
            EXPECT_LE(zq_posix_cache()->charged, budget + slack);
            EXPECT_EQ(zq_check_cache(zq_posix_cache()), nullptr);
        }
        printf("blow-up over 1 MB: charged at most %d bytes of a %d byte budget, %d superstates\n",
               most, budget, zq_posix_cache()->superstate_count);
    });
}

TEST(MemoryBounds, HeapFlatAcrossRepeatedCalls)
{
    on_small_stack([] {
        constexpr int kCalls = 1000;
        const std::string pattern = blow_up_pattern();
        auto round = [&](unsigned seed) {
            Compiled c(pattern, ZQ_REG_EXTENDED);
            ASSERT_EQ(c.rc, 0);
            std::vector<Register> m;
            ASSERT_EQ(c.exec(blow_up_subject(256, seed), m), 0);
            // A second, grouped pattern: its sub-expressions go through the
            // automaton cache and its queue of unused automata.
            Compiled g("(a|b)*a(a|b)(a|b)", ZQ_REG_EXTENDED);
            ASSERT_EQ(g.rc, 0);
            ASSERT_EQ(g.exec(ab_text(64, seed) + "aab", m), 0);
        };
        for (unsigned i = 0; i < 200; ++i) // fill the caches to their bounds
            round(100000 + i);
        const size_t before = heap_in_use();
        const int charged_before = zq_posix_cache()->charged;
        for (unsigned i = 0; i < kCalls; ++i)
            round(i);
        const size_t after = heap_in_use();
        printf("heap in use: %zu bytes before and %zu after %d rounds; cache charged %d -> %d\n",
               before, after, kCalls, charged_before, zq_posix_cache()->charged);
        EXPECT_LE(after, before + (256u << 10)) << "the heap grows with repeated calls";
        EXPECT_LE(zq_posix_cache()->charged, 2 * zq_posix_cache()->budget);
    });
}

} // namespace
