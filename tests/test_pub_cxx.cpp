// SPDX-License-Identifier: MIT
// The C++ interface (zq.hpp) over the shared library: compiling and its
// errors, ownership, registers, flags, NUL bytes, and iteration over all
// matches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zq.hpp>

namespace
{

using namespace std::string_view_literals;

// A failed compile is recorded with EXPECT_TRUE, which does not stop the test, so the caller then
// receives the empty regex of the failed result. The regex is moved out because the result is a
// local about to be destroyed.
zq::regex must_compile(std::string_view pattern, zq::compile_flags flags = zq::basic)
{
    zq::compile_result r = zq::regex::compile(pattern, flags);
    EXPECT_TRUE(r) << pattern << ": " << r.message();
    return std::move(*r);
}

// A match as start and length, not start and end: {1, 2} covers bytes 1 and 2 of the text.
struct span {
    std::ptrdiff_t position;
    std::ptrdiff_t length;
    bool operator==(const span &o) const { return position == o.position && length == o.length; }
};

// GoogleTest uses this operator to print spans readably when a comparison fails.
std::ostream &operator<<(std::ostream &os, const span &s)
{
    return os << "(" << s.position << "," << s.length << ")";
}

std::vector<span> all_spans(const zq::regex &re, std::string_view text,
                            zq::match_flags flags = zq::match_default)
{
    std::vector<span> out;
    // The range is kept in a named variable so that its status can still be read once the loop has
    // finished.
    zq::match_range range = re.all(text, flags);
    for (const zq::match &m : range)
        out.push_back({m.position(), m.length()});
    // The loop ends the same way whether the matches ran out or a search failed; the status tells
    // the two apart.
    EXPECT_EQ(range.status(), 0);
    return out;
}

// --- compiling -------------------------------------------------------------

struct bad_pattern {
    // A view rather than a C string, so that the pattern with a NUL inside keeps its full length
    // of three bytes.
    std::string_view pattern;
    zq::compile_flags flags;
    int code;
    std::string_view message;
};

TEST(CxxCompile, ErrorsGiveTheLibrarysCodeAndMessage)
{
    const bad_pattern cases[] = {
        {"\\(a", zq::basic, REG_EPAREN, "Unmatched ( or \\("},
        {"\\)", zq::basic, REG_EPAREN, "Unmatched ( or \\("},
        {"(a", zq::extended, REG_EPAREN, "Unmatched ( or \\("},
        {"[z-a]", zq::extended, REG_ERANGE, "Invalid range end"},
        {"[[:nope:]]", zq::basic, REG_ECTYPE, "Invalid character class name"},
        {"a\\", zq::basic, REG_EESCAPE, "Trailing backslash"},
        {"\\(a\\)\\2", zq::basic, REG_ESUBREG, "Invalid back reference"},
        {"a\\{1", zq::basic, REG_EBRACE, "Unmatched \\{"},
        {"[a", zq::icase, REG_EBRACK, "Unmatched [ or [^"},
        // regcomp reads up to a NUL, so such a pattern is refused whole.
        {"a\0b"sv, zq::basic, REG_BADPAT, "Invalid regular expression"},
    };
    for (const bad_pattern &c : cases) {
        zq::compile_result r = zq::regex::compile(c.pattern, c.flags);
        EXPECT_FALSE(r) << c.pattern;
        EXPECT_EQ(r.error(), c.code) << c.pattern;
        EXPECT_EQ(r.message(), c.message) << c.pattern;
        // A failed result can still be dereferenced. It holds an empty regex that reports itself
        // invalid and finds nothing when searched.
        EXPECT_FALSE(r->valid());
        EXPECT_FALSE(r->search("a(b"));
    }
}

TEST(CxxCompile, SuccessGivesTheRegexAndItsGroups)
{
    zq::compile_result r = zq::regex::compile("(a)(b(c))", zq::extended);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.error(), 0);
    EXPECT_EQ(r.message(), "Success");
    EXPECT_TRUE(r->valid());
    // Groups are counted by their parentheses, nested ones included and the whole match left out:
    // (a), (b(c)) and (c) make three.
    EXPECT_EQ(r->groups(), 3u);
    EXPECT_EQ((*r).flags(), zq::extended);
    EXPECT_EQ(must_compile("abc").groups(), 0u);
    EXPECT_EQ(must_compile("").groups(), 0u);
}

TEST(CxxCompile, LongPatternsAreCopiedWhole)
{
    // Longer than the stack buffer used for the terminated copy.
    std::string pattern(1000, 'a');
    // The final b exposes a truncated copy: a pattern cut down to a's would wrongly match the
    // second subject, a thousand a's followed by c.
    pattern += 'b';
    zq::regex re = must_compile(pattern);
    EXPECT_TRUE(re.search("x" + pattern + "y"));
    EXPECT_FALSE(re.search(std::string(1000, 'a') + "c"));
}

TEST(CxxCompile, ConstructorThrowsTheCodeAndMessage)
{
    try {
        // The interval's minimum, 2, exceeds its maximum, 1, so the constructor must throw.
        // Reaching FAIL means that it returned normally.
        zq::regex re("a\\{2,1\\}");
        FAIL() << "no exception";
    } catch (const zq::error &e) {
        EXPECT_EQ(e.code(), REG_BADBR);
        EXPECT_STREQ(e.what(), "Invalid content of \\{\\}");
    }
    zq::regex ok("a+b", zq::extended);
    EXPECT_TRUE(ok.valid());
    EXPECT_TRUE(ok.search("xaab"));
}

TEST(CxxCompile, ErrorMessagesOfCodes)
{
    // Messages can be looked up from the number alone, without a compile result. That includes
    // ZQ_ERR_TOO_BIG, which is not one of the POSIX codes.
    EXPECT_EQ(zq::error_message(0), "Success");
    EXPECT_EQ(zq::error_message(REG_NOMATCH), "No match");
    EXPECT_EQ(zq::error_message(REG_ESPACE), "Memory exhausted");
    EXPECT_EQ(zq::error_message(ZQ_ERR_TOO_BIG), "Regular expression too big");
}

// --- ownership -------------------------------------------------------------

TEST(CxxOwnership, MovesTransferThePatternAndLeaveAnEmptyOne)
{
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
    c = std::move(b);
    EXPECT_FALSE(b.valid()); // NOLINT
    EXPECT_TRUE(c.search("xy"));
    EXPECT_FALSE(c.search("z"));

    // Moving a regex onto itself must keep the pattern. An assignment that released its target
    // first would destroy its own source.
    zq::regex &same = c;
    c = std::move(same);
    EXPECT_TRUE(c.search("xy"));

    zq::regex d = must_compile("q");
    swap(c, d);
    EXPECT_TRUE(c.search("q"));
    EXPECT_TRUE(d.search("xy"));

    std::vector<zq::regex> many;
    for (int i = 0; i < 20; ++i) // growth moves every element
        many.push_back(must_compile(std::string(1, static_cast<char>('a' + i))));
    // Each of the twenty patterns, a to t, must still find its own letter after the vector has
    // grown and moved them.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(many[i].search(std::string(1, static_cast<char>('a' + i))));
}

TEST(CxxOwnership, MovingAfterIterationKeepsTheLookBehindRecord)
{
    // The word context makes later searches use a second record, which
    // must move with the regex and be released once.
    zq::regex a = must_compile("\\<a");
    EXPECT_EQ(all_spans(a, "a a"), (std::vector<span>{{0, 1}, {2, 1}}));
    // The move comes after an iteration that found a second match, so the extra record already
    // exists and has to travel too. In the next subject, "aa a", the a at offset 1 is no word
    // start, which leaves matches at 0 and 3.
    zq::regex b(std::move(a));
    EXPECT_EQ(all_spans(b, "aa a"), (std::vector<span>{{0, 1}, {3, 1}}));
    zq::regex c = must_compile("x");
    c = std::move(b);
    EXPECT_EQ(all_spans(c, "a a"), (std::vector<span>{{0, 1}, {2, 1}}));
}

TEST(CxxOwnership, AdoptTakesARecordFromTheCInterface)
{
    regex_t raw;
    ASSERT_EQ(regcomp(&raw, "b(c)", REG_EXTENDED), 0);
    // adopt empties the caller's record as it takes over, so both pointers are null afterwards and
    // the pattern has a single owner.
    zq::regex re = zq::regex::adopt(raw, zq::extended);
    EXPECT_EQ(raw.tree, nullptr);
    EXPECT_EQ(raw.group_nodes, nullptr);
    regfree(&raw); // harmless: the regex owns what the record held
    auto m = re.search("abc");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->position(1), 2);
    // re_nsub is 2 for the one group in b(c), one more than the number groups() would count.
    EXPECT_EQ(re.native_handle()->re_nsub, 2u);
}

// --- one search ------------------------------------------------------------

TEST(CxxSearch, RegistersOfTheLeftmostLongestMatch)
{
    // At offset 1 the pattern can match "abc" as ab then c, or "abcd" as a then bcd. The longer
    // match wins, and that decides what the groups hold.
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
    // data() exposes the raw registers, which store end offsets: group 2 starts at 2 and is 3
    // long, so it ends at 5.
    EXPECT_EQ(m->data()[2].rm_eo, 5);
}

TEST(CxxSearch, UnsetAndEmptyGroupsDiffer)
{
    // A group that took no part in the match has no value and reports -1 for position and length.
    // An index past the last register, such as 7, gets the same answer instead of an error.
    zq::regex re = must_compile("(a)|b", zq::extended);
    auto m = re.search("b");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0], "b");
    EXPECT_FALSE((*m)[1].has_value());
    EXPECT_EQ(m->position(1), -1);
    EXPECT_EQ(m->length(1), -1);
    EXPECT_FALSE((*m)[7].has_value()); // beyond the registers
    EXPECT_EQ(m->position(7), -1);

    // Here the group did take part but matched nothing, so it has a value, the empty string, at
    // offset 0.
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
    zq::regex dot = must_compile("a.c");
    // The sv suffix keeps the bytes after the NUL; a plain literal would be cut to "xa" when
    // converted to a view.
    auto m = dot.search("xa\0c"sv);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->position(), 1);
    EXPECT_EQ((*m)[0], "a\0c"sv);

    zq::regex after_nul = must_compile("b$");
    // The view's length decides where the text ends, so the NUL at offset 1 neither stops the
    // search nor counts as the end for $.
    EXPECT_TRUE(after_nul.search("a\0b"sv));

    // The view stops before "d": nothing past it is matched, and $ holds
    // at its end.
    std::string buffer = "abcd";
    std::string_view view(buffer.data(), 3);
    EXPECT_FALSE(must_compile("d").search(view));
    auto end = must_compile("c$").search(view);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->position(), 2);

    // A default-constructed view has a null data pointer. It must behave as empty text: the empty
    // pattern matches and "a" does not.
    EXPECT_TRUE(must_compile("").search(std::string_view()));
    EXPECT_FALSE(must_compile("a").search(std::string_view()));
}

TEST(CxxSearch, CompileAndMatchFlags)
{
    EXPECT_TRUE(must_compile("ABC", zq::icase).search("xabcx"));
    EXPECT_FALSE(must_compile("ABC").search("xabcx"));
    EXPECT_TRUE(must_compile("a+", zq::extended | zq::icase).search("AAA"));

    zq::regex line = must_compile("^b", zq::newline);
    auto m = line.search("a\nb");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->position(), 2);
    EXPECT_FALSE(must_compile("^b").search("a\nb"));

    EXPECT_FALSE(must_compile("^a").search("a", zq::notbol));
    EXPECT_FALSE(must_compile("a$").search("a", zq::noteol));
    EXPECT_FALSE(must_compile("^a$").search("a", zq::notbol | zq::noteol));
    // notbol and noteol affect the anchors alone, so a pattern without any still matches.
    EXPECT_TRUE(must_compile("a").search("a", zq::notbol | zq::noteol));

    zq::match out;
    // This overload returns a code and fills in the caller's match, where the other one returns an
    // optional.
    EXPECT_EQ(must_compile("q").search("abc", out), REG_NOMATCH);
    EXPECT_EQ(must_compile("b").search("abc", out), 0);
    EXPECT_EQ(out.position(), 1);
}

TEST(CxxSearch, NosubMatchesWithoutRegisters)
{
    zq::regex re = must_compile("(b+)", zq::extended | zq::nosub);
    auto m = re.search("abbc");
    ASSERT_TRUE(m);
    // The optional still has a value, which tells a match from no match, but the match carries no
    // registers. Even register 0 is unset.
    EXPECT_EQ(m->size(), 0u);
    EXPECT_EQ(m->position(0), -1);
    EXPECT_FALSE((*m)[0].has_value());
    EXPECT_FALSE(re.search("ac"));
    // No end to go on from: one match at most.
    EXPECT_EQ(all_spans(re, "abbcbb").size(), 1u);
}

TEST(CxxSearch, SearchFromAnOffset)
{
    zq::regex re = must_compile("b");
    zq::match m;
    // The search starts at offset 2 and so passes over the b at 1, but the position reported, 3,
    // counts from the start of the whole text.
    ASSERT_EQ(re.search("abab", 2, m), 0);
    EXPECT_EQ(m.position(), 3);
    EXPECT_EQ(m.subject(), "abab");
    // An offset equal to the length is a valid start at the end of the text, where the empty
    // pattern can still match. One beyond it, such as 9, gives REG_NOMATCH.
    EXPECT_EQ(re.search("abab", 4, m), REG_NOMATCH);
    EXPECT_EQ(re.search("abab", 9, m), REG_NOMATCH);
    EXPECT_EQ(must_compile("").search("ab", 2, m), 0);
    EXPECT_EQ(m.position(), 2);
    // The text before the offset does not begin a line, but the word
    // contexts still see it.
    EXPECT_EQ(must_compile("^b").search("ab", 1, m), REG_NOMATCH);
    // The a before the offset makes b the middle of a word, so \< fails. In "a b" a space precedes
    // b, and the match is at 2.
    EXPECT_EQ(must_compile("\\<b").search("ab", 1, m), REG_NOMATCH);
    EXPECT_EQ(must_compile("\\<b").search("a b", 1, m), 0);
    EXPECT_EQ(m.position(), 2);
}

// --- all matches -----------------------------------------------------------

struct iteration {
    std::string_view pattern;
    zq::compile_flags flags;
    std::string_view text;
    std::vector<span> spans;
};

TEST(CxxAll, NonOverlappingMatchesLeftToRight)
{
    // For x* on "axxb", the empty match at 0 moves the search on to 1, where "xx" is found. The
    // search resumes at 3, matches empty before b, steps to 4 and matches empty at the end. An
    // empty match directly after a non-empty one is therefore reported.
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

TEST(CxxAll, LaterMatchesReportGroupsAsOffsetsIntoTheText)
{
    // Both with and without the look-behind record.
    for (std::string_view pattern : {"(a)(b)?", "\\<(a)(b)?"}) {
        zq::regex re = must_compile(pattern, zq::extended);
        std::vector<zq::match> found;
        for (const zq::match &m : re.all("ab a"))
            found.push_back(m);
        ASSERT_EQ(found.size(), 2u) << pattern;
        EXPECT_EQ(found[0].position(0), 0);
        EXPECT_EQ(found[0].position(2), 1);
        // The subject is the whole text, not the remainder that the later search ran over, so
        // offsets and subject stay in step.
        EXPECT_EQ(found[1].subject(), "ab a");
        EXPECT_EQ(found[1].position(0), 3) << pattern;
        EXPECT_EQ(found[1].length(0), 1) << pattern;
        EXPECT_EQ(found[1].position(1), 3) << pattern;
        EXPECT_EQ(found[1][1], "a");
        // Group 2 was set by the first match, "ab", but takes no part in the second, and its old
        // value must not carry over.
        EXPECT_FALSE(found[1][2].has_value()) << pattern;
    }
    // In "xaabaa" the word starts with x, so \< rules out the a's inside it. The matches are "aba"
    // and "aabaa", with groups "a" and "aa".
    zq::regex backref = must_compile("\\<\\(a*\\)b\\1");
    std::vector<std::string_view> groups;
    for (const zq::match &m : backref.all("aba xaabaa aabaa"))
        groups.push_back(*m[1]);
    EXPECT_EQ(groups, (std::vector<std::string_view>{"a", "aa"}));
}

TEST(CxxAll, IteratorsCompareAndStep)
{
    zq::regex re = must_compile("a");
    zq::match_range none = re.all("bbb");
    EXPECT_TRUE(none.begin() == none.end());

    zq::match_range range = re.all("aba");
    zq::match_range::iterator it = range.begin();
    ASSERT_TRUE(it != range.end());
    EXPECT_EQ(it->position(), 0);
    // Post-increment returns a copy that keeps the earlier match: before stays at 0 while the
    // iterator itself moves on to 2.
    zq::match_range::iterator before = it++;
    EXPECT_EQ(before->position(), 0);
    EXPECT_EQ((*it).position(), 2);
    ++it;
    EXPECT_TRUE(it == range.end());
    // Running out of matches is the normal end of the iteration and leaves the status at 0.
    EXPECT_EQ(range.status(), 0);

    // Iterating with an empty regex yields no matches and is not an error either, since all_spans
    // also expects a status of 0.
    zq::regex empty; // holds no pattern
    EXPECT_TRUE(all_spans(empty, "abc").empty());
}

} // namespace
