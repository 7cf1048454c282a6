// SPDX-License-Identifier: MIT
/*
 * zqgrep_text.cpp - text as characters, for zqgrep in a UTF-8 locale: the
 * character at or before a position, word characters, and which lines hold
 * an encoding error (they are not printed: the file is then binary).
 */
#include <clocale>
#include <cstring>
#include <cwctype>

#include <langinfo.h>

#include "zqgrep.h"

namespace zqgrep
{

bool utf8_locale()
{
    if (std::setlocale(LC_ALL, "") == nullptr)
        return false;
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

/* The C library's decoder takes the forms of up to six bytes, to
 * 0x7FFFFFFF, but no overlong form and no surrogate: a line is printed
 * exactly when it would decode there. */
std::size_t char_length(const char *text, std::size_t size, char32_t *out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    if (size == 0)
        return 0;
    unsigned char lead = p[0];
    if (lead < 0x80) {
        if (out != nullptr)
            *out = lead;
        return 1;
    }
    std::size_t length;
    char32_t value;
    char32_t least;
    if (lead < 0xc2)
        return 0; // a continuation byte, or an overlong form of ASCII
    if (lead < 0xe0)
        length = 2, value = lead & 0x1f, least = 0x80;
    else if (lead < 0xf0)
        length = 3, value = lead & 0x0f, least = 0x800;
    else if (lead < 0xf8)
        length = 4, value = lead & 0x07, least = 0x10000;
    else if (lead < 0xfc)
        length = 5, value = lead & 0x03, least = 0x200000;
    else if (lead < 0xfe)
        length = 6, value = lead & 0x01, least = 0x4000000;
    else
        return 0;
    if (size < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3f);
    }
    if (value < least || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    if (out != nullptr)
        *out = value;
    return length;
}

bool valid_text(std::string_view text)
{
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        // ASCII eight bytes at a time: most text is.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080u) != 0)
                break;
            p += 8;
        }
        if (p == end)
            break;
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = char_length(p, static_cast<std::size_t>(end - p), nullptr);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

std::size_t next_char(std::string_view text, std::size_t at)
{
    if (!opt.utf8 || at >= text.size())
        return at + 1;
    std::size_t n = char_length(text.data() + at, text.size() - at, nullptr);
    return at + (n == 0 ? 1 : n);
}

namespace
{

bool word_code(char32_t c)
{
    return c == '_' || std::iswalnum(static_cast<wint_t>(c)) != 0;
}

bool word_ascii(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

bool word_at(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return false;
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (!opt.utf8 || c < 0x80)
        return word_ascii(c);
    char32_t code;
    return char_length(text.data() + at, text.size() - at, &code) != 0 && word_code(code);
}

bool word_before(std::string_view text, std::size_t at)
{
    if (at == 0)
        return false;
    unsigned char c = static_cast<unsigned char>(text[at - 1]);
    if (!opt.utf8 || c < 0x80)
        return word_ascii(c);
    // The bytes of an encoding error are characters of their own, and
    // none is a word character.
    std::size_t from = at - 1;
    while (from > 0 && from + 6 > at && (static_cast<unsigned char>(text[from]) & 0xc0) == 0x80)
        --from;
    char32_t code;
    std::size_t n = char_length(text.data() + from, at - from, &code);
    return n == at - from && word_code(code);
}

} // namespace zqgrep
