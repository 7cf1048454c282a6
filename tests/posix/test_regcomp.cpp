// SPDX-License-Identifier: MIT
// regcomp, regerror and regfree, through their internal names (this
// program also carries the C library's <regex.h>).
#include <gtest/gtest.h>

#include <ctype.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "alloc_fail.hpp"
#include "tree_sexpr.hpp"
#include "zqint.h"

namespace
{

// A compiled pattern released at the end of the scope.
struct Compiled {
    // Left uninitialised on purpose: zq_posix_regcomp clears the record itself, as
    // RecordIsClearedFirst checks.
    zq_regex re;
    int rc;
    Compiled(const std::string &pattern, int cflags)
    {
        rc = zq_posix_regcomp(&re, pattern.c_str(), cflags);
    }
    // Runs after a failed compile too, so the tests depend on regcomp leaving a record that
    // regfree accepts whatever rc is.
    ~Compiled() { zq_posix_regfree(&re); }
    // A copy would hold the same tree, group array and table pointers, and both destructors would
    // release them.
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
};

// Bit-fields have no address, so the byte is reached through the offset of the field after them.
// From the lowest bit up it holds newline_mode, match_only and anchored: "^a" with NOSUB gives
// 0\|2\|4 = 6, and "^a\|^b" with NEWLINE as well gives 7. Moving a field in front of fastmap
// breaks this.
unsigned char flag_byte(const zq_regex &re)
{
    return reinterpret_cast<const unsigned char *>(&re)[offsetof(zq_regex, fastmap) - 1];
}

// Counts the byte values the first-byte map admits as the start of a match. 256 means the map
// rules nothing out.
int marked_count(const zq_regex &re)
{
    int n = 0;
    for (unsigned char b : re.fastmap)
        n += b != 0;
    return n;
}

TEST(Regcomp, ResultCodes)
{
    const int E = ZQ_REG_EXTENDED;
    struct Case {
        const char *pattern;
        int cflags;
        int rc;
    };
    // Several rows differ only in syntax or flags. "a\\{1" ends inside the interval and gives 9,
    // while "a\\{1\\" ends on the backslash of its close and gives 14. "[Z-a]" is in order as it
    // stands (0x5A to 0x61), but under ICASE the Z folds to z (0x7A), the range runs backwards,
    // and the result is 11.
    const Case cases[] = {
        {"abc", 0, 0},
        {"abc", E, 0},
        {"", 0, 0},
        // A stray close is an error in basic patterns and reported as an
        // unmatched open; in extended patterns it is a literal.
        {"\\)", 0, 8},
        {"a\\)", 0, 8},
        {")", E, 0},
        {"\\(a", 0, 8},
        {"(a", E, 8},
        {"[[:foo:]]", E, 4},
        {"a\\", 0, 5},
        {"\\2", E, 6},
        {"[a", 0, 7},
        {"a\\{1", 0, 9},
        {"a\\{,1\\}", 0, 10},
        {"[z-a]", E, 11},
        {"a\\{1\\", 0, 14},
        {"a{,1}", E, 0},
        {"*a", 0, 0},
        {"*a", E, 0},
        {"[Z-a]", E, 0},
        {"[Z-a]", E | ZQ_REG_ICASE, 11},
        // Other bits are ignored.
        {"a", 0x70, 0},
    };
    for (const Case &c : cases) {
        Compiled re(c.pattern, c.cflags);
        EXPECT_EQ(re.rc, c.rc) << c.pattern << " flags " << c.cflags;
        // The pointers are looked at before the destructor runs, so the nulls come from regcomp
        // itself and not from regfree.
        if (re.rc) {
            EXPECT_EQ(re.re.tree, nullptr);
            EXPECT_EQ(re.re.group_nodes, nullptr);
            EXPECT_EQ(re.re.translation, nullptr) << "a failed compile keeps nothing";
        }
    }
}

TEST(Regcomp, EmptyPattern)
{
    Compiled re("", 0);
    ASSERT_EQ(re.rc, 0);
    // An empty pattern compiles to a null tree with rc 0, so a null tree alone does not mean that
    // the compile failed.
    EXPECT_EQ(re.re.tree, nullptr);
    // re_nsub is one more than the number of groups: 1 here, 3 for "(a)(b)".
    EXPECT_EQ(re.re.re_nsub, 1u);
    // No group, but the array's entry 0 holds the pattern's private record.
    ASSERT_NE(re.re.group_nodes, nullptr);
    EXPECT_NE(zq_pattern_of(&re.re), nullptr);
    // The empty pattern can match before any byte, so each of the 256 entries must be marked.
    EXPECT_EQ(marked_count(re.re), 256);
    EXPECT_EQ(unsigned(re.re.anchored), 0u);
}

TEST(Regcomp, GroupsAndRegisters)
{
    Compiled none("abc", ZQ_REG_EXTENDED);
    EXPECT_EQ(none.re.re_nsub, 1u);
    ASSERT_NE(none.re.group_nodes, nullptr);
    EXPECT_NE(zq_pattern_of(&none.re), nullptr);

    Compiled two("(a)(b)", ZQ_REG_EXTENDED);
    ASSERT_EQ(two.rc, 0);
    EXPECT_EQ(two.re.re_nsub, 3u);
    ASSERT_NE(two.re.group_nodes, nullptr);
    // The array is indexed by group number and its entries point into the tree itself; they are
    // not copies. Here groups 1 and 2 are the two children of the concatenation.
    EXPECT_EQ(two.re.group_nodes[1], two.re.tree->left);
    EXPECT_EQ(two.re.group_nodes[2], two.re.tree->right);
    EXPECT_EQ(two.re.group_nodes[2]->iv, 2);
    // The tree is analysed.
    EXPECT_EQ(two.re.tree->len, 2);
    EXPECT_EQ(two.re.tree->id, 2);

    Compiled basic("\\(a\\(b\\)\\)\\(c\\)", 0);
    // Three groups plus one. Groups are numbered by their opening parenthesis, so entry 2 is the
    // inner (b), and (c) is group 3.
    EXPECT_EQ(basic.re.re_nsub, 4u);
    EXPECT_EQ(zqtest::sexpr(basic.re.group_nodes[2]), "group2(b)");
}

TEST(Regcomp, CaseFoldingTable)
{
    Compiled re("Ab", ZQ_REG_ICASE);
    ASSERT_EQ(re.rc, 0);
    ASSERT_NE(re.re.translation, nullptr);
    // Each of the 256 entries is checked against the C library's own case functions, so bytes that
    // are not upper case must map to themselves.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(re.re.translation[i], isupper(i) ? tolower(i) : i) << i;
    // Folding shows in the tree as well as in the table: each letter becomes a set of both cases.
    // The map then marks both cases of the first letter, and only those, which gives the count of
    // 2 below.
    EXPECT_EQ(zqtest::sexpr(re.re.tree), "concat([Aa],[Bb])");
    EXPECT_EQ(re.re.fastmap[(unsigned char)'a'], 1);
    EXPECT_EQ(re.re.fastmap[(unsigned char)'A'], 1);
    EXPECT_EQ(marked_count(re.re), 2);

    Compiled plain("Ab", 0);
    EXPECT_EQ(plain.re.translation, nullptr);
    EXPECT_EQ(zqtest::sexpr(plain.re.tree), "concat(A,b)");
}

TEST(Regcomp, OptionBits)
{
    struct Case {
        const char *pattern;
        int cflags;
        const char *tree;
        unsigned newline, nosub, anchored;
    };
    const int E = ZQ_REG_EXTENDED, NL = ZQ_REG_NEWLINE, NS = ZQ_REG_NOSUB;
    // "[^]" is how the dumper prints a set that excludes nothing. NEWLINE takes \x0a out of both
    // "." and negated sets. The anchored bit needs a leading ^ in the pattern, in each branch
    // where there are several: "^a\|^b" sets it, while "a^" has its anchor after a byte and does
    // not.
    const Case cases[] = {
        {".", 0, "[^]", 0, 0, 0},
        {".", NL, "[^\\x0a]", 1, 0, 0},
        {".", E | NL, "[^\\x0a]", 1, 0, 0},
        {"[^a]", E, "[^a]", 0, 0, 0},
        {"[^a]", E | NL, "[^\\x0aa]", 1, 0, 0},
        {"^a", NS, "concat(@^,a)", 0, 1, 1},
        {"^a|^b", E | NL | NS, "alt(concat(@^,a),concat(@^,b))", 1, 1, 1},
        {"a^", E, "concat(a,@^)", 0, 0, 0},
        {"a|b", E, "alt(a,b)", 0, 0, 0},
    };
    for (const Case &c : cases) {
        Compiled re(c.pattern, c.cflags);
        ASSERT_EQ(re.rc, 0) << c.pattern;
        EXPECT_EQ(zqtest::sexpr(re.re.tree), c.tree) << c.pattern;
        EXPECT_EQ(unsigned(re.re.newline_mode), c.newline) << c.pattern;
        EXPECT_EQ(unsigned(re.re.match_only), c.nosub) << c.pattern;
        EXPECT_EQ(unsigned(re.re.anchored), c.anchored) << c.pattern;
        // The three flags share the byte just before the fastmap.
        EXPECT_EQ(flag_byte(re.re), c.newline | c.nosub << 1 | c.anchored << 2) << c.pattern;
    }
}

TEST(Regcomp, FastmapAndAnchoring)
{
    Compiled re("ab|cd", ZQ_REG_EXTENDED);
    // One mark for each branch's first byte; b and d can only come second.
    EXPECT_EQ(marked_count(re.re), 2);
    EXPECT_EQ(re.re.fastmap[(unsigned char)'a'], 1);
    EXPECT_EQ(re.re.fastmap[(unsigned char)'c'], 1);
    EXPECT_EQ(unsigned(re.re.anchored), 0u);

    Compiled star("x*y", 0);
    // x* can match nothing, and the map then admits all 256 bytes although a match can only begin
    // with x or y. A marked byte is therefore no promise of a match; the map serves only to rule
    // starts out.
    EXPECT_EQ(marked_count(star.re), 256);
}

TEST(Regcomp, RecordIsClearedFirst)
{
    zq_regex re;
    // A non-zero fill makes a field that regcomp forgot to write visible. 0xAB has its two lowest
    // bits set, so newline_mode and match_only would read 1 if they were not cleared.
    memset(&re, 0xAB, sizeof re);
    ASSERT_EQ(zq_posix_regcomp(&re, "ab", 0), 0);
    EXPECT_EQ(re.translation, nullptr);
    EXPECT_EQ(unsigned(re.newline_mode), 0u);
    EXPECT_EQ(unsigned(re.match_only), 0u);
    EXPECT_EQ(marked_count(re), 1);
    zq_posix_regfree(&re);

    // The first compile has been released by now, so overwriting its record loses no memory.
    memset(&re, 0xAB, sizeof re);
    EXPECT_EQ(zq_posix_regcomp(&re, "a\\", 0), 5);
    EXPECT_EQ(re.tree, nullptr);
    // A failed compile leaves 0, which no successful one does: even the empty pattern gives 1.
    EXPECT_EQ(re.re_nsub, 0u);
    zq_posix_regfree(&re);
}

TEST(Regfree, ReleasesOnceAndKeepsTheRest)
{
    zq_regex re;
    // The three flags give the record a tree, a group array and a translation table, so each
    // pointer that regfree must release and null is in use.
    ASSERT_EQ(zq_posix_regcomp(&re, "(a)|b", ZQ_REG_EXTENDED | ZQ_REG_ICASE | ZQ_REG_NEWLINE), 0);
    zq_posix_regfree(&re);
    EXPECT_EQ(re.tree, nullptr);
    EXPECT_EQ(re.group_nodes, nullptr);
    EXPECT_EQ(re.translation, nullptr);
    // Only the owned pointers and the map are reset. The group count (one group plus one) and the
    // option bits survive the call.
    EXPECT_EQ(re.re_nsub, 2u);
    EXPECT_EQ(unsigned(re.newline_mode), 1u);
    // The first-byte map is cleared, so the freed record admits no start.
    EXPECT_EQ(marked_count(re), 0);
    zq_posix_regfree(&re); // harmless
}

// A record used after regfree is a caller's fault, but it must read as a
// pattern that matches nothing, not as the empty pattern.
TEST(Regfree, FreedRecordMatchesNothing)
{
    // The last three patterns can match the empty string, so while compiled they would match each
    // of these subjects. The null tree that regfree leaves is also what the empty pattern compiles
    // to, so the tree alone cannot tell a freed record from a valid one.
    for (const char *pattern : {"a", "", "(x)*", "^"}) {
        zq_regex re;
        ASSERT_EQ(zq_posix_regcomp(&re, pattern, ZQ_REG_EXTENDED), 0) << pattern;
        zq_posix_regfree(&re);
        struct zq_regmatch m[2];
        for (const char *subject : {"", "a", "xax"})
            EXPECT_EQ(zq_posix_regexec(&re, subject, 2, m, 0), ZQ_REG_NOMATCH)
                << pattern << " on " << subject;
    }
}

// ---------------------------------------------------------------------
// regerror
// ---------------------------------------------------------------------

TEST(Regerror, MessagesAndLengths)
{
    // Indexed by result code, 0 to 16; the numbers used as rc throughout these tests are positions
    // in this table.
    const char *const messages[17] = {
        "Success",
        "No match",
        "Invalid regular expression",
        "Invalid collation character",
        "Invalid character class name",
        "Trailing backslash",
        "Invalid back reference",
        "Unmatched [ or [^",
        "Unmatched ( or \\(",
        "Unmatched \\{",
        "Invalid content of \\{\\}",
        "Invalid range end",
        "Memory exhausted",
        "Invalid preceding regular expression",
        "Premature end of regular expression",
        "Regular expression too big",
        "Unmatched ) or \\)",
    };
    for (int code = 0; code < 17; ++code) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        // The returned length counts the terminating NUL: "Success" has 7 characters and gives 8.
        EXPECT_EQ(zq_posix_regerror(code, nullptr, buf, sizeof buf), strlen(messages[code]) + 1);
        EXPECT_STREQ(buf, messages[code]);
    }
    char buf[64];
    EXPECT_EQ(zq_posix_regerror(0, nullptr, buf, sizeof buf), 8u);
}

TEST(Regerror, Truncation)
{
    struct Case {
        int code;
        size_t size;
        const char *written; // null: nothing written
        size_t returned;
    };
    // The return value is the size the whole message needs, whatever was written. Code 1 into 4
    // bytes stores "No " and a NUL, and still returns 9. A size of 1 leaves room for the NUL only.
    const Case cases[] = {
        {1, 4, "No ", 9},
        {1, 9, "No match", 9},
        {1, 8, "No matc", 9},
        {1, 1, "", 9},
        {1, 0, nullptr, 9},
        {0, 3, "Su", 8},
        // Codes outside the table have a fixed message by the same rules.
        {17, 64, "Unknown error", 14},
        {-1, 64, "Unknown error", 14},
        {1000, 5, "Unkn", 14},
        {-5, 0, nullptr, 14},
    };
    for (const Case &c : cases) {
        char buf[64];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(zq_posix_regerror(c.code, nullptr, buf, c.size), c.returned) << c.code;
        if (c.written) {
            EXPECT_STREQ(buf, c.written) << c.code << " into " << c.size;
            // Looks at the byte just after the NUL: for "No " that is buf[4], the first one
            // outside the 4 bytes offered.
            EXPECT_EQ(buf[strlen(c.written) + 1], '#') << "wrote past the message";
        } else {
            EXPECT_EQ(buf[0], '#') << "a zero-size buffer is not written";
        }
    }
    // A null buffer with size 0 is the way to ask for the length: 27 characters plus the NUL.
    EXPECT_EQ(zq_posix_regerror(3, nullptr, nullptr, 0), 28u);
}

// ---------------------------------------------------------------------
// Where a compile stopped
// ---------------------------------------------------------------------

// zq_compile_error_offset describes the calling thread's last compile:
// the offset just past the last byte the parser read, or -1.
TEST(CompileErrorOffset, LastCompileOfTheThread)
{
    {
        Compiled c("ab[c", 0);
        EXPECT_EQ(c.rc, 7);
        // The bracket is never closed, so the parser reads all 4 bytes before it gives up.
        EXPECT_EQ(zq_compile_error_offset(), 4);
    }
    {
        Compiled ok("ab", 0);
        EXPECT_EQ(zq_compile_error_offset(), -1); // a success clears it
    }
    // The parser itself, over bytes that hold a NUL.
    zq_rexp_node_t *tree = nullptr;
    // The length is passed separately, so the zero byte is ordinary pattern data. All four bytes
    // fail as an extended pattern because "(" opens a group that never closes; the first three
    // succeed as a basic pattern, where a bare "(" is a literal.
    const unsigned char bytes[] = {'a', 0, '(', 'b'};
    EXPECT_EQ(zq_parse(&tree, bytes, 4, ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr), 8);
    EXPECT_EQ(zq_compile_error_offset(), 4);
    EXPECT_EQ(zq_parse(&tree, bytes, 3, ZQ_SYNTAX_BRE_DEFAULT, 256, nullptr), 0);
    EXPECT_EQ(zq_compile_error_offset(), -1);
    zq_free_rexp(tree);
    // Refusals before any byte is read have no offset.
    EXPECT_EQ(zq_parse(&tree, bytes, 4, ZQ_SYNTAX_ERE_DEFAULT, 4, nullptr), 2);
    EXPECT_EQ(zq_compile_error_offset(), -1);
}

TEST(CompileErrorOffset, ExhaustedMemoryHasNone)
{
    long fired = zqtest::sweep_alloc_failures([&](long k) {
        const long armed = zq_alloc_fail_countdown; // the sweep's failure, for regcomp below
        // Zero means that no failure is pending. Without this the setup compile would use up the
        // failure meant for the regcomp below, and would not leave its offset of 4.
        zq_alloc_fail_countdown = 0;
        Compiled before("a\\{1", 0); // an offset to overwrite
        EXPECT_EQ(zq_compile_error_offset(), 4);
        zq_alloc_fail_countdown = armed;
        zq_regex re;
        int rc = zq_posix_regcomp(&re, "(a)[b-c]\\1", ZQ_REG_EXTENDED | ZQ_REG_ICASE);
        // Holds on each round: a compile that runs out of memory has no offset, and one that
        // outlasts the countdown succeeds and clears it.
        EXPECT_EQ(zq_compile_error_offset(), -1) << "allocation " << k << ", code " << rc;
        zq_posix_regfree(&re);
        return true;
    });
    // Keeps the test from passing just because no allocation was made to fail.
    EXPECT_GE(fired, 5);
}

// ---------------------------------------------------------------------
// Exhausted memory
// ---------------------------------------------------------------------

TEST(RegcompFailures, EveryAllocationFailureGivesMemoryExhausted)
{
    struct Sweep {
        const char *pattern;
        int cflags;
    };
    // Between them the patterns use groups, sets, counted repeats, a back reference and deep
    // nesting. The empty one still allocates under ICASE, but little, hence its lower floor of 2
    // at the end.
    const Sweep sweeps[] = {
        {"(a)(b(c))|[^x-z]*d{2}", ZQ_REG_EXTENDED | ZQ_REG_ICASE | ZQ_REG_NEWLINE},
        {"\\(A\\)\\1\\|b", ZQ_REG_ICASE},
        {"((((((((((((((((((((((((((((((((((x))))))))))))))))))))))))))))))))))", ZQ_REG_EXTENDED},
        {"", ZQ_REG_ICASE},
    };
    for (const Sweep &s : sweeps) {
        SCOPED_TRACE(s.pattern);
        long fired = zqtest::sweep_alloc_failures([&](long k) {
            zq_regex re;
            int rc = zq_posix_regcomp(&re, s.pattern, s.cflags);
            // Read straight after the compile: zero means the armed failure was delivered. A
            // countdown still above zero means the compile made fewer than k allocations, so it
            // must have succeeded.
            bool hit = zq_alloc_fail_countdown == 0;
            if (hit) {
                EXPECT_EQ(rc, 12) << "allocation " << k;
                EXPECT_EQ(re.tree, nullptr);
                EXPECT_EQ(re.group_nodes, nullptr);
                EXPECT_EQ(re.translation, nullptr);
            } else {
                EXPECT_EQ(rc, 0) << "allocation " << k;
            }
            zq_posix_regfree(&re);
            return true;
        });
        // The table, the parser's stack, and everything after them.
        EXPECT_GE(fired, s.pattern[0] ? 10 : 2);
    }
}

// Counts the allocations of one clean compile, then fails the last and the one before it in fresh
// compiles of the same pattern and flags. By then the tree and the folding table exist, so this
// exercises the longest cleanup path.
TEST(RegcompFailures, GroupArrayFailureReleasesEverything)
{
    // The last allocations of a compile are the group array's.
    zqtest::CountAllocs counter;
    {
        zq_regex re;
        ASSERT_EQ(zq_posix_regcomp(&re, "(a)(b)", ZQ_REG_EXTENDED | ZQ_REG_ICASE), 0);
        zq_posix_regfree(&re);
    }
    long total = counter.count();
    for (long k : {total, total - 1}) {
        zq_regex re;
        zqtest::FailNth guard(k);
        EXPECT_EQ(zq_posix_regcomp(&re, "(a)(b)", ZQ_REG_EXTENDED | ZQ_REG_ICASE), 12);
        // Shows that allocation k was really reached; otherwise the checks around it would say
        // nothing about cleanup.
        EXPECT_TRUE(guard.fired());
        EXPECT_EQ(re.tree, nullptr);
        EXPECT_EQ(re.group_nodes, nullptr);
        EXPECT_EQ(re.translation, nullptr);
        zq_posix_regfree(&re);
    }
}

// ---------------------------------------------------------------------
// Long and deep patterns
// ---------------------------------------------------------------------

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(RegcompLong, LongAndDeepPatterns)
{
    std::string words = "w0";
    for (int i = 1; i < 20000; ++i)
        words += "|w" + std::to_string(i);
    // The cases sit on both sides of this limit: max nested groups compile, and max + 1 give 15.
    // In the fifth row the innermost (b) lies exactly at depth max; with max 3 it would be
    // "((a(b))(b))", 4 groups and an re_nsub of 5. The last row has no groups at all, so stacked
    // repeats count towards the limit too.
    const int max = ZQ_MAX_NESTING;
    struct Case {
        std::string pattern;
        int cflags;
        int rc;
        uint32_t nsub;
    };
    const Case cases[] = {
        {std::string(100000, 'a'), 0, 0, 1},
        {words, ZQ_REG_EXTENDED, 0, 1},
        {repeat("\\(", max) + "a" + repeat("\\)", max), 0, 0, max + 1u},
        {repeat("(", max + 1) + "a" + repeat(")", max + 1), ZQ_REG_EXTENDED, 15, 0},
        {repeat("(", max - 1) + "a" + repeat("(b))", max - 1), ZQ_REG_EXTENDED, 0,
         2u * (max - 1) + 1},
        {"a" + repeat("\\{1\\}", max + 1), 0, 15, 0},
    };
    for (const Case &c : cases) {
        // Only the first 30 characters go into the trace, as a failure would otherwise print a
        // pattern of 100000 bytes or more.
        SCOPED_TRACE(c.pattern.substr(0, 30));
        Compiled re(c.pattern, c.cflags);
        EXPECT_EQ(re.rc, c.rc);
        if (re.rc == 0) {
            EXPECT_EQ(re.re.re_nsub, c.nsub);
        }
    }
    Compiled re(words, ZQ_REG_EXTENDED);
    EXPECT_EQ(re.re.fastmap[(unsigned char)'w'], 1);
    EXPECT_EQ(marked_count(re.re), 1);
    // -1 stands for no single length: the branches run from "w0" (2 bytes) to "w19999" (6 bytes).
    EXPECT_EQ(re.re.tree->len, -1);
}

} // namespace
