// SPDX-License-Identifier: MIT
/*
 * zqgrep's characters: its decoder must call an encoding error exactly
 * what the C library's C.UTF-8 decoder calls one (a line is printed when
 * it decodes there), and -w must see the characters beside a match.
 */
#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "zqgrep.h"

namespace zqgrep
{
options opt;
}

namespace
{

using zqgrep::char_length;

class C_utf8 : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved_ = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
            GTEST_SKIP() << "no C.UTF-8 locale on this system";
        zqgrep::opt.utf8 = true;
    }
    void TearDown() override
    {
        std::setlocale(LC_ALL, saved_.c_str());
        zqgrep::opt.utf8 = false;
    }

    /* The C library's length of the character at s (0: an encoding
     * error, or too short), and its value. */
    static std::size_t library_length(const std::string &s, char32_t &value)
    {
        std::mbstate_t state{};
        wchar_t wc = 0;
        std::size_t n = std::mbrtowc(&wc, s.data(), s.size(), &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2))
            return 0;
        value = static_cast<char32_t>(wc);
        return n == 0 ? 1 : n; // the NUL character
    }

    void expect_same(const std::string &s)
    {
        char32_t want = 0, got = 0;
        std::size_t n = library_length(s, want);
        ASSERT_EQ(n, char_length(s.data(), s.size(), &got)) << bytes(s);
        if (n != 0) {
            ASSERT_EQ(want, got) << bytes(s);
        }
    }

    static std::string bytes(const std::string &s)
    {
        std::string text;
        for (unsigned char c : s) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x ", c);
            text += hex;
        }
        return text;
    }

    std::string saved_;
};

TEST_F(C_utf8, DecodesEveryShortSequenceAsTheCLibraryDoes)
{
    // Every sequence of one to three bytes: the forms, their overlong
    // forms, the surrogates, and every way to end one too soon.
    for (int a = 0; a < 256; ++a) {
        expect_same(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) {
            std::string two{static_cast<char>(a), static_cast<char>(b)};
            expect_same(two);
            if (a >= 0xe0 && a < 0xf0)
                for (int c = 0; c < 256; ++c)
                    expect_same(two + static_cast<char>(c));
        }
    }
}

TEST_F(C_utf8, DecodesTheLongFormsAsTheCLibraryDoes)
{
    // Four to six bytes: every lead and second byte, the rest at the edges
    // of the continuation bytes and beyond them.
    const unsigned char rest[] = {0x00, 0x41, 0x7f, 0x80, 0x81, 0xbf, 0xc0, 0xff};
    for (int a = 0xf0; a < 0x100; ++a)
        for (int b = 0; b < 256; ++b)
            for (unsigned char c : rest)
                for (unsigned char d : rest) {
                    std::string s{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                  static_cast<char>(d)};
                    expect_same(s);
                    expect_same(s + '\x80');
                    expect_same(s + "\xbf\xbf");
                    expect_same(s + static_cast<char>(c) + "\x80");
                }
}

TEST_F(C_utf8, FindsTheEncodingErrorsOfAText)
{
    struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII text that runs past eight bytes", true},
        {"caf\xc3\xa9", true},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e and more", true},
        {"seven b\xc3\xa9", true},          // a character across the eight-byte step
        {"0123456\xf0\x9f\x98\x80", true},  // four bytes beginning at the step's last
        {"01234567\xf4\x90\x80\x80", true}, // beyond U+10FFFF, as the C library takes it
        {"caf\xe9 cr\xe8me", false},        // Latin-1
        {"abcdefgh\x80", false},            // a lone continuation byte after the step
        {"truncated \xe2\x82", false},      // at the end
        {"truncated \xe2\x82 in the middle", false},
        {"overlong \xc0\xaf", false},
        {"surrogate \xed\xa0\x80", false},
        {"\xfe\xff", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.valid, zqgrep::valid_text(c.text)) << bytes(c.text);
}

TEST_F(C_utf8, SeesTheCharactersBesideAPosition)
{
    struct {
        const char *text;
        std::size_t at;
        bool before, at_word;
    } cases[] = {
        {"foo bar", 3, true, false},
        {"foo bar", 4, false, true},
        {"caf\xc3\xa9x", 5, true, true},  // é before: a letter
        {"caf\xc3\xa9", 3, true, true},   // é at
        {"\xe6\x97\xa5x", 3, true, true}, // an ideograph is a letter
        {"a\xe2\x80\x94"
         "b",
         4, false, true}, // an em dash
        {"a\xe2\x80\x94"
         "b",
         1, true, false},
        {"\xf0\x9f\x98\x80x", 4, false, true}, // an emoji is none
        {"cafe\xcc\x81", 4, true, false},      // a combining mark is none
        {"x\xa9y", 2, false, true},            // a lone continuation byte
        {"x\xa9y", 1, true, false},
        {"x\xc3y", 2, false, true}, // a lead without its continuation
        {"\x80\x80\x80\x80\x80\x80\x80y", 7, false, true},
        {"_\xd9\xa0", 1, true, true}, // an Arabic-Indic digit
        {"", 0, false, false},
    };
    for (const auto &c : cases) {
        std::string_view text(c.text);
        EXPECT_EQ(c.before, zqgrep::word_before(text, c.at)) << bytes(c.text) << "at " << c.at;
        EXPECT_EQ(c.at_word, zqgrep::word_at(text, c.at)) << bytes(c.text) << "at " << c.at;
    }
    // Byte mode: a byte above ASCII is no word byte, and steps are bytes.
    zqgrep::opt.utf8 = false;
    EXPECT_FALSE(zqgrep::word_before("caf\xc3\xa9x", 5));
    EXPECT_FALSE(zqgrep::word_at("caf\xc3\xa9", 3));
    EXPECT_EQ(4u, zqgrep::next_char("caf\xc3\xa9", 3));
}

TEST_F(C_utf8, StepsOneCharacterAtATime)
{
    std::string_view text("a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\x80z");
    std::size_t steps[] = {1, 3, 6, 10, 11, 12, 13};
    std::size_t at = 0;
    for (std::size_t want : steps) {
        at = zqgrep::next_char(text, at);
        EXPECT_EQ(want, at);
    }
}

} // namespace
