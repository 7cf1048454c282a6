// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>

#include "alloc_fail.hpp"
#include "zqint.h"

// Under AddressSanitizer the runtime reports the exact size of a block.
#if defined(__SANITIZE_ADDRESS__)
#define ZQ_TEST_HAVE_ALLOCATED_SIZE 1
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

namespace
{

// cset_size counts members and words is the number of 32-bit words that hold them, rounded up: 33
// members need 2 words, 255 need 8.
struct SizeCase {
    int cset_size;
    int words;
};

// The sizes sit around word boundaries: 32 just fills one word, 33 spills one member into a
// second, and 255 leaves one bit of the eighth word unused.
const SizeCase kSizes[] = {{1, 1}, {10, 1}, {32, 1}, {33, 2}, {255, 8}, {256, 8}};

// A fresh set must be cleared even when the heap hands back a dirty block:
// a block is dirtied and freed first, so a set of the same size is likely
// to reuse it (and the sanitizer build fills new blocks anyway).
TEST(Cset, NewSetIsAllZeroWords)
{
    for (const auto &c : kSizes) {
        void *dirty = zq_malloc(c.words * sizeof(zq_subset_t));
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xA5, c.words * sizeof(zq_subset_t));
        zq_free(dirty);

        zq_bitset_t set = zq_cset(c.cset_size);
        ASSERT_NE(set, nullptr) << c.cset_size;
        for (int w = 0; w < c.words; ++w)
            EXPECT_EQ(set[w], 0u) << "size " << c.cset_size << " word " << w;
#ifdef ZQ_TEST_HAVE_ALLOCATED_SIZE
        EXPECT_EQ(__sanitizer_get_allocated_size(set), c.words * sizeof(zq_subset_t))
            << "size " << c.cset_size;
#endif
        zq_free_cset(set);
    }
}

TEST(Cset, MakesOneAllocation)
{
    // The counter is set up before the set is made and read before it is freed, so the 1 covers
    // the making alone.
    zqtest::CountAllocs count;
    zq_bitset_t set = zq_cset(256);
    EXPECT_EQ(count.count(), 1);
    zq_free_cset(set);
}

TEST(Cset, CopyHoldsTheSameWordsIncludingTrailingBits)
{
    for (const auto &c : kSizes) {
        zq_bitset_t src = zq_cset(c.cset_size);
        ASSERT_NE(src, nullptr);
        // Each word gets a different value, so words copied in the wrong order would show: word 0
        // is 0x80000001, word 1 is 0x81010100. Bit 31 is set in each, which lies beyond the
        // members for sizes 1, 10, 33 and 255, so a copy that masked the spare bits would fail.
        for (int w = 0; w < c.words; ++w)
            src[w] = 0x80000001u ^ static_cast<zq_subset_t>(w * 0x01010101u);
        zq_bitset_t copy = zq_copy_cset(c.cset_size, src);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, src);
        for (int w = 0; w < c.words; ++w)
            EXPECT_EQ(copy[w], src[w]) << "size " << c.cset_size << " word " << w;
#ifdef ZQ_TEST_HAVE_ALLOCATED_SIZE
        EXPECT_EQ(__sanitizer_get_allocated_size(copy), c.words * sizeof(zq_subset_t));
#endif
        zq_free_cset(copy);
        zq_free_cset(src);
    }
}

TEST(Cset, CopyIsIndependentOfItsSource)
{
    zq_bitset_t src = zq_cset(256);
    ASSERT_NE(src, nullptr);
    // 'a' is 97 and 'z' is 122, so both fall in word 3 (97 / 32 = 122 / 32 = 3). Sharing a word
    // makes the checks below depend on single bits.
    src['a' / 32] |= zq_subset_singletons['a' % 32];
    zq_bitset_t copy = zq_copy_cset(256, src);
    ASSERT_NE(copy, nullptr);

    copy['z' / 32] |= zq_subset_singletons['z' % 32];
    EXPECT_EQ(src['z' / 32] & zq_subset_singletons['z' % 32], 0u);
    src['a' / 32] &= ~zq_subset_singletons['a' % 32];
    EXPECT_NE(copy['a' / 32] & zq_subset_singletons['a' % 32], 0u);

    zq_free_cset(copy);
    zq_free_cset(src);
}

TEST(Cset, FreeOfNullDoesNothing)
{
    zqtest::CountAllocs count;
    zq_free_cset(nullptr);
    EXPECT_EQ(count.count(), 0);
}

TEST(CsetFailure, NullWhenTheHeapIsExhausted)
{
    {
        // The inner scope ends the guard before the next zq_cset, which has to succeed. fired()
        // shows that the null came from the forced failure.
        zqtest::FailNth guard(1);
        EXPECT_EQ(zq_cset(256), nullptr);
        EXPECT_TRUE(guard.fired());
    }
    zq_bitset_t src = zq_cset(256);
    ASSERT_NE(src, nullptr);
    src[3] = 0xDEADBEEFu;
    {
        zqtest::FailNth guard(1);
        EXPECT_EQ(zq_copy_cset(256, src), nullptr);
        EXPECT_TRUE(guard.fired());
    }
    EXPECT_EQ(src[3], 0xDEADBEEFu); // the source is untouched
    zq_free_cset(src);
}

TEST(CsetFailure, SweepOverCopy)
{
    zq_bitset_t src = zq_cset(256);
    ASSERT_NE(src, nullptr);
    src[7] = 0x80000000u;
    long fired = zqtest::sweep_alloc_failures([&](long) {
        zq_bitset_t copy = zq_copy_cset(256, src);
        // The copy is null in the round where its allocation fails, and then there is nothing to
        // compare or free.
        if (copy) {
            EXPECT_EQ(zq_bitset_is_equal(256, copy, src), 1);
            zq_free_cset(copy);
        }
        return true;
    });
    // One failure fired over the whole sweep, so a copy makes a single allocation.
    EXPECT_EQ(fired, 1);
    zq_free_cset(src);
}

} // namespace
