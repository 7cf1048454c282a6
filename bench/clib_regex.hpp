// SPDX-License-Identifier: MIT
// The C library's regex records, for the benchmarks that reach its
// functions through dlopen: declared here, apart from zqposix.h's, with the
// layout of the GNU C library on LP64 machines (the record is
// over-allocated; only re_nsub is read).
#pragma once

#include <cstddef>

namespace clib
{

struct regex_t {
    void *buffer;
    size_t allocated;
    size_t used;
    unsigned long syntax;
    char *fastmap;
    unsigned char *translate;
    size_t re_nsub;
    unsigned flags;
    char spare[64];
};

struct regmatch_t {
    int rm_so;
    int rm_eo;
};

} // namespace clib
