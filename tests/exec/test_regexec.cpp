// SPDX-License-Identifier: MIT
// Execution: leftmost start, longest end, the register array, the context
// flags, counted subjects, and executions that run out of memory.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "posix_cases.hpp"
#include "zqint.h"

namespace {

using namespace zqtest;

using ExecCase = MatchCase;

class Exec : public ::testing::TestWithParam<ExecCase> {};

TEST_P(Exec, Registers)
{
    const ExecCase &k = GetParam();
    Pattern p(k.pattern, k.cflags);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(exec(p, k.subject, k.eflags), k.expected)
        << "/" << k.pattern << "/ on \"" << k.subject << "\"";
}

const ExecCase exec_cases[] = {
    // The empty pattern, and empty matches at the leftmost start.
    {"", E, "xyz", 0, "(0,0)"},
    {"", E, "", 0, "(0,0)"},
    {"a*", E, "b", 0, "(0,0)"},
    {"x*$", E | NL, "ab\ncd", 0, "(2,2)"},
    {"$", E, "ab", 0, "(2,2)"},
    // Leftmost, then longest.
    {"b", E, "abc", 0, "(1,2)"},
    {"a|ab", E, "abc", 0, "(0,2)"},
    {"(a|ab)(c|bcd)", E, "abcd", 0, "(0,4)(0,1)(1,4)"},
    {"(wee|week)(knights|night)", E, "weeknights", 0, "(0,10)(0,3)(3,10)"},
    {"(a*)b", E, "xaab", 0, "(1,4)(1,3)"},
    {"\\(ab\\)*c", 0, "ababc", 0, "(0,5)(2,4)"},
    {"a*b", E, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, "NOMATCH"},
    // Line anchors and the execution flags.
    {"^a", E, "ba", 0, "NOMATCH"},
    {"^b", E, "ab", 0, "NOMATCH"},
    {"^a", E | NL, "b\na", 0, "(2,3)"},
    {"^b", E | NL, "a\nb", 0, "(2,3)"},
    {"^a", E, "a", NOTBOL, "NOMATCH"},
    {"^a", E | NL, "a\na", NOTBOL, "(2,3)"},
    {"a$", E, "a", NOTEOL, "NOMATCH"},
    {"a$", E | NL, "a\nb", NOTEOL, "(0,1)"},
    {"a$", E, "a\nb", 0, "NOMATCH"},
    {"a$", E, "aa", 0, "(1,2)"},
    {"^$", E | NL, "a\n\nb", 0, "(2,2)"},
    {".", E | NL, "\na", 0, "(1,2)"},
    {"[^x]", E | NL, "\na", 0, "(1,2)"},
    {".", E, "\na", 0, "(0,1)"},
    // Case folding: letters fold, back references compare exact bytes.
    {"a", E | ZQ_REG_ICASE, "xA", 0, "(1,2)"},
    {"(a)\\1", E | ZQ_REG_ICASE, "aA", 0, "NOMATCH"},
    {"(a)\\1", E | ZQ_REG_ICASE, "AA", 0, "(0,2)(0,1)"},
};
INSTANTIATE_TEST_SUITE_P(Table, Exec, ::testing::ValuesIn(exec_cases));

// \s and \S are [[:space:]] and its complement in both dialects, whatever
// the flags; in a bracket list the backslash and the letter are members.
const ExecCase space_escape_cases[] = {
    {"^\\s*def ", E, "  \tdef f():", 0, "(0,7)"},
    {"^\\s*def ", 0, "  \tdef f():", 0, "(0,7)"},
    {"\\sdef", E, "sdef", 0, "NOMATCH"},
    {"a\\Sb", 0, "a-b", 0, "(0,3)"},
    {"a\\Sb", E, "a b", 0, "NOMATCH"},
    {"\\s+", E, "a \t\n\v\f\rb", 0, "(1,7)"},
    {"x\\s\\+y", 0, "x \t y", 0, "(0,5)"},
    {"\\S+", E, " \tab\tc", 0, "(2,4)"},
    {"\\S", E, " \t\n\v\f\r", 0, "NOMATCH"},
    {"\\w+\\s+(\\w+)", E, "  hello \t world!", 0, "(2,15)(10,15)"},
    {"(\\s)\\1", E, "a \t\tb", 0, "(2,4)(2,3)"},
    // A newline is a space byte under REG_NEWLINE too, never a non-space.
    {"a\\sb", E | NL, "a\nb", 0, "(0,3)"},
    {"a\\Sb", E | NL, "a\nb", 0, "NOMATCH"},
    // Neither is a letter that case folding could reach.
    {"\\s", E | ZQ_REG_ICASE, "Ss ", 0, "(2,3)"},
    {"\\S", E | ZQ_REG_ICASE, " s", 0, "(1,2)"},
    {"[\\s]+", E, "a\\s ", 0, "(1,3)"},
    {"[\\S]", 0, " \tS", 0, "(2,3)"},
    {"[^\\s]+", E, "s\\ab", 0, "(2,4)"},
};
INSTANTIATE_TEST_SUITE_P(SpaceEscapes, Exec, ::testing::ValuesIn(space_escape_cases));

TEST(ExecRecord, RunsAnyNumberOfTimes)
{
    Pattern p("(a+)(b*)", E);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exec(p, "xaab"), "(1,4)(1,3)(3,4)");
        EXPECT_EQ(exec(p, "bbb"), "NOMATCH");
        EXPECT_EQ(exec(p, "a"), "(0,1)(0,1)(1,1)");
    }
}

// A caller array shorter than the pattern's registers: a temporary one is
// searched, and only the caller's entries are handed back, on a match.
TEST(ExecRegisters, ShortArrayGetsOnlyItsEntries)
{
    Pattern p("(a)(b)", E);
    Reg regs[3] = {{7, 7}, {8, 8}, {9, 9}};
    EXPECT_EQ(zq_posix_regexec(&p.re, "xab", 1, regs, 0), 0);
    EXPECT_EQ(show(regs, 3), "(1,3)(8,8)(9,9)");

    Reg none[3] = {{7, 7}, {8, 8}, {9, 9}};
    EXPECT_EQ(zq_posix_regexec(&p.re, "xax", 1, none, 0), ZQ_REG_NOMATCH);
    EXPECT_EQ(show(none, 3), "(7,7)(8,8)(9,9)");
}

// A longer array gets -1 past the pattern's registers on a match, and is
// left alone without one.
TEST(ExecRegisters, LongArrayIsClearedPastTheRegistersOnAMatch)
{
    Pattern p("(a)(b)", E);
    Reg regs[5] = {{7, 7}, {7, 7}, {7, 7}, {7, 7}, {7, 7}};
    EXPECT_EQ(zq_posix_regexec(&p.re, "ab", 5, regs, 0), 0);
    EXPECT_EQ(show(regs, 5), "(0,2)(0,1)(1,2)(?,?)(?,?)");

    Reg none[5] = {{7, 7}, {7, 7}, {7, 7}, {7, 7}, {7, 7}};
    EXPECT_EQ(zq_posix_regexec(&p.re, "xx", 5, none, 0), ZQ_REG_NOMATCH);
    EXPECT_EQ(show(none, 5), "(7,7)(7,7)(7,7)(7,7)(7,7)");
}

// More registers than the stack holds come back from the heap's array.
TEST(ExecRegisters, ManyRegistersAreHandedBackOnAMatch)
{
    std::string pattern, want;
    for (int i = 0; i < 70; ++i) {
        pattern += "(a)";
        want += "(" + std::to_string(i) + "," + std::to_string(i + 1) + ")";
    }
    Pattern p(pattern + "x", E);
    ASSERT_EQ(p.rc, 0);
    const std::string subject = std::string(70, 'a') + "x";
    std::vector<Reg> regs(p.re.re_nsub + 2, Reg{7, 7});
    ASSERT_EQ(zq_posix_regexec(&p.re, subject.c_str(), regs.size(), regs.data(), 0), 0);
    EXPECT_EQ(show(regs.data(), regs.size()), "(0,71)" + want + "(?,?)(?,?)");
    std::vector<Reg> few(3, Reg{7, 7});
    ASSERT_EQ(zq_posix_regexec(&p.re, subject.c_str(), few.size(), few.data(), 0), 0);
    EXPECT_EQ(show(few.data(), few.size()), "(0,71)(0,1)(1,2)");
}

// No match leaves the caller's array as it was, whichever walk searched
// and however long the array: subjects where groups succeed before the
// match as a whole fails, literals found without their context, starts
// that fail late, and many registers.
TEST(ExecRegisters, NoMatchLeavesTheArrayAlone)
{
    // More registers than the stack holds, and fewer.
    std::string many_groups, some_groups;
    for (int i = 0; i < 70; ++i)
        many_groups += "(a)";
    many_groups += "x";
    for (int i = 0; i < 20; ++i)
        some_groups += "(a)";
    some_groups += "x";
    struct Case {
        std::string pattern;
        int cflags;
        std::string subject;
        int eflags;
    } cases[] = {
        {"(a)(b)c", E, "ababx ab", 0},
        {"(a|ab)(c|bcd)x", E, "abcd abcd", 0},
        {"\\(a*\\)b\\1c", 0, "aabaa aab", 0},
        {"(foo|bar)x", E, "foo bar fooy", 0},
        {"needle(s)", E, "a needle, a needle!", 0},
        {"^(a+)$", E | NL, "aab\nab\n", 0},
        {"\\<(ab)\\>", E, "abc xab", 0},
        {"(a){3,5}b", E, "aaaa aac", 0},
        {"((a)|b)*c", E, "abab", 0},
        {"^(a)(b)", E, "ab", NOTBOL},
        {"(a+)(b)$", E, "aab", NOTEOL},
        {"(a)(b)", E | ZQ_REG_NOSUB, "aax", 0},
        {many_groups, E, std::string(80, 'a'), 0},
        {some_groups, E, std::string(30, 'a'), 0},
    };
    for (const Case &k : cases) {
        Pattern p(k.pattern, k.cflags);
        ASSERT_EQ(p.rc, 0) << k.pattern;
        for (size_t n : {size_t{1}, size_t{p.re.re_nsub}, size_t{p.re.re_nsub + 3}}) {
            std::vector<Reg> regs(n, Reg{7, 7});
            EXPECT_EQ(zq_posix_regnexec(&p.re, (int)k.subject.size(), k.subject.data(), n,
                                        regs.data(), k.eflags),
                      ZQ_REG_NOMATCH)
                << k.pattern << " on " << k.subject;
            EXPECT_EQ(show(regs.data(), n), show(std::vector<Reg>(n, Reg{7, 7}).data(), n))
                << k.pattern << " on " << k.subject << ", " << n << " registers";
        }
    }
}

TEST(ExecRegisters, NoSub)
{
    Pattern p("(a)(b)", E | ZQ_REG_NOSUB);
    // Long enough: the caller's array is still the one searched.
    Reg regs[3] = {{7, 7}, {7, 7}, {7, 7}};
    EXPECT_EQ(zq_posix_regexec(&p.re, "xab", 3, regs, 0), 0);
    EXPECT_EQ(show(regs, 3), "(1,3)(1,2)(2,3)");
    // Too short: nothing is handed back.
    Reg shorter[2] = {{7, 7}, {7, 7}};
    EXPECT_EQ(zq_posix_regexec(&p.re, "xab", 2, shorter, 0), 0);
    EXPECT_EQ(show(shorter, 2), "(7,7)(7,7)");
    // No array at all.
    EXPECT_EQ(zq_posix_regexec(&p.re, "xab", 0, nullptr, 0), 0);
    EXPECT_EQ(zq_posix_regexec(&p.re, "xa", 0, nullptr, 0), ZQ_REG_NOMATCH);
}

// The first-byte map filters start positions; past the last byte the
// entry of byte 0 decides.
TEST(ExecStarts, FastmapDecidesWhichStartsAreTried)
{
    Pattern p("x*", E);
    Reg regs[1];
    EXPECT_EQ(zq_posix_regexec(&p.re, "b", 1, regs, 0), 0);
    EXPECT_EQ(show(regs, 1), "(0,0)");
    p.re.fastmap[(unsigned char)'b'] = 0;
    EXPECT_EQ(zq_posix_regexec(&p.re, "b", 1, regs, 0), 0);
    EXPECT_EQ(show(regs, 1), "(1,1)");
    p.re.fastmap[0] = 0;
    EXPECT_EQ(zq_posix_regexec(&p.re, "b", 1, regs, 0), ZQ_REG_NOMATCH);

    Pattern a("a", E);
    a.re.fastmap[(unsigned char)'a'] = 0;
    EXPECT_EQ(zq_posix_regexec(&a.re, "aa", 1, regs, 0), ZQ_REG_NOMATCH);
}

// regnexec's length is the end of the subject: no match runs past it, and
// end contexts hold there.
TEST(ExecLength, SubjectEndsAtTheLength)
{
    struct Case {
        const char *pattern;
        const char *expected;
    } cases[] = {{"c", "NOMATCH"},      {"b$", "(1,2)"},     {"ab*", "(0,2)"},
                 {"b\\'", "(1,2)"},     {"b\\>", "(1,2)"},   {"(b)c*$", "(1,2)(1,2)"},
                 {"abc|ab", "(0,2)"},   {"b.*", "(1,2)"}};
    for (const Case &k : cases) {
        Pattern p(k.pattern, E);
        Reg regs[2];
        int rc = zq_posix_regnexec(&p.re, 2, "abc", p.re.re_nsub, regs, 0);
        EXPECT_EQ(rc == 0 ? show(regs, p.re.re_nsub) : "NOMATCH", k.expected) << k.pattern;
    }
}

// A subject at the very end of a readable page: any read at or past the
// length faults.
class GuardedSubject {
  public:
    explicit GuardedSubject(const std::string &bytes)
    {
        page_ = sysconf(_SC_PAGESIZE);
        base_ = static_cast<char *>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
        text_ = base_ + page_ - bytes.size();
        memcpy(text_, bytes.data(), bytes.size());
    }
    ~GuardedSubject() { munmap(base_, 2 * page_); }
    GuardedSubject(const GuardedSubject &) = delete;
    GuardedSubject &operator=(const GuardedSubject &) = delete;
    const char *text() const { return text_; }

  private:
    long page_;
    char *base_;
    char *text_;
};

TEST(ExecLength, ReadsNothingPastTheLength)
{
    struct Case {
        const char *pattern;
        int cflags;
        int eflags;
    } cases[] = {{"a*", E, 0},          {"b$", E, 0},           {"b$", E | NL, NOTEOL},
                 {"(a|b)*c", E, 0},     {"x", E, 0},            {"\\<b\\>", E, 0},
                 {"(a)\\1", E, 0},      {"b*$", E | NL, 0},     {"a\\B", E, 0},
                 {"", E, 0},            {"[^a]*", E, 0},        {"(ab)*\\'", E, 0}};
    for (const char *subject : {"ab", "a\nb", "bab", ""}) {
        GuardedSubject guarded(subject);
        const int n = (int)strlen(subject);
        for (const Case &k : cases) {
            Pattern p(k.pattern, k.cflags);
            std::vector<Reg> in_page(p.re.re_nsub), plain(p.re.re_nsub);
            int rc = zq_posix_regnexec(&p.re, n, guarded.text(), in_page.size(), in_page.data(),
                                       k.eflags);
            const std::string copy(subject); // with its terminator
            int want = zq_posix_regnexec(&p.re, n, copy.c_str(), plain.size(), plain.data(),
                                         k.eflags);
            EXPECT_EQ(rc, want) << k.pattern << " on \"" << subject << "\"";
            if (rc == 0 && want == 0) {
                EXPECT_EQ(show(in_page.data(), in_page.size()), show(plain.data(), plain.size()))
                    << k.pattern << " on \"" << subject << "\"";
            }
        }
    }
}

// NUL bytes are ordinary bytes of a counted subject; regexec stops at the
// first one.
TEST(ExecLength, NulBytesInsideTheSubject)
{
    const char subject[] = {'a', '\0', 'b', '\0'};
    struct Case {
        const char *pattern;
        const char *expected;
    } cases[] = {{"b", "(2,3)"},       {"a.b", "(0,3)"},     {"[^x]+", "(0,4)"},
                 {"b.$", "(2,4)"},     {"(.)b\\1", "(1,4)(1,2)"}, {"a\\Sb\\S", "(0,4)"}};
    for (const Case &k : cases) {
        Pattern p(k.pattern, E);
        Reg regs[2];
        int rc = zq_posix_regnexec(&p.re, 4, subject, p.re.re_nsub, regs, 0);
        EXPECT_EQ(rc == 0 ? show(regs, p.re.re_nsub) : "NOMATCH", k.expected) << k.pattern;
        EXPECT_EQ(zq_posix_regexec(&p.re, subject, p.re.re_nsub, regs, 0) == 0,
                  std::string(k.pattern) == "[^x]+")
            << k.pattern; // regexec sees only "a"
    }
}

// Every allocation in turn fails, over patterns that reach every kind of
// search: the answer is the one given without failure, or REG_ESPACE;
// the superstate cache stays consistent, and the next execution is right.
TEST(ExecMemory, AllocationFailureInTurn)
{
    struct Case {
        const char *pattern;
        int cflags;
        const char *subject;
        int eflags;
    } cases[] = {
        {"", E, "abc", 0},
        {"abc", E, "xxabcx", 0},
        {"(a|ab)(c|bcd)", E, "xabcd", 0},
        {"x(a)?y", E, "xy xay", 0},
        {"(a*)+b", E, "aab", 0},
        {"(ab){2,3}c", E, "abababc", 0},
        {"^(a*)\\1$", E, "aaaa", 0},
        {"\\<(w+)\\>", E, "a www b", 0},
        {"((a)|b)*c", E, "abac", 0},
        {"a$|(b)", E | NL, "ba\nc", NOTEOL},
        {"(a*)*x", E, "aay", 0},
        {"\\(a\\)*\\1", 0, "aaa", 0},
        {"(a)|b", E, "xyb", 0},
    };
    FreshAutomata fresh;
    for (const Case &k : cases) {
        Pattern p(k.pattern, k.cflags);
        const std::string want = exec(p, k.subject, k.eflags);
        long fired = zqtest::sweep_alloc_failures([&](long at) {
            std::vector<Reg> regs(p.re.re_nsub, Reg{7, 7});
            const std::string before = show(regs.data(), regs.size());
            int rc = zq_posix_regnexec(&p.re, (int)strlen(k.subject), k.subject, regs.size(),
                                       regs.data(), k.eflags);
            zq_alloc_fail_countdown = 0;
            const std::string where = std::string(k.pattern) + " at " + std::to_string(at);
            if (rc == 0)
                EXPECT_EQ(show(regs.data(), regs.size()), want) << where;
            else if (rc == ZQ_REG_NOMATCH)
                EXPECT_EQ("NOMATCH", want) << where;
            else
                EXPECT_EQ(rc, ZQ_REG_ESPACE) << where;
            // A failed search leaves the caller's array alone.
            if (rc != 0) {
                EXPECT_EQ(show(regs.data(), regs.size()), before) << where;
            }
            EXPECT_EQ(zq_check_cache(zq_posix_cache()), nullptr) << where;
            EXPECT_EQ(exec(p, k.subject, k.eflags), want) << where << ", next execution";
            return true;
        });
        // A fixed string is found without the thread's state: nothing to fail.
        if (zq_plan_direct(&p.re))
            EXPECT_EQ(fired, 0) << k.pattern;
        else
            EXPECT_GT(fired, 0) << k.pattern;
    }
}


// A literal longer than a set string is searched for by its bytes: periodic
// ones (whose automaton grows with every period) and ones a byte away from
// the text, at the start, in the middle and at the very end.
TEST(LongLiterals, FoundWhereTheyStand)
{
    std::string periodic;
    while (periodic.size() < 100000)
        periodic += "abcdefgh";
    std::string single(70, 'a');
    struct Case {
        std::string literal;
        std::string subject;
        int so; // -1: no match
    } cases[] = {
        {periodic, "xx" + periodic + "yy", 2},
        {periodic, periodic, 0},
        {periodic, periodic.substr(0, 50000) + "X" + periodic.substr(50001), -1},
        {periodic, std::string(50, 'q') + periodic, 50},
        {single, std::string(69, 'a') + "b" + std::string(70, 'a'), 70},
        {single, std::string(69, 'a'), -1},
        {"0123456789" + single, "0123456789" + std::string(69, 'a') + "b0123456789" + single, 80},
    };
    for (const Case &c : cases) {
        zq_regex re;
        ASSERT_EQ(zq_posix_regcomp(&re, c.literal.c_str(), ZQ_REG_EXTENDED), 0);
        struct zq_regmatch m[1];
        const int rc = zq_posix_regnexec(&re, static_cast<int>(c.subject.size()), c.subject.data(),
                                         1, m, 0);
        if (c.so < 0) {
            EXPECT_EQ(rc, ZQ_REG_NOMATCH) << c.literal.size() << " bytes";
        } else {
            ASSERT_EQ(rc, 0) << c.literal.size() << " bytes";
            EXPECT_EQ(m[0].rm_so, c.so);
            EXPECT_EQ(m[0].rm_eo, c.so + static_cast<int>(c.literal.size()));
        }
        zq_posix_regfree(&re);
    }
}

} // namespace
