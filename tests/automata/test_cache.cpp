// SPDX-License-Identifier: MIT
// The superstate cache: the library's default cache, byte accounting, the
// instruction table and how machines pick their cache.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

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
    EXPECT_EQ(cache->superset_rules.key_equal, &zq_superset_equal);
    EXPECT_EQ(cache->superset_rules.make_item, &zq_superset_make_item);
    EXPECT_NE(cache->superset_rules.make_table, nullptr);
    EXPECT_NE(cache->superset_rules.drop_table, nullptr);
    EXPECT_NE(cache->superset_rules.drop_item, nullptr);
}

TEST(DefaultCache, InstructionTableMapsEveryCodeToItself)
{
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
    int before = cache->charged;
    void *a = zq_cache_malloc(cache.get(), 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cache->charged, before + 100);
    void *b = zq_cache_malloc(cache.get(), 28);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cache->charged, before + 128);
    zq_cache_free(cache.get(), 100, a);
    EXPECT_EQ(cache->charged, before + 28);
    zq_cache_free(cache.get(), 28, b);
    EXPECT_EQ(cache->charged, before);
}

TEST(CacheAccounting, FailedMallocChargesNothing)
{
    zqtest::OwnCache cache;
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

    zqtest::OwnCache own;
    zq_cache_t *saved = zq_default_cache;
    zq_default_cache = own.get();
    zqtest::MachinePtr third(zq_make_zq(256));
    zq_default_cache = saved;
    ASSERT_TRUE(third);
    EXPECT_EQ(third->superstate_cache, own.get());
    EXPECT_EQ(first->superstate_cache, saved);
    EXPECT_EQ(second->superstate_cache, saved);
    third.reset();
}

TEST(MachineCache, SuperstateSizeGrowsWithTheCharacterSet)
{
    EXPECT_EQ(zq_superstate_size(256) - zq_superstate_size(0),
              static_cast<int>(256 * sizeof(zq_transition_t)));
    EXPECT_GE(zq_superstate_size(0), static_cast<int>(offsetof(zq_superstate_t, table)));
}

// ------------------------------------------------------------------
// Superstates by machine: a freed machine's go with it, and an automaton
// nobody uses gives all of its up at once when the cache needs room.

// A pattern's tree, freed with the holder.
class Parsed
{
  public:
    explicit Parsed(const std::string &text)
    {
        EXPECT_EQ(zq_parse(&tree_, reinterpret_cast<const unsigned char *>(text.data()),
                           static_cast<int>(text.size()), ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr),
                  0)
            << text;
    }
    ~Parsed() { zq_free_rexp(tree_); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    operator zq_rexp_node_t *() const { return tree_; }

  private:
    zq_rexp_node_t *tree_ = nullptr;
};

// The machine's automaton for a pattern, in the given cache.
zqtest::MachinePtr machine_in(zqtest::OwnCache &cache, zq_rexp_node_t *tree)
{
    zq_unfa_t record{};
    zq_cache_t *saved = zq_default_cache;
    zq_default_cache = cache.get();
    zqtest::MachinePtr machine(zq_unfa_zq(&record, tree, 256));
    zq_default_cache = saved;
    return machine;
}

// 0 when the machine accepts the whole text, 2 when it could go on, 1 when
// it died (after building the superstates the text passes through).
int fits(zq_t *machine, const std::string &text)
{
    zq_scanner_t sc;
    zq_init_system(&sc, machine);
    if (zq_start_superstate(&sc) != 0)
        return -1;
    const int rc =
        zq_fit_p(&sc, reinterpret_cast<const unsigned char *>(text.data()), (int)text.size());
    zq_terminate_system(&sc);
    return rc;
}

// Every four-letter window of a and b, then one that the pattern ending
// a(a|b)(a|b)(a|b) accepts.
std::string ab_text()
{
    std::string text;
    for (int w = 0; w < 16; ++w)
        for (int k = 3; k >= 0; --k)
            text += (w >> k) & 1 ? 'b' : 'a';
    return text + "abbb";
}

// A scanner on the machine, resting where the lead takes it from the start.
struct Resting {
    zq_scanner_t sc;
    Resting(zq_t *machine, const char *lead)
    {
        zq_init_system(&sc, machine);
        EXPECT_EQ(zq_start_superstate(&sc), 0);
        EXPECT_EQ(zq_advance(&sc, reinterpret_cast<const unsigned char *>(lead), (int)strlen(lead)),
                  0);
    }
    ~Resting() { zq_terminate_system(&sc); }
};

bool lists_superstates(zq_t *machine)
{
    // The list runs through the superstates' blocks; its head is the record's.
    return zq_machine_record_of(machine)->superstates != nullptr;
}

TEST(MachineSuperstates, AFreedMachineTakesItsSuperstatesAndLeavesTheOthers)
{
    zqtest::OwnCache cache;
    Parsed t1("(ab|ac)*d");
    Parsed t2("x[yz]+w");
    zqtest::MachinePtr m2 = machine_in(cache, t2);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(fits(m2.get(), "xyzzyw"), 0);
    const int only_m2 = cache->superstate_count;
    ASSERT_GT(only_m2, 3);
    {
        zqtest::MachinePtr m1 = machine_in(cache, t1);
        ASSERT_NE(m1, nullptr);
        EXPECT_EQ(fits(m1.get(), "abacabd"), 0);
        EXPECT_EQ(fits(m1.get(), "abac"), 2);
        EXPECT_EQ(fits(m1.get(), "abad"), 1);
        ASSERT_GT(cache->superstate_count, only_m2 + 3);
        EXPECT_CACHE_OK(cache.get());
    }
    // Its superstates went with it; their records wait, charged, for reuse.
    EXPECT_EQ(cache->superstate_count, only_m2);
    EXPECT_GT(zq_cache_spare_bytes(cache.get()), 0);
    EXPECT_CACHE_OK(cache.get());
    // The other machine's are intact: its text needs no new superstate.
    const int misses = cache->miss_count;
    EXPECT_EQ(fits(m2.get(), "xyzzyw"), 0);
    EXPECT_EQ(fits(m2.get(), "xyw"), 0);
    EXPECT_EQ(fits(m2.get(), "xw"), 1);
    EXPECT_EQ(fits(m2.get(), "xzy"), 2);
    EXPECT_EQ(cache->miss_count, misses);
    // New superstates take the spares before the heap.
    zqtest::MachinePtr m3 = machine_in(cache, t1);
    ASSERT_NE(m3, nullptr);
    const long spares = zq_cache_spare_bytes(cache.get());
    EXPECT_EQ(fits(m3.get(), "abacabd"), 0);
    EXPECT_LT(zq_cache_spare_bytes(cache.get()), spares);
    EXPECT_CACHE_OK(cache.get());
    m3.reset();
    m2.reset();
    EXPECT_EQ(cache->superstate_count, 0);
}

TEST(MachineSuperstates, TheOneAScannerRestsOnStaysEmptiedUntilReclaimed)
{
    zqtest::OwnCache cache;
    Parsed t("a(b|c)*d");
    zqtest::MachinePtr m = machine_in(cache, t);
    ASSERT_NE(m, nullptr);
    auto scan = std::make_unique<Resting>(m.get(), "abcb");
    zq_superstate_t *resting = scan->sc.current;
    ASSERT_NE(resting, nullptr);
    ASSERT_GT(cache->superstate_count, 2);
    m.reset();
    // Only the pinned one is left, with no class and every entry a miss.
    EXPECT_EQ(cache->superstate_count, 1);
    EXPECT_EQ(resting->classes, nullptr);
    EXPECT_EQ(resting->incoming, nullptr);
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(resting->table[c].next_table, nullptr) << c;
        EXPECT_EQ(resting->table[c].instruction, ZQ_INSTR_MISS) << c;
    }
    EXPECT_CACHE_OK(cache.get());
    scan.reset(); // only lets go of the pin
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 1);
    EXPECT_EQ(cache->superstate_count, 0);
    EXPECT_CACHE_OK(cache.get());
}

TEST(MachineSuperstates, AnIdleAutomatonGivesAllItsSuperstatesUpWhenRoomIsNeeded)
{
    zqtest::OwnCache cache;
    zq_unfaniverse_t *u = zq_make_unfaniverse(8);
    ASSERT_NE(u, nullptr);
    Parsed t1("(ab|ac)*d");
    Parsed t2("(a|b)*a(a|b)(a|b)(a|b)");
    zq_cache_t *saved = zq_default_cache;
    zq_default_cache = cache.get();
    zq_unfa_t *r1 = zq_unfa(u, t1, 256);
    zq_unfa_t *r2 = zq_unfa(u, t2, 256);
    zq_default_cache = saved;
    ASSERT_TRUE(r1 && r1->machine && r2 && r2->machine);
    EXPECT_EQ(fits(r1->machine, "abacd"), 0);
    const int idle_states = cache->superstate_count;
    ASSERT_GT(idle_states, 3);
    // The idle automaton's superstates are the least recently used.
    EXPECT_EQ(fits(r2->machine, ab_text()), 0);
    EXPECT_EQ(fits(r2->machine, "bbbb"), 2);
    zq_t *idle = r1->machine;
    zq_free_unfa(r1); // waits in the release queue, its machine kept
    EXPECT_TRUE(zq_machine_record_of(idle)->idle);
    EXPECT_TRUE(lists_superstates(idle));

    // With the cache full, one more superstate takes all of the idle
    // automaton's, not just the oldest.
    cache->budget = cache->charged;
    const int before = cache->superstate_count;
    Parsed t3("zz+y");
    zqtest::MachinePtr m3 = machine_in(cache, t3);
    ASSERT_NE(m3, nullptr);
    {
        Resting started(m3.get(), "");
        EXPECT_FALSE(lists_superstates(idle));
        EXPECT_EQ(cache->superstate_count, before - idle_states + 1);
        EXPECT_CACHE_OK(cache.get());
    }

    // Asked for again, the automaton builds them anew and is in use again.
    zq_default_cache = cache.get();
    zq_unfa_t *again = zq_unfa(u, t1, 256);
    zq_default_cache = saved;
    ASSERT_EQ(again, r1);
    EXPECT_FALSE(zq_machine_record_of(again->machine)->idle);
    EXPECT_EQ(fits(again->machine, "acabd"), 0);
    EXPECT_EQ(fits(again->machine, "acab"), 2);
    EXPECT_CACHE_OK(cache.get());
    zq_free_unfa(again);
    zq_free_unfa(r2);
    zq_unfaniverse_destroy(u);
    m3.reset();
    EXPECT_EQ(cache->superstate_count, 0);
}

// Under the same pressure, an automaton a scanner rests on keeps that
// superstate, and the scan goes on where it was.
TEST(MachineSuperstates, AScanUnderWayKeepsItsSuperstateThroughThePressure)
{
    zqtest::OwnCache cache(12 * zq_superstate_size(256));
    Parsed t1("(ab|ac)*d");
    Parsed t2("(a|b)*a(a|b)(a|b)(a|b)");
    zqtest::MachinePtr m1 = machine_in(cache, t1);
    zqtest::MachinePtr m2 = machine_in(cache, t2);
    ASSERT_TRUE(m1 && m2);
    {
        Resting scan(m1.get(), "abac");
        zq_superstate_t *resting = scan.sc.current;
        EXPECT_EQ(fits(m2.get(), ab_text()), 0);
        EXPECT_CACHE_OK(cache.get());
        EXPECT_EQ(scan.sc.current, resting);
        EXPECT_TRUE(lists_superstates(m1.get()));
        EXPECT_EQ(zq_fit_p(&scan.sc, reinterpret_cast<const unsigned char *>("abd"), 3), 0);
    }
    EXPECT_CACHE_OK(cache.get());
    m1.reset();
    m2.reset();
    EXPECT_EQ(cache->superstate_count, 0);
}

} // namespace
