// SPDX-License-Identifier: MIT
// Allocation-failure injection for tests.
//
//   zqtest::FailNth guard(k);      // the kth allocation from now fails
//   zqtest::sweep_alloc_failures([&](long k) { ... return true; });
//
// sweep_alloc_failures runs the callable with allocation k failing, for
// k = 1, 2, ... until a run completes without the injected failure being
// reached, and returns the number of runs that hit an injected failure.
#pragma once

#include <functional>

#include "zqint.h"

namespace zqtest {

class FailNth {
  public:
    explicit FailNth(long n) : before_(zq_alloc_failures) { zq_alloc_fail_countdown = n; }
    ~FailNth() { zq_alloc_fail_countdown = 0; }
    FailNth(const FailNth &) = delete;
    FailNth &operator=(const FailNth &) = delete;
    // True when the injected failure happened.
    bool fired() const { return zq_alloc_failures != before_; }

  private:
    long before_;
};

// Counts the allocations made while it lives.
class CountAllocs {
  public:
    CountAllocs() : start_(zq_alloc_calls) {}
    long count() const { return zq_alloc_calls - start_; }

  private:
    long start_;
};

// body(k) runs with allocation k failing; it returns false to stop early
// (after reporting a test failure itself).
template <class Body> long sweep_alloc_failures(Body body, long limit = 1000000)
{
    long fired = 0;
    for (long k = 1; k <= limit; ++k) {
        bool hit;
        {
            FailNth guard(k);
            if (!body(k))
                return fired;
            hit = guard.fired();
        }
        if (!hit)
            return fired;
        ++fired;
    }
    return fired;
}

} // namespace zqtest
