// SPDX-License-Identifier: MIT
// The C++ interface (zq.hpp) over the shared library: compiling and its
// errors, ownership, registers, flags, NUL bytes, iteration over all
// matches, whole-text matches, replacing, splitting and escaping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <zq.hpp>

namespace
{

using namespace std::string_view_literals;

// A failed compile is recorded as a non-fatal failure with the pattern and the library's message,
// and the test goes on. Dereferencing the failed result still gives a regex, one that holds no
// pattern, so later searches in the caller just find nothing. The regex is moved out because the
// result owns it.
zq::regex must_compile(std::string_view pattern, zq::compile_flags flags = zq::basic)
{
    zq::compile_result r = zq::regex::compile(pattern, flags);
    EXPECT_TRUE(r) << pattern << ": " << r.message();
    return std::move(*r);
}

// Kept an aggregate so that the tables below can write expected spans as {position, length}. The
// equality operator is what lets EXPECT_EQ compare whole vectors of them.
struct span {
    std::ptrdiff_t position;
    std::ptrdiff_t length;
    bool operator==(const span &o) const { return position == o.position && length == o.length; }
};

// Found by argument-dependent lookup when gtest prints a failed comparison. The second number is a
// length: (4,2) covers bytes 4 and 5, unlike the (start,end) pairs that registers() writes further
// down.
std::ostream &operator<<(std::ostream &os, const span &s)
{
    return os << "(" << s.position << "," << s.length << ")";
}

// Collects what all() yields as position and length pairs. The range has a name, not just a place
// in the loop header, because its status is asked after the loop: 0 there tells an iteration that
// ran out of matches from one that stopped on an error.
std::vector<span> all_spans(const zq::regex &re, std::string_view text,
                            zq::match_flags flags = zq::match_default)
{
    std::vector<span> out;
    zq::match_range range = re.all(text, flags);
    for (const zq::match &m : range)
        out.push_back({m.position(), m.length()});
    EXPECT_EQ(range.status(), 0);
    return out;
}

// --- compiling -------------------------------------------------------------

struct bad_pattern {
    // A view, not a C string, so that a pattern may carry a NUL byte and still have its full
    // length.
    std::string_view pattern;
    zq::compile_flags flags;
    int code;
    std::string_view message;
    std::ptrdiff_t offset; // just past the last byte the parser read
};

// Each row pins the code, the text and the offset together. The offset counts bytes read, not the
// start of the fault: in [z-a] the range is known to be reversed once its end point a is read, so
// the answer is 4, with the closing bracket still unread.
TEST(CxxCompile, ErrorsGiveTheLibrarysCodeMessageAndOffset)
{
    const bad_pattern cases[] = {
        // Groups left open are found at the end of the pattern.
        {"\\(a", zq::basic, REG_EPAREN, "Unmatched ( or \\(", 3},
        {"(a|(b)", zq::extended, REG_EPAREN, "Unmatched ( or \\(", 6},
        {"(a", zq::extended, REG_EPAREN, "Unmatched ( or \\(", 2},
        // A stray close, at the close.
        {"\\)", zq::basic, REG_EPAREN, "Unmatched ( or \\(", 2},
        {"a\\)b", zq::basic, REG_EPAREN, "Unmatched ( or \\(", 3},
        {"[z-a]", zq::extended, REG_ERANGE, "Invalid range end", 4},
        {"x[b-a]y", zq::basic, REG_ERANGE, "Invalid range end", 5},
        {"[[:nope:]]", zq::basic, REG_ECTYPE, "Invalid character class name", 8},
        {"a\\", zq::basic, REG_EESCAPE, "Trailing backslash", 2},
        {"\\(a\\)\\2", zq::basic, REG_ESUBREG, "Invalid back reference", 7},
        {"(a)\\2b", zq::extended, REG_ESUBREG, "Invalid back reference", 5},
        {"a\\{1", zq::basic, REG_EBRACE, "Unmatched \\{", 4},
        {"a\\{2,1\\}", zq::basic, REG_BADBR, "Invalid content of \\{\\}", 7},
        {"ab\\{1,2\\", zq::basic, ZQ_ERR_PREMATURE_END, "Premature end of regular expression", 8},
        {"[a", zq::icase, REG_EBRACK, "Unmatched [ or [^", 2},
        // regcomp reads up to a NUL, so such a pattern is refused whole,
        // at the NUL.
        {"a\0b"sv, zq::basic, REG_BADPAT, "Invalid regular expression", 1},
    };
    for (const bad_pattern &c : cases) {
        zq::compile_result r = zq::regex::compile(c.pattern, c.flags);
        EXPECT_FALSE(r) << c.pattern;
        EXPECT_EQ(r.error(), c.code) << c.pattern;
        EXPECT_EQ(r.message(), c.message) << c.pattern;
        EXPECT_EQ(r.offset(), c.offset) << c.pattern;
        // A failed result may still be dereferenced: it gives a regex without a pattern, whose
        // searches report no match.
        EXPECT_FALSE(r->valid());
        EXPECT_FALSE(r->search("a(b"));
    }
    // Success has offset -1, which no error position can equal, since those count bytes from 0.
    EXPECT_EQ(zq::regex::compile("(a)", zq::extended).offset(), -1);

    // Nesting too deep stops at the group one level past the limit.
    zq::compile_result deep = zq::regex::compile(std::string(5001, '('), zq::extended);
    // The 5001 groups are also all left open, so this code shows that the depth limit is reported
    // and not the unmatched parenthesis that the end of the pattern would give.
    EXPECT_EQ(deep.error(), ZQ_ERR_TOO_BIG);
    EXPECT_EQ(deep.offset(), 5001);
}

// The offset is kept for each thread: a compile on one thread must neither show on another nor
// overwrite what the first thread can still ask for.
TEST(CxxCompile, ErrorOffsetIsTheCallingThreadsOwn)
{
    // The pattern has 5 bytes and its open group is noticed at the end, hence the 5 expected
    // below.
    EXPECT_FALSE(zq::regex::compile("ab\\(c"));
    EXPECT_EQ(zq_compile_error_offset(), 5);
    // Both start at 0, a value neither expectation accepts, so a thread body that failed to store
    // its answers would show.
    std::ptrdiff_t other = 0, fresh = 0;
    // The join comes before either variable is read, which orders the writes of the other thread
    // before the checks and lets plain variables do.
    std::thread([&] {
        fresh = zq_compile_error_offset(); // no compile on this thread yet
        zq::regex::compile("a\\");
        other = zq_compile_error_offset();
    }).join();
    EXPECT_EQ(fresh, -1);
    EXPECT_EQ(other, 2);
    // Still 5 after the other thread's failure at 2.
    EXPECT_EQ(zq_compile_error_offset(), 5);
    EXPECT_TRUE(zq::regex::compile("abc"));
    // A successful compile clears the offset of the earlier failure on the same thread.
    EXPECT_EQ(zq_compile_error_offset(), -1);
}

// groups() leaves out register 0, the whole match: (a), (b(c)) and (c) make 3, and a pattern
// without parentheses gives 0.
TEST(CxxCompile, SuccessGivesTheRegexAndItsGroups)
{
    zq::compile_result r = zq::regex::compile("(a)(b(c))", zq::extended);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.error(), 0);
    EXPECT_EQ(r.message(), "Success");
    EXPECT_TRUE(r->valid());
    EXPECT_EQ(r->groups(), 3u);
    EXPECT_EQ((*r).flags(), zq::extended);
    EXPECT_EQ(must_compile("abc").groups(), 0u);
    EXPECT_EQ(must_compile("").groups(), 0u);
}

TEST(CxxCompile, LongPatternsAreCopiedWhole)
{
    // Longer than the stack buffer used for the terminated copy.
    std::string pattern(1000, 'a');
    // The only byte that differs from the rest is the last, so losing the tail of the pattern
    // changes which subjects match.
    pattern += 'b';
    zq::regex re = must_compile(pattern);
    EXPECT_TRUE(re.search("x" + pattern + "y"));
    // A copy cut to 1000 bytes or fewer would be a run of a alone and would match here.
    EXPECT_FALSE(re.search(std::string(1000, 'a') + "c"));
}

// The throwing constructor must carry the same three facts as compile_result: code, message and
// offset. The offset 7 lies just past the second backslash, one byte short of the end of the
// 8-byte pattern.
TEST(CxxCompile, ConstructorThrowsTheCodeAndMessage)
{
    try {
        zq::regex re("a\\{2,1\\}");
        // Reached only when the constructor returns, so a missing exception cannot pass unnoticed.
        FAIL() << "no exception";
    } catch (const zq::error &e) {
        EXPECT_EQ(e.code(), REG_BADBR);
        EXPECT_STREQ(e.what(), "Invalid content of \\{\\}");
        EXPECT_EQ(e.offset(), 7);
    }
    zq::regex ok("a+b", zq::extended);
    EXPECT_TRUE(ok.valid());
    EXPECT_TRUE(ok.search("xaab"));
}

// Codes are turned into text without any regex at hand, both for the POSIX codes and for the
// library's own ZQ_ERR_ ones.
TEST(CxxCompile, ErrorMessagesOfCodes)
{
    EXPECT_EQ(zq::error_message(0), "Success");
    EXPECT_EQ(zq::error_message(REG_NOMATCH), "No match");
    EXPECT_EQ(zq::error_message(REG_ESPACE), "Memory exhausted");
    EXPECT_EQ(zq::error_message(ZQ_ERR_TOO_BIG), "Regular expression too big");
}

// --- ownership -------------------------------------------------------------

TEST(CxxOwnership, MovesTransferThePatternAndLeaveAnEmptyOne)
{
    // The pattern travels from a to b to c and later to d, and at each stop the old holder is
    // checked as well as the new one.
    zq::regex a = must_compile("\\(x\\)y");
    zq::regex b(std::move(a));
    EXPECT_FALSE(a.valid()); // NOLINT: moved-from state is specified
    EXPECT_FALSE(a.search("xy"));
    EXPECT_EQ(a.groups(), 0u);
    ASSERT_TRUE(b.valid());
    EXPECT_TRUE(b.search("axy"));

    // Assigning over a live pattern releases it (a leak or a double free
    // shows in the sanitizer build).
    zq::regex c = must_compile("z");
    // Afterwards c must answer for the pattern it received and no longer for z, the one it held.
    c = std::move(b);
    EXPECT_FALSE(b.valid()); // NOLINT
    EXPECT_TRUE(c.search("xy"));
    EXPECT_FALSE(c.search("z"));

    // Self-assignment through a second name. An assignment that released its target before taking
    // from the source would lose the pattern here.
    zq::regex &same = c;
    c = std::move(same);
    EXPECT_TRUE(c.search("xy"));

    zq::regex d = must_compile("q");
    // Unqualified and without a using declaration for std::swap, so the call relies on a swap that
    // lookup finds through the regex type itself.
    swap(c, d);
    EXPECT_TRUE(c.search("q"));
    EXPECT_TRUE(d.search("xy"));

    std::vector<zq::regex> many;
    for (int i = 0; i < 20; ++i) // growth moves every element
        many.push_back(must_compile(std::string(1, static_cast<char>('a' + i))));
    // Each element must still match its own letter, a to t, after being moved from one buffer to
    // the next.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(many[i].search(std::string(1, static_cast<char>('a' + i))));
}

// The order matters: the first iteration has to run before the move, so that the second record is
// already in use when the regex changes hands.
TEST(CxxOwnership, MovingAfterIterationKeepsTheLookBehindRecord)
{
    // The word context makes later searches use a second record, which
    // must move with the regex and be released once.
    zq::regex a = must_compile("\\<a");
    EXPECT_EQ(all_spans(a, "a a"), (std::vector<span>{{0, 1}, {2, 1}}));
    zq::regex b(std::move(a));
    // The a at byte 1 follows another a and does not start a word. Reporting only 0 and 3 shows
    // that the moved regex still looks at the byte before each later search.
    EXPECT_EQ(all_spans(b, "aa a"), (std::vector<span>{{0, 1}, {3, 1}}));
    zq::regex c = must_compile("x");
    // This time the target already holds a pattern of its own, which is given up for the one
    // coming in.
    c = std::move(b);
    EXPECT_EQ(all_spans(c, "a a"), (std::vector<span>{{0, 1}, {2, 1}}));
}

// A record filled by regcomp passes to the C++ class, which from then on frees it. The two null
// pointers checked below are how the old record shows that it no longer owns anything.
TEST(CxxOwnership, AdoptTakesARecordFromTheCInterface)
{
    regex_t raw;
    ASSERT_EQ(regcomp(&raw, "b(c)", REG_EXTENDED), 0);
    zq::regex re = zq::regex::adopt(raw, zq::extended);
    EXPECT_EQ(raw.tree, nullptr);
    EXPECT_EQ(raw.group_nodes, nullptr);
    regfree(&raw); // harmless: the regex owns what the record held
    auto m = re.search("abc");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->position(1), 2);
    // The record counts register 0 as well, so one group gives 2 here where groups() would give 1.
    EXPECT_EQ(re.native_handle()->re_nsub, 2u);
}

// --- one search ------------------------------------------------------------

TEST(CxxSearch, RegistersOfTheLeftmostLongestMatch)
{
    // The whole match decides first: ab followed by c covers 3 bytes, a followed by bcd covers 4.
    // So group 1 is the shorter alternative a, although ab also fits at that place.
    zq::regex re = must_compile("(a|ab)(c|bcd)", zq::extended);
    auto m = re.search("xabcd");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[0], "abcd");
    EXPECT_EQ((*m)[1], "a");
    EXPECT_EQ((*m)[2], "bcd");
    EXPECT_EQ(m->position(0), 1);
    EXPECT_EQ(m->length(0), 4);
    EXPECT_EQ(m->position(2), 2);
    EXPECT_EQ(m->length(2), 3);
    EXPECT_EQ(m->subject(), "xabcd");
    // The raw registers hold start and end, not a length: group 2 starts at 2, is 3 bytes long and
    // ends at 5.
    EXPECT_EQ(m->data()[2].rm_eo, 5);
}

TEST(CxxSearch, UnsetAndEmptyGroupsDiffer)
{
    // The match goes through the b branch, so group 1 takes no part. It then has no value and -1
    // for both position and length, the same answer as for a register number the pattern does not
    // have.
    zq::regex re = must_compile("(a)|b", zq::extended);
    auto m = re.search("b");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0], "b");
    EXPECT_FALSE((*m)[1].has_value());
    EXPECT_EQ(m->position(1), -1);
    EXPECT_EQ(m->length(1), -1);
    EXPECT_FALSE((*m)[7].has_value()); // beyond the registers
    EXPECT_EQ(m->position(7), -1);

    // Here the group does take part and matches nothing: a value is present, empty, at position 0
    // with length 0.
    zq::regex empty = must_compile("(x*)b", zq::extended);
    auto e = empty.search("b");
    ASSERT_TRUE(e);
    ASSERT_TRUE((*e)[1].has_value());
    EXPECT_EQ(*(*e)[1], "");
    EXPECT_EQ(e->position(1), 0);
    EXPECT_EQ(e->length(1), 0);
}

TEST(CxxSearch, NulBytesAndUnterminatedViews)
{
    // The dot accepts a NUL byte. The subject needs the sv suffix, because a plain literal would
    // become a view that ends at the NUL.
    zq::regex dot = must_compile("a.c");
    auto m = dot.search("xa\0c"sv);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->position(), 1);
    EXPECT_EQ((*m)[0], "a\0c"sv);

    zq::regex after_nul = must_compile("b$");
    EXPECT_TRUE(after_nul.search("a\0b"sv));

    // The view stops before "d": nothing past it is matched, and $ holds
    // at its end.
    std::string buffer = "abcd";
    std::string_view view(buffer.data(), 3);
    EXPECT_FALSE(must_compile("d").search(view));
    auto end = must_compile("c$").search(view);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->position(), 2);

    // A default view has a null data pointer and length 0. It counts as an empty text, which the
    // empty pattern matches and a does not.
    EXPECT_TRUE(must_compile("").search(std::string_view()));
    EXPECT_FALSE(must_compile("a").search(std::string_view()));
}

TEST(CxxSearch, CompileAndMatchFlags)
{
    EXPECT_TRUE(must_compile("ABC", zq::icase).search("xabcx"));
    EXPECT_FALSE(must_compile("ABC").search("xabcx"));
    EXPECT_TRUE(must_compile("a+", zq::extended | zq::icase).search("AAA"));

    // The newline flag lets ^ hold after the newline at byte 1, so the match is at 2. Without the
    // flag the same text gives no match.
    zq::regex line = must_compile("^b", zq::newline);
    auto m = line.search("a\nb");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->position(), 2);
    EXPECT_FALSE(must_compile("^b").search("a\nb"));

    EXPECT_FALSE(must_compile("^a").search("a", zq::notbol));
    EXPECT_FALSE(must_compile("a$").search("a", zq::noteol));
    EXPECT_FALSE(must_compile("^a$").search("a", zq::notbol | zq::noteol));
    // Both flags act on the anchors alone, so a pattern without any is unaffected.
    EXPECT_TRUE(must_compile("a").search("a", zq::notbol | zq::noteol));

    // This overload returns the library's code and fills the caller's match. The same object
    // serves a failed search and then a successful one.
    zq::match out;
    EXPECT_EQ(must_compile("q").search("abc", out), REG_NOMATCH);
    EXPECT_EQ(must_compile("b").search("abc", out), 0);
    EXPECT_EQ(out.position(), 1);
}

TEST(CxxSearch, NosubMatchesWithoutRegisters)
{
    // With nosub the search still tells a match from none, but the match has size 0, so even
    // register 0 answers as unset.
    zq::regex re = must_compile("(b+)", zq::extended | zq::nosub);
    auto m = re.search("abbc");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 0u);
    EXPECT_EQ(m->position(0), -1);
    EXPECT_FALSE((*m)[0].has_value());
    EXPECT_FALSE(re.search("ac"));
    // No end to go on from: one match at most.
    EXPECT_EQ(all_spans(re, "abbcbb").size(), 1u);
}

// The search starts at the given byte while positions and subject still refer to the whole text:
// from 2 in abab the b is reported at 3, not at 1.
TEST(CxxSearch, SearchFromAnOffset)
{
    zq::regex re = must_compile("b");
    zq::match m;
    ASSERT_EQ(re.search("abab", 2, m), 0);
    EXPECT_EQ(m.position(), 3);
    EXPECT_EQ(m.subject(), "abab");
    EXPECT_EQ(re.search("abab", 4, m), REG_NOMATCH);
    // An offset past the end is answered as no match, not as an error. An offset equal to the
    // length is a valid start, where an empty pattern can still match.
    EXPECT_EQ(re.search("abab", 9, m), REG_NOMATCH);
    EXPECT_EQ(must_compile("").search("ab", 2, m), 0);
    EXPECT_EQ(m.position(), 2);
    // The text before the offset does not begin a line, but the word
    // contexts still see it.
    EXPECT_EQ(must_compile("^b").search("ab", 1, m), REG_NOMATCH);
    EXPECT_EQ(must_compile("\\<b").search("ab", 1, m), REG_NOMATCH);
    // The search starts on the space, and the b at 2 has that space before it, so it does begin a
    // word.
    EXPECT_EQ(must_compile("\\<b").search("a b", 1, m), 0);
    EXPECT_EQ(m.position(), 2);
}

// --- all matches -----------------------------------------------------------

struct iteration {
    // Pattern, flags and text of one run of all(), followed by the full list of spans it must
    // yield, in order.
    std::string_view pattern;
    zq::compile_flags flags;
    std::string_view text;
    std::vector<span> spans;
};

TEST(CxxAll, NonOverlappingMatchesLeftToRight)
{
    // An empty match moves the next search on by one byte, while a match with length lets the next
    // one start at its end. So x* on axxb gives an empty match at 0, xx at 1, an empty match at 3
    // right after it, and one at the end, 4. The \B row needs the byte before: in bbb b the b at 0
    // and at 4 start words and are left out.
    const iteration cases[] = {
        {"ab", zq::basic, "xabyabab", {{1, 2}, {4, 2}, {6, 2}}},
        {"a", zq::basic, "", {}},
        {"q", zq::basic, "abc", {}},
        // Empty matches: one byte further on after each, also at the end.
        {"x*", zq::basic, "axxb", {{0, 0}, {1, 2}, {3, 0}, {4, 0}}},
        {"x*", zq::basic, "", {{0, 0}}},
        {"b*", zq::basic, "abb", {{0, 0}, {1, 2}, {3, 0}}},
        {"a|ab", zq::extended, "abab", {{0, 2}, {2, 2}}},
        {"aa", zq::basic, "aaaaa", {{0, 2}, {2, 2}}},
        // Later searches do not begin a line...
        {"^a", zq::basic, "aaa", {{0, 1}}},
        {"^.", zq::basic, "ab\nc", {{0, 1}}},
        // ... except after a newline in newline mode.
        {"^a", zq::newline, "a\naa\na", {{0, 1}, {2, 1}, {5, 1}}},
        {"a$", zq::newline, "aa\na", {{1, 1}, {3, 1}}},
        // The word and buffer contexts see the byte before a later search.
        {"\\<[a-z]", zq::basic, "the quick", {{0, 1}, {4, 1}}},
        {"[a-z]\\>", zq::basic, "ab cd", {{1, 1}, {4, 1}}},
        {"\\ba", zq::basic, "aa a", {{0, 1}, {3, 1}}},
        {"\\Bb", zq::basic, "bbb b", {{1, 1}, {2, 1}}},
        {"\\`a", zq::basic, "aaa", {{0, 1}}},
        {"a\\'", zq::basic, "aaa", {{2, 1}}},
        {"\\<", zq::basic, "ab cd", {{0, 0}, {3, 0}}},
        {"\\(a\\)\\1", zq::basic, "aaaaa", {{0, 2}, {2, 2}}},
    };
    for (const iteration &c : cases) {
        zq::regex re = must_compile(c.pattern, c.flags);
        EXPECT_EQ(all_spans(re, c.text), c.spans) << c.pattern << " on " << c.text;
    }
}

TEST(CxxAll, LaterSearchesInUtf8ModeSeeTheWholeCharacterBefore)
{
    // A search after the first starts inside the text: its word contexts
    // must see the character that ends there, of one to four bytes, not
    // the last byte of it; a byte of an encoding error is no word.
    const zq::compile_flags utf8 = zq::extended | zq::utf8;
    // Positions and lengths are in bytes: in the first row the second word starts at 6, because
    // the accented capital takes two. Some literals are split in two because a hex escape takes
    // every hex digit that follows, so a b or c written directly after it would be read as part of
    // the number.
    const iteration cases[] = {
        {"\\<.", utf8, "\xc3\x89lan \xc3\xa9 x", {{0, 2}, {6, 2}, {9, 1}}},
        {"\\<.", utf8, "\xe6\x97\xa5x \xe6\x9c\xac", {{0, 3}, {5, 3}}},
        {"\\<.", utf8, "\xf0\x90\x90\xa8x y", {{0, 4}, {6, 1}}}, // a Deseret letter
        {"\\b[a-z]", utf8, "a\xc3\xa9" "b c", {{0, 1}, {5, 1}}},
        {"\\B.", utf8, "a\xc3\xa9" "c", {{1, 2}, {3, 1}}},
        {"[a-z]\\>", utf8, "a\xa9" "b\xc3\xa9 c", {{0, 1}, {6, 1}}},
        {"\xa9|\\<[a-z]", utf8, "\xa9" "b", {{0, 1}, {1, 1}}},
        {"\\<", utf8, "\xc3\xa9 \xce\xb1", {{0, 0}, {3, 0}}},
    };
    for (const iteration &c : cases) {
        zq::regex re = must_compile(c.pattern, c.flags);
        EXPECT_EQ(all_spans(re, c.text), c.spans) << c.pattern << " on " << c.text;
    }
}

TEST(CxxAll, LaterMatchesReportGroupsAsOffsetsIntoTheText)
{
    // Both with and without the look-behind record.
    for (std::string_view pattern : {"(a)(b)?", "\\<(a)(b)?"}) {
        zq::regex re = must_compile(pattern, zq::extended);
        // The matches are copied out and read after the loop, so each copy has to keep its own
        // registers while the iterator goes on.
        std::vector<zq::match> found;
        for (const zq::match &m : re.all("ab a"))
            found.push_back(m);
        ASSERT_EQ(found.size(), 2u) << pattern;
        EXPECT_EQ(found[0].position(0), 0);
        EXPECT_EQ(found[0].position(2), 1);
        // The subject stays the whole text for later matches and does not shrink to the part still
        // to be searched, so offsets index into it directly.
        EXPECT_EQ(found[1].subject(), "ab a");
        EXPECT_EQ(found[1].position(0), 3) << pattern;
        EXPECT_EQ(found[1].length(0), 1) << pattern;
        EXPECT_EQ(found[1].position(1), 3) << pattern;
        EXPECT_EQ(found[1][1], "a");
        // Group 2 was set in the first match. The second has no b, and the old value must not show
        // through.
        EXPECT_FALSE(found[1][2].has_value()) << pattern;
    }
    // The middle word holds aabaa too, but after an x, where no word starts, so only the first and
    // last words yield a group. The views collected stay usable after each match is gone, since
    // they point into the literal.
    zq::regex backref = must_compile("\\<\\(a*\\)b\\1");
    std::vector<std::string_view> groups;
    for (const zq::match &m : backref.all("aba xaabaa aabaa"))
        groups.push_back(*m[1]);
    EXPECT_EQ(groups, (std::vector<std::string_view>{"a", "aa"}));
}

TEST(CxxAll, IteratorsCompareAndStep)
{
    zq::regex re = must_compile("a");
    // A range without matches is empty from the start: its begin equals its end.
    zq::match_range none = re.all("bbb");
    EXPECT_TRUE(none.begin() == none.end());

    zq::match_range range = re.all("aba");
    zq::match_range::iterator it = range.begin();
    ASSERT_TRUE(it != range.end());
    EXPECT_EQ(it->position(), 0);
    // The copy returned by the postfix step keeps the match at 0 while the iterator itself moves
    // to the one at 2.
    zq::match_range::iterator before = it++;
    EXPECT_EQ(before->position(), 0);
    EXPECT_EQ((*it).position(), 2);
    ++it;
    EXPECT_TRUE(it == range.end());
    EXPECT_EQ(range.status(), 0);

    // Iterating with it yields nothing, and all_spans also checks that the status is 0, so this is
    // not treated as an error.
    zq::regex empty; // holds no pattern
    EXPECT_TRUE(all_spans(empty, "abc").empty());
}

// --- whole-text matches ----------------------------------------------------

// Every register, unset ones as (?,?); "none" for no match.
std::string registers(const std::optional<zq::match> &m)
{
    if (!m)
        return "none";
    std::string out;
    // The second number is an end, position plus length. A match under nosub has no registers and
    // gives an empty string, which stays distinct from "none".
    for (std::size_t i = 0; i < m->size(); ++i)
        out += m->position(i) < 0 ? std::string("(?,?)")
                                  : "(" + std::to_string(m->position(i)) + "," +
                                        std::to_string(m->position(i) + m->length(i)) + ")";
    return out;
}

struct whole {
    std::string_view pattern;
    zq::compile_flags flags;
    // Flags for the search itself, separate from those the pattern is compiled with.
    zq::match_flags match;
    std::string_view text;
    std::string_view registers;
};

TEST(CxxFullMatch, OnlyAMatchOfTheWholeText)
{
    const zq::compile_flags E = zq::extended;
    const zq::match_flags none = zq::match_default;
    // Only ways of matching that reach the end of the text count. In the row with (d*), both a
    // then bcd and ab then c then d cover abcd, and the first group takes the longer ab. In
    // ((aa)|a){3} on aaaa the three rounds take aa, a and a: group 1 reports the last round,
    // (3,4), and group 2 keeps (0,2).
    const whole cases[] = {
        {"a*", E, none, "aaa", "(0,3)"},
        {"a*", E, none, "", "(0,0)"},
        {"", E, none, "", "(0,0)"},
        {"", E, none, "a", "none"},
        // A match elsewhere, or one that stops short, is not the text.
        {"b", E, none, "ab", "none"},
        {"a", E, none, "ab", "none"},
        {"a|ab", E, none, "ab", "(0,2)"},
        {"(a|ab)(c|bcd)(d*)", E, none, "abcd", "(0,4)(0,2)(2,3)(3,4)"},
        {"(a*)\\1", E, none, "aaaa", "(0,4)(0,2)"},
        {"(a*)\\1", E, none, "aaa", "none"},
        {"((aa)|a){3}", E, none, "aaaa", "(0,4)(3,4)(0,2)"},
        {"(a)|b", E, none, "b", "(0,1)(?,?)"},
        // Anchors and the line flags: notbol denies ^ at the start, noteol
        // $ at the end, while the buffer anchors ignore both.
        {"^a", E, none, "a", "(0,1)"},
        {"^a", E, zq::notbol, "a", "none"},
        {"a", E, zq::notbol | zq::noteol, "a", "(0,1)"},
        {"a$", E, zq::noteol, "a", "none"},
        {"^a$", E, none, "a", "(0,1)"},
        {"\\`a\\'", E, zq::notbol | zq::noteol, "a", "(0,1)"},
        // In newline mode a line is not the text.
        {"^b$", E | zq::newline, none, "a\nb", "none"},
        {"a$", E | zq::newline, none, "a\n", "none"},
        {".*", E | zq::newline, none, "a\nb", "none"},
        {".*", E, none, "a\nb", "(0,3)"},
        {"a.c", zq::basic, none, "a\0c"sv, "(0,3)"},
        {"\\<a\\>", E, none, "a", "(0,1)"},
        // Under nosub the answer is right and the match has no registers.
        {"a+", E | zq::nosub, none, "aa", ""},
        {"a+", E | zq::nosub, none, "aab", "none"},
    };
    for (const whole &c : cases) {
        zq::regex re = must_compile(c.pattern, c.flags);
        EXPECT_EQ(registers(re.full_match(c.text, c.match)), c.registers)
            << "/" << c.pattern << "/ on \"" << c.text << "\"";
    }
    // A regex without a pattern differs from one compiled from an empty pattern, which does match
    // the empty text.
    EXPECT_FALSE(zq::regex().full_match(""));
}

TEST(CxxFullMatch, TheMatchViewsTheText)
{
    zq::regex re = must_compile("([a-z]+)=([0-9]*)", zq::extended);
    std::string text = "key=42";
    auto m = re.full_match(text);
    ASSERT_TRUE(m);
    // Comparing the pointers shows that the match refers to the caller's text and holds no copy,
    // so the text has to outlive the match.
    EXPECT_EQ(m->subject().data(), text.data());
    EXPECT_EQ((*m)[1], "key");
    EXPECT_EQ((*m)[2], "42");
    EXPECT_FALSE(re.full_match("key=42;"));
    EXPECT_FALSE(re.full_match(" key=42"));
}

// --- replacing -------------------------------------------------------------

struct rewriting {
    std::string_view pattern;
    zq::compile_flags flags;
    std::string_view text;
    // The replacement template, in which a backslash introduces a register number or a literal
    // byte.
    std::string_view with;
    std::string_view first; // replace
    std::string_view every; // replace_all
};

TEST(CxxReplace, FirstAndEveryMatch)
{
    const zq::compile_flags E = zq::extended;
    // Text between matches is copied as it stands. For x* on axxb with a dash: the empty match at
    // 0 gives a dash, a is copied, xx becomes a dash, the empty match at 3 adds another, b is
    // copied and the end gives the last one, hence -a--b-. In the row with NUL bytes the
    // replacement is a real NUL, not the two characters that name register 0.
    const rewriting cases[] = {
        {"o", E, "foo boo", "0", "f0o boo", "f00 b00"},
        {"q", E, "abc", "x", "abc", "abc"},
        {"a", E, "", "x", "", ""},
        {"", E, "", "x", "x", "x"},
        // Registers: \0 the match, \1 to \9 the groups.
        {"([a-z]+)@([a-z]+)", E, "to ann@home, bob@work", "\\2:\\1", "to home:ann, bob@work",
         "to home:ann, work:bob"},
        {"(a+)", E, "baab", "<\\0|\\1>", "b<aa|aa>b", "b<aa|aa>b"},
        {"\\(x\\)\\(y\\)", zq::basic, "xy", "\\2\\1\\2", "yxy", "yxy"},
        // An unset group, and one the pattern does not have, give nothing.
        {"(a)|b", E, "ab", "[\\1]", "[a]b", "[a][]"},
        {"a", E, "a", "[\\1\\9]", "[]", "[]"},
        // \\ is a backslash, any other escaped byte itself, a lone
        // backslash at the end a backslash.
        {"b", E, "abc", "\\\\", "a\\c", "a\\c"},
        {"b", E, "abc", "\\n\\&\\$", "an&$c", "an&$c"},
        {"b", E, "abc", "x\\", "ax\\c", "ax\\c"},
        {"b", E, "abc", "\\\\1", "a\\1c", "a\\1c"},
        // Empty matches as all() finds them: also right after a match and
        // at the end.
        {"x*", E, "axxb", "-", "-axxb", "-a--b-"},
        {"b*", E, "abb", "-", "-abb", "-a--"},
        {"x*", E, "", "-", "-", "-"},
        {"\\<", zq::basic, "ab cd", "^", "^ab cd", "^ab ^cd"},
        {"^a", E | zq::newline, "aa\naa", "b", "ba\naa", "ba\nba"},
        {"^a", E, "aaa", "b", "baa", "baa"},
        {"a|ab", E, "abab", "x", "xab", "xx"},
        // Texts with NUL bytes, in the text and in the replacement.
        {"b", E, "a\0b\0b"sv, "\0"sv, "a\0\0\0b"sv, "a\0\0\0\0"sv},
        // Under nosub \0 still has the match.
        {"b+", E | zq::nosub, "abbcb", "(\\0\\1)", "a(bb)cb", "a(bb)c(b)"},
    };
    for (const rewriting &c : cases) {
        zq::regex re = must_compile(c.pattern, c.flags);
        EXPECT_EQ(re.replace(c.text, c.with), c.first)
            << "/" << c.pattern << "/ on \"" << c.text << "\" with \"" << c.with << "\"";
        EXPECT_EQ(re.replace_all(c.text, c.with), c.every)
            << "/" << c.pattern << "/ on \"" << c.text << "\" with \"" << c.with << "\"";
        // The overloads with an output string must replace its contents, not append, which the old
        // text would reveal. They return 0 even when nothing matched, as in the row with q, where
        // the output is simply the text.
        std::string out = "untouched";
        EXPECT_EQ(re.replace_all(c.text, c.with, out), 0);
        EXPECT_EQ(out, c.every);
        EXPECT_EQ(re.replace(c.text, c.with, out), 0);
        EXPECT_EQ(out, c.first);
    }
}

TEST(CxxReplace, FlagsAndAnEmptyRegex)
{
    zq::regex re = must_compile("^a", zq::extended);
    // With notbol the start of the text is no line start, so ^a matches nowhere and the text comes
    // back unchanged.
    EXPECT_EQ(re.replace_all("aa", "b", zq::notbol), "aa");
    EXPECT_EQ(re.replace_all("aa", "b"), "ba");
    EXPECT_EQ(zq::regex().replace_all("abc", "x"), "abc");
    // The replacement is not searched again.
    EXPECT_EQ(must_compile("a").replace_all("aa", "aa"), "aaaa");
}

// --- splitting -------------------------------------------------------------

std::vector<std::string> pieces(const zq::regex &re, std::string_view text,
                                zq::match_flags flags = zq::match_default)
{
    std::vector<std::string> out;
    // Named for the same reason as in all_spans: the status is read once the loop has used up the
    // range. The pieces are copied into strings, which makes them easy to compare with the tables.
    zq::split_range range = re.split(text, flags);
    for (std::string_view piece : range)
        out.emplace_back(piece);
    EXPECT_EQ(range.status(), 0);
    return out;
}

struct splitting {
    std::string_view pattern;
    zq::compile_flags flags;
    std::string_view text;
    std::vector<std::string> pieces;
};

TEST(CxxSplit, PiecesBetweenTheMatches)
{
    // Every match ends one piece, so n matches give n + 1 pieces, empty ones included. On axb, x*
    // matches empty at 0, x at 1, empty at 2 and empty at 3: four matches, and the five pieces are
    // an empty one, a, an empty one, b and an empty one.
    const zq::compile_flags E = zq::extended;
    // The pieces Python's re.split (3.7 and later) gives for the same
    // pattern and text, with re.MULTILINE for newline mode.
    const splitting cases[] = {
        {",+", E, "a,b,,c", {"a", "b", "c"}},
        {",", E, "a,,b,", {"a", "", "b", ""}},
        {",", E, "", {""}},
        {",", E, ",", {"", ""}},
        {",", E, "abc", {"abc"}},
        {"x*", E, "axb", {"", "a", "", "b", ""}},
        {"x*", E, "", {"", ""}},
        {"x*", E, "axxb", {"", "a", "", "b", ""}},
        {"x*", E, "xx", {"", "", ""}},
        {" *", E, "a b  c", {"", "a", "", "b", "", "c", ""}},
        {"[0-9]+", E, "12ab3c45", {"", "ab", "c", ""}},
        {"a|b", E, "xaybz", {"x", "y", "z"}},
        {"\\b", E, "ab cd", {"", "ab", " ", "cd", ""}},
        {"^", E, "ab", {"", "ab"}},
        {"$", E, "ab", {"ab", ""}},
        {"^a", E, "aaa", {"", "aa"}},
        {"a$", E, "aaa", {"aa", ""}},
        {"^", E | zq::newline, "a\nb\n", {"", "a\n", "b\n", ""}},
        {"$", E | zq::newline, "a\nb", {"a", "\nb", ""}},
        {"\n", E, "a\nb\n", {"a", "b", ""}},
        {",*", E, ",a,,", {"", "", "a", "", ""}},
        {"b*", E, "abbcb", {"", "a", "", "c", "", ""}},
    };
    for (const splitting &c : cases) {
        zq::regex re = must_compile(c.pattern, c.flags);
        EXPECT_EQ(pieces(re, c.text), c.pieces) << "/" << c.pattern << "/ on \"" << c.text << "\"";
    }
}

TEST(CxxSplit, GroupsNosubFlagsAndNulBytes)
{
    // Groups add no pieces, and nosub still splits.
    const std::vector<std::string> abc = {"a", "b", "c"};
    EXPECT_EQ(pieces(must_compile("(,)(;)?", zq::extended), "a,b,c"), abc);
    // all() stops after one match under nosub, yet splitting has to find both commas to give three
    // pieces.
    EXPECT_EQ(pieces(must_compile(",", zq::extended | zq::nosub), "a,b,c"), abc);
    EXPECT_EQ(pieces(must_compile("^a"), "ab", zq::notbol), (std::vector<std::string>{"ab"}));
    // The NUL cannot stand in a pattern as it is, so the separator goes through escape(). The text
    // ends with a separator, which leaves an empty last piece.
    std::vector<std::string> nul = pieces(must_compile(zq::escape("\0"sv, zq::basic)), "a\0b\0"sv);
    EXPECT_EQ(nul, (std::vector<std::string>{"a", "b", ""}));
    // A regex that holds no pattern gives the text whole.
    EXPECT_EQ(pieces(zq::regex(), "a,b"), (std::vector<std::string>{"a,b"}));
}

TEST(CxxSplit, PiecesViewTheTextAndIteratorsStep)
{
    zq::regex re = must_compile(",");
    std::string text = "ab,c";
    zq::split_range range = re.split(text);
    zq::split_range::iterator it = range.begin();
    ASSERT_TRUE(it != range.end());
    EXPECT_EQ(it->data(), text.data());
    zq::split_range::iterator before = it++;
    EXPECT_EQ(*before, "ab");
    EXPECT_EQ(*it, "c");
    // The second piece starts after the two bytes of ab and the comma, in the caller's own buffer.
    EXPECT_EQ(it->data(), text.data() + 3);
    ++it;
    EXPECT_TRUE(it == range.end());
    // begin() can be asked again after an earlier iterator has run to the end.
    EXPECT_TRUE(range.begin() != range.end()); // a text is always one piece at least
    std::size_t count = 0;
    // The temporary range lives until the loop ends, and it refers to a regex and a literal that
    // both outlive it.
    for (std::string_view piece : re.split(",,")) {
        EXPECT_TRUE(piece.empty());
        ++count;
    }
    EXPECT_EQ(count, 3u);
}

// --- escaping --------------------------------------------------------------

TEST(CxxEscape, OperatorsGetABackslashAndNothingElse)
{
    // A closing bracket on its own is ordinary text once the opening one is escaped, so it gets no
    // backslash.
    EXPECT_EQ(zq::escape("a.b*c[d]^$\\", zq::basic), "a\\.b\\*c\\[d]\\^\\$\\\\");
    // In the basic syntax parentheses and braces are literal when bare, and a backslash would turn
    // them into operators. Escaping must therefore leave them alone here, while the extended
    // syntax below needs the opposite.
    EXPECT_EQ(zq::escape("(a)+b?{1}|c", zq::basic), "(a)+b?{1}|c");
    EXPECT_EQ(zq::escape("(a)+b?{1}|c.", zq::extended), "\\(a\\)\\+b\\?\\{1}\\|c\\.");
    // A backslash before < would make a word context and one before 1 a back reference, so neither
    // may be added.
    EXPECT_EQ(zq::escape("w<1", zq::extended), "w<1");
    EXPECT_EQ(zq::escape("", zq::basic), "");
    EXPECT_EQ(zq::escape("a\nb", zq::extended), "a\nb");
    // A pattern with a NUL is refused by compile, so the byte is written as a bracket that
    // excludes 1 to 255 and leaves NUL as the one byte it can match.
    EXPECT_EQ(zq::escape("a\0b"sv, zq::extended), "a[^\x01-\xff]b");
}

TEST(CxxEscape, EveryByteMatchesItselfAndNoOther)
{
    const zq::compile_flags syntaxes[] = {zq::basic, zq::extended, zq::basic | zq::newline,
                                          zq::extended | zq::newline};
    for (zq::compile_flags syntax : syntaxes) {
        std::string all;
        // The counter is an int because 256 does not fit in a char. Each byte's pattern is tried
        // against all 256 one-byte texts, 65536 comparisons for each syntax.
        for (int b = 0; b < 256; ++b) {
            const std::string one(1, static_cast<char>(b));
            all += one;
            zq::regex re = must_compile(zq::escape(one, syntax), syntax);
            for (int other = 0; other < 256; ++other)
                ASSERT_EQ(bool(re.full_match(std::string(1, static_cast<char>(other)))), b == other)
                    << "byte " << b << " against " << other << ", flags "
                    << static_cast<int>(syntax);
        }
        // The bytes one after another, and embedded in a larger pattern.
        zq::regex whole = must_compile(zq::escape(all, syntax), syntax);
        EXPECT_TRUE(whole.full_match(all));
        // Dropping the first byte removes the NUL, which the pattern still requires.
        EXPECT_FALSE(whole.full_match(all.substr(1)));
        // Grouping is spelled differently in the two syntaxes, so the operators around the escaped
        // text are chosen by this flag. The escaped text must keep its meaning inside a repeated
        // group too.
        const bool ere = (syntax & zq::extended) == zq::extended;
        const std::string group =
            ere ? "(" + zq::escape(all, syntax) + ")+" : "\\(" + zq::escape(all, syntax) + "\\)*";
        auto m = must_compile(group, syntax).full_match(all + all);
        ASSERT_TRUE(m);
        // The text is the 256 bytes twice, so the group runs two times and keeps its last round,
        // which starts at 256. Only an offset is read here: the doubled text was a temporary and
        // ended with the statement that searched it, so the match's views must not be used.
        EXPECT_EQ(m->position(1), 256);
    }
    // Under icase a letter still matches either case.
    EXPECT_TRUE(must_compile(zq::escape("A.b", zq::basic), zq::icase).full_match("a.B"));
    // The escaped dot stays a literal dot under icase, so x does not match it.
    EXPECT_FALSE(must_compile(zq::escape("A.b", zq::basic), zq::icase).full_match("axb"));
}

TEST(CxxEscape, TextsFullOfOperators)
{
    // Several of these would be errors or operators if compiled as they are, such as the trailing
    // backslash, the lone brace or the leading star.
    const std::string_view texts[] = {"1+1=2?", "(a|b)*", "[^x]{2,}", "\\1\\(", "$5.00^2",
                                      "a\\",    "*star",  "{",        "}",      "|"};
    for (zq::compile_flags syntax : {zq::basic, zq::extended}) {
        for (std::string_view text : texts) {
            const std::string pattern = zq::escape(text, syntax);
            zq::regex re = must_compile(pattern, syntax);
            EXPECT_TRUE(re.full_match(text)) << pattern;
            // Embedding the text between two other bytes checks the search as well: exactly one
            // match must be found, covering the text and neither neighbour.
            EXPECT_EQ(re.replace_all("<" + std::string(text) + ">", "#"), "<#>") << pattern;
        }
    }
}

} // namespace
