// SPDX-License-Identifier: MIT
// Helpers for tests that run a pattern both ways, with the shortcuts of
// execution on and off (zq_speed_paths), and compare what comes out: the
// answer and every register, or every match in turn.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "zqint.h"

namespace zqtest {

using Register = struct zq_regmatch;

// A compiled pattern that frees itself; rc is regcomp's answer.
class Compiled {
  public:
    Compiled(const std::string &pattern, int cflags)
    {
        rc = zq_posix_regcomp(&re, pattern.c_str(), cflags);
    }
    ~Compiled()
    {
        if (rc == 0)
            zq_posix_regfree(&re);
    }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;

    struct zq_regex re {};
    int rc = -1;
};

// Sets zq_speed_paths for a scope.
class SpeedPaths {
  public:
    explicit SpeedPaths(int on) : saved_(zq_speed_paths) { zq_speed_paths = on; }
    ~SpeedPaths() { zq_speed_paths = saved_; }
    SpeedPaths(const SpeedPaths &) = delete;
    SpeedPaths &operator=(const SpeedPaths &) = delete;

  private:
    int saved_;
};

inline std::string show_registers(const struct zq_regmatch *regs, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out.append("(")
            .append(std::to_string(regs[i].rm_so))
            .append(",")
            .append(std::to_string(regs[i].rm_eo))
            .append(")");
    return out;
}

// The answer and every register, with one entry more than the pattern
// has, filled with a value the execution never writes, so that a write
// past the groups shows, and so does a write without a match (which must
// leave every entry at that value).
inline std::string exec_with(const Compiled &p, const std::string &subject, int eflags, int speed)
{
    SpeedPaths mode(speed);
    std::vector<Register> regs(p.re.re_nsub + 1, Register{-7, -7});
    int rc = zq_posix_regnexec(&p.re, static_cast<int>(subject.size()), subject.data(), regs.size(),
                               regs.data(), eflags);
    return std::to_string(rc) + " " + show_registers(regs.data(), regs.size());
}

// The answer and the first nmatch registers (at least one, so that a
// register written at nmatch 0 shows), asked for nmatch of them.
inline std::string exec_nmatch_with(const Compiled &p, const std::string &subject, size_t nmatch,
                                    int eflags, int speed)
{
    SpeedPaths mode(speed);
    std::vector<Register> regs(nmatch + 1, Register{-7, -7});
    const int rc = zq_posix_regnexec(&p.re, static_cast<int>(subject.size()), subject.data(),
                                     nmatch, nmatch ? regs.data() : nullptr, eflags);
    return std::to_string(rc) + " " + show_registers(regs.data(), nmatch ? nmatch : 1);
}

// Every match in turn, as a program scanning a buffer asks for them: the
// next search from the end of the last, one further after an empty match,
// with REG_NOTBOL after the first.  nmatch 0 asks for every register.
inline std::string exec_all_with(const Compiled &p, const std::string &subject, int speed,
                                 size_t nmatch = 0)
{
    SpeedPaths mode(speed);
    std::string out;
    std::vector<Register> regs(nmatch ? nmatch : p.re.re_nsub);
    size_t at = 0;
    while (at <= subject.size()) {
        int rc = zq_posix_regnexec(&p.re, static_cast<int>(subject.size() - at),
                                   subject.data() + at, regs.size(), regs.data(),
                                   at > 0 ? ZQ_REG_NOTBOL : 0);
        if (rc != 0) {
            out += "end " + std::to_string(rc);
            break;
        }
        out.append("@").append(std::to_string(at)).append(show_registers(regs.data(), regs.size()));
        const size_t so = at + static_cast<size_t>(regs[0].rm_so);
        const size_t eo = at + static_cast<size_t>(regs[0].rm_eo);
        at = eo > so ? eo : eo + 1;
    }
    return out;
}

// Where the two ways differ on one subject, under each of eflags and for
// every match in turn; empty when they agree.
inline std::string both_ways_differ(const Compiled &p, const std::string &subject,
                                    std::initializer_list<int> eflags = {0})
{
    std::string out;
    for (int f : eflags) {
        const std::string fast = exec_with(p, subject, f, 1), plain = exec_with(p, subject, f, 0);
        if (fast != plain)
            out += "eflags " + std::to_string(f) + ": " + fast + " against " + plain + "; ";
    }
    const std::string fast = exec_all_with(p, subject, 1), plain = exec_all_with(p, subject, 0);
    if (fast != plain)
        out += "every match: " + fast + " against " + plain;
    return out;
}

} // namespace zqtest
