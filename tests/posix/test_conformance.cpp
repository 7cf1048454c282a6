// SPDX-License-Identifier: MIT
// The public conformance files (basic.dat, nullsubexpr.dat, repetition.dat)
// run through regcomp and regexec, every listed register compared.
//
// Where this library's own dialect or its documented matching rules give
// another answer, the case is listed below with the answer this library
// gives and the rule behind it; such a case must give exactly that answer.
// Any other disagreement fails the test.  The counts are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zqint.h"

namespace {

struct KnownDifference {
    char syntax; // 'B' or 'E'
    const char *pattern;
    const char *subject; // after NULL and escape expansion
    const char *ours;    // what this library answers
    const char *rule;
};

// Every entry is a consequence of a rule of this library, not a fault.
const KnownDifference known_differences[] = {
    // In an extended pattern a malformed interval is ordinary text: a bound
    // above 32767 makes the braces and digits literal, so the pattern
    // compiles and the empty subject does not hold that text.
    {'E', "a{9876543210}", "", "NOMATCH", "malformed interval is literal text"},

    // A group inside a repetition keeps the value of the last iteration
    // that set it; it is not cleared when a later iteration takes another
    // alternative.  Here group 2 keeps the (..) of an earlier iteration
    // while the last iteration matched (.).
    {'E', "((..)|(.)){2}", "aaa", "(0,3)(2,3)(0,2)(2,3)", "group keeps last iteration that set it"},
    {'E', "((..)|(.))*", "aaa", "(0,3)(2,3)(0,2)(2,3)", "group keeps last iteration that set it"},
    {'E', "((..)|(.)){3}", "aaaa", "(0,4)(3,4)(0,2)(3,4)", "group keeps last iteration that set it"},
    {'E', "((..)|(.)){3}", "aaaaa", "(0,5)(4,5)(2,4)(4,5)", "group keeps last iteration that set it"},
    {'E', "((..)|(.))*", "aaaaa", "(0,5)(4,5)(2,4)(4,5)", "group keeps last iteration that set it"},
};

const char *const error_names[] = {
    nullptr,  "NOMATCH", "BADPAT", "ECOLLATE", "ECTYPE", "EESCAPE", "ESUBREG", "EBRACK",
    "EPAREN", "EBRACE",  "BADBR",  "ERANGE",   "ESPACE", "BADRPT",
};

// Fields are separated by one or more tabs.
std::vector<std::string> split_fields(const std::string &line)
{
    std::vector<std::string> fields;
    std::string field;
    bool in_field = false;
    for (char c : line) {
        if (c == '\t') {
            if (in_field)
                fields.push_back(field);
            field.clear();
            in_field = false;
        } else {
            field += c;
            in_field = true;
        }
    }
    if (in_field)
        fields.push_back(field);
    return fields;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The C escapes of cases flagged with $.
std::string expand_escapes(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 == in.size()) {
            out += in[i];
            continue;
        }
        char c = in[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'a': out += '\a'; break;
        case 'x': {
            int v = 0, digits = 0;
            while (digits < 2 && i + 1 < in.size() && hex_value(in[i + 1]) >= 0) {
                v = v * 16 + hex_value(in[++i]);
                ++digits;
            }
            out += static_cast<char>(v);
            break;
        }
        default:
            // Not a C escape: the backslash stays for the pattern.
            out += '\\';
            out += c;
        }
    }
    return out;
}

struct Case {
    std::string flags;
    std::string pattern;
    std::string subject;
    std::string expected;
    std::string note;
};

// A case line: flags (after an optional :NAME: and group brace), pattern,
// subject, expected, optional note.
bool parse_case(const std::string &line, Case *c)
{
    std::vector<std::string> f = split_fields(line);
    if (f.size() < 4)
        return false;
    std::string flags = f[0];
    if (!flags.empty() && flags[0] == ':') {
        size_t close = flags.find(':', 1);
        if (close == std::string::npos)
            return false;
        flags = flags.substr(close + 1);
    }
    if (!flags.empty() && flags[0] == '{')
        flags = flags.substr(1);
    c->flags = flags;
    c->pattern = f[1];
    c->subject = f[2];
    c->expected = f[3];
    c->note = f.size() > 4 ? f[4] : "";
    return true;
}

std::string position(int v)
{
    return v < 0 ? std::string("?") : std::to_string(v);
}

// The answer in the files' notation: the first `registers` registers, or
// NOMATCH, or the name of the compile error.
std::string run(char syntax, const std::string &flags, const std::string &pattern,
                const std::string &subject, size_t registers)
{
    int cflags = syntax == 'E' ? ZQ_REG_EXTENDED : 0;
    int eflags = 0;
    for (char c : flags) {
        if (c == 'i')
            cflags |= ZQ_REG_ICASE;
        else if (c == 'n')
            cflags |= ZQ_REG_NEWLINE;
        else if (c == 'b')
            eflags |= ZQ_REG_NOTBOL;
        else if (c == 'e')
            eflags |= ZQ_REG_NOTEOL;
    }
    struct zq_regex re;
    int rc = zq_posix_regcomp(&re, pattern.c_str(), cflags);
    if (rc != 0) {
        zq_posix_regfree(&re);
        return rc > 0 && rc <= 13 ? error_names[rc] : "error " + std::to_string(rc);
    }
    size_t n = registers > re.re_nsub ? registers : re.re_nsub;
    std::vector<struct zq_regmatch> m(n);
    rc = zq_posix_regnexec(&re, static_cast<int>(subject.size()), subject.data(), n, m.data(),
                           eflags);
    zq_posix_regfree(&re);
    if (rc == ZQ_REG_NOMATCH)
        return "NOMATCH";
    if (rc != 0)
        return "exec " + std::to_string(rc);
    std::string out;
    for (size_t i = 0; i < registers; ++i)
        out += "(" + position(m[i].rm_so) + "," + position(m[i].rm_eo) + ")";
    return out;
}

size_t listed_registers(const std::string &expected)
{
    size_t n = 0;
    for (char c : expected)
        n += c == '(';
    return n;
}

const KnownDifference *find_known(char syntax, const std::string &pattern,
                                  const std::string &subject)
{
    for (const KnownDifference &k : known_differences)
        if (k.syntax == syntax && pattern == k.pattern && subject == k.subject)
            return &k;
    return nullptr;
}

TEST(Conformance, AttFiles)
{
    int passed = 0, known = 0, failed = 0, skipped = 0;
    std::vector<bool> known_met(std::size(known_differences), false);

    for (const char *file : {"basic.dat", "nullsubexpr.dat", "repetition.dat"}) {
        std::ifstream in(std::string(ZQ_CONFORMANCE_DIR) + "/" + file);
        ASSERT_TRUE(in) << file;
        std::string line, previous_pattern;
        Case commented; // a case on a commented-out line just above
        bool have_commented = false;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (line.empty() || line.rfind("NOTE", 0) == 0 || line == "}") {
                have_commented = false;
                continue;
            }
            if (line[0] == '#') {
                have_commented = parse_case(line.substr(1), &commented);
                continue;
            }
            Case c;
            if (!parse_case(line, &c)) {
                have_commented = false;
                continue;
            }
            const std::string where = std::string(file) + ":" + std::to_string(number);
            if (c.pattern == "SAME")
                c.pattern = previous_pattern;
            previous_pattern = c.pattern;

            // A noted line right after a commented-out case is a variant
            // made for another engine: when it is the same case, the
            // commented line holds the POSIX answer; otherwise the variant
            // uses a syntax outside POSIX.
            if (!c.note.empty() && have_commented) {
                if (commented.pattern == c.pattern && commented.subject == c.subject) {
                    c.expected = commented.expected;
                } else {
                    ++skipped;
                    have_commented = false;
                    continue;
                }
            }
            have_commented = false;

            bool outside = false;
            std::string syntaxes;
            for (char ch : c.flags) {
                if (ch == 'B' || ch == 'E')
                    syntaxes += ch;
                else if (ch != 'i' && ch != 'n' && ch != 'b' && ch != 'e' && ch != '$' &&
                         !(ch >= '0' && ch <= '9'))
                    outside = true;
            }
            if (outside || syntaxes.empty()) {
                ++skipped;
                continue;
            }
            std::string pattern = c.pattern;
            std::string subject = c.subject == "NULL" ? "" : c.subject;
            if (c.flags.find('$') != std::string::npos) {
                pattern = expand_escapes(pattern);
                subject = expand_escapes(subject);
            }
            for (char syntax : syntaxes) {
                const std::string got =
                    run(syntax, c.flags, pattern, subject, listed_registers(c.expected));
                const KnownDifference *k = find_known(syntax, pattern, subject);
                if (k)
                    known_met[k - known_differences] = true;
                if (got == c.expected) {
                    ++passed;
                    if (k)
                        ADD_FAILURE() << where << " " << syntax << " /" << pattern
                                      << "/ is listed as a known difference but agrees";
                } else if (k && got == k->ours) {
                    ++known;
                } else {
                    ++failed;
                    ADD_FAILURE() << where << " " << syntax << " /" << pattern << "/ on \""
                                  << subject << "\": expected " << c.expected << ", got " << got
                                  << (k ? std::string(" (listed as ") + k->ours + ")" : "");
                }
            }
        }
    }
    for (size_t i = 0; i < std::size(known_differences); ++i)
        EXPECT_TRUE(known_met[i]) << "known difference never met: /"
                                  << known_differences[i].pattern << "/";
    std::printf("conformance: %d passed, %d known differences, %d failed (%d cases skipped)\n",
                passed, known, failed, skipped);
    EXPECT_EQ(failed, 0);
}

} // namespace
