// SPDX-License-Identifier: MIT
// Cache misses: classifying a character in a superstate, completing its
// DFA edges, and what the transition table holds afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "cache_check.hpp"

namespace {

using zqtest::Nfa;
using zqtest::OwnCache;

bool is_initial(const zq_transition_t &t)
{
    return !t.next_table && t.info == 0 && t.instruction == ZQ_INSTR_MISS;
}

bool same(const zq_transition_t &a, const zq_transition_t &b)
{
    return a.next_table == b.next_table && a.info == b.info && a.instruction == b.instruction;
}

std::string members(zq_bitset_t set)
{
    std::string out;
    for (unsigned c = 0; c < 256; ++c)
        if (zqtest::has_char(set, c))
            out += static_cast<char>(c);
    return out;
}

int count_classes(zq_superstate_t *s)
{
    int n = 0;
    for (zq_char_class_t *c = s->classes; c; c = c->next)
        ++n;
    return n;
}

std::vector<zq_dfa_edge_t *> edges_of(zq_char_class_t *cls)
{
    std::vector<zq_dfa_edge_t *> out;
    zq_dfa_edge_t *e = cls->dfa_edges;
    do {
        out.push_back(e);
        e = e->next;
    } while (e != cls->dfa_edges);
    return out;
}

std::vector<int> effects_of(zq_effect_list_t *list)
{
    std::vector<int> out;
    for (; list; list = list->rest)
        out.push_back(list->effect);
    return out;
}

// The start superstate of a hand-built machine, held by the test.
struct Start {
    zq_t *machine;
    zq_superset_t *set;
    zq_superstate_t *s;
    Start(Nfa &nfa, std::initializer_list<int> ids) : machine(nfa.machine())
    {
        set = nfa.set_of(ids);
        set->refs += 1;
        s = zq_superstate(machine, set);
    }
    ~Start() { zq_release_superset(machine, set); }
};

TEST(Miss, UnacceptedCharactersFailAndAcceptedOnesTakeTwoCalls)
{
    OwnCache cache;
    Nfa nfa(cache, 2);
    nfa.on(0, 1, "a").final(1);
    Start st(nfa, {0});
    zq_superstate_t *s = st.s;

    zq_transition_t *e = zq_handle_cache_miss(st.machine, s, 'b', nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(same(*e, zq_fail_step));
    EXPECT_EQ(s->classes, nullptr);
    for (unsigned c = 0; c < 256; ++c) {
        if (c / 32 == 'b' / 32 && c != 'a')
            EXPECT_TRUE(same(s->table[c], zq_fail_step)) << c;
        else
            EXPECT_TRUE(is_initial(s->table[c])) << c;
    }
    EXPECT_CACHE_OK(cache.get());

    e = zq_handle_cache_miss(st.machine, s, 'a', nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(count_classes(s), 1);
    EXPECT_EQ(members(s->classes->chars), "a");
    zq_dfa_edge_t *edge = s->classes->dfa_edges;
    EXPECT_EQ(e, &edge->step);
    EXPECT_EQ(e->next_table, nullptr);
    EXPECT_EQ(e->instruction, ZQ_INSTR_MISS);
    EXPECT_EQ(e->info, reinterpret_cast<uintptr_t>(edge));
    EXPECT_TRUE(same(s->table[(unsigned char)'a'], *e));
    EXPECT_EQ(edge->source, s);
    EXPECT_EQ(edge->destination, nullptr);
    EXPECT_EQ(edge->char_class, s->classes);
    EXPECT_EQ(edge->effects, nullptr);
    EXPECT_EQ(s->pins, 0);
    EXPECT_CACHE_OK(cache.get());

    e = zq_handle_cache_miss(st.machine, s, 'a', edge);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->instruction, ZQ_INSTR_GO);
    EXPECT_EQ(e->info, 1u);
    ASSERT_NE(edge->destination, nullptr);
    EXPECT_EQ(e->next_table, edge->destination->table);
    EXPECT_EQ(edge->destination->superset->state, nfa[1]);
    EXPECT_EQ(edge->destination->incoming, edge);
    EXPECT_TRUE(same(s->table[(unsigned char)'a'], *e));
    EXPECT_EQ(s->pins, 0);
    EXPECT_CACHE_OK(cache.get());

    // Once known, the class's entry is copied without a new class.
    zqtest::CountAllocs allocs;
    EXPECT_EQ(zq_handle_cache_miss(st.machine, s, 'a', nullptr), e);
    EXPECT_EQ(allocs.count(), 0);
}

TEST(Miss, OverlappingEdgesSplitTheCharacters)
{
    OwnCache cache;
    Nfa nfa(cache, 3);
    nfa.range(0, 1, 'a', 'c').range(0, 2, 'b', 'd').final(2);
    Start st(nfa, {0});
    zq_superstate_t *s = st.s;

    zq_transition_t *e = zq_handle_cache_miss(st.machine, s, 'c', nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(members(s->classes->chars), "bc");
    EXPECT_TRUE(same(s->table[(unsigned char)'b'], *e));
    EXPECT_TRUE(same(s->table[(unsigned char)'c'], *e));
    EXPECT_TRUE(is_initial(s->table[(unsigned char)'a']));
    EXPECT_TRUE(is_initial(s->table[(unsigned char)'d']));

    zq_handle_cache_miss(st.machine, s, 'a', nullptr);
    EXPECT_EQ(members(s->classes->chars), "a");
    zq_handle_cache_miss(st.machine, s, 'd', nullptr);
    EXPECT_EQ(members(s->classes->chars), "d");
    e = zq_handle_cache_miss(st.machine, s, 'z', nullptr);
    EXPECT_TRUE(same(*e, zq_fail_step));
    EXPECT_EQ(count_classes(s), 3);
    EXPECT_CACHE_OK(cache.get());

    // {b, c} leads to both targets at once.
    zq_char_class_t *bc = s->classes->next->next;
    ASSERT_EQ(members(bc->chars), "bc");
    e = zq_handle_cache_miss(st.machine, s, 'b', bc->dfa_edges);
    ASSERT_NE(e, nullptr);
    zq_superset_t *to = zqtest::target_of(e)->superset;
    EXPECT_EQ(to->state, nfa[1]);
    EXPECT_EQ(to->rest->state, nfa[2]);
    EXPECT_EQ(to->rest->rest, cache->empty_set);
    EXPECT_EQ(e->info, 1u);
    EXPECT_CACHE_OK(cache.get());
}

TEST(Miss, OneClassIsWrittenWordByWord)
{
    OwnCache cache;
    // One edge holding both ranges.
    Nfa one(cache, 2);
    {
        zq_bitset_t set = zq_cset(256);
        for (unsigned c = '0'; c <= '9'; ++c)
            zqtest::add_char(set, c);
        for (unsigned c = 'A'; c <= 'Z'; ++c)
            zqtest::add_char(set, c);
        zq_nfa_edge_t *edge = zq_nfa_edge(one.machine(), zq_edge_cset, one[0], one[1]);
        edge->label = reinterpret_cast<intptr_t>(set);
        one.final(1);
    }
    Start st(one, {0});
    zq_superstate_t *s = st.s;

    zq_transition_t *e = zq_handle_cache_miss(st.machine, s, '5', nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(count_classes(s), 1);
    EXPECT_EQ(members(s->classes->chars), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    for (unsigned c = 0; c < 256; ++c) {
        bool digit = c >= '0' && c <= '9';
        EXPECT_EQ(same(s->table[c], *e), digit) << c;
        if (!digit) {
            EXPECT_TRUE(is_initial(s->table[c])) << c;
        }
    }

    zqtest::CountAllocs allocs;
    zq_transition_t *q = zq_handle_cache_miss(st.machine, s, 'Q', nullptr);
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(q, e);
    EXPECT_EQ(count_classes(s), 1);
    for (unsigned c = 'A'; c <= 'Z'; ++c)
        EXPECT_TRUE(same(s->table[c], *e)) << c;
    EXPECT_TRUE(is_initial(s->table[(unsigned char)'@']));
    EXPECT_TRUE(is_initial(s->table[(unsigned char)'[']));
    EXPECT_CACHE_OK(cache.get());

    // Completing from a digit writes the digits' word; the capitals keep
    // the miss marker until one of them is met.
    e = zq_handle_cache_miss(st.machine, s, '7', s->classes->dfa_edges);
    ASSERT_EQ(e->instruction, ZQ_INSTR_GO);
    EXPECT_TRUE(same(s->table[(unsigned char)'0'], *e));
    EXPECT_EQ(s->table[(unsigned char)'Q'].instruction, ZQ_INSTR_MISS);
    EXPECT_CACHE_OK(cache.get());
}

TEST(Miss, EdgeWhoseFuturesHaveNoDestinationFails)
{
    OwnCache cache;
    Nfa nfa(cache, 3);
    // State 1 is final but kept out of destination sets; state 2 is
    // neither, so it has no future at all.
    nfa.on(0, 1, "x").on(0, 2, "y").final(1);
    nfa[1]->id = -1;
    nfa[2]->id = -2;
    Start st(nfa, {0});
    zq_superstate_t *s = st.s;

    zq_transition_t *e = zq_handle_cache_miss(st.machine, s, 'x', nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->instruction, ZQ_INSTR_MISS);
    zq_dfa_edge_t *edge = s->classes->dfa_edges;
    e = zq_handle_cache_miss(st.machine, s, 'x', edge);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, &edge->step);
    EXPECT_TRUE(same(*e, zq_fail_step));
    EXPECT_EQ(edge->destination, nullptr);
    EXPECT_TRUE(same(s->table[(unsigned char)'x'], zq_fail_step));
    EXPECT_EQ(cache->superstate_count, 1);

    e = zq_handle_cache_miss(st.machine, s, 'y', nullptr);
    EXPECT_TRUE(same(*e, zq_fail_step));
    EXPECT_EQ(count_classes(s), 1);
    EXPECT_CACHE_OK(cache.get());
}

// Futures with different side-effect lists in one class: one DFA edge per
// list, a fork entry in the table, and an order that does not depend on
// the order of the NFA edges.
struct ForkCase {
    const char *name;
    std::vector<int> effect_values; // one side-effect edge each, made in this order
    bool plain_too;                 // the class also reaches a state without effects
    std::vector<std::vector<int>> ring; // the class's DFA edges' effects, in ring order
};

class Fork : public ::testing::TestWithParam<ForkCase> {};

TEST_P(Fork, OneEdgePerListInComparisonOrder)
{
    const ForkCase &tc = GetParam();
    OwnCache cache;
    int n = 2 + static_cast<int>(tc.effect_values.size()) + 1;
    Nfa nfa(cache, n);
    // 0 -x-> each of 2.. ; state k has a side-effect edge to the last state.
    int last = n - 1;
    nfa.final(last);
    for (size_t i = 0; i < tc.effect_values.size(); ++i) {
        int mid = 2 + static_cast<int>(i);
        nfa[mid]->id = -1 - mid; // only its futures count
        nfa.on(0, mid, "x").effect(mid, last, tc.effect_values[i]);
    }
    if (tc.plain_too)
        nfa.on(0, 1, "x");
    Start st(nfa, {0});

    zq_transition_t *e = zq_handle_cache_miss(st.machine, st.s, 'x', nullptr);
    ASSERT_NE(e, nullptr);
    zq_char_class_t *cls = st.s->classes;
    std::vector<std::vector<int>> got;
    for (zq_dfa_edge_t *edge : edges_of(cls))
        got.push_back(effects_of(edge->effects));
    EXPECT_EQ(got, tc.ring);
    if (tc.ring.size() > 1) {
        EXPECT_EQ(e, &cls->fork_step);
        EXPECT_EQ(e->instruction, ZQ_INSTR_FORK);
        EXPECT_EQ(e->info, reinterpret_cast<uintptr_t>(cls));
    } else {
        EXPECT_EQ(e, &cls->dfa_edges->effects_step);
        EXPECT_EQ(e->instruction, ZQ_INSTR_EFFECTS);
    }
    EXPECT_TRUE(same(st.s->table[(unsigned char)'x'], *e));
    EXPECT_CACHE_OK(cache.get());

    // Completing an edge with effects never writes the table.
    zq_dfa_edge_t *first = cls->dfa_edges;
    zq_transition_t *step = zq_handle_cache_miss(st.machine, st.s, 'x', first);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step, &first->step);
    EXPECT_TRUE(same(st.s->table[(unsigned char)'x'], *e));
    EXPECT_CACHE_OK(cache.get());
}

INSTANTIATE_TEST_SUITE_P(
    Miss, Fork,
    ::testing::Values(ForkCase{"ascending", {3, 5}, false, {{3}, {5}}},
                      ForkCase{"descending", {5, 3}, false, {{3}, {5}}},
                      ForkCase{"plain_goes_last", {9, 4}, true, {{4}, {9}, {}}},
                      ForkCase{"same_list_twice", {6, 6}, false, {{6}}},
                      ForkCase{"single_effect", {7}, false, {{7}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A client order puts list b before list a when it returns a positive
// value; here: larger effect values first.
int larger_first(zq_t *, zq_effect_list_t *a, zq_effect_list_t *b)
{
    int va = a ? a->effect : -1;
    int vb = b ? b->effect : -1;
    return vb > va ? 1 : vb < va ? -1 : 0;
}

TEST(Miss, ClientEffectOrderIsObeyed)
{
    OwnCache cache;
    Nfa nfa(cache, 6);
    nfa.final(5);
    int values[] = {2, 8, 5};
    for (int i = 0; i < 3; ++i) {
        nfa[2 + i]->id = -3 - i;
        nfa.on(0, 2 + i, "x").effect(2 + i, 5, values[i]);
    }
    nfa.machine()->effect_order = larger_first;
    Start st(nfa, {0});
    ASSERT_NE(zq_handle_cache_miss(st.machine, st.s, 'x', nullptr), nullptr);
    std::vector<std::vector<int>> got;
    for (zq_dfa_edge_t *edge : edges_of(st.s->classes))
        got.push_back(effects_of(edge->effects));
    EXPECT_EQ(got, (std::vector<std::vector<int>>{{8}, {5}, {2}}));
    EXPECT_CACHE_OK(cache.get());
}

// The machine's character set may not need more than 256 words.
TEST(Miss, HugeCharacterSetsAreRefused)
{
    OwnCache cache;
    zqtest::MachinePtr m(cache.make_machine(8193));
    zq_nfa_state_t *s0 = zq_nfa_state(m.get());
    zq_superset_t *set = zq_superset_cons(m.get(), s0, zq_superset_cons(m.get(), nullptr, nullptr));
    set->refs += 1;
    // A superstate of that machine would not fit this cache; a fake one with
    // a 256-entry table is enough to ask the question.
    std::vector<unsigned char> block(static_cast<size_t>(zq_superstate_size(256)));
    zq_superstate_t *s = reinterpret_cast<zq_superstate_t *>(block.data());
    s->superset = set;
    s->classes = nullptr;
    s->table[(unsigned char)'a'] = {nullptr, 0, ZQ_INSTR_MISS};
    EXPECT_EQ(zq_handle_cache_miss(m.get(), s, 'a', nullptr), nullptr);
    zq_release_superset(m.get(), set);
}

// Allocation failures, each in turn, during a classification and during a
// completion: null, the table as it was, nothing left over, and the same
// miss succeeds afterwards.
using Setup = std::function<void(Nfa &)>;

long sweep_classification(int states, const Setup &build, unsigned char c)
{
    long k = 1;
    for (;; ++k) {
        OwnCache cache;
        Nfa nfa(cache, states);
        build(nfa);
        Start st(nfa, {0});
        if (!st.s) {
            ADD_FAILURE() << "no start superstate";
            return k - 1;
        }
        std::vector<zq_transition_t> before(st.s->table, st.s->table + 256);
        // What the cache keeps for reuse is charged but not left over.
        long charged = cache->charged - zq_cache_spare_bytes(cache.get());
        zq_transition_t *e;
        bool fired;
        {
            zqtest::FailNth guard(k);
            e = zq_handle_cache_miss(st.machine, st.s, c, nullptr);
            fired = guard.fired();
        }
        EXPECT_CACHE_OK(cache.get());
        EXPECT_EQ(st.s->pins, 0);
        if (!e) {
            EXPECT_TRUE(fired);
            EXPECT_EQ(st.s->classes, nullptr);
            EXPECT_EQ(cache->charged - zq_cache_spare_bytes(cache.get()), charged);
            for (int i = 0; i < 256; ++i)
                EXPECT_TRUE(same(st.s->table[i], before[static_cast<size_t>(i)])) << i;
            e = zq_handle_cache_miss(st.machine, st.s, c, nullptr);
        }
        EXPECT_NE(e, nullptr);
        EXPECT_CACHE_OK(cache.get());
        if (!fired || !e)
            break;
    }
    return k - 1;
}

long sweep_completion(int states, const Setup &build, unsigned char c, int budget)
{
    long k = 1;
    for (;; ++k) {
        OwnCache cache;
        Nfa nfa(cache, states);
        build(nfa);
        Start st(nfa, {0});
        // Other superstates, so that a small budget makes reclamation run
        // inside the completion.
        Start other1(nfa, {1}), other2(nfa, {2});
        zq_transition_t *e = zq_handle_cache_miss(st.machine, st.s, c, nullptr);
        if (!e || e->instruction != ZQ_INSTR_MISS) {
            ADD_FAILURE() << "classification did not give a miss marker";
            return k - 1;
        }
        zq_dfa_edge_t *edge = reinterpret_cast<zq_dfa_edge_t *>(e->info);
        std::vector<zq_transition_t> before(st.s->table, st.s->table + 256);
        cache->budget = budget;
        zq_transition_t *r;
        bool fired;
        {
            zqtest::FailNth guard(k);
            r = zq_handle_cache_miss(st.machine, st.s, c, edge);
            fired = guard.fired();
        }
        EXPECT_CACHE_OK(cache.get());
        EXPECT_EQ(st.s->pins, 0);
        if (!r) {
            EXPECT_TRUE(fired);
            EXPECT_EQ(edge->destination, nullptr);
            EXPECT_EQ(edge->step.instruction, ZQ_INSTR_MISS);
            for (int i = 0; i < 256; ++i)
                EXPECT_TRUE(same(st.s->table[i], before[static_cast<size_t>(i)])) << i;
            r = zq_handle_cache_miss(st.machine, st.s, c, edge);
        }
        EXPECT_TRUE(r && r->instruction == ZQ_INSTR_GO);
        EXPECT_CACHE_OK(cache.get());
        if (!fired || !r)
            break;
    }
    return k - 1;
}

// 0 -x-> 3, and 3 reaches 4..11 through epsilons, so that completing 'x'
// builds a superset of nine states.
void wide(Nfa &nfa)
{
    nfa.on(0, 3, "x").on(1, 1, "x").on(2, 2, "x");
    for (int i = 4; i < 12; ++i)
        nfa.epsilon(3, i);
    nfa.final(11);
}

// Three side-effect lists and a plain future in one class.
void forked(Nfa &nfa)
{
    for (int i = 0; i < 3; ++i) {
        nfa[3 + i]->id = -10 - i;
        nfa.on(0, 3 + i, "x").effect(3 + i, 6, 40 + i);
    }
    nfa.on(0, 6, "xy").final(6);
}

TEST(MissFailure, DuringClassification)
{
    EXPECT_GT(sweep_classification(7, forked, 'x'), 4);
    EXPECT_GT(sweep_classification(12, wide, 'x'), 1);
}

TEST(MissFailure, DuringCompletion)
{
    EXPECT_GT(sweep_completion(12, wide, 'x', 0x80000), 9);
    // Reclamation inside the completion frees a superstate whose block the
    // new one takes: one allocation fewer.
    EXPECT_GT(sweep_completion(12, wide, 'x', 1), 8);
}

} // namespace
