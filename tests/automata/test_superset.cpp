// SPDX-License-Identifier: MIT
// Supersets: interned chains of NFA states in ascending id, their union
// with destination-set lists, and their release.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "alloc_fail.hpp"
#include "cache_check.hpp"

namespace {

using zqtest::Nfa;
using zqtest::OwnCache;

std::vector<int> members(zq_superset_t *set)
{
    std::vector<int> ids;
    for (; set->state; set = set->rest)
        ids.push_back(set->state->id);
    return ids;
}

// A destination-set list of hand-made cells (the union only reads them).
struct List {
    std::vector<zq_state_set_t> cells;
    List(const Nfa &nfa, std::vector<int> ids)
    {
        cells.resize(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            cells[i].state = nfa[ids[i]];
            cells[i].rest = i + 1 < ids.size() ? &cells[i + 1] : nullptr;
        }
    }
    zq_state_set_t *get() { return cells.empty() ? nullptr : &cells[0]; }
};

void hold(zq_superset_t *set)
{
    set->refs += 1;
}

TEST(Superset, EmptySetIsSharedAndHeavilyHeld)
{
    OwnCache cache;
    Nfa a(cache, 1), b(cache, 1);
    zq_superset_t *e1 = zq_superset_cons(a.machine(), nullptr, nullptr);
    zq_superset_t *e2 = zq_superset_cons(b.machine(), nullptr, nullptr);
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(e1, cache->empty_set);
    EXPECT_GE(e1->refs, 1000);
    EXPECT_EQ(e1->state, nullptr);
    EXPECT_EQ(e1->rest, nullptr);
    EXPECT_EQ(e1->machine_id, 0);
    EXPECT_EQ(e1->is_final, 0);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 0);
}

TEST(Superset, EmptySetAllocationFailureIsRetried)
{
    OwnCache cache;
    Nfa nfa(cache, 1);
    {
        zqtest::FailNth guard(1);
        EXPECT_EQ(zq_superset_cons(nfa.machine(), nullptr, nullptr), nullptr);
        EXPECT_TRUE(guard.fired());
    }
    EXPECT_EQ(cache->empty_set, nullptr);
    EXPECT_EQ(cache->charged, 0);
    EXPECT_NE(zq_superset_cons(nfa.machine(), nullptr, nullptr), nullptr);
}

TEST(Superset, ConsInternsPerMachine)
{
    OwnCache cache;
    Nfa a(cache, 2);
    zq_superset_t *empty = zq_superset_cons(a.machine(), nullptr, nullptr);
    zq_superset_t *x = zq_superset_cons(a.machine(), a[1], empty);
    zq_superset_t *y = zq_superset_cons(a.machine(), a[1], empty);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x, y);
    EXPECT_EQ(x->refs, 0);
    EXPECT_EQ(x->machine_id, static_cast<int>(a.machine()->machine_id));
    EXPECT_EQ(x->hash_item.key, x);
    EXPECT_EQ(x->hash_item.value, nullptr);

    // Another machine consing the very same state record gets its own cell.
    zqtest::MachinePtr other(cache.make_machine());
    zq_superset_t *z = zq_superset_cons(other.get(), a[1], empty);
    ASSERT_NE(z, nullptr);
    EXPECT_NE(z, x);
    EXPECT_EQ(z->state, x->state);
    EXPECT_EQ(z->rest, x->rest);
    EXPECT_NE(z->machine_id, x->machine_id);

    EXPECT_EQ(zq_superset_equal(x, x), 1);
    EXPECT_EQ(zq_superset_equal(x, nullptr), 0);
    EXPECT_EQ(zq_superset_equal(nullptr, x), 0);
    EXPECT_EQ(zq_superset_equal(x, z), 0);
    EXPECT_CACHE_OK(cache.get());
    hold(x);
    zq_release_superset(a.machine(), x);
    hold(z);
    zq_release_superset(a.machine(), z);
}

TEST(Superset, FinalFlagPropagatesUpTheChain)
{
    OwnCache cache;
    Nfa nfa(cache, 3);
    nfa.final(2);
    zq_superset_t *with_final = nfa.set_of({0, 1, 2});
    zq_superset_t *without = nfa.set_of({0, 1});
    ASSERT_TRUE(with_final && without);
    for (zq_superset_t *s = with_final; s->state; s = s->rest)
        EXPECT_EQ(s->is_final, 1) << "cell of state " << s->state->id;
    for (zq_superset_t *s = without; s->state; s = s->rest)
        EXPECT_EQ(s->is_final, 0);
    hold(with_final);
    zq_release_superset(nfa.machine(), with_final);
    hold(without);
    zq_release_superset(nfa.machine(), without);
}

TEST(SupersetUnion, NullListOrKnownMembersGiveTheSetItself)
{
    OwnCache cache;
    Nfa nfa(cache, 4);
    zq_superset_t *set = nfa.set_of({1, 3});
    hold(set);
    EXPECT_EQ(zq_superstate_eclosure_union(nfa.machine(), set, nullptr), set);
    List known(nfa, {1, 3});
    List part(nfa, {3});
    zqtest::CountAllocs allocs;
    EXPECT_EQ(zq_superstate_eclosure_union(nfa.machine(), set, known.get()), set);
    EXPECT_EQ(zq_superstate_eclosure_union(nfa.machine(), set, part.get()), set);
    EXPECT_EQ(allocs.count(), 0);
    zq_release_superset(nfa.machine(), set);
    EXPECT_CACHE_OK(cache.get());
}

TEST(SupersetUnion, EmptySetJoinedToAListKeepsItsOrder)
{
    OwnCache cache;
    Nfa nfa(cache, 3);
    zq_superset_t *empty = zq_superset_cons(nfa.machine(), nullptr, nullptr);
    List list(nfa, {0, 2});
    zq_superset_t *u = zq_superstate_eclosure_union(nfa.machine(), empty, list.get());
    zq_superset_t *expected = zq_superset_cons(
        nfa.machine(), nfa[0], zq_superset_cons(nfa.machine(), nfa[2], empty));
    EXPECT_EQ(u, expected);
    hold(u);
    zq_release_superset(nfa.machine(), u);
}

// Where the new state goes depends on its id, not on its record's address:
// the chain runs from the lowest id, and the old set is shared as a tail
// when the new state comes first.
TEST(SupersetUnion, LowerIdGoesFirst)
{
    OwnCache cache;
    Nfa nfa(cache, 3);
    zq_superset_t *one = nfa.set_of({1});
    hold(one);
    List higher(nfa, {2});
    List lower(nfa, {0});
    zq_superset_t *up = zq_superstate_eclosure_union(nfa.machine(), one, higher.get());
    zq_superset_t *down = zq_superstate_eclosure_union(nfa.machine(), one, lower.get());
    ASSERT_TRUE(up && down);
    EXPECT_EQ(members(up), (std::vector<int>{1, 2}));
    EXPECT_EQ(up->state, nfa[1]);
    EXPECT_EQ(members(down), (std::vector<int>{0, 1}));
    EXPECT_EQ(down->rest, one);
    hold(up);
    hold(down);
    zq_release_superset(nfa.machine(), up);
    zq_release_superset(nfa.machine(), down);
    zq_release_superset(nfa.machine(), one);
    EXPECT_CACHE_OK(cache.get());
}

// However a set of states is put together, it is one record.
TEST(SupersetUnion, OneSetOfStatesIsOneSuperset)
{
    OwnCache cache;
    const int n = 24;
    Nfa nfa(cache, n);
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        std::set<int> want;
        zq_superset_t *acc = zq_superset_cons(nfa.machine(), nullptr, nullptr);
        hold(acc);
        int lists = 1 + static_cast<int>(rng() % 4);
        for (int l = 0; l < lists; ++l) {
            std::set<int> ids;
            int count = static_cast<int>(rng() % 8);
            for (int k = 0; k < count; ++k)
                ids.insert(static_cast<int>(rng() % n));
            want.insert(ids.begin(), ids.end());
            List list(nfa, std::vector<int>(ids.begin(), ids.end()));
            zq_superset_t *u = zq_superstate_eclosure_union(nfa.machine(), acc, list.get());
            ASSERT_NE(u, nullptr);
            hold(u);
            zq_release_superset(nfa.machine(), acc);
            acc = u;
        }
        EXPECT_EQ(members(acc), std::vector<int>(want.begin(), want.end()));
        // Built again from the sorted members with plain conses.
        zq_superset_t *direct = zq_superset_cons(nfa.machine(), nullptr, nullptr);
        for (auto it = want.rbegin(); it != want.rend(); ++it)
            direct = zq_superset_cons(nfa.machine(), nfa[*it], direct);
        EXPECT_EQ(direct, acc);
        zq_release_superset(nfa.machine(), acc);
        ASSERT_CACHE_OK(cache.get());
    }
    // Every cell was given back; only the empty set is left.
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 0);
    EXPECT_EQ(cache->charged, static_cast<int>(sizeof(zq_superset_t)));
}

TEST(SupersetRelease, LastReferenceFreesTheWholeUnheldChain)
{
    OwnCache cache;
    Nfa nfa(cache, 3);
    zq_superset_t *empty = zq_superset_cons(nfa.machine(), nullptr, nullptr);
    int empty_refs = empty->refs;
    zq_superset_t *set = nfa.set_of({0, 1, 2});
    EXPECT_EQ(empty->refs, empty_refs + 1);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 3);
    hold(set);
    zq_release_superset(nfa.machine(), set);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 0);
    EXPECT_EQ(empty->refs, empty_refs);
    EXPECT_EQ(cache->empty_set, empty);
    EXPECT_EQ(cache->charged, static_cast<int>(sizeof(zq_superset_t)));
    EXPECT_CACHE_OK(cache.get());
}

TEST(SupersetRelease, StopsAtTheFirstCellStillHeld)
{
    OwnCache cache;
    Nfa nfa(cache, 3);
    zq_superset_t *tail = nfa.set_of({1, 2});
    hold(tail);
    zq_superset_t *set = zq_superset_cons(nfa.machine(), nfa[0], tail);
    hold(set);
    EXPECT_EQ(tail->refs, 2);
    zq_release_superset(nfa.machine(), set);
    EXPECT_EQ(tail->refs, 1);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 2);
    EXPECT_EQ(zq_superset_cons(nfa.machine(), nfa[1], tail->rest), tail);
    zq_release_superset(nfa.machine(), tail);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 0);
}

// A set of 100 000 states is built, unioned and released without
// recursing once per member.
TEST(SupersetUnion, HugeSetsNeedNoDeepRecursion)
{
    OwnCache cache;
    const int n = 100000;
    Nfa nfa(cache, n);
    std::vector<zq_state_set_t> cells(n);
    for (int i = 0; i < n; ++i) {
        cells[i].state = nfa[i];
        cells[i].rest = i + 1 < n ? &cells[i + 1] : nullptr;
    }
    zq_superset_t *empty = zq_superset_cons(nfa.machine(), nullptr, nullptr);
    zq_superset_t *all = zq_superstate_eclosure_union(nfa.machine(), empty, &cells[0]);
    ASSERT_NE(all, nullptr);
    hold(all);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), n);

    // Adding the lowest id again changes nothing; a new lowest one is
    // consed in front of the whole set.
    zq_state_set_t first = {nfa[0], nullptr};
    EXPECT_EQ(zq_superstate_eclosure_union(nfa.machine(), all, &first), all);
    zq_superset_t *tail = all->rest;
    hold(tail);
    zq_release_superset(nfa.machine(), all);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), n - 1);
    zq_superset_t *again = zq_superstate_eclosure_union(nfa.machine(), tail, &first);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->rest, tail);
    hold(again);
    zq_release_superset(nfa.machine(), tail);
    zq_release_superset(nfa.machine(), again);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 0);
    EXPECT_EQ(cache->charged, static_cast<int>(sizeof(zq_superset_t)));
}

// Every allocation of a union in turn fails: the union gives null, the
// cells it made and nobody holds are gone, the cache is consistent, and
// the same union afterwards succeeds.
TEST(SupersetUnion, AllocationFailureLeavesNothingBehind)
{
    OwnCache cache;
    const int n = 80; // more heads than the union keeps on its stack
    Nfa nfa(cache, n);
    zq_superset_t *base = nfa.set_of({1, 5, 9, 40, 77});
    hold(base);
    std::vector<int> ids;
    for (int i = 0; i < n; i += 1)
        if (i % 5 != 0)
            ids.push_back(i);
    List list(nfa, ids);
    // The cells a failed union made may not stay.
    int cells = zq_count_hash_nodes(&cache->superset_index);
    long failures = zqtest::sweep_alloc_failures([&](long) {
        zq_superset_t *u = zq_superstate_eclosure_union(nfa.machine(), base, list.get());
        if (!u) {
            EXPECT_CACHE_OK(cache.get());
            EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), cells);
            return true;
        }
        EXPECT_EQ(members(u).size(), ids.size() + 2);
        hold(u);
        zq_release_superset(nfa.machine(), u);
        EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), cells);
        return true;
    });
    EXPECT_GT(failures, 0);
    zq_release_superset(nfa.machine(), base);
    EXPECT_CACHE_OK(cache.get());
}

// The index as other readers see it: every superset sits in the table of
// 16-slot levels under its own hash, so the table's lookup finds it.
uint32_t table_hash(zq_superset_t *set)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(set->state)) ^
           static_cast<uint32_t>(set->state->id) ^
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(set->rest));
}

// Many sets whose keys differ only in the state (the shape that packed the
// table's chains), over several machines sharing the cache: each set is
// found again by consing and by the table's lookup, the counts agree, and
// giving them all back returns every byte but the empty set's.
TEST(SupersetIndex, ManySetsStayFoundAndAllBytesComeBack)
{
    OwnCache cache;
    const int n = 6000;
    Nfa a(cache, n), b(cache, n);
    zq_superset_t *empty = zq_superset_cons(a.machine(), nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    std::vector<zq_superset_t *> sets;
    for (const Nfa *nfa : {&a, &b})
        for (int i = 0; i < n; ++i) {
            zq_superset_t *one = zq_superset_cons(nfa->machine(), (*nfa)[i], empty);
            ASSERT_NE(one, nullptr);
            hold(one);
            sets.push_back(one);
        }
    // A chain over all of a's states on top, sharing nothing with them.
    zq_superset_t *all = a.set_of({});
    for (int i = n - 1; i >= 0; --i)
        all = zq_superset_cons(a.machine(), a[i], all);
    ASSERT_NE(all, nullptr);
    hold(all);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 3 * n - 1);
    EXPECT_CACHE_OK(cache.get());

    std::set<zq_superset_t *> distinct(sets.begin(), sets.end());
    EXPECT_EQ(distinct.size(), sets.size());
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(zq_superset_cons(a.machine(), a[i], empty), sets[i]);
        EXPECT_EQ(zq_superset_cons(b.machine(), b[i], empty), sets[n + i]);
    }
    for (zq_superset_t *set = all; set->state; set = set->rest) {
        zq_hash_item_t *item = zq_hash_find(&cache->superset_index, table_hash(set), set,
                                            &cache->superset_rules);
        ASSERT_EQ(item, &set->hash_item);
    }

    zq_release_superset(a.machine(), all);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 2 * n);
    EXPECT_CACHE_OK(cache.get());
    for (zq_superset_t *set : sets)
        zq_release_superset(a.machine(), set);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 0);
    EXPECT_EQ(cache->superset_index.population, 0);
    EXPECT_EQ(cache->charged, static_cast<int>(sizeof(zq_superset_t)));
    EXPECT_CACHE_OK(cache.get());
}

// From an empty index, every allocation of a union of 100 states fails in
// turn (the first cell, the index's first table, each growth of it): the
// union gives null or the right set, and a failed one leaves no cell and
// no byte behind.
TEST(SupersetIndex, AllocationFailureFromAnEmptyIndexLeavesNothing)
{
    OwnCache cache;
    const int n = 100;
    Nfa nfa(cache, n);
    zq_superset_t *empty = zq_superset_cons(nfa.machine(), nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    std::vector<int> ids;
    for (int i = 0; i < n; ++i)
        ids.push_back(i);
    List list(nfa, ids);
    const int empty_bytes = static_cast<int>(sizeof(zq_superset_t));
    long failures = zqtest::sweep_alloc_failures([&](long) {
        zq_superset_t *u = zq_superstate_eclosure_union(nfa.machine(), empty, list.get());
        EXPECT_CACHE_OK(cache.get());
        if (!u) {
            EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 0);
            EXPECT_EQ(cache->charged, empty_bytes);
            return true;
        }
        EXPECT_EQ(members(u), ids);
        EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), n);
        hold(u);
        zq_release_superset(nfa.machine(), u);
        EXPECT_EQ(cache->charged, empty_bytes);
        return true;
    });
    EXPECT_GT(failures, 0);
}

// Two caches in use at once keep their supersets apart: the same state
// consed in each gives two records, each cache's books balance, and
// emptying one leaves the other's sets where they were.
TEST(SupersetIndex, CachesInUseTogetherKeepTheirOwnSets)
{
    OwnCache first, second;
    Nfa a(first, 50), b(second, 50);
    std::vector<int> ids;
    for (int i = 0; i < 50; i += 2)
        ids.push_back(i);
    zq_superset_t *in_first = a.set_of({});
    zq_superset_t *in_second = b.set_of({});
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        in_first = zq_superset_cons(a.machine(), a[*it], in_first);
        in_second = zq_superset_cons(b.machine(), b[*it], in_second);
    }
    ASSERT_TRUE(in_first && in_second);
    hold(in_first);
    hold(in_second);
    EXPECT_EQ(zq_count_hash_nodes(&first->superset_index), 25);
    EXPECT_EQ(zq_count_hash_nodes(&second->superset_index), 25);
    EXPECT_CACHE_OK(first.get());
    EXPECT_CACHE_OK(second.get());

    zq_release_superset(a.machine(), in_first);
    EXPECT_EQ(first->charged, static_cast<int>(sizeof(zq_superset_t)));
    EXPECT_CACHE_OK(first.get());
    EXPECT_CACHE_OK(second.get());
    EXPECT_EQ(zq_superset_cons(b.machine(), b[0], in_second->rest), in_second);
    EXPECT_EQ(members(in_second), ids);

    // The emptied cache interns again from nothing.
    zq_superset_t *again = a.set_of({3, 7});
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(members(again), (std::vector<int>{3, 7}));
    EXPECT_EQ(a.set_of({3, 7}), again);
    EXPECT_CACHE_OK(first.get());
    hold(again);
    zq_release_superset(a.machine(), again);
    zq_release_superset(b.machine(), in_second);
}

} // namespace
