// SPDX-License-Identifier: MIT
// zq::utf8 through the C++ interface: whole characters in every search,
// from an offset inside the text too, where the word contexts and folded
// back references look at the characters before it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <zq.hpp>

namespace
{

std::vector<std::string> pieces(const zq::regex &re, std::string_view text)
{
    std::vector<std::string> out;
    for (const zq::match &m : re.all(text))
        out.emplace_back(*m[0]);
    return out;
}

TEST(PubUtf8, AllMatchesAreWholeCharacters)
{
    zq::compile_result r = zq::regex::compile(".", zq::extended | zq::utf8);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(pieces(*r, "a\xce\xb2\xe6\x97\xa5\xf0\x9f\x98\x80"),
              (std::vector<std::string>{"a", "\xce\xb2", "\xe6\x97\xa5", "\xf0\x9f\x98\x80"}));
    zq::compile_result bytes = zq::regex::compile(".", zq::extended);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(pieces(*bytes, "\xce\xb2").size(), 2u);
}

TEST(PubUtf8, SearchFromAnOffsetSeesTheCharacterBefore)
{
    zq::compile_result r = zq::regex::compile("\\<\\w", zq::extended | zq::utf8);
    ASSERT_TRUE(r) << r.message();
    zq::match m;
    // From 2, just after ж: x is inside a word.
    ASSERT_EQ(r->search("\xd0\xb6x y", 2, m), 0);
    EXPECT_EQ(m.position(0), 4);
}

TEST(PubUtf8, FoldedBackReferenceFromAnOffset)
{
    zq::compile_result r = zq::regex::compile("\\<(\xcf\x83+)\\1", zq::extended | zq::utf8 | zq::icase);
    ASSERT_TRUE(r) << r.message();
    zq::match m;
    ASSERT_EQ(r->search("\xce\xb1\xcf\x83\xcf\x83 \xce\xa3\xcf\x82!", 1, m), 0);
    EXPECT_EQ(m.position(0), 7);
    EXPECT_EQ(m.length(0), 4);
    EXPECT_EQ(r->replace_all("\xce\xa3\xcf\x82 x", "<\\1>"), "<\xce\xa3> x");
}

} // namespace
