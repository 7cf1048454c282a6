// SPDX-License-Identifier: MIT
// Machine records, NFA states and edges: creation, list order, release.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_fail.hpp"
#include "zqint.h"

namespace
{

// Builds small machines by hand, links states and edges into them, and checks what the lists, ids
// and indexes hold before and after a release. The helpers copy the next-linked lists into
// vectors, so that order and content are compared together. zq_default_cache and
// zq_machine_counter are globals that outlive a test, so the tests read their values first and
// compare against those. Where a test needs a populated automaton to release, populate builds it
// through the same calls.
std::vector<zq_nfa_state_t *> state_list(zq_t *m)
{
    std::vector<zq_nfa_state_t *> out;
    for (zq_nfa_state_t *s = m->states; s; s = s->next)
        out.push_back(s);
    return out;
}

std::vector<zq_nfa_edge_t *> edge_list(zq_nfa_state_t *s)
{
    std::vector<zq_nfa_edge_t *> out;
    for (zq_nfa_edge_t *e = s->edges; e; e = e->next)
        out.push_back(e);
    return out;
}

// Looks at the table's own fields and slots and does not follow a slot into a subtable; one
// non-null slot is enough to fail.
bool table_is_clear(const zq_hash_t &t)
{
    if (t.up || t.population || t.subtable_bits)
        return false;
    for (void *slot : t.slots)
        if (slot)
            return false;
    return true;
}

TEST(Machine, FreshMachineHasOnlyItsIdentityFilledIn)
{
    zq_t *m = zq_make_zq(256);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->superstate_cache, zq_default_cache);
    EXPECT_EQ(m->charset_size, 256);
    EXPECT_EQ(m->instructions, zq_id_instruction_table);
    EXPECT_TRUE(table_is_clear(m->effect_lists));
    EXPECT_TRUE(table_is_clear(m->state_sets));
    EXPECT_EQ(m->states, nullptr);
    EXPECT_EQ(m->start_state, nullptr);
    EXPECT_EQ(m->start_superset, nullptr);
    EXPECT_EQ(m->effect_order, nullptr);
    zq_free_zq(m);
}

TEST(Machine, IdsComeFromTheCounterInOrder)
{
    // Machines made by earlier tests have already moved the counter, so ids are checked relative
    // to it. With 7 here, a gets 7, b gets 8, the counter stands at 9, and c gets 9 although a and
    // b are gone.
    uint32_t before = zq_machine_counter;
    zq_t *a = zq_make_zq(256);
    zq_t *b = zq_make_zq(256);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->machine_id, before);
    EXPECT_EQ(b->machine_id, before + 1);
    EXPECT_EQ(zq_machine_counter, before + 2);
    zq_free_zq(a);
    zq_free_zq(b);
    // Ids are never reused, even after the machines are gone.
    zq_t *c = zq_make_zq(256);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->machine_id, before + 2);
    zq_free_zq(c);
}

TEST(Machine, TakesTheCacheThatIsDefaultWhenMade)
{
    zq_cache_t *original = zq_default_cache;
    zq_cache_t other = *original;
    zq_t *before = zq_make_zq(256);
    zq_default_cache = &other;
    zq_t *after = zq_make_zq(256);
    // The default is restored before the first ASSERT. A fatal assertion returns at once and would
    // otherwise leave the global pointing at a local that no longer exists.
    zq_default_cache = original;
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(before->superstate_cache, original);
    EXPECT_EQ(after->superstate_cache, &other);
    zq_free_zq(before);
    zq_free_zq(after);
}

TEST(Machine, StatesAndEdgesAreListedNewestFirst)
{
    zq_t *m = zq_make_zq(256);
    ASSERT_NE(m, nullptr);
    zq_nfa_state_t *s1 = zq_nfa_state(m);
    zq_nfa_state_t *s2 = zq_nfa_state(m);
    zq_nfa_state_t *s3 = zq_nfa_state(m);
    ASSERT_TRUE(s1 && s2 && s3);
    EXPECT_EQ(state_list(m), (std::vector<zq_nfa_state_t *>{s3, s2, s1}));
    for (zq_nfa_state_t *s : {s1, s2, s3}) {
        EXPECT_EQ(s->id, 0);
        EXPECT_EQ(s->edges, nullptr);
        EXPECT_EQ(s->futures, nullptr);
        EXPECT_EQ(s->flags, 0);
    }

    zq_nfa_edge_t *e1 = zq_nfa_edge(m, zq_edge_epsilon, s1, s2);
    zq_nfa_edge_t *e2 = zq_nfa_edge(m, zq_edge_side_effect, s1, s3);
    // A self-loop: s1 is source and destination at once. An edge is listed under its source, which
    // is why s2, a destination here, still has an empty list below.
    zq_nfa_edge_t *e3 = zq_nfa_edge(m, zq_edge_cset, s1, s1);
    ASSERT_TRUE(e1 && e2 && e3);
    EXPECT_EQ(edge_list(s1), (std::vector<zq_nfa_edge_t *>{e3, e2, e1}));
    EXPECT_EQ(e1->kind, zq_edge_epsilon);
    EXPECT_EQ(e1->dest, s2);
    EXPECT_EQ(e2->kind, zq_edge_side_effect);
    EXPECT_EQ(e2->dest, s3);
    EXPECT_EQ(e3->kind, zq_edge_cset);
    EXPECT_EQ(e3->dest, s1);
    // The label is the caller's to fill in.
    EXPECT_EQ(e1->label, 0);
    EXPECT_EQ(e3->label, 0);
    EXPECT_EQ(s2->edges, nullptr);
    zq_free_zq(m); // the unlabelled cset edge has no set to release
}

TEST(Machine, FailedAllocationsLeaveTheListsAlone)
{
    zq_t *m = zq_make_zq(256);
    ASSERT_NE(m, nullptr);
    zq_nfa_state_t *s = zq_nfa_state(m);
    ASSERT_NE(s, nullptr);
    // States and edges are carved from blocks: only the one that needs a
    // new block allocates, and that is the one made to fail.
    bool fired = false;
    // The bound ends the loop if no call ever allocates; the check on fired after it then reports
    // that.
    for (int i = 0; i < 100000 && !fired; ++i) {
        // Copied on every pass because it is not known beforehand which call will need a new
        // block.
        const std::vector<zq_nfa_state_t *> before = state_list(m);
        zqtest::FailNth fail(1);
        zq_nfa_state_t *added = zq_nfa_state(m);
        // Read before state_list builds another vector, so the answer concerns zq_nfa_state alone.
        fired = fail.fired();
        if (fired) {
            EXPECT_EQ(added, nullptr);
            EXPECT_EQ(state_list(m), before);
        } else {
            ASSERT_NE(added, nullptr);
        }
    }
    EXPECT_TRUE(fired);
    fired = false;
    // Counts successes instead of copying the list. If the failing call had still linked its edge,
    // listed would come out as edges + 1.
    int edges = 0;
    for (int i = 0; i < 100000 && !fired; ++i) {
        zqtest::FailNth fail(1);
        zq_nfa_edge_t *added = zq_nfa_edge(m, zq_edge_epsilon, s, s);
        fired = fail.fired();
        if (fired)
            EXPECT_EQ(added, nullptr);
        else
            ++edges;
    }
    EXPECT_TRUE(fired);
    int listed = 0;
    for (zq_nfa_edge_t *e = s->edges; e; e = e->next)
        ++listed;
    EXPECT_EQ(listed, edges);
    zq_free_zq(m);

    // A machine that could not be made takes no id.
    uint32_t counter = zq_machine_counter;
    zqtest::FailNth fail(1);
    EXPECT_EQ(zq_make_zq(256), nullptr);
    EXPECT_TRUE(fail.fired());
    EXPECT_EQ(zq_machine_counter, counter);
}

TEST(Machine, FreeingAnEmptyMachineReleasesOnlyTheRecord)
{
    zq_t *m = zq_make_zq(256);
    ASSERT_NE(m, nullptr);
    zq_free_zq(m); // a leak or a stray release shows under the sanitizers
    zq_free_zq(nullptr);
}

// Fills a machine with everything it can own: cset edges with their sets,
// side-effect and epsilon edges, futures and interned cells.
void populate(zq_t *m)
{
    zq_nfa_state_t *a = zq_nfa_state(m);
    zq_nfa_state_t *b = zq_nfa_state(m);
    zq_nfa_state_t *c = zq_nfa_state(m);
    ASSERT_TRUE(a && b && c);
    // Edges below run from a higher id to a lower one: 2 to 1, 1 to 0 and 2 to 0.
    a->id = 2;
    b->id = 1;
    c->id = 0;
    zq_nfa_edge_t *set_edge = zq_nfa_edge(m, zq_edge_cset, b, c);
    ASSERT_NE(set_edge, nullptr);
    zq_bitset_t set = zq_cset(256);
    ASSERT_NE(set, nullptr);
    // The label carries the set's pointer, and from here the set is released along with its edge,
    // so no test frees it.
    set_edge->label = reinterpret_cast<intptr_t>(set);
    zq_nfa_edge_t *effect = zq_nfa_edge(m, zq_edge_side_effect, a, b);
    ASSERT_NE(effect, nullptr);
    effect->label = '^';
    ASSERT_NE(zq_nfa_edge(m, zq_edge_epsilon, a, c), nullptr);
    // Asking for futures is what interns cells, so the edges have to be in place first. The counts
    // below prove there is something to release.
    ASSERT_NE(zq_state_possible_futures(m, a), nullptr);
    ASSERT_NE(zq_state_possible_futures(m, b), nullptr);
    ASSERT_GT(zq_machine_record_of(m)->effect_cells.count, 0u);
    ASSERT_GT(zq_machine_record_of(m)->set_cells.count, 0u);
    m->start_state = a;
}

TEST(Machine, FreeNfaReleasesTheAutomatonAndAllowsARebuild)
{
    zq_t *m = zq_make_zq(256);
    ASSERT_NE(m, nullptr);
    populate(m);
    // An ASSERT inside populate returns from populate alone, so the caller has to stop itself.
    if (HasFatalFailure())
        return;
    uint32_t id = m->machine_id;
    zq_free_nfa(m);
    EXPECT_EQ(m->states, nullptr);
    EXPECT_EQ(m->start_state, nullptr);
    EXPECT_EQ(m->start_superset, nullptr);
    EXPECT_TRUE(table_is_clear(m->effect_lists));
    EXPECT_TRUE(table_is_clear(m->state_sets));
    // The machine outlives zq_free_nfa, so its record can still be read. Zero capacity and null
    // slots show that the index memory went back, not just that the index was emptied.
    const zq_machine_record *record = zq_machine_record_of(m);
    for (const zq_intern_index *index : {&record->effect_cells, &record->set_cells}) {
        EXPECT_EQ(index->count, 0u);
        EXPECT_EQ(index->capacity, 0u);
        EXPECT_EQ(index->slots, nullptr);
        EXPECT_EQ(index->blocks, nullptr);
    }
    EXPECT_EQ(m->machine_id, id);
    EXPECT_EQ(m->superstate_cache, zq_default_cache);

    populate(m); // interning works again after the release
    zq_free_zq(m);
}

TEST(Machine, FreeNfaGivesBackTheCachedStartSuperset)
{
    zq_t *m = zq_make_zq(256);
    ASSERT_NE(m, nullptr);
    zq_cache_t *cache = m->superstate_cache;
    zq_superset_t *empty = zq_superset_cons(m, nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    // Both baselines are read after the empty set exists and before set is built on it, so the
    // later differences belong to set alone.
    int charged = cache->charged;
    int empty_refs = empty->refs;

    zq_nfa_state_t *s = zq_nfa_state(m);
    ASSERT_NE(s, nullptr);
    zq_superset_t *set = zq_superset_cons(m, s, empty);
    ASSERT_NE(set, nullptr);
    set->refs += 1; // the machine's reference, as the scanner takes it
    set->cached_by = m;
    m->start_superset = set;
    // Without a rise in the charge, the equality after the release would prove nothing.
    ASSERT_GT(cache->charged, charged);

    zq_free_nfa(m);
    EXPECT_EQ(cache->charged, charged);
    // Releasing set must also drop the reference it held on its tail.
    EXPECT_EQ(empty->refs, empty_refs);
    EXPECT_EQ(m->start_superset, nullptr);
    zq_free_zq(m);
}

TEST(Machine, FreeNfaLeavesAStartSupersetHeldElsewhere)
{
    zq_t *m = zq_make_zq(256);
    ASSERT_NE(m, nullptr);
    zq_superset_t *empty = zq_superset_cons(m, nullptr, nullptr);
    zq_nfa_state_t *s = zq_nfa_state(m);
    ASSERT_TRUE(empty && s);
    zq_superset_t *set = zq_superset_cons(m, s, empty);
    ASSERT_NE(set, nullptr);
    // Starting from 0, the count becomes 2; the machine gives up one and 1 remains.
    set->refs += 2; // the machine's, and another holder's
    set->cached_by = m;
    m->start_superset = set;

    zq_free_zq(m);
    // The remaining reference keeps set alive in the cache, so it may be read after its machine is
    // gone.
    EXPECT_EQ(set->refs, 1);
    EXPECT_EQ(set->cached_by, nullptr); // nobody may mistake it for a start set now
    // With the machine freed, the last reference is dropped through the cache. Otherwise set would
    // stay held in the default cache for later tests.
    zq_release_superset_in_cache(zq_default_cache, set);
}

} // namespace
