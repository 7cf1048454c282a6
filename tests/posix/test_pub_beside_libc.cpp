// SPDX-License-Identifier: MIT
// zq.hpp in a translation unit that also has the C library's <regex.h>:
// each interface keeps its own types and constants, and each answers as
// itself.
#include <regex.h>

#include <dlfcn.h>

#include <gtest/gtest.h>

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

// This program links zqlib, whose regcomp and friends come before the C
// library's at link time, so a plain call of regcomp here would reach
// zqlib with the C library's smaller regex_t.  The C library's own
// functions are taken from it directly.
struct libc_regex {
    decltype(&::regcomp) comp = nullptr;
    decltype(&::regexec) exec = nullptr;
    decltype(&::regfree) free = nullptr;
};

libc_regex libc_functions()
{
    libc_regex f;
#ifdef __GLIBC__
    void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (libc != nullptr) {
        f.comp = reinterpret_cast<decltype(f.comp)>(dlsym(libc, "regcomp"));
        f.exec = reinterpret_cast<decltype(f.exec)>(dlsym(libc, "regexec"));
        f.free = reinterpret_cast<decltype(f.free)>(dlsym(libc, "regfree"));
    }
#endif
    return f;
}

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

    libc_regex libc = libc_functions();
    if (libc.comp == nullptr || libc.exec == nullptr || libc.free == nullptr)
        GTEST_SKIP() << "the C library's regex functions are not at hand";
    regex_t theirs;
    ASSERT_EQ(libc.comp(&theirs, "x(a|ab)(c|bcd)", REG_EXTENDED), 0);
    EXPECT_EQ(theirs.re_nsub, 2u);
    regmatch_t regs[3];
    ASSERT_EQ(libc.exec(&theirs, "_xabcd_", 3, regs, 0), 0);
    EXPECT_EQ(regs[0].rm_so, m->position(0));
    EXPECT_EQ(regs[0].rm_eo - regs[0].rm_so, m->length(0));
    EXPECT_EQ(libc.exec(&theirs, "_xab_", 0, nullptr, 0), REG_NOMATCH);
    libc.free(&theirs);

    EXPECT_FALSE(re->search("_xab_"sv));
}

} // namespace
