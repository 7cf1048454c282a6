// SPDX-License-Identifier: MIT
// The UTF-8 mode: classes against the C library's C.UTF-8 locale over
// every code point, the compiled byte sets against their tables, invalid
// bytes, case folding, back references and word contexts by character.
#include <gtest/gtest.h>

#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "speed_compare.hpp"
#include "zqint.h"
#include "syntax/zqutf8.h"

namespace {

using Register = struct zq_regmatch;

constexpr uint32_t kLast = 0x10FFFF;

bool scalar(uint32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= kLast); }

std::string encode(uint32_t c)
{
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | c >> 6);
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | c >> 12);
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | c >> 18);
        s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// Register 0 and 1 of a match, "no match", or "compile N".
std::string match(const std::string &pattern, int cflags, const std::string &subject,
                  int eflags = 0)
{
    zq_regex re;
    const int rc = zq_posix_regcomp(&re, pattern.c_str(), cflags);
    if (rc) {
        zq_posix_regfree(&re);
        return "compile " + std::to_string(rc);
    }
    Register m[2];
    const int e = zq_posix_regnexec(&re, static_cast<int>(subject.size()), subject.data(), 2, m,
                                    eflags);
    zq_posix_regfree(&re);
    if (e)
        return "no match";
    std::string out = "(" + std::to_string(m[0].rm_so) + "," + std::to_string(m[0].rm_eo) + ")";
    if (m[1].rm_so >= 0)
        out += "(" + std::to_string(m[1].rm_so) + "," + std::to_string(m[1].rm_eo) + ")";
    return out;
}

const char *const kClassNames[12] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                     "lower", "print", "punct", "space", "upper", "xdigit"};

int (*const kClassTests[12])(wint_t) = {iswalnum, iswalpha, iswblank, iswcntrl,
                                        iswdigit, iswgraph, iswlower, iswprint,
                                        iswpunct, iswspace, iswupper, iswxdigit};

// Characters whose properties Unicode 15.0 changed (Other_Alphabetic,
// Other_Lowercase); a C library on an earlier version still has the old ones.
const uint32_t kChangedIn15[] = {0x0C04, 0x0F82, 0x0F83, 0x10FC, 0x11080,
                                 0x11081, 0xA7F2, 0xA7F3, 0xA7F4, 0xAB69};

bool changed_lately(uint32_t c)
{
    for (uint32_t x : kChangedIn15)
        if (x == c)
            return true;
    return zq_cp_table_has(&zq_uni_recent, c);
}

TEST(Utf8Classes, FollowTheCLibraryOverEveryCodePoint)
{
    locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    ASSERT_NE(utf8, static_cast<locale_t>(0)) << "no C.UTF-8 locale";
    locale_t before = uselocale(utf8);
    for (int k = 0; k < 12; ++k) {
        std::vector<std::string> wrong;
        for (uint32_t c = 0; c <= kLast; ++c) {
            if (!scalar(c) || changed_lately(c))
                continue;
            const bool theirs = kClassTests[k](static_cast<wint_t>(c)) != 0;
            if (theirs != zq_cp_table_has(&zq_uni_classes[k], c) && wrong.size() < 8) {
                char hex[16];
                snprintf(hex, sizeof hex, "U+%04X", c);
                wrong.push_back(hex);
            }
        }
        EXPECT_TRUE(wrong.empty()) << kClassNames[k] << " differs at " << ::testing::PrintToString(wrong);
    }
    // The word characters are alnum and _.
    for (uint32_t c = 0; c <= kLast; ++c) {
        if (scalar(c) && !changed_lately(c)) {
            ASSERT_EQ(zq_cp_table_has(&zq_uni_word_table, c), c == '_' || iswalnum(c) != 0) << c;
        }
    }
    uselocale(before);
    freelocale(utf8);
}

// Every character of the class in a row must match ^[[:c:]]*$, every other
// one ^[^[:c:]]*$: the byte sets the compiler makes cover the table
// exactly, for all four lengths of encoding.
std::string characters(const zq_cp_table *table, bool inside)
{
    std::string s;
    for (uint32_t c = 1; c <= kLast; ++c)
        if (scalar(c) && c != '\n' && zq_cp_table_has(table, c) == inside)
            s += encode(c);
    return s;
}

bool whole(const std::string &pattern, const std::string &subject)
{
    zq_regex re;
    if (zq_posix_regcomp(&re, pattern.c_str(), ZQ_REG_EXTENDED | ZQ_REG_UTF8) != 0)
        return false;
    Register m[1];
    const bool ok = zq_posix_regnexec(&re, static_cast<int>(subject.size()), subject.data(), 1,
                                      m, 0) == 0 &&
                    m[0].rm_so == 0 && m[0].rm_eo == static_cast<int>(subject.size());
    zq_posix_regfree(&re);
    return ok;
}

TEST(Utf8Classes, CompiledSetsCoverTheirTablesExactly)
{
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(kClassNames[k]);
        const std::string name = std::string("[:") + kClassNames[k] + ":]";
        EXPECT_TRUE(whole("^[" + name + "]*$", characters(&zq_uni_classes[k], true)));
        EXPECT_TRUE(whole("^[^" + name + "]*$", characters(&zq_uni_classes[k], false)));
        // A list that is more than the class alone is built apart.
        EXPECT_TRUE(whole("^[" + name + "\\n]*$", characters(&zq_uni_classes[k], true)));
    }
    EXPECT_TRUE(whole("^\\w*$", characters(&zq_uni_word_table, true)));
    EXPECT_TRUE(whole("^\\W*$", characters(&zq_uni_word_table, false)));
    EXPECT_TRUE(whole("^\\s*$", characters(&zq_uni_classes[9], true)));
    EXPECT_TRUE(whole("^\\S*$", characters(&zq_uni_classes[9], false)));
    const zq_cp_table none = {nullptr, 0};
    EXPECT_TRUE(whole("^.*$", characters(&none, false)));
}

// ---- invalid bytes -------------------------------------------------------------------

const char *const kInvalid[] = {
    "\x80",             // a lone continuation byte
    "\xC0\xAF",         // an overlong /
    "\xE0\x80\xAF",     // another
    "\xED\xA0\x80",     // a surrogate
    "\xF4\x90\x80\x80", // past U+10FFFF
    "\xF5\x80\x80\x80", // a byte no character starts with
    "\xE6\x97",         // a character cut short
    "\xFF",
};

TEST(Utf8InvalidBytes, NoSetMatchesThemButTheyMatchThemselves)
{
    const char *const sets[] = {".", "[^a]", "[[:print:]]", "[^[:alpha:]]", "\\W", "[\xc2\x80-\xf4\x8f\xbf\xbf]"};
    for (const char *bytes : kInvalid) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
        for (const char *set : sets)
            EXPECT_EQ(match(set, ZQ_REG_EXTENDED | ZQ_REG_UTF8, bytes), "no match") << set;
        const std::string subject = std::string("a") + bytes + "b";
        const std::string span = "(1," + std::to_string(1 + strlen(bytes)) + ")";
        EXPECT_EQ(match(bytes, ZQ_REG_EXTENDED | ZQ_REG_UTF8, subject), span);
        EXPECT_EQ(match(std::string("a") + bytes + "b", ZQ_REG_EXTENDED | ZQ_REG_UTF8 | ZQ_REG_ICASE,
                        "A" + std::string(bytes) + "B"),
                  "(0," + std::to_string(2 + strlen(bytes)) + ")");
    }
    // In a list an invalid byte is a member by itself.
    EXPECT_EQ(match("[\xff" "a]+", ZQ_REG_EXTENDED | ZQ_REG_UTF8, "x\xff" "a\xff"), "(1,4)");
    // Characters either side of an invalid byte are whole characters.
    EXPECT_EQ(match(".\xff.", ZQ_REG_EXTENDED | ZQ_REG_UTF8, "\xc3\xa9\xff\xe6\x97\xa5"), "(0,6)");
}

// ---- the dialect ---------------------------------------------------------------------

struct Row {
    const char *pattern;
    int cflags;
    const char *subject;
    const char *expect;
};

constexpr int E = ZQ_REG_EXTENDED, U = ZQ_REG_UTF8, I = ZQ_REG_ICASE, N = ZQ_REG_NEWLINE;

const Row kRows[] = {
    // . and negated lists take whole characters; offsets stay in bytes.
    {"caf.", E | U, "caf\xc3\xa9", "(0,5)"},
    {"caf.", E, "caf\xc3\xa9", "(0,4)"},
    {"^.{8}$", E | U, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88", "(0,24)"},
    {"a[^b]c", E | U, "a\xf0\x9f\x98\x80" "c", "(0,6)"},
    {"x.y", E | U | N, "x\ny", "no match"},
    {"x[^a]y", E | U | N, "x\ny", "no match"},
    {"x.y", E | U, "x\ny", "(0,3)"},
    // Multibyte members, and ranges by code point.
    {"[\xc3\xa9\xe6\x97\xa5]+", E | U, "a\xe6\x97\xa5\xc3\xa9" "b", "(1,6)"},
    {"[\xce\xb1-\xcf\x89]+", E | U, "A\xce\xb1\xce\xbb\xcf\x89\xce\xa9", "(1,7)"},
    {"[\xc3\xa0-\xc3\xbf]+", E | U, "\xc3\x9f\xc3\xa0\xc3\xbf", "(2,6)"},
    {"[a-\xf0\x9f\x98\x80]", E | U, "\xf0\x9f\x98\x81\xf0\x9f\x98\x80", "(4,8)"},
    {"[\xcf\x89-\xce\xb1]", E | U, "a", "compile 11"},
    // A repetition takes the whole character before it.
    {"\xc3\xa9+", E | U, "\xc3\xa9\xc3\xa9\xc3\xa9", "(0,6)"},
    {"\xc3\xa9+", E, "\xc3\xa9\xa9\xa9", "(0,4)"},
    {"\xc3\xa9\\{2\\}", U, "\xc3\xa9\xc3\xa9", "(0,4)"},
    // Classes and \w by Unicode.
    {"[[:alpha:]]+", E | U, "12\xc3\xb1" "and\xc3\xba" "3", "(2,9)"},
    {"[[:upper:]]+", E | U, "a\xce\xa3\xce\xa9" "b", "(1,5)"},
    {"[[:digit:]]+", E | U, "\xd9\xa3" "42", "(2,4)"},
    {"[[:space:]]", E | U, "a\xc2\xa0\xe3\x80\x80", "(3,6)"},
    {"[[:punct:]]", E | U, "a\xc2\xbf", "(1,3)"},
    {"\\w+", E | U, "\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1!", "(0,10)"},
    {"\\W", E | U, "\xce\xa9\xe2\x80\x94", "(2,5)"},
    {"\\s+", E | U, "a\xe3\x80\x80\xe2\x80\xa8 b", "(1,8)"},
    {"\\s", E | U, "a\xc2\xa0", "no match"},
    {"\\S+", E | U, " \xd0\xb6\xc2\xa0\xff ", "(1,5)"},
    // Word contexts by character.
    {"\\<\xc3\xa9", E | U, "a\xc3\xa9 \xc3\xa9", "(4,6)"},
    {"\xc3\xa9\\>", E | U, "\xc3\xa9" "a \xc3\xa9", "(4,6)"},
    {"\\bb", E | U, "\xc3\xa9" "b b", "(4,5)"},
    {"\\Bb", E | U, "\xc3\xa9" "b b", "(2,3)"},
    {"\\bb", E, "\xc3\xa9" "b b", "(2,3)"},
    {"\\<\\w+\\>", E | U, "\xc2\xbf\xd0\xb6\xd0\xb8\xd0\xb2?", "(2,8)"},
    {"a\\b", E | U, "a\xff", "(0,1)"},
    // Case folding by Unicode's simple folding.
    {"\xc3\xa9lan", E | U | I, "\xc3\x89LAN", "(0,5)"},
    {"\xc3\xa9lan", E | I, "\xc3\x89lan", "no match"},
    {"\xcf\x83+", E | U | I, "\xce\xa3\xcf\x83\xcf\x82" "x", "(0,6)"},
    {"k", E | U | I, "\xe2\x84\xaa", "(0,3)"},
    {"\xe2\x84\xaa", E | U | I, "xK", "(1,2)"},
    {"s", E | U | I, "\xc5\xbf", "(0,2)"},
    {"[a-z]+", E | U | I, "\xe2\x84\xaa" "AY", "(0,5)"},
    {"[[:lower:]]+", E | U | I, "\xce\xa3\xce\xb1", "(0,4)"},
    {"[^\xc3\xa9]", E | U | I, "\xc3\x89" "a", "(2,3)"},
    // Back references: bytes, and folded characters under REG_ICASE.
    {"(\xc3\xa9)\\1", E | U, "\xc3\xa9\xc3\x89\xc3\xa9\xc3\xa9", "(4,8)(4,6)"},
    {"(\xc3\xa9)\\1", E | U | I, "\xc3\xa9\xc3\x89", "(0,4)(0,2)"},
    {"(k+)\\1", E | U | I, "kK\xe2\x84\xaa" "k", "(0,6)(0,2)"},
    {"(.)\\1", E | U | I, "\xcf\x82\xce\xa3", "(0,4)(0,2)"},
    {"(.)\\1", E | U | I, "\xcf\x82\xce\xa4", "no match"},
    {"^(.*)\\1$", E | U | I, "\xc3\xa9\xc3\xa0\xc3\x89\xc3\x80", "(0,8)(0,4)"},
    // An invalid sequence in the pattern is a literal byte.
    {"\xe6\x97", E | U, "\xe6\x97\xa5", "(0,2)"},
    {"\\\xc3\xa9", E | U, "\xc3\xa9", "(0,2)"},
};

TEST(Utf8Dialect, Table)
{
    for (const Row &r : kRows) {
        SCOPED_TRACE(::testing::PrintToString(std::string(r.pattern)) + " on " +
                     ::testing::PrintToString(std::string(r.subject)));
        EXPECT_EQ(match(r.pattern, r.cflags, r.subject), r.expect);
    }
}

// regexec from an offset inside the subject sees whole characters on both
// sides of it for word contexts.
TEST(Utf8Dialect, WordContextsLookAcrossTheSearchedStretch)
{
    zq_regex re;
    ASSERT_EQ(zq_posix_regcomp(&re, "\\<x", ZQ_REG_EXTENDED | ZQ_REG_UTF8), 0);
    const std::string s = "\xd0\xb6x x";
    Register m[1];
    ASSERT_EQ(zq_posix_regnexec(&re, static_cast<int>(s.size()), s.data(), 1, m, 0), 0);
    EXPECT_EQ(m[0].rm_so, 4);
    zq_posix_regfree(&re);
}

// The engine's own parser takes the flag, and a lone character is one
// piece, not a chain of byte pieces, under an operator.
TEST(Utf8Engine, ParserFlagMakesOneCharacterOnePiece)
{
    zq_rexp_node_t *tree = nullptr;
    const unsigned char pattern[] = "\xc3\xa9*";
    ASSERT_EQ(zq_parse(&tree, pattern, 3, ZQ_SYNTAX_ERE_DEFAULT | ZQ_SYNTAX_UTF8, 256, nullptr), 0);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->type, r_star);
    ASSERT_EQ(tree->left->type, r_concat);
    zq_free_rexp(tree);
    ASSERT_EQ(zq_parse(&tree, pattern, 3, ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr), 0);
    EXPECT_EQ(tree->type, r_concat);
    zq_free_rexp(tree);
    EXPECT_STREQ(zq_unicode_version, "15.0.0");
}

// The shortcuts that take UTF-8 patterns (the capture over ASCII
// stretches, strings of characters found by a run of their sets) answer
// as the plain walk does, on ASCII and on other text, every match in turn.
TEST(Utf8SpeedPaths, AnswerAsThePlainWalk)
{
    const std::string filler = "the quick brown fox jumps over the lazy dog; ";
    const std::string kelvin = "\xe2\x84\xaa", longs = "\xc5\xbf";
    struct Case {
        const char *pattern;
        int cflags;
        std::string subject;
    };
    const Case cases[] = {
        // Strings of characters: a first character of several ways, a run
        // of sets after it, matches whose windows overlap.
        {"keep the lazy dog", E | U | I, filler + "KEEP THE LAZY DOG " + kelvin + "eep the lazy dog"},
        {"skip quickly over it", E | U | I,
         filler + longs + "kip quickly over it, " + filler + "sKIP QUICKLY OVER IT"},
        {"kk over the lazy dog", E | U | I, filler + "k" + kelvin + "kk over the lazy dog" + filler},
        {"\xc3\xa9t\xc3\xa9 over the lazy dog", E | U | I,
         filler + "\xc3\x89T\xc3\x89 OVER THE LAZY DOG" + filler},
        {"ks over the lazy dog!", E | U | I, filler + "kS OVER THE LAZY DOG" + filler},
        // The capture over ASCII stretches, and over others.
        {"([[:alpha:]]+) ([[:alpha:]]+)$", E | U, filler + "caf\xc3\xa9 ol\xc3\xa9"},
        {"([[:alpha:]]+) ([[:alpha:]]+)$", E | U, filler + "cafe ole"},
        {"([^[:space:]]+)@([[:alnum:]]+)", E | U, "mail ann@example or \xc3\xa9ve@\xce\xb1\xce\xb2 x"},
        {"(\\w+)-(\\w*)", E | U | I, "ab-cd \xd0\xb6-\xd0\xb8 K-" + kelvin},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        zqtest::Compiled p(c.pattern, c.cflags);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(zqtest::both_ways_differ(p, c.subject, {0, ZQ_REG_NOTBOL}), "");
    }
    // And where the answer is known.
    EXPECT_EQ(match("keep the lazy dog", E | U | I, filler + kelvin + "EEP THE LAZY DOG"),
              "(45,64)");
    EXPECT_EQ(match("kk over the lazy dog", E | U | I, filler + "k" + kelvin + "kk over the lazy dog"),
              "(49,69)");
}

// On ASCII text UTF-8 mode answers as byte mode does, every match in
// turn, but for back references under REG_ICASE (folded in UTF-8 mode).
TEST(Utf8Dialect, AsciiTextAnswersAsInByteMode)
{
    const char *const atoms[] = {"[[:alpha:]]", "[^[:space:]]", "\\w", "\\W", ".", "(", "(", ")",
                                 ")", "+", "*", "?", "a", "b", " ", "[a-c]", "[^b]", "|", "\\<",
                                 "\\>", "\\b", "$", "^", "k", "s", "\\1", "{1,2}", "[[:upper:]]"};
    const char *const letters[] = {"a", "b", " ", "A", "B", "k", "K", "s", "1", "-", "\n", "_"};
    std::mt19937 rng(20270104);
    auto pick = [&rng](const auto &from) {
        return from[rng() % (sizeof from / sizeof from[0])];
    };
    for (int i = 0; i < 4000; ++i) {
        std::string pattern, subject;
        for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k)
            pattern += pick(atoms);
        for (int k = static_cast<int>(rng() % 30); k > 0; --k)
            subject += pick(letters);
        const int cflags = E | (rng() % 3 ? 0 : I) | (rng() % 4 ? 0 : N);
        if ((cflags & I) && pattern.find("\\1") != std::string::npos)
            continue;
        zqtest::Compiled bytes(pattern, cflags), utf8(pattern, cflags | U);
        ASSERT_EQ(bytes.rc, utf8.rc) << pattern;
        if (bytes.rc)
            continue;
        ASSERT_EQ(zqtest::exec_all_with(bytes, subject, 1), zqtest::exec_all_with(utf8, subject, 1))
            << pattern << " on " << ::testing::PrintToString(subject) << " cflags " << cflags;
    }
}

// Threads compiling the shared classes at once all get whole sets.
TEST(Threads, Utf8SharedClassesAreMadeSafelyFromManyThreads)
{
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &ok] {
            const char *const patterns[] = {"[[:graph:]]+", "[^[:punct:]]+", "\\w+", ".+"};
            int good = 0;
            for (const char *p : patterns)
                good += match(p, ZQ_REG_EXTENDED | ZQ_REG_UTF8, "\xe6\x97\xa5\xce\xa9") == "(0,5)";
            ok[static_cast<size_t>(t)] = good;
        });
    for (std::thread &t : threads)
        t.join();
    for (int good : ok)
        EXPECT_EQ(good, 4);
}

} // namespace
