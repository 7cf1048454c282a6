// SPDX-License-Identifier: MIT
/* A C++ program over all three public headers, built with warnings a
 * consumer may turn into errors: the headers must not set any off. */
#include <zq.h>
#include <zq.hpp>
#include <zqposix.h>

#include <cstdio>

// zq.hpp keeps its own copies of zqposix.h's values.
static_assert(static_cast<int>(zq::extended) == REG_EXTENDED);
static_assert(static_cast<int>(zq::icase) == REG_ICASE);
static_assert(static_cast<int>(zq::newline) == REG_NEWLINE);
static_assert(static_cast<int>(zq::nosub) == REG_NOSUB);
static_assert(static_cast<int>(zq::notbol) == REG_NOTBOL);
static_assert(static_cast<int>(zq::noteol) == REG_NOTEOL);
static_assert(zq::detail::reg_nomatch == REG_NOMATCH);
static_assert(zq::detail::reg_badpat == REG_BADPAT);
static_assert(zq::detail::reg_espace == REG_ESPACE);

int main()
{
    regex_t raw;
    if (regcomp(&raw, "(b)c", REG_EXTENDED) != 0)
        return 1;
    zq::regex adopted = zq::regex::adopt(raw, zq::extended);
    const regex_t *handle = adopted.native_handle();
    regmatch_t regs[2];
    int rc = regexec(handle, "abc", 2, regs, 0);

    auto compiled = zq::regex::compile("\\<[a-z]", zq::extended | zq::icase);
    if (!compiled)
        return 1;
    std::size_t words = 0;
    for (const zq::match &m : compiled->all("one Two three"))
        words += m.size();
    std::optional<zq::match> found = adopted.search("xbc");
    std::printf("%d %zu %td\n", rc, words, found ? found->position(1) : -1);

    // The calls made on top of search: whole matches, replacing, splitting,
    // escaping and the error's offset.
    std::string swapped = adopted.replace_all("bc bc", "\\1\\0");
    std::string out;
    int replaced = adopted.replace("abc", "x", out);
    std::size_t pieces = 0;
    for (std::string_view piece : compiled->split("a b"))
        pieces += piece.size();
    zq::regex literal(zq::escape("a.b", zq::basic));
    auto broken = zq::regex::compile("(a", zq::extended);
    bool ok = adopted.full_match("bc") && swapped == "bbc bbc" && replaced == 0 && out == "ax" &&
              pieces == 1 && literal.full_match("a.b") && broken.offset() == 2;
    return rc == 0 && words == 3 && found && found->position(1) == 1 && ok ? 0 : 1;
}
