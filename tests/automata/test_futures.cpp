// SPDX-License-Identifier: MIT
// Possible futures: the states reachable without consuming a character,
// grouped by the side effects met on the way, interned per machine.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "zqint.h"

namespace
{

using Effects = std::vector<int>;
using Ids = std::vector<int>;

// A plain copy of one possible future, so that results compare by value. Effects stay in the order
// met and destinations stay in list order, which makes equality check ordering as well as content.
struct Future {
    Effects effects;
    Ids destinations;
    bool operator==(const Future &o) const
    {
        return effects == o.effects && destinations == o.destinations;
    }
};

// The text form doubles as a map key in the random tests, so equal futures must give equal text.
// Effects 9 and 7 leading to state 2 give "[9 7 -> 2 ] ".
std::string show(const std::vector<Future> &futures)
{
    std::string out;
    for (const Future &f : futures) {
        out += "[";
        for (int e : f.effects)
            out += std::to_string(e) + " ";
        out += "-> ";
        for (int id : f.destinations)
            out += std::to_string(id) + " ";
        out += "] ";
    }
    return out;
}

// Copies by value and drops the cell addresses, so tests of sharing have to compare the pointers
// themselves. A null list reads as an empty vector.
std::vector<Future> read(zq_possible_future_t *list)
{
    std::vector<Future> out;
    for (zq_possible_future_t *f = list; f; f = f->next) {
        Future g;
        for (zq_effect_list_t *e = f->effects; e; e = e->rest)
            g.effects.push_back(e->effect);
        for (zq_state_set_t *s = f->destinations; s; s = s->rest)
            g.destinations.push_back(s->state->id);
        out.push_back(g);
    }
    return out;
}

// A machine assembled by hand: states made in order, numbered as given.
class Nfa
{
  public:
    Nfa() : m_(zq_make_zq(256)) {}
    ~Nfa() { zq_free_zq(m_); }
    Nfa(const Nfa &) = delete;
    Nfa &operator=(const Nfa &) = delete;

    zq_t *machine() { return m_; }
    // The new state is written to without a null check, so a test that makes allocations fail has
    // to build its machine before it arms the failure. The id given here is the one the futures
    // list and sort by, whatever the order of creation.
    zq_nfa_state_t *state(int id, bool final = false)
    {
        zq_nfa_state_t *s = zq_nfa_state(m_);
        s->id = id;
        if (final)
            s->flags |= ZQ_STATE_IS_FINAL;
        return s;
    }
    void epsilon(zq_nfa_state_t *a, zq_nfa_state_t *b) { zq_nfa_edge(m_, zq_edge_epsilon, a, b); }
    void effect(zq_nfa_state_t *a, int label, zq_nfa_state_t *b)
    {
        zq_nfa_edge(m_, zq_edge_side_effect, a, b)->label = label;
    }
    // The label field carries a number on a side-effect edge and a pointer to a character set
    // here, hence the cast. Which characters the set holds makes no difference to these tests,
    // since such an edge consumes input and the walk stops at it.
    void chars(zq_nfa_state_t *a, zq_nfa_state_t *b)
    {
        zq_nfa_edge(m_, zq_edge_cset, a, b)->label = reinterpret_cast<intptr_t>(zq_cset(256));
    }
    // Returns a value, so it can only use EXPECT; a null list is reported and then read as no
    // futures. It suits states that have at least one future.
    std::vector<Future> futures(zq_nfa_state_t *s)
    {
        zq_possible_future_t *list = zq_state_possible_futures(m_, s);
        EXPECT_NE(list, nullptr);
        return read(list);
    }

  private:
    zq_t *m_;
};

// A machine built from a pattern and numbered as the NFA cache numbers it.
struct Compiled {
    zq_rexp_node_t *tree = nullptr;
    zq_unfaniverse_t *universe = nullptr;
    zq_unfa_t *record = nullptr;
    // Borrowed from the record, and so not released separately in the destructor. It is null when
    // no record could be had, which is why each test checks it first.
    zq_t *machine = nullptr;

    explicit Compiled(const std::string &pattern)
    {
        int err = zq_parse(&tree, reinterpret_cast<const unsigned char *>(pattern.data()),
                           static_cast<int>(pattern.size()), ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr);
        EXPECT_EQ(err, 0) << pattern;
        universe = zq_make_unfaniverse(0);
        record = zq_unfa(universe, tree, 256);
        machine = record ? record->machine : nullptr;
    }
    ~Compiled()
    {
        // The record came out of the universe, so it is given back while the universe still
        // exists.
        zq_free_unfa(record);
        zq_free_rexp(tree);
        zq_free(universe);
    }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;

    // Walks the machine's whole state list and returns null when no state has the id. The ids in
    // the tests come from the numbering the NFA cache gives, so a change there shifts them.
    zq_nfa_state_t *by_id(int id)
    {
        for (zq_nfa_state_t *s = machine->states; s; s = s->next)
            if (s->id == id)
                return s;
        return nullptr;
    }
};

TEST(Futures, OnlyCharacterEdgesGiveTheStateItself)
{
    Nfa n;
    zq_nfa_state_t *b = n.state(1);
    zq_nfa_state_t *a = n.state(0);
    n.chars(a, b);
    n.chars(a, a);
    // Neither the edge to b nor the loop on a is followed, as both consume a character. What
    // remains is a itself, reached with no effects.
    EXPECT_EQ(n.futures(a), (std::vector<Future>{{{}, {0}}}));
}

TEST(Futures, StartOfAStarReachesEveryStateInIdOrder)
{
    Compiled c("a*");
    ASSERT_NE(c.machine, nullptr);
    // S 3, E 2, CS 1, CE 0.
    zq_possible_future_t *list = zq_state_possible_futures(c.machine, c.machine->start_state);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(read(list), (std::vector<Future>{{{}, {0, 1, 2, 3}}}));
    EXPECT_EQ(list->effects, nullptr);
}

TEST(Futures, SideEffectFutureComesBeforeThePlainOne)
{
    Compiled c("^a");
    ASSERT_NE(c.machine, nullptr);
    // S 2, E 1, the middle state 0.
    zq_possible_future_t *list = zq_state_possible_futures(c.machine, c.machine->start_state);
    ASSERT_NE(list, nullptr);
    // The effect is the value of the character '^'. State 0 lies behind it, the start 2 is reached
    // with nothing done, and state 1 is missing because the 'a' has to be consumed first.
    EXPECT_EQ(read(list), (std::vector<Future>{{{'^'}, {0}}, {{}, {2}}}));
}

TEST(Futures, EpsilonCycleListsEachStateOnce)
{
    Compiled c("()*");
    ASSERT_NE(c.machine, nullptr);
    // CS carries two self-loops; the CE made before the empty group
    // replaced it (0) is unreachable.
    EXPECT_EQ(read(zq_state_possible_futures(c.machine, c.machine->start_state)),
              (std::vector<Future>{{{}, {1, 2, 3}}}));
    // The mark that cuts cycles must be gone from every state after the walk, or a later walk
    // would take the state for one already on its path and skip it.
    for (zq_nfa_state_t *s = c.machine->states; s; s = s->next)
        EXPECT_EQ(s->flags & ZQ_STATE_ON_PATH, 0) << s->id;
}

TEST(Futures, EqualSetsUnderEqualEffectsShareTheirCells)
{
    Compiled c("a*");
    ASSERT_NE(c.machine, nullptr);
    // CS (1) and CE (0) reach each other and E.
    zq_possible_future_t *cs = zq_state_possible_futures(c.machine, c.by_id(1));
    zq_possible_future_t *ce = zq_state_possible_futures(c.machine, c.by_id(0));
    ASSERT_TRUE(cs && ce);
    EXPECT_EQ(read(cs), (std::vector<Future>{{{}, {0, 1, 2}}}));
    // Compares addresses: two different origins with the same set must end up with the same
    // interned cells, not merely equal ones.
    EXPECT_EQ(cs->destinations, ce->destinations);

    Nfa n;
    zq_nfa_state_t *z = n.state(2);
    zq_nfa_state_t *y = n.state(1);
    zq_nfa_state_t *x = n.state(0);
    // State 2 is reached from x directly under (7) and through y under (9 7), and from y under
    // (7). The list (7) and the set {2} thus arise in walks from two origins, and each must exist
    // once in the machine.
    n.effect(x, 7, z);
    n.effect(x, 9, y);
    n.effect(y, 7, z);
    zq_possible_future_t *fx = zq_state_possible_futures(n.machine(), x);
    zq_possible_future_t *fy = zq_state_possible_futures(n.machine(), y);
    ASSERT_TRUE(fx && fy);
    EXPECT_EQ(read(fx), (std::vector<Future>{{{7}, {2}}, {{9, 7}, {2}}, {{9}, {1}}, {{}, {0}}}));
    EXPECT_EQ(read(fy), (std::vector<Future>{{{7}, {2}}, {{}, {1}}}));
    EXPECT_EQ(fx->effects, fy->effects);
    EXPECT_EQ(fx->destinations, fy->destinations);
    // (9 7) ends in the interned (7): lists share their tails.
    EXPECT_EQ(fx->next->effects->rest, fx->effects);
}

TEST(Futures, SecondCallReturnsTheStoredListWithoutWalking)
{
    Nfa n;
    zq_nfa_state_t *b = n.state(1);
    zq_nfa_state_t *a = n.state(0);
    n.epsilon(a, b);
    zq_possible_future_t *first = zq_state_possible_futures(n.machine(), a);
    ASSERT_NE(first, nullptr);
    // The flag marks the list as stored on the state. From then on new edges go unnoticed, so a
    // machine needs all its edges before its futures are first asked for.
    EXPECT_TRUE(a->flags & ZQ_STATE_FUTURES_KNOWN);
    zq_nfa_state_t *later = n.state(2);
    n.epsilon(a, later); // not seen: the futures are already known
    // The same pointer with no allocation shows that the second call did not build the list again.
    // State 2 stays out of it although an edge now leads there.
    zqtest::CountAllocs allocs;
    EXPECT_EQ(zq_state_possible_futures(n.machine(), a), first);
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(read(first), (std::vector<Future>{{{}, {0, 1}}}));
}

TEST(Futures, ListsAreOrderedByTheirEffects)
{
    Nfa n;
    zq_nfa_state_t *t = n.state(4);
    zq_nfa_state_t *u = n.state(3);
    zq_nfa_state_t *v = n.state(2);
    zq_nfa_state_t *w = n.state(1);
    zq_nfa_state_t *o = n.state(0);
    // Labels are added as 5, 3, -2 so that the sorted result cannot come from the order of
    // insertion. States 3 and 1 both follow a single 3 and share one future, with their ids sorted
    // to 1, 3.
    n.effect(o, 5, t);
    n.effect(o, 3, u);
    n.effect(u, 7, v);
    n.effect(o, -2, w);
    n.effect(o, 3, w); // 3 again: joins the future of u
    // Ascending by effect value, position by position; a list followed by
    // more effects goes before the list itself; the empty list goes last.
    EXPECT_EQ(n.futures(o), (std::vector<Future>{
                                {{-2}, {1}}, {{3, 7}, {2}}, {{3}, {1, 3}}, {{5}, {4}}, {{}, {0}}}));
}

TEST(Futures, NegativeIdsAreNoDestinationsButFinalOnesStillCount)
{
    Nfa n;
    zq_nfa_state_t *hidden = n.state(-1);
    zq_nfa_state_t *end = n.state(-2, true);
    zq_nfa_state_t *next = n.state(1);
    zq_nfa_state_t *o = n.state(0);
    n.epsilon(o, hidden);
    n.epsilon(hidden, next); // walked through, though not listed
    n.effect(o, 94, end);
    // The effect 94 leads to a final state with id -2: its future is kept with no destinations, so
    // the fact that a final state is reachable is not lost. The state with id -1 is not final and
    // leaves no trace of its own.
    EXPECT_EQ(n.futures(o), (std::vector<Future>{{{94}, {}}, {{}, {0, 1}}}));
    EXPECT_EQ(zq_state_possible_futures(n.machine(), o)->destinations, nullptr);
}

TEST(Futures, AStateReachedUnderDifferentEffectsIsInEachFuture)
{
    Nfa n;
    zq_nfa_state_t *d = n.state(3);
    zq_nfa_state_t *b = n.state(2);
    zq_nfa_state_t *a = n.state(1);
    zq_nfa_state_t *o = n.state(0);
    n.effect(o, 1, a);
    n.epsilon(o, b);
    n.epsilon(a, d);
    n.epsilon(b, d);
    n.epsilon(o, d);
    // State 3 is listed under (1) by way of state 1, and under no effects by way of state 2 and
    // directly. The two plain routes still list it once.
    EXPECT_EQ(n.futures(o), (std::vector<Future>{{{1}, {1, 3}}, {{}, {0, 2, 3}}}));
}

TEST(Futures, EffectCyclesAreCutOnThePath)
{
    Nfa n;
    zq_nfa_state_t *b = n.state(1);
    zq_nfa_state_t *a = n.state(0);
    n.effect(a, 1, b);
    n.effect(b, 2, a);
    n.effect(b, 3, b);
    // From a, effect 1 reaches b; going back to a by 2 or round b by 3 would revisit a state on
    // the path, so (1 2) and (1 3) never arise. Without the cut the effect lists would grow
    // without end.
    EXPECT_EQ(n.futures(a), (std::vector<Future>{{{1}, {1}}, {{}, {0}}}));
    EXPECT_EQ(n.futures(b), (std::vector<Future>{{{2}, {0}}, {{}, {1}}}));
}

// The walk as plainly stated: recursion over every simple path of
// non-consuming edges.
struct Reference {
    // Kept here and not in the states' flags, so the reference neither disturbs nor relies on the
    // marks of the walk under test. A state looked up for the first time starts as false.
    std::map<zq_nfa_state_t *, bool> on_path;
    std::vector<Future> futures;

    // Strict order on effect lists: equal lists give false both ways. With (3 7) and (3), the
    // first position ties, then the second list has ended, so (3 7) goes first. By the same rule
    // every other list goes before the empty one.
    static bool before(const Effects &a, const Effects &b)
    {
        for (size_t i = 0;; ++i) {
            if (i == a.size() && i == b.size())
                return false;
            if (i == b.size())
                return true; // b ended: the longer a goes first
            if (i == a.size())
                return false;
            if (a[i] != b[i])
                return a[i] < b[i];
        }
    }

    // The mark is set on entry and cleared on exit, so a state is barred only from the current
    // path and is visited again along other paths. That makes the result easy to trust but the
    // cost grows with the number of simple paths, so it is no use on densely branching machines.
    void visit(zq_nfa_state_t *x, Effects &stack)
    {
        if (on_path[x])
            return;
        on_path[x] = true;
        // A state with a negative id is walked through silently unless it is final, in which case
        // the future is created but gets no id.
        if (x->id >= 0 || (x->flags & ZQ_STATE_IS_FINAL)) {
            // Finds the first future that does not sort before the current effects. It is either
            // the matching one or the place where a new one belongs, so the vector stays sorted
            // with one entry for each effect list.
            size_t i = 0;
            while (i < futures.size() && before(futures[i].effects, stack))
                ++i;
            if (i == futures.size() || futures[i].effects != stack)
                futures.insert(futures.begin() + static_cast<long>(i), Future{stack, {}});
            // Taken after the insertion, which may move the elements, and no longer used once the
            // recursion below starts, since that can insert too.
            Ids &d = futures[i].destinations;
            if (x->id >= 0) {
                // Finding the place by binary search keeps the ids ascending and free of
                // duplicates when several paths lead to one state.
                auto at = std::lower_bound(d.begin(), d.end(), x->id);
                if (at == d.end() || *at != x->id)
                    d.insert(at, x->id);
            }
        }
        for (zq_nfa_edge_t *e = x->edges; e; e = e->next) {
            if (e->kind == zq_edge_epsilon) {
                visit(e->dest, stack);
            } else if (e->kind == zq_edge_side_effect) {
                // The stack is shared by the whole recursion. Each push is undone right after the
                // visit, so the next edge sees the effects that led to x and no others.
                stack.push_back(static_cast<int>(e->label));
                visit(e->dest, stack);
                stack.pop_back();
            }
        }
        on_path[x] = false;
    }

    static std::vector<Future> of(zq_nfa_state_t *origin)
    {
        Reference r;
        Effects stack;
        r.visit(origin, stack);
        return r.futures;
    }
};

// Small machines with cycles, self-loops, repeated edges, negative ids and
// final states.
void random_machine(Nfa &n, std::mt19937 &rng, std::vector<zq_nfa_state_t *> &states)
{
    int count = 2 + static_cast<int>(rng() % 7);
    for (int i = 0; i < count; ++i) {
        // About one state in nine gets a negative id, the rest descending ones. With five states,
        // the second one gets 3, or -2 when negative; the ids within a machine are all different.
        int id = rng() % 9 == 0 ? -1 - i : count - 1 - i;
        states.push_back(n.state(id, rng() % 5 == 0));
    }
    // Between none and 2 * count + 2 edges, so eight states get at most 18. Few enough for the
    // plain walk, yet sparse machines with unreachable states come up too.
    int edges = static_cast<int>(rng() % (2 * count + 3));
    for (int i = 0; i < edges; ++i) {
        zq_nfa_state_t *a = states[rng() % count];
        zq_nfa_state_t *b = states[rng() % count];
        switch (rng() % 4) {
        case 0:
            n.chars(a, b);
            break;
        case 1:
            // Only three labels, so that different paths often produce equal effect lists and have
            // to be merged.
            n.effect(a, static_cast<int>(rng() % 3), b);
            break;
        // Two of the four outcomes land here, which makes half of the edges epsilon edges and
        // cycles without effects common.
        default:
            n.epsilon(a, b);
        }
    }
}

TEST(Futures, AgreeWithThePlainWalkOnRandomMachines)
{
    // A fixed seed repeats the same sequence of machines on each run, so the round printed on
    // failure identifies the machine.
    std::mt19937 rng(4242);
    for (int round = 0; round < 500; ++round) {
        Nfa n;
        std::vector<zq_nfa_state_t *> states;
        random_machine(n, rng, states);
        // Made anew for each machine, because cells are interned per machine and two machines may
        // hold equal lists at different addresses.
        std::map<std::string, zq_possible_future_t *> seen;
        for (zq_nfa_state_t *s : states) {
            std::vector<Future> expected = Reference::of(s);
            zq_possible_future_t *list = zq_state_possible_futures(n.machine(), s);
            if (expected.empty()) // a negative id with nothing final in reach
                continue;
            ASSERT_NE(list, nullptr);
            ASSERT_EQ(read(list), expected) << "round " << round << " state " << s->id << ": "
                                            << show(read(list)) << " vs " << show(expected);
            // One pointer per distinct list and per distinct set.
            for (zq_possible_future_t *f = list; f; f = f->next) {
                Future g = read(f).front();
                // The letters "e" and "d" keep effect lists and destination sets apart in the one
                // map. Each key blanks the other half of the future, so futures that agree in only
                // one half are still compared on that half.
                std::string e = "e" + show({Future{g.effects, {}}});
                std::string d = "d" + show({Future{{}, g.destinations}});
                // When the key is already there, emplace leaves the old entry, so every later list
                // is compared with the first one seen.
                auto [at, fresh] = seen.emplace(e, f);
                if (!fresh) {
                    EXPECT_EQ(at->second->effects, f->effects) << e;
                }
                auto [at2, fresh2] = seen.emplace(d, f);
                if (!fresh2) {
                    EXPECT_EQ(at2->second->destinations, f->destinations) << d;
                }
            }
        }
        for (zq_nfa_state_t *s : states)
            ASSERT_EQ(s->flags & ZQ_STATE_ON_PATH, 0);
    }
}

// Larger machines, denser in cycles through side effects: the walk skips
// what it has walked before only where that cannot change what it finds.
TEST(Futures, AgreeWithThePlainWalkOnLargerCyclicMachines)
{
    std::mt19937 rng(977);
    for (int round = 0; round < 3000; ++round) {
        Nfa n;
        std::vector<zq_nfa_state_t *> states;
        // Three to eleven states with count to 4 * count - 1 edges, so eleven states get 11 to 43.
        // A third of the edges have side effects, with two labels only, which makes equal lists by
        // different routes frequent.
        const int count = 3 + static_cast<int>(rng() % 9);
        for (int i = 0; i < count; ++i)
            states.push_back(n.state(rng() % 11 == 0 ? -1 - i : count - 1 - i, rng() % 4 == 0));
        const int edges = count + static_cast<int>(rng() % (3 * count));
        for (int i = 0; i < edges; ++i) {
            zq_nfa_state_t *a = states[rng() % count];
            zq_nfa_state_t *b = states[rng() % count];
            if (rng() % 3 == 0)
                n.effect(a, static_cast<int>(rng() % 2), b);
            else
                n.epsilon(a, b);
        }
        for (zq_nfa_state_t *s : states) {
            std::vector<Future> expected = Reference::of(s);
            zq_possible_future_t *list = zq_state_possible_futures(n.machine(), s);
            if (expected.empty())
                continue;
            ASSERT_NE(list, nullptr);
            ASSERT_EQ(read(list), expected) << "round " << round << ": " << show(read(list))
                                            << " vs " << show(expected);
        }
    }
}

// Twenty diamonds of six parallel empty paths each, as (a|||||){20} makes:
// 6^20 paths from the start, but few distinct (state, effects) pairs.
TEST(Futures, ParallelEmptyPathsAreWalkedOnce)
{
    Nfa n;
    std::vector<zq_nfa_state_t *> joints;
    int id = 0;
    joints.push_back(n.state(id++));
    for (int d = 0; d < 20; ++d) {
        zq_nfa_state_t *from = joints.back();
        zq_nfa_state_t *to = n.state(id++, d == 19);
        // The middle states have id -1 and are not final, so they add no futures. Joint d is
        // reached under the pair 1, 2 repeated d times, whichever of the six branches is taken,
        // which gives 21 futures for 21 joints. The plain reference walk would never finish here,
        // so the count is checked instead.
        for (int k = 0; k < 6; ++k) {
            zq_nfa_state_t *mid = n.state(-1);
            n.effect(from, 1, mid);
            n.effect(mid, 2, to);
        }
        joints.push_back(to);
    }
    std::vector<Future> futures = n.futures(joints.front());
    ASSERT_FALSE(futures.empty());
    // Every joint is reached, each under one effect list of its own.
    EXPECT_EQ(futures.size(), joints.size());
}

// The number of interned effect cells in a machine. Together with the count of set cells it shows
// whether a retried walk has interned something a second time.
size_t effect_cells(zq_t *m)
{
    return zq_machine_record_of(m)->effect_cells.count;
}

size_t set_cells(zq_t *m)
{
    return zq_machine_record_of(m)->set_cells.count;
}

// A machine with several multi-effect futures, assembled the same way
// every time.
void failure_machine(Nfa &n, std::vector<zq_nfa_state_t *> &states)
{
    for (int i = 0; i < 7; ++i)
        states.push_back(n.state(6 - i, i == 6));
    // State i has id 6 - i, and the last, id 0, is the final one. The edges below close a cycle
    // from 0 through 1, 2 and 4 back to 0 that passes three side effects, so walks from different
    // states overlap in part.
    auto s = [&](int i) { return states[i]; };
    n.effect(s(0), 1, s(1));
    n.effect(s(1), 2, s(2));
    n.epsilon(s(0), s(3));
    n.effect(s(3), 2, s(2));
    n.effect(s(2), 1, s(4));
    n.epsilon(s(4), s(0));
    n.epsilon(s(2), s(5));
    n.effect(s(5), 3, s(6));
    n.epsilon(s(3), s(6));
    n.epsilon(s(6), s(1));
}

TEST(Futures, RecoverAfterAnyAllocationFailure)
{
    Nfa clean;
    std::vector<zq_nfa_state_t *> clean_states;
    failure_machine(clean, clean_states);
    std::vector<std::vector<Future>> expected;
    for (zq_nfa_state_t *s : clean_states)
        expected.push_back(clean.futures(s));
    // Taken after every state has been asked, so these are the totals a machine must reach once
    // all its futures are known.
    size_t clean_effect_cells = effect_cells(clean.machine());
    size_t clean_set_cells = set_cells(clean.machine());

    long failures = 0;
    // Each round fails one later allocation on a fresh machine. The loop ends at the first k that
    // a full pass does not reach, so every allocation made while finding the futures has had its
    // turn.
    for (long k = 1;; ++k) {
        Nfa n;
        std::vector<zq_nfa_state_t *> states;
        failure_machine(n, states);
        std::vector<zq_possible_future_t *> got;
        {
            // Armed only after the machine is built and disarmed at the closing brace, so just the
            // walks meet the failure and the retries below can allocate.
            zqtest::FailNth fail(k);
            for (zq_nfa_state_t *s : states)
                got.push_back(zq_state_possible_futures(n.machine(), s));
            if (!fail.fired())
                break;
        }
        ++failures;
        for (size_t i = 0; i < states.size(); ++i) {
            for (zq_nfa_state_t *s : states)
                EXPECT_EQ(s->flags & ZQ_STATE_ON_PATH, 0) << "failing allocation " << k;
            if (!got[i]) {
                // A failed call must not leave the state marked as known, or the retry would not
                // walk again.
                EXPECT_EQ(states[i]->flags & ZQ_STATE_FUTURES_KNOWN, 0);
                got[i] = zq_state_possible_futures(n.machine(), states[i]);
            }
            ASSERT_NE(got[i], nullptr);
            EXPECT_EQ(read(got[i]), expected[i]) << "failing allocation " << k << " state " << i;
        }
        // Nothing interned twice.
        EXPECT_EQ(effect_cells(n.machine()), clean_effect_cells) << k;
        EXPECT_EQ(set_cells(n.machine()), clean_set_cells) << k;
    }
    // Guards against a test that passes without having tested anything, as it would if the
    // failures never reached the walk.
    EXPECT_GT(failures, 10);
}

// A chain of states joined by epsilon edges, walked from either end.  Only
// every stride-th state has an id of its own; the others (negative ids)
// are walked through without being listed.
void epsilon_chain(int length, int stride, bool forward)
{
    Nfa n;
    std::vector<zq_nfa_state_t *> chain;
    // Ids fall along the chain. With 200000 states and stride 1000, position 0 gets 199999,
    // position 1000 gets 198999 and position 199000 gets 999, so 200 states are listed.
    for (int i = 0; i < length; ++i)
        chain.push_back(n.state(i % stride == 0 ? length - 1 - i : -1));
    for (int i = 0; i + 1 < length; ++i) {
        if (forward)
            n.epsilon(chain[i], chain[i + 1]);
        else
            n.epsilon(chain[i + 1], chain[i]);
    }
    // The walk starts at the end from which every other state can be reached: the highest id going
    // forward, id 0 going backward.
    zq_nfa_state_t *head = forward ? chain.front() : chain.back();
    zq_possible_future_t *list = zq_state_possible_futures(n.machine(), head);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->next, nullptr);
    std::vector<int> expected, got;
    // Going from the last position down yields the ids in ascending order, the order in which
    // destinations are listed.
    for (int i = length - 1; i >= 0; --i)
        if (i % stride == 0)
            expected.push_back(length - 1 - i);
    for (zq_state_set_t *s = list->destinations; s; s = s->rest)
        got.push_back(s->state->id);
    EXPECT_EQ(got, expected);
    for (zq_nfa_state_t *s : chain)
        ASSERT_EQ(s->flags & ZQ_STATE_ON_PATH, 0);
}

TEST(Futures, LongEpsilonPathsAreWalkedWithoutDeepRecursion)
{
    // Deep enough that a walk recursing once per state would run out of
    // stack, visiting states by descending and by ascending id.
    epsilon_chain(200000, 1, true);
    epsilon_chain(200000, 1, false);
    // States without an id of their own are walked through, not listed.
    epsilon_chain(200000, 1000, true);
}

TEST(Futures, LongSideEffectChainsGiveOneFuturePerPrefix)
{
    const int length = 300;
    Nfa n;
    std::vector<zq_nfa_state_t *> chain;
    for (int i = 0; i <= length; ++i)
        chain.push_back(n.state(i));
    for (int i = 0; i < length; ++i)
        n.effect(chain[i], '^', chain[i + 1]);
    zq_possible_future_t *list = zq_state_possible_futures(n.machine(), chain[0]);
    ASSERT_NE(list, nullptr);
    // State i is reached under i effects, and a longer list goes before its own prefix, so the
    // futures come in the order 300, 299, down to 0.
    int expect = length;
    for (zq_possible_future_t *f = list; f; f = f->next, --expect) {
        int effects = 0;
        for (zq_effect_list_t *e = f->effects; e; e = e->rest, ++effects)
            ASSERT_EQ(e->effect, '^');
        ASSERT_EQ(effects, expect);
        ASSERT_NE(f->destinations, nullptr);
        EXPECT_EQ(f->destinations->state->id, expect);
        EXPECT_EQ(f->destinations->rest, nullptr);
    }
    // Reaching -1 means that exactly 301 futures were seen, the last being the start itself with
    // no effects.
    EXPECT_EQ(expect, -1);
}

} // namespace

// Loops of empty edges nested 300 deep, as ((…(a)*…)*)* makes once its
// groups are gone: with no side effect anywhere, the one future holds
// every state reached, found without walking each simple path.
TEST(Futures, NestedEmptyLoopsWithoutEffectsGiveOneFuture)
{
    Nfa n;
    const int depth = 300;
    std::vector<zq_nfa_state_t *> in, out;
    for (int d = 0; d < depth; ++d) {
        in.push_back(n.state(-1));
        out.push_back(n.state(-1));
    }
    zq_nfa_state_t *a = n.state(0);
    zq_nfa_state_t *after = n.state(1);
    zq_nfa_state_t *final_state = n.state(2, true);
    for (int d = 0; d < depth; ++d) {
        // The innermost loop wraps the character edge from a to after; each other level wraps the
        // loop below it.
        zq_nfa_state_t *inner_in = d + 1 < depth ? in[d + 1] : a;
        zq_nfa_state_t *inner_out = d + 1 < depth ? out[d + 1] : after;
        n.epsilon(in[d], inner_in);   // enter the loop one level down
        n.epsilon(inner_out, out[d]); // leave it
        n.epsilon(out[d], in[d]);     // go round again
    }
    n.epsilon(out[0], final_state);
    n.epsilon(in[0], out[0]); // every level may be skipped
    for (int d = 1; d < depth; ++d)
        n.epsilon(in[d], out[d]);
    n.chars(a, after);
    // Asked from the state behind the character, since that one can leave the loops and enter them
    // again. It thus reaches a, itself and the final state; from in[0] the state after would be
    // missing, being behind the character edge.
    std::vector<Future> futures = n.futures(after);
    ASSERT_EQ(futures.size(), 1u);
    EXPECT_TRUE(futures[0].effects.empty());
    EXPECT_EQ(futures[0].destinations, (Ids{0, 1, 2}));
}

// The ends of a long alternation are a chain that walks share: whichever
// state is asked first, every state's futures are those of the plain walk.
TEST(Futures, LongAlternationsAgreeWithThePlainWalkInAnyOrder)
{
    // Gives w0|w1x?|w2x?|w3 and so on: two words in three end in an optional x, so their ends are
    // reached by an empty path as well.
    std::string words;
    for (int i = 0; i < 300; ++i)
        words += (i ? "|w" : "w") + std::to_string(i) + (i % 3 ? "x?" : "");
    const std::string patterns[] = {
        words,
        "(" + words + ")*z",
        "(" + words + ")+",
        "(" + words + ")$",
        "a(" + words + "|(b|c)?)d",
    };
    for (const std::string &pattern : patterns) {
        for (bool ascending : {true, false}) {
            // A new machine for each order, because futures stay stored on the states and a second
            // pass over the same machine would only read back the first.
            Compiled c(pattern);
            ASSERT_NE(c.machine, nullptr);
            std::vector<zq_nfa_state_t *> states;
            for (zq_nfa_state_t *s = c.machine->states; s; s = s->next)
                states.push_back(s);
            // Ascending and descending ids start the walks from opposite ends of the numbering, so
            // what one walk leaves for the next to reuse differs between the two passes.
            std::sort(states.begin(), states.end(),
                      [&](zq_nfa_state_t *a, zq_nfa_state_t *b) {
                          return ascending ? a->id < b->id : a->id > b->id;
                      });
            for (zq_nfa_state_t *s : states) {
                zq_possible_future_t *list = zq_state_possible_futures(c.machine, s);
                ASSERT_NE(list, nullptr);
                ASSERT_EQ(read(list), Reference::of(s))
                    << pattern.substr(0, 40) << " state " << s->id << (ascending ? " up" : " down");
            }
            for (zq_nfa_state_t *s : states)
                ASSERT_EQ(s->flags & ZQ_STATE_ON_PATH, 0);
        }
    }
}
