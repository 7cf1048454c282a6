// SPDX-License-Identifier: MIT
// Shared helpers for tests that compile patterns and show registers:
// a compiled pattern that frees itself, the registers as "(so,eo)..." text,
// and a table row of (pattern, flags, subject, eflags, expected).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "zqint.h"

namespace zqtest {

using Reg = struct zq_regmatch;

constexpr int E = ZQ_REG_EXTENDED;
constexpr int NL = ZQ_REG_NEWLINE;
constexpr int NOTBOL = ZQ_REG_NOTBOL;
constexpr int NOTEOL = ZQ_REG_NOTEOL;

class Pattern {
  public:
    Pattern(const std::string &pattern, int cflags)
    {
        rc = zq_posix_regcomp(&re, pattern.c_str(), cflags);
        EXPECT_EQ(rc, 0) << pattern;
    }
    ~Pattern() { zq_posix_regfree(&re); }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    struct zq_regex re {};
    int rc = -1;
};

// Unset registers show as (?,?).
inline std::string show(const Reg *regs, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (regs[i].rm_so == -1 && regs[i].rm_eo == -1)
            out += "(?,?)";
        else
            out.append("(")
                .append(std::to_string(regs[i].rm_so))
                .append(",")
                .append(std::to_string(regs[i].rm_eo))
                .append(")");
    }
    return out;
}

// regnexec over `length` bytes (all of them when negative) with re_nsub
// registers: the registers, "NOMATCH", or "ERROR n".
inline std::string exec(const Pattern &p, const std::string &subject, int eflags = 0,
                        int length = -1)
{
    std::vector<Reg> regs(p.re.re_nsub);
    int n = length < 0 ? (int)subject.size() : length;
    int rc = zq_posix_regnexec(&p.re, n, subject.data(), regs.size(), regs.data(), eflags);
    if (rc == ZQ_REG_NOMATCH)
        return "NOMATCH";
    if (rc != 0)
        return "ERROR " + std::to_string(rc);
    return show(regs.data(), regs.size());
}

struct MatchCase {
    const char *pattern;
    int cflags;
    const char *subject;
    int eflags;
    const char *expected;
};

inline void PrintTo(const MatchCase &k, std::ostream *os)
{
    *os << "/" << k.pattern << "/ on \"";
    for (const char *c = k.subject; *c; ++c) {
        if (*c == '\n')
            *os << "\\n";
        else
            *os << *c;
    }
    *os << "\"";
}

// The automaton cache of the basic searches, swapped for one that keeps no
// unused automaton, so that every execution builds its automata afresh and
// meets the same allocations: nothing derived from a pattern is kept from
// one execution to the next.  Universes are never freed; this one stays
// reachable.
class FreshAutomata {
  public:
    FreshAutomata() : saved_(zq_basic_uv)
    {
        zq_basic_uv = universe();
        zq_keep_bindings = 0;
    }
    ~FreshAutomata()
    {
        zq_basic_uv = saved_;
        zq_keep_bindings = 1;
    }
    FreshAutomata(const FreshAutomata &) = delete;
    FreshAutomata &operator=(const FreshAutomata &) = delete;

  private:
    static zq_unfaniverse_t *universe()
    {
        static zq_unfaniverse_t *const u = zq_make_unfaniverse(0);
        return u;
    }
    zq_unfaniverse_t *saved_;
};

} // namespace zqtest
