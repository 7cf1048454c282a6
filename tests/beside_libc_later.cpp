// SPDX-License-Identifier: MIT
/* zq.hpp before the C library's <regex.h>: with ZQ_HPP_NO_POSIX it leaves
 * zqposix.h out, and the two headers build together. */
#define ZQ_HPP_NO_POSIX
#include <zq.hpp>

#include <regex.h>

#include <cstdio>

int main()
{
    regex_t theirs;
    auto ours = zq::regex::compile("(a)", zq::extended);
    std::printf("%zu %u %d\n", sizeof theirs, static_cast<unsigned>(ours->native_handle()->re_nsub),
                REG_EXTENDED);
    return ours ? 0 : 1;
}
