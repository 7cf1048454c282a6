// SPDX-License-Identifier: MIT
// Gives back every automaton the POSIX layer keeps for reuse, so that the
// next call makes new machines (and a test measures itself, not the test
// before it): with a keep limit of 0, giving up one record evicts every
// record waiting in the queue.
#pragma once

#include "zqint.h"

namespace zqtest {

inline void flush_automata()
{
    if (!zq_basic_uv)
        return;
    int keep = zq_basic_uv->keep_limit;
    zq_basic_uv->keep_limit = 0;
    zq_free_unfa(zq_unfa(zq_basic_uv, nullptr, 256));
    zq_basic_uv->keep_limit = keep;
}

} // namespace zqtest
