// SPDX-License-Identifier: MIT
// zq.hpp in a translation unit that also has the C library's <regex.h>:
// each interface keeps its own types and constants, and each answers as
// itself.
#include <regex.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <type_traits>

#include <zq.hpp>

#ifdef ZQPOSIX_H
#error "zq.hpp brought in zqposix.h next to <regex.h>"
#endif

static_assert(!std::is_same_v<regex_t, zq_regex>, "regex_t is the C library's here");
static_assert(std::is_same_v<decltype(zq::regex().native_handle()), const zq_regex *>);

namespace
{

// This program links zqlib, yet regcomp here is the C library's: zqlib
// keeps the unprefixed names for programs linked against them before, as
// a version that no new link takes.  The record sits in a larger one whose
// tail would show zqlib's far larger regex_t written into it.
TEST(BesideLibcRegex, BothInterfacesAnswerAsThemselves)
{
    using namespace std::string_view_literals;

    auto re = zq::regex::compile("x(a|ab)(c|bcd)", zq::extended);
    ASSERT_TRUE(re) << re.message();
    EXPECT_EQ(re->groups(), 2u);
    // Register 0 counts in zqlib's re_nsub; the C library counts groups.
    EXPECT_EQ(re->native_handle()->re_nsub, 3u);
    auto m = re->search("_xabcd_"sv);
    ASSERT_TRUE(m);
    EXPECT_EQ(*(*m)[0], "xabcd");
    EXPECT_EQ(*(*m)[1], "a");
    EXPECT_EQ(*(*m)[2], "bcd");
    EXPECT_EQ(zq::error_message(REG_NOMATCH), "No match");

    struct {
        regex_t re;
        unsigned char tail[512];
    } theirs;
    std::memset(theirs.tail, 0xa5, sizeof theirs.tail);
    auto tail_clean = [&] {
        for (unsigned char c : theirs.tail)
            if (c != 0xa5)
                return false;
        return true;
    };
    ASSERT_EQ(regcomp(&theirs.re, "x(a|ab)(c|bcd)", REG_EXTENDED), 0);
    EXPECT_TRUE(tail_clean());
    EXPECT_EQ(theirs.re.re_nsub, 2u);
    regmatch_t regs[3];
    ASSERT_EQ(regexec(&theirs.re, "_xabcd_", 3, regs, 0), 0);
    EXPECT_EQ(regs[0].rm_so, m->position(0));
    EXPECT_EQ(regs[0].rm_eo - regs[0].rm_so, m->length(0));
    EXPECT_EQ(regexec(&theirs.re, "_xab_", 0, nullptr, 0), REG_NOMATCH);
    char message[64];
    regerror(REG_EBRACK, &theirs.re, message, sizeof message);
    EXPECT_NE(std::string_view(message), zq::error_message(REG_EBRACK));
    regfree(&theirs.re);
    EXPECT_TRUE(tail_clean());

    EXPECT_FALSE(re->search("_xab_"sv));
}

} // namespace
