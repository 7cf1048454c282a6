// SPDX-License-Identifier: MIT
// The string callbacks of the solution search: the text supplier and the
// judge of anchors, word and buffer boundaries and back references.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zqint.h"

namespace {

// re_syntax_table is filled by the first parse.
void fill_word_table()
{
    zq_rexp_node_t *tree = nullptr;
    // Parsed only for its side effect on the table. ASSERT_EQ returns from the enclosing function
    // on failure, which is why this helper must return void; the callers go on unless they check
    // for the failure themselves.
    ASSERT_EQ(zq_parse(&tree, reinterpret_cast<const unsigned char *>("a"), 1,
                       ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr),
              0);
    zq_free_rexp(tree);
}

// The closure borrows the bytes of text and does not copy them, so the string must outlive the
// closure and stay unmodified. Passing a temporary would leave c.text dangling once the full
// expression ends.
zq_str_closure_t closure_over(const std::string &text, int length, int subject_length,
                              unsigned flags)
{
    zq_str_closure_t c{};
    // The cast keeps only the low eight bits, so a flag of 256 or more would be dropped here
    // without notice.
    c.flags = static_cast<uint8_t>(flags);
    c.text = reinterpret_cast<const unsigned char *>(text.data());
    c.length = length;
    // length ends the visible text and subject_length ends the whole subject. Keeping them apart
    // lets a case hide a tail: 2 and 4 over "abcd" make "ab" visible while "cd" still follows.
    c.subject_length = subject_length;
    return c;
}

TEST(StrVmfn, HandsOutTheWholeVisibleTextUpToAndIncludingItsEnd)
{
    const std::string text = "hello";
    zq_str_closure_t c = closure_over(text, 5, 5, 0);
    // The start, a middle position and the end itself. Position 5 is one past the last byte of
    // "hello" and must still be accepted, because an empty stretch can sit there.
    for (int need : {0, 3, 5}) {
        const unsigned char *burst = nullptr;
        // Neither 5 nor 0 can be mistaken for -7, so a callback that returns 0 without setting its
        // outputs fails the checks below.
        int len = -7, pos = -7;
        EXPECT_EQ(zq_str_vmfn(&c, &burst, &len, &pos, 2, 4, need), 0) << need;
        EXPECT_EQ(burst, c.text);
        EXPECT_EQ(len, 5);
        EXPECT_EQ(pos, 0);
    }
}

TEST(StrVmfn, RefusesPositionsOutsideTheVisibleTextAndWritesNothing)
{
    const std::string text = "hello";
    // The visible text ends at 3 although the subject goes on.
    zq_str_closure_t c = closure_over(text, 3, 5, 0);
    // One position below the range and two above it. 4 and 5 are still within the five-byte
    // subject, so they are refused only if the limit is the visible end, 3.
    for (int need : {-1, 4, 5}) {
        // Points at a readable byte that does not occur in "hello", so the last check can
        // dereference burst and would notice if it had been moved into the text.
        const unsigned char *burst = reinterpret_cast<const unsigned char *>("x");
        int len = -7, pos = -7;
        EXPECT_EQ(zq_str_vmfn(&c, &burst, &len, &pos, 0, 3, need), 1) << need;
        EXPECT_EQ(len, -7);
        EXPECT_EQ(pos, -7);
        EXPECT_EQ(*burst, 'x');
    }
}

// One call to the judge and its verdict. Equal start and end describe an empty stretch, the only
// kind on which an anchor or boundary row expects success.
struct ContextCase {
    const char *what;
    std::string text;
    int length;         // the end of the visible text (the stretch's end)
    int subject_length; // the whole subject
    unsigned flags;
    int context;
    int start, end;
    // 0 means the context holds, 1 that it does not, and -1 that the character is not one the
    // judge decides.
    int expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ContextCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const ContextCase &k, std::ostream *os)
{
    *os << k.what;
}


constexpr unsigned NL = ZQ_CONTEXT_NEWLINE;
constexpr unsigned NOTBOL = ZQ_CONTEXT_NOTBOL;
constexpr unsigned NOTEOL = ZQ_CONTEXT_NOTEOL;

class StrContext : public ::testing::TestWithParam<ContextCase> {
  protected:
    // Runs before the first test of each instantiation of this fixture. The word and boundary rows
    // need the filled table to tell word bytes from others.
    static void SetUpTestSuite() { fill_word_table(); }
};

TEST_P(StrContext, Verdict)
{
    const ContextCase &k = GetParam();
    zq_str_closure_t c = closure_over(k.text, k.length, k.subject_length, k.flags);
    // All registers are unset, since no row in these tables refers back to a group.
    struct zq_regmatch regs[3] = {{-1, -1}, {-1, -1}, {-1, -1}};
    EXPECT_EQ(zq_str_contextfn(&c, k.context, k.start, k.end, regs), k.expected) << k.what;
}

// Line anchors.
const ContextCase anchor_cases[] = {
    {"^ at 0", "abc", 3, 3, 0, '^', 0, 0, 0},
    {"^ at 0 under NOTBOL", "abc", 3, 3, NOTBOL, '^', 0, 0, 1},
    {"^ after a newline, newline mode", "ab\ncd", 5, 5, NL, '^', 3, 3, 0},
    {"^ after a newline, no newline mode", "ab\ncd", 5, 5, 0, '^', 3, 3, 1},
    {"^ after a newline under NOTBOL", "ab\ncd", 5, 5, NL | NOTBOL, '^', 3, 3, 0},
    {"^ inside a line", "ab\ncd", 5, 5, NL, '^', 4, 4, 1},
    {"^ over a byte", "abc", 3, 3, 0, '^', 0, 1, 1},
    {"$ at the end", "abc", 3, 3, 0, '$', 3, 3, 0},
    {"$ at the end under NOTEOL", "abc", 3, 3, NOTEOL, '$', 3, 3, 1},
    {"$ before a newline, newline mode", "ab\ncd", 5, 5, NL, '$', 2, 2, 0},
    {"$ before a newline, no newline mode", "ab\ncd", 5, 5, 0, '$', 2, 2, 1},
    {"$ before a newline under NOTEOL", "ab\ncd", 5, 5, NL | NOTEOL, '$', 2, 2, 0},
    {"$ inside a line", "ab\ncd", 5, 5, NL, '$', 1, 1, 1},
    {"$ over a byte", "abc", 3, 3, 0, '$', 2, 3, 1},
    // The visible end is where $ holds, not the subject's.
    {"$ at the visible end", "abcd", 2, 4, 0, '$', 2, 2, 0},
};
INSTANTIATE_TEST_SUITE_P(Anchors, StrContext, ::testing::ValuesIn(anchor_cases));

// Word and buffer contexts over "ab cd_9 !x" (n = 10): words "ab", "cd_9", "x".
const std::string W = "ab cd_9 !x";
// Must stay below W, which is initialised at run time in order of definition. Offsets fall between
// bytes: at 7 the neighbours are '9' and a space, so 'b' holds; at 8 they are a space and '!', so
// 'B' holds instead.
const ContextCase word_cases[] = {
    {"< at the subject's start before a word", W, 10, 10, 0, '<', 0, 0, 0},
    {"< inside a word", W, 10, 10, 0, '<', 1, 1, 1},
    {"< after a space before a word", W, 10, 10, 0, '<', 3, 3, 0},
    {"< before a space", W, 10, 10, 0, '<', 2, 2, 1},
    {"< underscore and digit are word bytes", W, 10, 10, 0, '<', 5, 5, 1},
    {"< before the last word", W, 10, 10, 0, '<', 9, 9, 0},
    {"< at the end", W, 10, 10, 0, '<', 10, 10, 1},
    {"> after a word", W, 10, 10, 0, '>', 2, 2, 0},
    {"> at the start", W, 10, 10, 0, '>', 0, 0, 1},
    {"> inside a word", W, 10, 10, 0, '>', 4, 4, 1},
    {"> at the subject's end after a word", W, 10, 10, 0, '>', 10, 10, 0},
    {"> between non-word bytes", W, 10, 10, 0, '>', 8, 8, 1},
    {"b at a word start", W, 10, 10, 0, 'b', 3, 3, 0},
    {"b at a word end", W, 10, 10, 0, 'b', 7, 7, 0},
    {"b inside a word", W, 10, 10, 0, 'b', 4, 4, 1},
    {"b between non-word bytes", W, 10, 10, 0, 'b', 8, 8, 1},
    {"B inside a word", W, 10, 10, 0, 'B', 4, 4, 0},
    {"B between non-word bytes", W, 10, 10, 0, 'B', 8, 8, 0},
    {"B at a word start", W, 10, 10, 0, 'B', 0, 0, 1},
    {"B at the end after a word", W, 10, 10, 0, 'B', 10, 10, 1},
    {"< over a byte", W, 10, 10, 0, '<', 0, 1, 1},
    {"B over a byte", W, 10, 10, 0, 'B', 4, 5, 1},
    {"b over a byte", W, 10, 10, 0, 'b', 2, 3, 1},
    {"< in the empty subject", "", 0, 0, 0, '<', 0, 0, 1},
    {"B in the empty subject", "", 0, 0, 0, 'B', 0, 0, 0},
    {"a byte above 127 is not a word byte", "\xe9", 1, 1, 0, '<', 0, 0, 1},
    // Neighbours past the visible end still count: the subject goes on.
    {"> where the stretch ends inside a word", "abcd", 2, 4, 0, '>', 2, 2, 1},
    {"B where the stretch ends inside a word", "abcd", 2, 4, 0, 'B', 2, 2, 0},
    {"` at 0", W, 10, 10, 0, '`', 0, 0, 0},
    {"` at 0 ignores NOTBOL", W, 10, 10, NOTBOL, '`', 0, 0, 0},
    {"` after a newline", "a\nb", 3, 3, NL, '`', 2, 2, 1},
    {"` over a byte", W, 10, 10, 0, '`', 0, 1, 1},
    {"' at the end", W, 10, 10, 0, '\'', 10, 10, 0},
    {"' at the end ignores NOTEOL", W, 10, 10, NOTEOL, '\'', 10, 10, 0},
    {"' before a newline", "a\nb", 3, 3, NL, '\'', 1, 1, 1},
    {"' at the visible end inside the subject", "abcd", 2, 4, 0, '\'', 2, 2, 1},
    {"' over a byte", W, 10, 10, 0, '\'', 9, 10, 1},
};
INSTANTIATE_TEST_SUITE_P(WordAndBuffer, StrContext, ::testing::ValuesIn(word_cases));

// The verdict must be -1, not 1, so that "not judged" stays distinct from "does not hold". '0'
// belongs here although '1' and '2' are judged as back references.
const ContextCase unjudged_cases[] = {
    {"=", W, 10, 10, 0, '=', 0, 0, -1},
    {"w", W, 10, 10, 0, 'w', 0, 0, -1},
    {"0", W, 10, 10, 0, '0', 0, 0, -1},
    {"NUL", W, 10, 10, 0, 0, 0, 0, -1},
};
INSTANTIATE_TEST_SUITE_P(Unjudged, StrContext, ::testing::ValuesIn(unjudged_cases));

struct BackrefCase {
    const char *what;
    // {-1, -1} is a group that took no part and fails even against an empty stretch, whereas {3,
    // 3} is a group that matched empty and accepts one.
    struct zq_regmatch group; // register 2
    int start, end;
    int expected;
};

void PrintTo(const BackrefCase &k, std::ostream *os)
{
    *os << k.what;
}


class StrBackref : public ::testing::TestWithParam<BackrefCase> {};

// Subject "abAbab": the back reference is to group 2.
TEST_P(StrBackref, Verdict)
{
    const BackrefCase &k = GetParam();
    const std::string text = "abAbab";
    zq_str_closure_t c = closure_over(text, 6, 6, 0);
    // Register 1 stays unset on purpose: a judge that picked the wrong register for '2' would
    // refuse the rows that expect 0.
    struct zq_regmatch regs[3] = {{0, 6}, {-1, -1}, k.group};
    EXPECT_EQ(zq_str_contextfn(&c, '2', k.start, k.end, regs), k.expected) << k.what;
    // Only the digit's own register counts.
    EXPECT_EQ(regs[1].rm_so, -1);
}

// In "abAbab" the group {0, 2} is "ab". The stretch 4 to 6 is "ab" and matches, 2 to 4 is "Ab" and
// differs in case, and 4 to 5 is only "a", so its length already rules it out.
const BackrefCase backref_cases[] = {
    {"same bytes", {0, 2}, 4, 6, 0},
    {"same bytes, overlapping", {0, 2}, 0, 2, 0},
    {"case differs", {0, 2}, 2, 4, 1},
    {"lengths differ", {0, 2}, 4, 5, 1},
    {"bytes differ", {0, 2}, 1, 3, 1},
    {"empty group, empty stretch", {3, 3}, 5, 5, 0},
    {"empty group, one byte", {3, 3}, 5, 6, 1},
    {"unset group, empty stretch", {-1, -1}, 5, 5, 1},
    {"unset group, one byte", {-1, -1}, 0, 1, 1},
};
INSTANTIATE_TEST_SUITE_P(Backrefs, StrBackref, ::testing::ValuesIn(backref_cases));

TEST(StrBackrefBytes, ComparesNulBytesAndStopsAtTheStretch)
{
    // Group 1 holds "a\0b"; the stretch at 3 holds the same three bytes.
    const char raw[] = {'a', '\0', 'b', 'a', '\0', 'b', 'a', '\0', 'c'};
    zq_str_closure_t c{};
    c.text = reinterpret_cast<const unsigned char *>(raw);
    c.length = c.subject_length = 9;
    // Only two registers exist, so '1' is the highest digit that may be passed with this array.
    struct zq_regmatch regs[2] = {{0, 9}, {0, 3}};
    EXPECT_EQ(zq_str_contextfn(&c, '1', 3, 6, regs), 0);
    // The stretch is "a\0c" against "a\0b". The difference comes after the NUL, so a comparison
    // that stopped there, as strcmp does, would wrongly report a match.
    EXPECT_EQ(zq_str_contextfn(&c, '1', 6, 9, regs), 1);
}

} // namespace
