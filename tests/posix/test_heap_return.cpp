// SPDX-License-Identifier: MIT
// Memory goes back: once patterns are freed the heap is back where it was,
// give or take the engine's bounded caches, and nothing a search needed
// for a long subject stays behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "posix_cases.hpp"
#include "zqint.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQ_HEAP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZQ_HEAP_SANITIZED 1
#endif
#endif

#ifdef ZQ_HEAP_SANITIZED
// In every sanitizer's runtime; not every compiler ships its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace {

using namespace zqtest;

constexpr long MB = 1 << 20;

// Bytes handed out by malloc and not yet freed: those in the arenas and
// the large blocks malloc maps on their own, which uordblks leaves out.
// The sanitizers keep their own heap, which the C library's figures do not
// see.
long heap_in_use()
{
#ifdef ZQ_HEAP_SANITIZED
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
#endif
}

// A pattern of several shapes built on word i.
std::string pattern_text(size_t i, const std::vector<std::string> &words)
{
    const std::string &w = words[i % words.size()];
    switch (i % 8) {
    case 0:
        return w;
    case 1:
        return "(" + w + ")[ -]([a-z]+)";
    case 2:
        return "([a-z]+) \\1";
    case 3:
        return "^" + w.substr(0, 3) + "|" + w + "$";
    case 4:
        return "(" + w.substr(0, 2) + "|" + w.substr(1, 3) + "){1,3}[0-9]*";
    case 5:
        return "[[:upper:]]+ " + w.substr(0, 2);
    case 6:
        return "(.*)" + w.substr(0, 3) + "(.*)";
    default:
        return "(" + w.substr(0, 2) + ")(o)\\2";
    }
}

// Compiling, using and freeing many patterns leaves nothing behind but
// what the caches may keep.  Those are bounded (a thread's superstate
// cache to 512 KB, its kept automata to 64) and were filled by the first
// cycle, before the measure; for patterns this small they stay well under
// the 4 MB allowed, while a leak of 4 KB a pattern over the 1000 patterns
// measured goes over it.
TEST(HeapReturn, ManyPatternsFreedGiveTheHeapBack)
{
    constexpr size_t count = 200;
    constexpr int cycles = 5;
    const std::vector<std::string> subjects = word_lines(30, 3);
    std::vector<std::string> words;
    Rng rng(11);
    for (size_t i = 0; i < count; ++i)
        words.push_back(random_word(rng));
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i)
        texts.push_back(pattern_text(i, words));
    std::vector<zq_regex> res(count);
    std::vector<Reg> regs;
    regs.reserve(16);
    long matches = 0;

    auto cycle = [&] {
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(zq_posix_regcomp(&res[i], texts[i].c_str(), E), 0) << texts[i];
        for (size_t s = 0; s < subjects.size(); ++s)
            for (size_t i = 0; i < count; ++i)
                matches += run_into(res[i], subjects[s], 0, s % 2 == 0, regs) == 0;
        for (size_t i = 0; i < count; ++i)
            zq_posix_regfree(&res[i]);
    };

    cycle();
    ASSERT_FALSE(HasFatalFailure());
    const long before = heap_in_use();
    for (int c = 0; c < cycles && !HasFatalFailure(); ++c)
        cycle();
    const long after = heap_in_use();
    EXPECT_LT(after - before, 4 * MB) << "heap grew by " << after - before << " bytes";
    EXPECT_GT(matches, 0);
}

struct LongCase {
    const char *pattern;
    int cflags;
    const char *expected; // on the long subject, N its length
};

void PrintTo(const LongCase &c, std::ostream *os)
{
    *os << "/" << c.pattern << "/";
}

// Words and spaces up to 8 MB, ending in " zz end".
const std::string &long_line()
{
    static const std::string line = [] {
        std::string s;
        Rng rng(5);
        while (s.size() < 8 * static_cast<size_t>(MB))
            s += random_word(rng) + " ";
        return s + "zz end";
    }();
    return line;
}

// expected with every N or N-k replaced by its value.
std::string at_length(const char *expected, long n)
{
    std::string out;
    for (const char *c = expected; *c;) {
        if (*c != 'N') {
            out += *c++;
            continue;
        }
        long value = n;
        if (*++c == '-') {
            char *end;
            value -= std::strtol(c + 1, &end, 10);
            c = end;
        }
        out += std::to_string(value);
    }
    return out;
}

// A search over one long line keeps nothing that grows with the line once
// its pattern is freed.
class HeapAfterLongSubject : public ::testing::TestWithParam<LongCase> {};

TEST_P(HeapAfterLongSubject, HeapDoesNotGrowWithTheSubject)
{
    const LongCase &c = GetParam();
    const std::string &line = long_line();
    const std::string expected = at_length(c.expected, static_cast<long>(line.size()));
    // the same search over a short line first, so that what any search
    // leaves in the caches is there before the measure
    {
        Pattern warm(c.pattern, c.cflags);
        ASSERT_EQ(warm.rc, 0);
        exec(warm, line.substr(line.size() - 1000));
    }
    std::string got;
    got.reserve(200);
    const long before = heap_in_use();
    {
        Pattern p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0);
        got = exec(p, line);
    }
    const long after = heap_in_use();
    EXPECT_EQ(got, expected);
    EXPECT_LT(after - before, MB) << "heap grew by " << after - before << " bytes";
}

const LongCase long_cases[] = {
    {"^(.*) (.*)$", E, "(0,N)(0,N-4)(N-3,N)"},
    {"\\(.*\\) \\(.*\\)", 0, "(0,N)(0,N-4)(N-3,N)"},
    {"^([a-z ]*)(end)$", E, "(0,N)(0,N-3)(N-3,N)"},
    {"^(.*)(e)(n)(d)$", E, "(0,N)(0,N-3)(N-3,N-2)(N-2,N-1)(N-1,N)"},
    {"^(.*)$", E, "(0,N)(0,N)"},
    {"(.*) ", E, "(0,N-3)(0,N-4)"},
    {"(.*)(zz|yy) (.*)", E, "(0,N)(0,N-6)(N-6,N-4)(N-3,N)"},
};
INSTANTIATE_TEST_SUITE_P(Groups, HeapAfterLongSubject, ::testing::ValuesIn(long_cases));

} // namespace

namespace {

// Patterns of thousands of alternatives build automata of megabytes each.
// Freed, they may wait for a compile of the same pattern, but only up to
// the thread's byte bound for unused automata, not one whole automaton per
// kept record.
TEST(HeapReturn, LargeFreedPatternsKeepBoundedAutomata)
{
    Rng rng(21);
    const std::vector<std::string> lines = word_lines(40, 8);
    std::string subject;
    for (const std::string &l : lines)
        subject += l + " ";
    std::vector<Reg> regs;
    auto use_one = [&](int words) {
        std::string pattern;
        for (int i = 0; i < words; ++i)
            pattern += (i ? "|" : "") + random_word(rng);
        zq_regex re;
        ASSERT_EQ(zq_posix_regcomp(&re, pattern.c_str(), E), 0);
        run_into(re, subject, 0, false, regs);
        zq_posix_regfree(&re);
    };
    use_one(100); // the thread's first use makes its caches
    ASSERT_FALSE(HasFatalFailure());
    const long before = heap_in_use();
    for (int i = 0; i < 6 && !HasFatalFailure(); ++i)
        use_one(4000);
    const long after = heap_in_use();
    EXPECT_LT(after - before, static_cast<long>(zq_kept_automata_limit) + 4 * MB)
        << "heap grew by " << after - before << " bytes";
}

// A thread that searches through the engine alone, with no POSIX call,
// keeps spare search records and stacks in its context as any thread
// does: its end gives them back.  Each such thread once left about a
// kilobyte behind.
TEST(HeapReturn, ThreadsSearchingThroughTheEngineGiveTheirScratchBack)
{
    Pattern p("(a|ab)(c|bcd)(d*)", E);
    ASSERT_EQ(p.rc, 0);
    // Universes live as long as the library: one serves every thread, one
    // thread at a time.
    static zq_unfaniverse_t *const universe = zq_make_unfaniverse(0);
    ASSERT_NE(universe, nullptr);
    const auto *text = reinterpret_cast<const unsigned char *>("xabcd");
    bool right = true;
    auto search = [&] {
        std::vector<Reg> regs(p.re.re_nsub, Reg{-1, -1});
        zq_str_closure_t c{0, text, 5, 5};
        zq_solutions_t *s = zq_make_solutions(regs.data(), universe, p.re.tree, p.re.group_nodes,
                                              256, 1, 5, zq_str_vmfn, zq_str_contextfn, &c);
        right = right && s && zq_next_solution(s) == ZQ_RESULT_MATCH &&
                show(regs.data(), regs.size()) == "(?,?)(1,3)(3,4)(4,5)";
        zq_free_solutions(s);
    };
    std::thread(search).join();
    const long before = heap_in_use();
    constexpr int threads = 300;
    for (int i = 0; i < threads; ++i)
        std::thread(search).join();
    const long after = heap_in_use();
    EXPECT_TRUE(right);
    EXPECT_LT(after - before, threads * 128L) << "heap grew by " << after - before << " bytes";
}

} // namespace
