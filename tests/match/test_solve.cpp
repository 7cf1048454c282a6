// SPDX-License-Identifier: MIT
// The solution enumerator and the basic searches over strings: order of
// solutions, registers, automaton checks, callbacks, failure travel, the
// spare records and searches as deep as the subject is long.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "zqint.h"

namespace {

using Reg = struct zq_regmatch;

constexpr int kExtended = ZQ_REG_EXTENDED;
constexpr int kBasic = 0;

class Pattern {
  public:
    Pattern(const std::string &pattern, int cflags)
    {
        rc = zq_posix_regcomp(&re, pattern.c_str(), cflags);
        EXPECT_EQ(rc, 0) << pattern;
    }
    ~Pattern()
    {
        if (rc == 0)
            zq_posix_regfree(&re);
    }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    struct zq_regex re {};
    int rc = -1;
};

// A universe of its own that keeps no unused automaton, so that every
// search makes its automata afresh.  Universes are never freed; this one
// stays reachable.
zq_unfaniverse_t *eager_universe()
{
    static zq_unfaniverse_t *const universe = zq_make_unfaniverse(0);
    return universe;
}

std::string show(const std::vector<struct zq_regmatch> &regs, size_t from)
{
    std::string out;
    for (size_t i = from; i < regs.size(); ++i) {
        if (regs[i].rm_so == -1)
            out += "(?,?)";
        else
            out += "(" + std::to_string(regs[i].rm_so) + "," + std::to_string(regs[i].rm_eo) + ")";
    }
    return out;
}

// Every solution of the pattern over the whole subject as one stretch, as
// the group registers (from 1) of each; "FAIL:n" ends the list when the
// search answered n (neither 0 nor 1).  At most `limit` solutions.
std::vector<std::string> solutions(const Pattern &p, const std::string &subject, int limit = 50)
{
    std::vector<std::string> out;
    std::vector<struct zq_regmatch> regs(p.re.re_nsub, Reg{-1, -1});
    unsigned char flags = 0;
    const auto *text = reinterpret_cast<const unsigned char *>(subject.data());
    const int n = static_cast<int>(subject.size());
    zq_solutions_t *s =
        zq_basic_make_solutions(regs.data(), p.re.tree, p.re.group_nodes, 0, n, &flags, text);
    if (!s) {
        out.push_back("FAIL:make");
        return out;
    }
    for (int i = 0; i <= limit; ++i) {
        int rc;
        do
            rc = zq_next_solution(s);
        while (rc == ZQ_RESULT_RETRY);
        if (rc == ZQ_RESULT_NONE)
            break;
        if (rc != ZQ_RESULT_MATCH) {
            out.push_back("FAIL:" + std::to_string(rc));
            break;
        }
        out.push_back(show(regs, 1));
    }
    zq_basic_free_solutions(s);
    return out;
}

struct SolveCase {
    const char *pattern;
    int cflags;
    const char *subject;
    std::vector<std::string> expected; // every solution, in order
};

void PrintTo(const SolveCase &k, std::ostream *os)
{
    *os << "/" << k.pattern << "/ on \"";
    for (const char *c = k.subject; *c; ++c) {
        if (*c == '\n')
            *os << "\\n";
        else
            *os << *c;
    }
    *os << "\"";
}


class SolveOrder : public ::testing::TestWithParam<SolveCase> {};

TEST_P(SolveOrder, AllSolutions)
{
    const SolveCase &k = GetParam();
    Pattern p(k.pattern, k.cflags);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(solutions(p, k.subject), k.expected) << k.pattern << " on \"" << k.subject << "\"";
}

const SolveCase solve_cases[] = {
    // The empty expression.
    {"", kExtended, "", {""}},
    {"", kExtended, "a", {}},
    // Zero iterations leave the group unset; a fixed-length group is not
    // even tried over a stretch of another length.
    {"(a)*", kExtended, "", {"(?,?)"}},
    {"x(a)*", kExtended, "x", {"(?,?)"}},
    // The split giving the first operand ab is tried first and fails.
    {"(a|ab)(c|bcd)", kExtended, "abcd", {"(0,1)(1,4)"}},
    {"(a|ab)(bc|c)", kExtended, "abc", {"(0,2)(2,3)", "(0,1)(1,3)"}},
    {"(a*)\\1", kExtended, "aaaa", {"(0,2)"}},
    {"\\(a*\\)\\1", kBasic, "aaaa", {"(0,2)"}},
    // Counted repetitions: the group reports the last iteration.
    {"(a){2,3}", kExtended, "aaa", {"(2,3)"}},
    {"(a){2,3}", kExtended, "a", {}},
    {"(a){2,3}", kExtended, "aaaa", {}},
    {"(a){0,2}", kExtended, "", {"(?,?)"}},
    {"a{0}", kExtended, "", {""}},
    {"a{0}", kExtended, "a", {}},
    {"(a)|b", kExtended, "b", {"(?,?)"}},
    // Earlier operands take the longest share; every division comes out.
    {"(.*)(.*)", kExtended, "ab", {"(0,2)(2,2)", "(0,1)(1,2)", "(0,0)(0,2)"}},
    {"(a|b)*", kExtended, "ab", {"(1,2)"}},
    {"((a)|b)*", kExtended, "ab", {"(1,2)(0,1)"}},
    {"(a)(b)?", kExtended, "a", {"(0,1)(?,?)"}},
    {"(a?)(a?)", kExtended, "a", {"(0,1)(1,1)", "(0,0)(0,1)"}},
    {"(a|(a))", kExtended, "a", {"(0,1)(?,?)", "(0,1)(0,1)"}},
    // Empty iterations: one where the stretch left is empty, as the only
    // iteration or after the last one, and for a count of an operand with
    // a context, any of those short of the minimum by two or more; every
    // division comes out once and then the search ends.
    {"(a*)*", kExtended, "", {"(0,0)", "(?,?)"}},
    {"(a*)*", kExtended, "aa", {"(0,2)", "(2,2)", "(1,2)", "(2,2)"}},
    {"(a*)+", kExtended, "", {"(0,0)"}},
    {"(a*)+", kExtended, "aa", {"(0,2)", "(2,2)", "(1,2)", "(2,2)"}},
    {"()*", kExtended, "", {"(0,0)", "(?,?)"}},
    {"()*", kExtended, "x", {}},
    {"(a*){2,3}", kExtended, "", {"(0,0)"}},
    {"(a*){2}", kExtended, "a", {"(1,1)"}},
    {"(^|a){2}", kExtended, "a", {"(0,1)"}},
    {"(a|^){2,3}", kExtended, "a", {"(0,1)"}},
    {"(a*){0,3}", kExtended, "", {"(0,0)", "(?,?)"}},
    {"(a*|b)*", kExtended, "", {"(0,0)", "(?,?)"}},
    {"(a|)+", kExtended, "aa", {"(1,2)", "(2,2)"}},
    {"(a*){1,2}", kExtended, "aa", {"(0,2)", "(2,2)", "(1,2)"}},
    {"(a){1,2}", kExtended, "aa", {"(1,2)"}},
    // Anchors and back references inside the search.
    {"(^a|b)*", kExtended, "ab", {"(1,2)"}},
    {"(a)\\1|b", kExtended, "aa", {"(0,1)"}},
    {"(a)(b)\\2\\1", kExtended, "abba", {"(0,1)(1,2)"}},
};
INSTANTIATE_TEST_SUITE_P(Table, SolveOrder, ::testing::ValuesIn(solve_cases));

// The first basic search creates the shared automaton cache with the
// capacity set at that moment; later changes are ignored.
TEST(BasicSolutions, SharedCacheTakesTheCapacityOnce)
{
    const int saved = zq_basic_unfaniverse_delay;
    const bool first = zq_basic_uv == nullptr;
    if (first)
        zq_basic_unfaniverse_delay = 5;
    Pattern p("a", kExtended);
    EXPECT_EQ(solutions(p, "a").size(), 1u);
    ASSERT_NE(zq_basic_uv, nullptr);
    const int capacity = zq_basic_uv->keep_limit;
    if (first) {
        EXPECT_EQ(capacity, 5);
    }
    zq_basic_unfaniverse_delay = 9;
    EXPECT_EQ(solutions(p, "a").size(), 1u);
    EXPECT_EQ(zq_basic_uv->keep_limit, capacity);
    zq_basic_unfaniverse_delay = saved;
}

TEST(BasicSolutions, MakingAndFreeingInTurnAllocatesNothingOnceWarm)
{
    Pattern p("(a|b)c*", kExtended);
    struct zq_regmatch regs[2];
    unsigned char flags = 0;
    const auto *text = reinterpret_cast<const unsigned char *>("bcc");
    auto once = [&] {
        zq_solutions_t *s =
            zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 0, 3, &flags, text);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_MATCH);
        zq_basic_free_solutions(s);
    };
    once();
    zqtest::CountAllocs count;
    for (int i = 0; i < 10; ++i) {
        // Top-level searches only: no sub-search is needed.
        zq_solutions_t *s =
            zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 0, 3, &flags, text);
        ASSERT_NE(s, nullptr);
        zq_basic_free_solutions(s);
    }
    EXPECT_EQ(count.count(), 0);
    once();
}

TEST(BasicSolutions, FailedSearchGivesItsClosureBack)
{
    Pattern p("a", kExtended);
    struct zq_regmatch regs[1];
    unsigned char flags = 0;
    const auto *text = reinterpret_cast<const unsigned char *>("a");
    // Warm: the spare closure and record exist.
    zq_basic_free_solutions(
        zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 0, 1, &flags, text));

    // An observed set cannot be simplified, so no search can be made.
    zq_bitset_t set = zq_cset(256);
    zq_rexp_node_t *bad = zq_mk_r_cset(r_cset, 256, set);
    ASSERT_NE(bad, nullptr);
    bad->observed = 1;
    bad->len = -1;
    zqtest::CountAllocs count;
    EXPECT_EQ(zq_basic_make_solutions(regs, bad, nullptr, 0, 1, &flags, text), nullptr);
    zq_solutions_t *s =
        zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 0, 1, &flags, text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(count.count(), 0);
    zq_basic_free_solutions(s);
    zq_free_rexp(bad);
}

TEST(BasicSolutions, NullArguments)
{
    EXPECT_EQ(zq_next_solution(nullptr), ZQ_RESULT_ERROR);
    zq_free_solutions(nullptr);
    zq_basic_free_solutions(nullptr);
}

// A search over part of a subject: positions are the subject's, and the
// text is seen to end where the stretch ends.
TEST(BasicSolutions, StretchInsideALongerSubject)
{
    const std::string subject = "aabccx";
    const auto *text = reinterpret_cast<const unsigned char *>(subject.data());
    Pattern p("(b)(c*)$", kExtended);
    struct zq_regmatch regs[3] = {{-1, -1}, {-1, -1}, {-1, -1}};
    unsigned char flags = 0;
    zq_solutions_t *s = zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 2, 5, &flags, text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_MATCH);
    EXPECT_EQ(show({regs, regs + 3}, 1), "(2,3)(3,5)");
    zq_basic_free_solutions(s);

    // The end-of-line flag is what keeps $ from holding there.
    flags = ZQ_CONTEXT_NOTEOL;
    s = zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 2, 5, &flags, text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_NONE);
    zq_basic_free_solutions(s);
}

// Word contexts look at the whole subject when its length is given.
TEST(BasicSolutions, WordContextsSeeTheWholeSubject)
{
    const auto *text = reinterpret_cast<const unsigned char *>("ab");
    Pattern p("a\\>", kExtended);
    struct zq_regmatch regs[1];
    unsigned char flags = 0;
    zq_solutions_t *s = zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 0, 1, &flags, text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_MATCH); // the text ends at 1
    zq_basic_free_solutions(s);
    s = zq_basic_make_solutions_n(regs, p.re.tree, p.re.group_nodes, 0, 1, &flags, text, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_NONE); // b follows
    zq_basic_free_solutions(s);
}

// Registers of groups that take no part are not written at all.
TEST(Solve, RegistersOfGroupsNotTriedStayAsTheyWere)
{
    struct Case {
        const char *pattern;
        const char *subject;
    } cases[] = {{"(a)|b", "b"}, {"(a)*", ""}, {"x(a)*", "x"}, {"(a){0,2}", ""}};
    for (const Case &k : cases) {
        Pattern p(k.pattern, kExtended);
        struct zq_regmatch regs[2] = {{-1, -1}, {7, 8}};
        unsigned char flags = 0;
        const auto *text = reinterpret_cast<const unsigned char *>(k.subject);
        zq_solutions_t *s = zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 0,
                                                    (int)strlen(k.subject), &flags, text);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_MATCH) << k.pattern;
        EXPECT_EQ(regs[1].rm_so, 7) << k.pattern;
        EXPECT_EQ(regs[1].rm_eo, 8) << k.pattern;
        zq_basic_free_solutions(s);
    }
}

// An expression without registers answers from its automaton alone: 2
// when the text ran out undecided, then 1.
TEST(Solve, UnobservedSearchRetriesOnceThenEnds)
{
    Pattern p("ab*c", kExtended);
    struct zq_regmatch regs[1];
    unsigned char flags = 0;
    const auto *text = reinterpret_cast<const unsigned char *>("abd");
    struct Case {
        int end;
        int first;
    } cases[] = {{2, ZQ_RESULT_RETRY}, {3, ZQ_RESULT_NONE}};
    for (const Case &k : cases) {
        zq_solutions_t *s =
            zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 0, k.end, &flags, text);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zq_next_solution(s), k.first) << k.end;
        EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_NONE) << k.end;
        EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_NONE) << k.end;
        zq_basic_free_solutions(s);
    }
}

// A text supplier that hands out the subject in small bursts.
struct Bursts {
    const unsigned char *text;
    int length;
    int size;
    int code; // nonzero: answered instead of text
    int calls;
};

int burst_vmfn(void *closure, const unsigned char **burst, int *burst_len, int *burst_pos, int pos,
               int end, int need)
{
    (void)pos;
    (void)end;
    Bursts *b = static_cast<Bursts *>(closure);
    ++b->calls;
    if (b->code)
        return b->code;
    if (need < 0 || need > b->length)
        return 1;
    int first = need / b->size * b->size;
    int len = b->length - first < b->size ? b->length - first : b->size;
    *burst = b->text + first;
    *burst_len = len;
    *burst_pos = first;
    return 0;
}

int no_context(void *, int, int, int, struct zq_regmatch *)
{
    return -1;
}

TEST(Solve, AutomatonCheckFollowsTheBursts)
{
    zq_unfaniverse_t *universe = eager_universe();
    ASSERT_NE(universe, nullptr);
    Pattern p("(abc)d*e", kExtended);
    const std::string subject = "abcddde";
    struct Case {
        int size;
        int end;
        int expected;
    } cases[] = {{1, 7, 0}, {2, 7, 0}, {3, 7, 0}, {7, 7, 0}, {2, 6, 1}};
    for (const Case &k : cases) {
        Bursts b{reinterpret_cast<const unsigned char *>(subject.data()), 7, k.size, 0, 0};
        struct zq_regmatch regs[2] = {{-1, -1}, {-1, -1}};
        zq_solutions_t *s = zq_make_solutions(regs, universe, p.re.tree, p.re.group_nodes, 256, 0,
                                              k.end, burst_vmfn, no_context, &b);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zq_next_solution(s), k.expected) << k.size << " " << k.end;
        if (k.expected == 0) {
            EXPECT_EQ(regs[1].rm_so, 0);
            EXPECT_EQ(regs[1].rm_eo, 3);
            EXPECT_GE(b.calls, (k.end + k.size - 1) / k.size);
        }
        zq_free_solutions(s);
    }
}

TEST(Solve, TextSupplierCodesAreHandedUp)
{
    zq_unfaniverse_t *universe = eager_universe();
    ASSERT_NE(universe, nullptr);
    for (const char *pattern : {"abc", "(abc)"}) {
        Pattern p(pattern, kExtended);
        Bursts b{reinterpret_cast<const unsigned char *>("abc"), 3, 3, 7, 0};
        struct zq_regmatch regs[2];
        zq_solutions_t *s = zq_make_solutions(regs, universe, p.re.tree, p.re.group_nodes, 256, 0,
                                              3, burst_vmfn, no_context, &b);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zq_soluntion_fit_p(s), 7) << pattern;
        zq_free_solutions(s);
        s = zq_make_solutions(regs, universe, p.re.tree, p.re.group_nodes, 256, 0, 3, burst_vmfn,
                              no_context, &b);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zq_next_solution(s), 7) << pattern;
        EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_NONE) << pattern;
        zq_free_solutions(s);
    }
}

// A context the callback does not judge fails its own search; the
// failure travels as the enumerator's rules say.
TEST(Solve, UnjudgedContextFailureTravel)
{
    auto leaf = [](int c) {
        zq_bitset_t set = zq_cset(256);
        set[c / 32] |= zq_subset_singletons[c % 32];
        return zq_mk_r_cset(r_cset, 256, set);
    };
    auto odd = [] { return zq_mk_r_int(r_conext, '='); };
    struct Case {
        const char *what;
        zq_rexp_node_t *tree;
        int expected;
    } cases[] = {
        // On the left of an alternation it counts as no match.
        {"alt(concat(@=,a),a)",
         zq_mk_r_binop(r_alternate, zq_mk_r_binop(r_concat, odd(), leaf('a')), leaf('a')), 0},
        // On the right it is the answer.
        {"alt(b,concat(a,@=))",
         zq_mk_r_binop(r_alternate, leaf('b'), zq_mk_r_binop(r_concat, leaf('a'), odd())), -1},
        // In the second operand of a concatenation it ends the search.
        {"concat(a,@=)", zq_mk_r_binop(r_concat, leaf('a'), odd()), -1},
        // An option turns it into its own final answer.
        {"concat(opt(@=),a)", zq_mk_r_binop(r_concat, zq_mk_r_monop(r_opt, odd()), leaf('a')), 0},
    };
    for (const Case &k : cases) {
        ASSERT_NE(k.tree, nullptr);
        zq_rexp_node_t **groups = nullptr;
        uint32_t count = 1;
        zq_posix_analyze_rexp(&groups, &count, k.tree, 0);
        struct zq_regmatch regs[1];
        unsigned char flags = 0;
        zq_solutions_t *s = zq_basic_make_solutions(
            regs, k.tree, groups, 0, 1, &flags, reinterpret_cast<const unsigned char *>("a"));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zq_next_solution(s), k.expected) << k.what;
        zq_basic_free_solutions(s);
        zq_free(groups);
        zq_free_rexp(k.tree);
    }
}

// A search that runs out of memory answers -1 at once: never a different
// solution and never "no match".  The universe keeps no unused automaton,
// so every run makes its automata afresh.
TEST(Solve, MemoryFailureIsNeverAnotherAnswer)
{
    struct Case {
        const char *pattern;
        const char *subject;
    } cases[] = {{"(a|ab)(c|bcd)", "abcd"}, {"(a*)\\1x?", "aaaa"}, {"((a)|b)*c", "abac"},
                 {"(a){2,3}b", "aaab"}};
    for (const Case &k : cases) {
        Pattern p(k.pattern, kExtended);
        const int n = (int)strlen(k.subject);
        const auto *text = reinterpret_cast<const unsigned char *>(k.subject);
        std::vector<struct zq_regmatch> want(p.re.re_nsub, Reg{-1, -1});
        {
            zq_unfaniverse_t *u = eager_universe();
            zq_str_closure_t c{0, text, n, n};
            zq_solutions_t *s = zq_make_solutions(want.data(), u, p.re.tree, p.re.group_nodes,
                                                  256, 0, n, zq_str_vmfn, zq_str_contextfn, &c);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(zq_next_solution(s), ZQ_RESULT_MATCH) << k.pattern;
            zq_free_solutions(s);
        }
        long fired = zqtest::sweep_alloc_failures([&](long at) {
            zq_unfaniverse_t *u = eager_universe();
            zq_str_closure_t c{0, text, n, n};
            std::vector<struct zq_regmatch> regs(p.re.re_nsub, Reg{-1, -1});
            zq_solutions_t *s = zq_make_solutions(regs.data(), u, p.re.tree, p.re.group_nodes,
                                                  256, 0, n, zq_str_vmfn, zq_str_contextfn, &c);
            if (s) {
                int rc = zq_next_solution(s);
                if (rc == ZQ_RESULT_MATCH) {
                    EXPECT_EQ(show(regs, 0), show(want, 0)) << k.pattern << " at " << at;
                } else {
                    EXPECT_EQ(rc, ZQ_RESULT_ERROR) << k.pattern << " at " << at;
                    EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_NONE);
                }
                zq_free_solutions(s);
            }
            EXPECT_EQ(zq_check_cache(zq_posix_cache()), nullptr);
            return true;
        });
        EXPECT_GT(fired, 3) << k.pattern;
    }
}

// (ab)* over 100 000 bytes is 50 000 repetitions, each a search one level
// below the last: nothing may recurse per level, asking, answering or
// freeing.
TEST(Solve, SearchesAsDeepAsTheSubject)
{
    std::string subject;
    for (int i = 0; i < 50000; ++i)
        subject += "ab";
    const int n = (int)subject.size();
    const auto *text = reinterpret_cast<const unsigned char *>(subject.data());
    Pattern p("(ab)*", kExtended);
    struct zq_regmatch regs[2] = {{-1, -1}, {-1, -1}};
    unsigned char flags = 0;

    // Freed while every level is alive.
    zq_solutions_t *s = zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 0, n, &flags, text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_MATCH);
    EXPECT_EQ(regs[1].rm_so, n - 2);
    EXPECT_EQ(regs[1].rm_eo, n);
    zq_basic_free_solutions(s);

    // Run dry: every level answers 1 in turn, and each gives the register
    // back as it found it, down to the value this search began with.
    regs[1] = {3, 5};
    s = zq_basic_make_solutions(regs, p.re.tree, p.re.group_nodes, 0, n, &flags, text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_MATCH);
    EXPECT_EQ(regs[1].rm_so, n - 2);
    EXPECT_EQ(zq_next_solution(s), ZQ_RESULT_NONE);
    EXPECT_EQ(regs[1].rm_so, 3);
    EXPECT_EQ(regs[1].rm_eo, 5);
    zq_basic_free_solutions(s);
}

} // namespace
