// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes as a pattern.
//
// The first byte picks the dialect and options (bit 0 extended, bit 1
// case folding, bit 2 newline mode, bit 3 no registers, bit 4 a second run
// in UTF-8 mode); the rest is the pattern, up to its first NUL as regcomp
// reads it.  A pattern that compiles is run over a few fixed subjects and
// freed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zqint.h"

namespace {

// The record's tag is shared with the internal function zq_regmatch.
using Register = struct zq_regmatch;

void fail(const char *what, const std::string &pattern, int code)
{
    fprintf(stderr, "fuzz_pattern: %s (code %d) for pattern of %zu bytes\n", what, code,
            pattern.size());
    abort();
}

// Short subjects: an execution tries every start and every end, so its
// cost grows with the cube of the subject length on subjects that do not
// match.
const char *const kSubjects[] = {
    "",
    "a",
    "abcabc",
    "aaaaab",
    "x(y)z [w] {3} a|b \\ ^$ *+?",
    "The quick\nbrown\n\nfox",
    "\xff\x80\x01 \t0123_AbC",
    "caf\xc3\xa9 \xce\xa3\xcf\x83\xcf\x82 \xe2\x84\xaak \xe6\x97\xa5\xf0\x9f\x98\x80\xed\xa0\x80\xe6\x97",
};

void compile_and_run(const std::string &pattern, int cflags)
{
    zq_regex re;
    int rc = zq_posix_regcomp(&re, pattern.c_str(), cflags);
    if (rc == 0) {
        Register m[10];
        int eflags = 0;
        for (const char *subject : kSubjects) {
            int r = zq_posix_regexec(&re, subject, 10, m, eflags);
            if (r != 0 && r != ZQ_REG_NOMATCH)
                fail("regexec gave neither 0 nor 1", pattern, r);
            eflags ^= ZQ_REG_NOTBOL | ZQ_REG_NOTEOL;
        }
    } else if (rc < 2 || rc > ZQ_ERR_TOO_BIG) {
        // 1 is never a compile result and 16 is reported as 8.
        fail("regcomp gave a code outside 2..15", pattern, rc);
    }
    zq_posix_regfree(&re);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int cflags = 0;
    if (data[0] & 1)
        cflags |= ZQ_REG_EXTENDED;
    if (data[0] & 2)
        cflags |= ZQ_REG_ICASE;
    if (data[0] & 4)
        cflags |= ZQ_REG_NEWLINE;
    if (data[0] & 8)
        cflags |= ZQ_REG_NOSUB;
    const std::string pattern(reinterpret_cast<const char *>(data + 1), size - 1);
    compile_and_run(pattern, cflags);
    if (data[0] & 16)
        compile_and_run(pattern, cflags | ZQ_REG_UTF8);
    // The full cache check costs more than the input itself: run it on the
    // first input (the one a replayed unit is) and on every 16th.
    static unsigned inputs = 0;
    if (inputs++ % 16 != 0)
        return 0;
    if (const char *fault = zq_check_cache(zq_posix_cache())) {
        fprintf(stderr, "fuzz_pattern: cache inconsistent: %s\n", fault);
        abort();
    }
    return 0;
}
