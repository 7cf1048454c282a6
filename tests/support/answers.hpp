// SPDX-License-Identifier: MIT
// What a call of regexec or regnexec answers, and subjects made the same
// way every run, for tests that compare the library with itself (across
// threads, across patterns used in turn).
//
//   zqtest::Rng rng(seed);                  // a fixed sequence of numbers
//   auto lines = zqtest::word_lines(300);   // the same lines every run
//   zqtest::Answer a = zqtest::answer(re, subject, eflags, whole);
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zqint.h"

namespace zqtest {

using Reg = struct zq_regmatch;

// splitmix64: small, and the same on every platform (unlike the standard
// distributions).
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n).
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }

  private:
    uint64_t state_;
};

// Registers handed out beyond the pattern's own, to see that they are
// cleared (or left alone) the same way every time.
constexpr size_t spare_registers = 2;
constexpr int32_t untouched = -7;

// The return code and every register, as one comparable value.
struct Answer {
    int rc = -1;
    std::vector<Reg> regs;

    bool operator==(const Answer &o) const
    {
        return rc == o.rc && regs.size() == o.regs.size() &&
               std::equal(regs.begin(), regs.end(), o.regs.begin(), [](const Reg &a, const Reg &b) {
                   return a.rm_so == b.rm_so && a.rm_eo == b.rm_eo;
               });
    }
};

inline std::string show(const Answer &a)
{
    std::string out = "rc " + std::to_string(a.rc) + ":";
    for (const Reg &r : a.regs)
        out += " (" + std::to_string(r.rm_so) + "," + std::to_string(r.rm_eo) + ")";
    return out;
}

// Runs re on subject into regs (re_nsub + spare_registers of them, filled
// with `untouched` first).  With whole set regexec sees the NUL-terminated
// subject, otherwise regnexec sees its bytes by length.  Makes no
// allocation of its own once regs has room.
inline int run_into(const zq_regex &re, const std::string &subject, int eflags, bool whole,
                    std::vector<Reg> &regs)
{
    regs.assign(re.re_nsub + spare_registers, Reg{untouched, untouched});
    if (whole)
        return zq_posix_regexec(&re, subject.c_str(), regs.size(), regs.data(), eflags);
    return zq_posix_regnexec(&re, static_cast<int>(subject.size()), subject.data(), regs.size(),
                             regs.data(), eflags);
}

inline Answer answer(const zq_regex &re, const std::string &subject, int eflags, bool whole)
{
    Answer a;
    a.rc = run_into(re, subject, eflags, whole, a.regs);
    return a;
}

// A word of two to four syllables, lower case.
inline std::string random_word(Rng &rng)
{
    static const char *const syllables[] = {"ba",  "ko",  "ri",  "sel", "tam", "nu", "ve",
                                            "lor", "ax",  "qui", "do",  "fen", "mi", "zo",
                                            "ha",  "pre", "ul",  "yet", "wa",  "ce"};
    constexpr size_t count = sizeof syllables / sizeof syllables[0];
    std::string w;
    for (size_t n = 2 + rng.below(3); n > 0; --n)
        w += syllables[rng.below(count)];
    return w;
}

// Lines of three to nine words: now and then a word said twice in a row
// (for back references), a number, a capitalised or upper-case word, or a
// doubled letter.
inline std::vector<std::string> word_lines(size_t count, uint64_t seed = 1)
{
    Rng rng(seed);
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        std::string line;
        for (size_t n = 3 + rng.below(7); n > 0; --n) {
            std::string w;
            switch (rng.below(10)) {
            case 0:
                w = std::to_string(rng.below(100000));
                break;
            case 1:
                w = random_word(rng);
                w[0] = static_cast<char>(w[0] - 'a' + 'A');
                break;
            case 2:
                w = random_word(rng);
                for (char &c : w)
                    c = static_cast<char>(c - 'a' + 'A');
                break;
            case 3:
                w = random_word(rng);
                w = w + " " + w;
                break;
            case 4:
                w = random_word(rng) + "oo" + random_word(rng);
                break;
            default:
                w = random_word(rng);
            }
            if (!line.empty())
                line += rng.below(8) == 0 ? "-" : " ";
            line += w;
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace zqtest
