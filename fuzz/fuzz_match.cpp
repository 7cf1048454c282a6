// SPDX-License-Identifier: MIT
// Fuzz target: (pattern, subject, flags) split from the input.
//
// Byte 0: bits 0-3 the compile options (extended, case folding, newline
// mode, no registers), bit 4 REG_NOTBOL, bit 5 REG_NOTEOL, bit 6 a second
// run in UTF-8 mode.  Byte 1: the
// pattern's length; the pattern follows (read up to its first NUL, as
// regcomp does), and every remaining byte is the subject, NUL bytes
// included, run with regnexec.
//
// On a match the registers must be coherent: register 0 inside the subject,
// every set register inside register 0 with start <= end, unset ones -1 in
// both fields, the entries past the pattern's registers untouched by the
// match.  A second identical call must give an identical answer and
// registers: the caches must never change a result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zqint.h"

namespace {

// The record's tag is shared with the internal function zq_regmatch.
using Register = struct zq_regmatch;

[[noreturn]] void fail(const char *what, size_t reg, const Register &m)
{
    fprintf(stderr, "fuzz_match: %s: register %zu is (%d,%d)\n", what, reg, m.rm_so, m.rm_eo);
    abort();
}

void check_registers(const std::vector<Register> &m, size_t used, int length)
{
    const Register &whole = m[0];
    if (whole.rm_so < 0 || whole.rm_so > whole.rm_eo || whole.rm_eo > length)
        fail("register 0 outside the subject", 0, whole);
    for (size_t i = 1; i < m.size(); ++i) {
        const Register &r = m[i];
        if (r.rm_so == -1 && r.rm_eo == -1)
            continue;
        if (i >= used)
            fail("entry past the pattern's registers written", i, r);
        if (r.rm_so < 0 || r.rm_eo < 0)
            fail("half-set register", i, r);
        if (r.rm_so > r.rm_eo)
            fail("register starts after its end", i, r);
        if (r.rm_so < whole.rm_so || r.rm_eo > whole.rm_eo)
            fail("register outside register 0", i, r);
    }
}

void compile_and_match(const std::string &pattern, int cflags, const std::string &subject,
                       int eflags)
{
    const int length = static_cast<int>(subject.size());
    zq_regex re;
    if (zq_posix_regcomp(&re, pattern.c_str(), cflags) != 0) {
        zq_posix_regfree(&re);
        return;
    }
    // Two spare entries past the pattern's registers.
    const size_t used = re.re_nsub;
    std::vector<Register> first(used + 2), second(used + 2);
    int r1 = zq_posix_regnexec(&re, length, subject.data(), first.size(), first.data(), eflags);
    int r2 = zq_posix_regnexec(&re, length, subject.data(), second.size(), second.data(), eflags);
    if (r1 != 0 && r1 != ZQ_REG_NOMATCH) {
        fprintf(stderr, "fuzz_match: regnexec gave %d\n", r1);
        abort();
    }
    if (r1 != r2) {
        fprintf(stderr, "fuzz_match: the second call gave %d, the first %d\n", r2, r1);
        abort();
    }
    if (r1 == 0)
        check_registers(first, used, length);
    // Without a match the array may hold what abandoned attempts wrote, but
    // the same attempts run both times.
    for (size_t i = 0; i < first.size(); ++i)
        if (first[i].rm_so != second[i].rm_so || first[i].rm_eo != second[i].rm_eo)
            fail("the second call changed", i, second[i]);
    zq_posix_regfree(&re);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int cflags = 0, eflags = 0;
    if (data[0] & 1)
        cflags |= ZQ_REG_EXTENDED;
    if (data[0] & 2)
        cflags |= ZQ_REG_ICASE;
    if (data[0] & 4)
        cflags |= ZQ_REG_NEWLINE;
    if (data[0] & 8)
        cflags |= ZQ_REG_NOSUB;
    if (data[0] & 16)
        eflags |= ZQ_REG_NOTBOL;
    if (data[0] & 32)
        eflags |= ZQ_REG_NOTEOL;
    size_t plen = data[1];
    if (plen > size - 2)
        plen = size - 2;
    const std::string pattern(reinterpret_cast<const char *>(data + 2), plen);
    const std::string subject(reinterpret_cast<const char *>(data + 2 + plen), size - 2 - plen);
    compile_and_match(pattern, cflags, subject, eflags);
    if (data[0] & 64)
        compile_and_match(pattern, cflags | ZQ_REG_UTF8, subject, eflags);
    // The full cache check costs more than the input itself: run it on the
    // first input (the one a replayed unit is) and on every 16th.
    static unsigned inputs = 0;
    if (inputs++ % 16 != 0)
        return 0;
    if (const char *fault = zq_check_cache(zq_posix_cache())) {
        fprintf(stderr, "fuzz_match: cache inconsistent: %s\n", fault);
        abort();
    }
    return 0;
}
