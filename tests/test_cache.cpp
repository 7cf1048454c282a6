// SPDX-License-Identifier: MIT
// The superstate cache: the library's default cache, byte accounting, the
// instruction table and how machines pick their cache.
#include <gtest/gtest.h>

#include "alloc_fail.hpp"
#include "cache_check.hpp"

namespace {

// Runs first in this program, before any test could have used the cache.
TEST(DefaultCache, StartsEmptyWithTheDefaults)
{
    zq_cache_t *cache = zq_default_cache;
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->live, nullptr);
    EXPECT_EQ(cache->probation, nullptr);
    EXPECT_EQ(cache->empty_set, nullptr);
    EXPECT_EQ(cache->superstate_count, 0);
    EXPECT_EQ(cache->probation_count, 0);
    EXPECT_EQ(cache->hit_count, 0);
    EXPECT_EQ(cache->miss_count, 0);
    EXPECT_EQ(cache->budget, 524288);
    EXPECT_EQ(cache->charged, 0);
    EXPECT_EQ(cache->charset_size, 256);
    EXPECT_EQ(cache->instructions, zq_id_instruction_table);
    EXPECT_EQ(cache->superset_index.population, 0);
    EXPECT_CACHE_OK(cache);

    // The cache is its own rules record for the superset index.
    EXPECT_EQ(static_cast<void *>(&cache->superset_rules), static_cast<void *>(cache));
    // Comparison and item creation must be exactly the library's superset functions, while the
    // table and release hooks need only be set, so replacing one of those three does not break
    // this test.
    EXPECT_EQ(cache->superset_rules.key_equal, &zq_superset_equal);
    EXPECT_EQ(cache->superset_rules.make_item, &zq_superset_make_item);
    EXPECT_NE(cache->superset_rules.make_table, nullptr);
    EXPECT_NE(cache->superset_rules.drop_table, nullptr);
    EXPECT_NE(cache->superset_rules.drop_item, nullptr);
}

TEST(DefaultCache, InstructionTableMapsEveryCodeToItself)
{
    // The loop covers codes 0 to 5, one beyond ZQ_INSTR_FAIL (4), so the table must keep at least
    // six entries.
    for (int code = 0; code < 6; ++code)
        EXPECT_EQ(zq_id_instruction_table[code], code);
    EXPECT_EQ(ZQ_INSTR_FORK, 0);
    EXPECT_EQ(ZQ_INSTR_EFFECTS, 1);
    EXPECT_EQ(ZQ_INSTR_MISS, 2);
    EXPECT_EQ(ZQ_INSTR_GO, 3);
    EXPECT_EQ(ZQ_INSTR_FAIL, 4);
    EXPECT_EQ(zq_cache_bound, 3);
    EXPECT_EQ(zq_fail_step.next_table, nullptr);
    EXPECT_EQ(zq_fail_step.info, 0u);
    EXPECT_EQ(zq_fail_step.instruction, ZQ_INSTR_FAIL);
}

TEST(CacheAccounting, MallocAndFreeChargeExactly)
{
    zqtest::OwnCache cache;
    // Charges are measured against this baseline, so the test does not depend on what a new cache
    // has already been charged.
    int before = cache->charged;
    void *a = zq_cache_malloc(cache.get(), 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cache->charged, before + 100);
    void *b = zq_cache_malloc(cache.get(), 28);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cache->charged, before + 128);
    // The caller states the block size again when freeing, and the charge falls by that amount:
    // 128 - 100 leaves 28, then 28 - 28 returns to the baseline.
    zq_cache_free(cache.get(), 100, a);
    EXPECT_EQ(cache->charged, before + 28);
    zq_cache_free(cache.get(), 28, b);
    EXPECT_EQ(cache->charged, before);
}

TEST(CacheAccounting, FailedMallocChargesNothing)
{
    zqtest::OwnCache cache;
    // The guard is created after the cache, so the allocation it makes fail is the one inside
    // zq_cache_malloc. Checking fired() ties the null result to that injected failure.
    zqtest::FailNth guard(1);
    EXPECT_EQ(zq_cache_malloc(cache.get(), 100), nullptr);
    EXPECT_TRUE(guard.fired());
    EXPECT_EQ(cache->charged, 0);
}

TEST(CacheAccounting, MallocNeverReclaims)
{
    // Far over budget, plain allocations still succeed and leave the
    // superstates alone.
    zqtest::OwnCache cache(1);
    zqtest::Nfa nfa(cache, 1);
    zq_superset_t *set = nfa.set_of({0});
    // One superstate is built first so that there is something to reclaim. After the 4096-byte
    // allocation it must still be counted, and must not have moved to probation.
    ASSERT_NE(zq_superstate(nfa.machine(), set), nullptr);
    void *block = zq_cache_malloc(cache.get(), 4096);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(cache->superstate_count, 1);
    EXPECT_EQ(cache->probation_count, 0);
    zq_cache_free(cache.get(), 4096, block);
    EXPECT_CACHE_OK(cache.get());
}

TEST(CacheAccounting, IndexLevelsAreChargedToTheCache)
{
    zqtest::OwnCache cache;
    zqtest::Nfa nfa(cache, 3);
    zq_superset_t *set = nfa.set_of({0, 1, 2});
    ASSERT_NE(set, nullptr);
    // Three cells plus the empty set, and at least one level below the
    // root of the index.
    EXPECT_GT(cache->charged, 4 * static_cast<int>(sizeof(zq_superset_t)));
    EXPECT_CACHE_OK(cache.get());
    // Taking a reference and dropping it through zq_release_superset frees the whole chain and its
    // index levels. The charge falls from more than four supersets to exactly one, the empty set,
    // which stays with the cache.
    set->refs += 1;
    zq_release_superset(nfa.machine(), set);
    EXPECT_EQ(cache->charged, static_cast<int>(sizeof(zq_superset_t)));
}

TEST(MachineCache, MachinesTakeTheCacheCurrentlyPublished)
{
    zqtest::MachinePtr first(zq_make_zq(256));
    zqtest::MachinePtr second(zq_make_zq(256));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->superstate_cache, zq_default_cache);
    EXPECT_EQ(second->superstate_cache, first->superstate_cache);

    // A machine picks up the zq_default_cache pointer when it is made. Publishing another cache
    // affects the third machine but leaves the first two on the cache they started with.
    zqtest::OwnCache own;
    zq_cache_t *saved = zq_default_cache;
    zq_default_cache = own.get();
    zqtest::MachinePtr third(zq_make_zq(256));
    // The global is restored before the assertion, because a failing ASSERT_TRUE returns at once
    // and would leave zq_default_cache pointing at a destroyed local cache.
    zq_default_cache = saved;
    ASSERT_TRUE(third);
    EXPECT_EQ(third->superstate_cache, own.get());
    EXPECT_EQ(first->superstate_cache, saved);
    EXPECT_EQ(second->superstate_cache, saved);
    // The third machine still points at own, so it is released while that cache is alive.
    third.reset();
}

TEST(MachineCache, SuperstateSizeGrowsWithTheCharacterSet)
{
    // Subtracting the size for an empty character set cancels the fixed part, leaving one
    // transition for each of the 256 characters.
    EXPECT_EQ(zq_superstate_size(256) - zq_superstate_size(0),
              static_cast<int>(256 * sizeof(zq_transition_t)));
    EXPECT_GE(zq_superstate_size(0), static_cast<int>(offsetof(zq_superstate_t, table)));
}

} // namespace
