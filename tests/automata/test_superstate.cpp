// SPDX-License-Identifier: MIT
// Superstates: finding and building them, the live and probation rings,
// demotion, rescue and freeing under the budget.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_fail.hpp"
#include "cache_check.hpp"

namespace {

using zqtest::Nfa;
using zqtest::OwnCache;

// Follows ring_next from the head and returns the members in that order, so the live ring reads
// from least to most recently used. A null head is an empty ring. The cap of 10000 ends the walk
// when damaged links never lead back to the head, so a test fails on the comparison instead of
// hanging.
std::vector<zq_superstate_t *> ring(zq_superstate_t *head)
{
    std::vector<zq_superstate_t *> out;
    if (!head)
        return out;
    zq_superstate_t *s = head;
    do {
        out.push_back(s);
        s = s->ring_next;
    } while (s != head && out.size() < 10000);
    return out;
}

// n one-state supersets, held by the fixture, and their superstates made in
// order, so that s[0] is the least recently used.
struct Superstates {
    Nfa nfa;
    std::vector<zq_superset_t *> set;
    std::vector<zq_superstate_t *> s;

    Superstates(OwnCache &cache, int n) : nfa(cache, n)
    {
        for (int i = 0; i < n; ++i) {
            set.push_back(nfa.set_of({i}));
            // The test's own reference keeps the superset alive after its superstate is freed, so
            // that tests can still read its superstate and refs fields. The destructor gives it
            // back.
            set.back()->refs += 1;
        }
        for (int i = 0; i < n; ++i)
            s.push_back(zq_superstate(nfa.machine(), set[i]));
    }
    // Pins are cleared first, then the references taken in the constructor are dropped. The nfa
    // member is destroyed after this body, so its machine can still be used here. A fixture must
    // be declared after its cache so that it goes first.
    ~Superstates()
    {
        unpin_all();
        for (zq_superset_t *x : set)
            zq_release_superset(nfa.machine(), x);
    }
    void unpin_all()
    {
        // Walks the supersets and not s, because s may still hold the address of a freed
        // superstate, while a superset's superstate field is set to null when that happens.
        for (zq_superset_t *x : set)
            if (x->superstate)
                x->superstate->pins = 0;
    }
};

TEST(Superstate, FoundAgainIsAHit)
{
    OwnCache cache;
    Nfa nfa(cache, 2);
    zq_superset_t *set = nfa.set_of({0, 1});
    // The count is read beforehand because only the change matters: the superstate takes exactly
    // one reference on its superset.
    int refs = set->refs;
    zq_superstate_t *s = zq_superstate(nfa.machine(), set);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cache->miss_count, 1);
    EXPECT_EQ(cache->hit_count, 0);
    EXPECT_EQ(cache->superstate_count, 1);
    EXPECT_EQ(s->machine_id, static_cast<int>(nfa.machine()->machine_id));
    EXPECT_EQ(s->pins, 0);
    EXPECT_EQ(s->on_probation, 0);
    EXPECT_EQ(s->superset, set);
    EXPECT_EQ(set->superstate, s);
    EXPECT_EQ(set->refs, refs + 1);
    EXPECT_EQ(s->classes, nullptr);
    EXPECT_EQ(s->incoming, nullptr);
    // Each of the 256 entries of a new table starts as a miss with no target and no edge in info,
    // so the first scan over any character ends in the miss handler.
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(s->table[c].next_table, nullptr);
        EXPECT_EQ(s->table[c].info, 0u);
        EXPECT_EQ(s->table[c].instruction, ZQ_INSTR_MISS);
    }
    EXPECT_EQ(ring(cache->live), std::vector<zq_superstate_t *>{s});

    // The second request finds the superstate through the superset. It counts a hit, leaves the
    // miss count at 1 and takes no further reference.
    EXPECT_EQ(zq_superstate(nfa.machine(), set), s);
    EXPECT_EQ(cache->miss_count, 1);
    EXPECT_EQ(cache->hit_count, 1);
    EXPECT_EQ(set->refs, refs + 1);
    EXPECT_CACHE_OK(cache.get());
}

TEST(Superstate, TouchMovesToTheMostRecentlyUsedEnd)
{
    OwnCache cache;
    Superstates f(cache, 3);
    auto &s = f.s;
    EXPECT_EQ(ring(cache->live), (std::vector<zq_superstate_t *>{s[0], s[1], s[2]}));
    // From 0, 1, 2 the middle one is unlinked and put in just before the head, which is the most
    // recent end: 0, 2, 1.
    zq_superstate(f.nfa.machine(), f.set[1]); // middle
    EXPECT_EQ(ring(cache->live), (std::vector<zq_superstate_t *>{s[0], s[2], s[1]}));
    // Touching the head must also move the head pointer on to s[2]. Were it left on s[0], the ring
    // would still start with the superstate that was just used.
    zq_superstate(f.nfa.machine(), f.set[0]); // head
    EXPECT_EQ(ring(cache->live), (std::vector<zq_superstate_t *>{s[2], s[1], s[0]}));
    zq_superstate(f.nfa.machine(), f.set[0]); // already most recent
    EXPECT_EQ(ring(cache->live), (std::vector<zq_superstate_t *>{s[2], s[1], s[0]}));
    EXPECT_CACHE_OK(cache.get());
}

TEST(Superstate, AllocationFailureCountsTheMissOnly)
{
    OwnCache cache;
    Nfa nfa(cache, 1);
    zq_superset_t *set = nfa.set_of({0});
    // With this reference the count is exactly 1, which makes the check below sharp: a failed
    // build must not keep a reference of its own.
    set->refs += 1;
    {
        // The guard lives in its own block so that the failure is over before the second request
        // at the end, which has to succeed on the same superset.
        zqtest::FailNth guard(1);
        EXPECT_EQ(zq_superstate(nfa.machine(), set), nullptr);
        EXPECT_TRUE(guard.fired());
    }
    EXPECT_EQ(cache->miss_count, 1);
    EXPECT_EQ(cache->superstate_count, 0);
    EXPECT_EQ(set->superstate, nullptr);
    EXPECT_EQ(set->refs, 1);
    EXPECT_CACHE_OK(cache.get());
    EXPECT_NE(zq_superstate(nfa.machine(), set), nullptr);
    zq_release_superset(nfa.machine(), set);
}

// Halving with integer division takes the hits through 30, 15, 7, 3 and the misses through 20, 10,
// 5, 2. The sums are 50, 25, 12 and 5, so with ten superstates made 12 is still halved and 5 is
// left. Both counters are halved together, which roughly keeps their ratio.
TEST(Reclaim, HalvesTheCountersUntilTheyFit)
{
    OwnCache cache;
    Superstates f(cache, 10);
    cache->hit_count = 30;
    cache->miss_count = 20;
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 1);
    EXPECT_EQ(cache->hit_count, 3);
    EXPECT_EQ(cache->miss_count, 2);
    EXPECT_CACHE_OK(cache.get());
}

TEST(Reclaim, DemotesThreeAndFreesTheOldest)
{
    OwnCache cache;
    Superstates f(cache, 4);
    auto &s = f.s;
    int refs = f.set[0]->refs;
    // One call moves s[0], s[1] and s[2] from the live head to probation and then frees the oldest
    // there, s[0]. That leaves two on probation and s[3] alone on the live ring.
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 1);
    EXPECT_EQ(cache->superstate_count, 3);
    EXPECT_EQ(cache->probation_count, 2);
    EXPECT_EQ(ring(cache->probation), (std::vector<zq_superstate_t *>{s[1], s[2]}));
    EXPECT_EQ(ring(cache->live), (std::vector<zq_superstate_t *>{s[3]}));
    EXPECT_EQ(s[1]->on_probation, 1);
    // s[0] is gone: its superset lost its superstate and the reference.
    EXPECT_EQ(f.set[0]->superstate, nullptr);
    EXPECT_EQ(f.set[0]->refs, refs - 1);
    // The pointer is stale after the free; clearing it keeps later code in the test from reading
    // through it.
    f.s[0] = nullptr;
    EXPECT_CACHE_OK(cache.get());
}

TEST(Reclaim, PinnedHeadsAreSkippedAndBecomeMostRecent)
{
    OwnCache cache;
    Superstates f(cache, 4);
    auto &s = f.s;
    s[0]->pins = 1;
    // The pinned head s[0] is passed over by moving the head on to s[1], which turns s[0] into the
    // tail. Then s[1], s[2] and s[3] are demoted and s[1], the oldest on probation, is freed.
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 1);
    EXPECT_EQ(ring(cache->live), std::vector<zq_superstate_t *>{s[0]});
    EXPECT_EQ(ring(cache->probation), (std::vector<zq_superstate_t *>{s[2], s[3]}));
    EXPECT_EQ(f.set[1]->superstate, nullptr);
    f.s[1] = nullptr;
    EXPECT_CACHE_OK(cache.get());
    s[0]->pins = 0;
}

TEST(Reclaim, AllPinnedMeansNothingMoves)
{
    OwnCache cache;
    Superstates f(cache, 2);
    f.s[0]->pins = 1;
    // Pins is a count, and a value above 1 blocks demotion just as 1 does.
    f.s[1]->pins = 2;
    // With no candidate the search has to stop after going round the ring and return 0; looking
    // for an unpinned head without a bound would never end.
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 0);
    EXPECT_EQ(cache->probation_count, 0);
    EXPECT_EQ(cache->superstate_count, 2);
    // Only the size is compared, because passing over pinned heads may turn the ring and so change
    // which superstate comes first.
    EXPECT_EQ(ring(cache->live).size(), 2u);
    EXPECT_CACHE_OK(cache.get());
    f.unpin_all();
}

TEST(Reclaim, EmptyCacheFreesNothing)
{
    OwnCache cache;
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 0);
}

// A scanner may pin a superstate that sits on probation; freeing passes it
// by and frees the next one.
TEST(Reclaim, PinnedSuperstateOnProbationIsNeverFreed)
{
    OwnCache cache;
    Superstates f(cache, 4);
    auto &s = f.s;
    // Moves s[0] alone to probation, where it is pinned afterwards. Pinning it earlier would have
    // kept it on the live ring.
    zq_demote_superstate(cache.get());
    ASSERT_EQ(cache->probation, s[0]);
    s[0]->pins = 1;
    // The other three end up behind s[0] on probation and the live ring is left empty. The head
    // s[0] is pinned, so the free falls on s[1], the next in line.
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 1);
    EXPECT_EQ(f.set[0]->superstate, s[0]);
    EXPECT_EQ(f.set[1]->superstate, nullptr);
    f.s[1] = nullptr;
    EXPECT_EQ(ring(cache->probation), (std::vector<zq_superstate_t *>{s[0], s[2], s[3]}));
    EXPECT_CACHE_OK(cache.get());

    // When every superstate on probation is pinned, nothing is freed.
    s[2]->pins = 1;
    s[3]->pins = 1;
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 0);
    EXPECT_EQ(cache->superstate_count, 3);
    EXPECT_CACHE_OK(cache.get());
    f.unpin_all();
}

TEST(Rescue, ProbationHeadsPredecessorBecomesNext)
{
    OwnCache cache;
    Superstates f(cache, 4);
    auto &s = f.s;
    // Three demotions take s[0], s[1] and s[2] in order of age and leave s[3] as the only live
    // superstate.
    for (int i = 0; i < 3; ++i)
        zq_demote_superstate(cache.get());
    ASSERT_EQ(ring(cache->probation), (std::vector<zq_superstate_t *>{s[0], s[1], s[2]}));
    zq_rescue_superstate(cache.get(), s[0]);
    // When the head of the probation ring is rescued, its predecessor s[2] takes over as head, not
    // its successor s[1]. The ring 0, 1, 2 therefore reads 2, 1 afterwards.
    EXPECT_EQ(cache->probation, s[2]);
    EXPECT_EQ(ring(cache->probation), (std::vector<zq_superstate_t *>{s[2], s[1]}));
    EXPECT_EQ(ring(cache->live), (std::vector<zq_superstate_t *>{s[3], s[0]}));
    EXPECT_EQ(s[0]->on_probation, 0);
    EXPECT_EQ(cache->probation_count, 2);
    EXPECT_CACHE_OK(cache.get());

    // Asking for a demoted superstate's superset rescues it too.
    EXPECT_EQ(zq_superstate(f.nfa.machine(), f.set[1]), s[1]);
    EXPECT_EQ(ring(cache->probation), std::vector<zq_superstate_t *>{s[2]});
    // The ring is circular, so the head's ring_prev is the most recently used superstate.
    EXPECT_EQ(cache->live->ring_prev, s[1]);
    EXPECT_CACHE_OK(cache.get());
}

// Entries into a demoted superstate are disarmed; completing one rescues
// it, arms them all again and makes it the most recently used.
TEST(Rescue, DemoteThenCompleteMakesEntriesDirectAgain)
{
    OwnCache cache;
    Nfa nfa(cache, 2);
    // Both characters lead from state 0 to the same target, so a single edge serves the table
    // entries of 'a' and 'b'.
    nfa.on(0, 1, "ab").final(1);
    zq_t *m = nfa.machine();
    zq_superset_t *start = nfa.set_of({0});
    start->refs += 1;
    zq_superstate_t *a = zq_superstate(m, start);
    // An edge is completed in two steps. Called with a null edge, the handler only prepares the
    // edge and returns a miss entry whose info holds the edge's address. Called again with that
    // edge, it finds or builds the target superstate and fills in next_table.
    zq_transition_t *e = zq_handle_cache_miss(m, a, 'a', nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->instruction, ZQ_INSTR_MISS);
    zq_dfa_edge_t *edge = reinterpret_cast<zq_dfa_edge_t *>(e->info);
    e = zq_handle_cache_miss(m, a, 'a', edge);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->next_table, nullptr);
    zq_superstate_t *b = zqtest::target_of(e);
    EXPECT_EQ(a->table[(unsigned char)'a'].next_table, b->table);
    // No one asked for 'b', yet it is armed too, because completing an edge updates each character
    // the edge covers.
    EXPECT_EQ(a->table[(unsigned char)'b'].next_table, b->table);
    EXPECT_CACHE_OK(cache.get());

    // a is the live head; pinned, it is passed over and b is demoted.
    a->pins = 1;
    zq_demote_superstate(cache.get());
    a->pins = 0;
    ASSERT_EQ(cache->probation, b);
    // Disarming turns the entries back into misses but keeps the edge in info, so the next scan
    // over either character reaches the handler with the edge at hand.
    for (unsigned char c : {'a', 'b'}) {
        EXPECT_EQ(a->table[c].next_table, nullptr);
        EXPECT_EQ(a->table[c].instruction, ZQ_INSTR_MISS);
        EXPECT_EQ(a->table[c].info, reinterpret_cast<uintptr_t>(edge));
    }
    // The edge still knows its target while b is on probation, which is what lets the completion
    // below rescue b instead of building another superstate.
    EXPECT_EQ(edge->destination, b);
    EXPECT_CACHE_OK(cache.get());

    e = zq_handle_cache_miss(m, a, 'b', edge);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, &edge->step);
    EXPECT_EQ(e->next_table, b->table);
    // Once armed, the entry no longer carries the edge's address in info, so info may be read as
    // an edge only while the instruction is a miss.
    EXPECT_EQ(e->info, 1u);
    EXPECT_EQ(b->on_probation, 0);
    // b was alone on probation, so taking it out must reset the ring's head to null.
    EXPECT_EQ(cache->probation, nullptr);
    EXPECT_EQ(cache->live->ring_prev, b);
    for (unsigned char c : {'a', 'b'})
        EXPECT_EQ(a->table[c].next_table, b->table);
    EXPECT_CACHE_OK(cache.get());
    zq_release_superset(m, start);
}

// Freeing a superstate leaves the edges into it as an ownerless ring of
// miss markers; completing one of them gives all of them the new target.
TEST(Reclaim, FreedTargetsEdgesAreCompletedTogether)
{
    OwnCache cache;
    Nfa nfa(cache, 3);
    // States 0 and 1 both go to state 2 on 'x', which gives two superstates with one edge each
    // into the same target.
    nfa.on(0, 2, "x").on(1, 2, "x").final(2);
    zq_t *m = nfa.machine();
    zq_superset_t *s0 = nfa.set_of({0});
    zq_superset_t *s1 = nfa.set_of({1});
    s0->refs += 1;
    s1->refs += 1;
    zq_superstate_t *a = zq_superstate(m, s0);
    zq_superstate_t *b = zq_superstate(m, s1);
    zq_dfa_edge_t *ea = reinterpret_cast<zq_dfa_edge_t *>(zq_handle_cache_miss(m, a, 'x', nullptr)->info);
    zq_dfa_edge_t *eb = reinterpret_cast<zq_dfa_edge_t *>(zq_handle_cache_miss(m, b, 'x', nullptr)->info);
    zq_superstate_t *t = zqtest::target_of(zq_handle_cache_miss(m, a, 'x', ea));
    EXPECT_EQ(zqtest::target_of(zq_handle_cache_miss(m, b, 'x', eb)), t);
    // Edges into one target are linked through next_into, so the target can reach all of them when
    // it is demoted or freed.
    EXPECT_EQ(ea->next_into, eb);
    EXPECT_CACHE_OK(cache.get());

    // Reclaim until t goes, with a and b kept.
    a->pins = b->pins = 1;
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 1);
    a->pins = b->pins = 0;
    EXPECT_EQ(cache->superstate_count, 2);
    EXPECT_EQ(ea->destination, nullptr);
    EXPECT_EQ(eb->destination, nullptr);
    EXPECT_EQ(ea->next_into, eb);
    EXPECT_EQ(a->table[(unsigned char)'x'].instruction, ZQ_INSTR_MISS);
    EXPECT_CACHE_OK(cache.get());

    // Only ea is completed here. The edges stayed linked while they had no target, so eb receives
    // the new destination and table in the same call.
    zq_transition_t *e = zq_handle_cache_miss(m, a, 'x', ea);
    ASSERT_NE(e, nullptr);
    zq_superstate_t *t2 = zqtest::target_of(e);
    EXPECT_EQ(ea->destination, t2);
    EXPECT_EQ(eb->destination, t2);
    EXPECT_EQ(eb->step.next_table, t2->table);
    EXPECT_CACHE_OK(cache.get());
    zq_release_superset(m, s0);
    zq_release_superset(m, s1);
}

TEST(Reclaim, FreeingReleasesTheSupersetChain)
{
    OwnCache cache;
    Nfa nfa(cache, 3);
    zq_superset_t *set = nfa.set_of({0, 1, 2});
    ASSERT_NE(zq_superstate(nfa.machine(), set), nullptr);
    // The superset of three states is stored as a chain of three nodes. The test takes no
    // reference, so the superstate's is the one that keeps the chain, and freeing the superstate
    // empties the index.
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 3);
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 1);
    EXPECT_EQ(cache->superstate_count, 0);
    EXPECT_EQ(zq_count_hash_nodes(&cache->superset_index), 0);
    EXPECT_CACHE_OK(cache.get());
}

TEST(Budget, OneSuperstateBudgetReclaimsEverythingReclaimable)
{
    // The budget is the size of a single superstate with 256 entries, so each further superstate
    // forces a reclaim.
    OwnCache cache(zq_superstate_size(256));
    Nfa big(cache, 6);
    std::vector<zq_superset_t *> sets;
    for (int i = 0; i < 6; ++i) {
        sets.push_back(big.set_of({i}));
        sets.back()->refs += 1;
    }
    zq_superstate_t *first = zq_superstate(big.machine(), sets[0]);
    ASSERT_NE(first, nullptr);
    // The pinned superstate cannot be freed, so the count settles at 2 rather than 1. At i = 2,
    // for example, the superstate of sets[1] is gone and those of sets[0] and sets[2] remain.
    first->pins = 1;
    for (int i = 1; i < 6; ++i) {
        ASSERT_NE(zq_superstate(big.machine(), sets[i]), nullptr);
        // The pinned one and the new one are all that is left.
        EXPECT_EQ(cache->superstate_count, 2);
        EXPECT_EQ(sets[0]->superstate, first);
        ASSERT_CACHE_OK(cache.get());
    }
    first->pins = 0;
    for (zq_superset_t *s : sets)
        zq_release_superset(big.machine(), s);
}

// A superset asked for by another machine than the one that built its
// superstate gets a new one; the old one is disarmed and freed next.
TEST(Detach, SuperstateOfAnotherMachineIsDisarmedAndFreedNext)
{
    OwnCache cache;
    Nfa nfa(cache, 2);
    nfa.on(0, 1, "q").final(1);
    zq_t *a = nfa.machine();
    zqtest::MachinePtr other(cache.make_machine());
    zq_t *b = other.get();

    // b runs a's states: its superstates and supersets carry b's id.
    zq_superset_t *start = nfa.set_of({0});
    start->refs += 1;
    zq_superstate_t *sb0 = zq_superstate(b, start);
    zq_dfa_edge_t *edge =
        reinterpret_cast<zq_dfa_edge_t *>(zq_handle_cache_miss(b, sb0, 'q', nullptr)->info);
    zq_transition_t *e = zq_handle_cache_miss(b, sb0, 'q', edge);
    zq_superstate_t *sb1 = zqtest::target_of(e);
    // The test holds no reference here. The set is kept by sb1 and later by sa1, which is why it
    // can still be read after sb1 has been freed.
    zq_superset_t *target_set = sb1->superset;
    EXPECT_EQ(target_set->machine_id, static_cast<int>(b->machine_id));
    EXPECT_EQ(sb0->table[(unsigned char)'q'].next_table, sb1->table);

    // Now a asks for that superset.
    zq_superstate_t *sa1 = zq_superstate(a, target_set);
    ASSERT_NE(sa1, nullptr);
    EXPECT_NE(sa1, sb1);
    EXPECT_EQ(target_set->superstate, sa1);
    EXPECT_EQ(cache->probation, sb1);
    EXPECT_EQ(sb1->on_probation, 1);
    EXPECT_EQ(sb0->table[(unsigned char)'q'].next_table, nullptr);
    EXPECT_EQ(sb0->table[(unsigned char)'q'].info, reinterpret_cast<uintptr_t>(edge));
    EXPECT_CACHE_OK(cache.get());

    // Freed first (sb0 pinned so that it stays).
    sb0->pins = 1;
    EXPECT_EQ(zq_reclaim_superstate(cache.get()), 1);
    sb0->pins = 0;
    EXPECT_EQ(edge->destination, nullptr);
    // sb1 was first on probation, so it is freed ahead of sa1, and freeing it must not clear the
    // superset's superstate field, which by now names sa1.
    EXPECT_EQ(target_set->superstate, sa1);
    EXPECT_CACHE_OK(cache.get());

    // b completes its edge again and gets a superstate of its own.
    e = zq_handle_cache_miss(b, sb0, 'q', edge);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zqtest::target_of(e)->machine_id, static_cast<int>(b->machine_id));
    EXPECT_CACHE_OK(cache.get());
    zq_release_superset(a, start);
}

} // namespace
