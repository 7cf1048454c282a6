// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.hpp"

TEST(AllocInjection, NthAllocationFailsOnce)
{
    zqtest::FailNth guard(2);
    void *a = zq_malloc(8);
    void *b = zq_malloc(8);
    void *c = zq_malloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_TRUE(guard.fired());
    zq_free(a);
    zq_free(c);
}

TEST(AllocInjection, SweepStopsWhenNoFailureIsReached)
{
    int runs = 0;
    long fired = zqtest::sweep_alloc_failures([&](long) {
        ++runs;
        void *p[3];
        for (auto &q : p)
            q = zq_malloc(4);
        for (auto &q : p)
            zq_free(q);
        return true;
    });
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(runs, 4);
}

// GoogleTest's regex matchers call the C library's regcomp/regexec with the
// C library's regex_t.  If those calls were bound to this library's entry
// points the record sizes would differ and the sanitizer build would report
// a buffer overflow (or the match would simply be wrong).
TEST(AllocInjection, GoogleTestRegexStillUsesTheCLibrary)
{
    EXPECT_THAT(std::string("hello world"), ::testing::MatchesRegex("h.*o w[aeiou]rld"));
    EXPECT_THAT(std::string("abc"), ::testing::Not(::testing::ContainsRegex("x+")));
    EXPECT_THAT(std::string("aXb"), ::testing::ContainsRegex("X"));
}
