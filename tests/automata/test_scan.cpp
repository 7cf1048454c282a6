// SPDX-License-Identifier: MIT
// The scanning primitives: a machine's superstates run over text fed in
// pieces, with one pin on the superstate a scanner rests on.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "cache_check.hpp"

namespace {

using zqtest::Nfa;
using zqtest::OwnCache;
using zqtest::Pattern;

// Checks the scanner calls by their return codes, the reported match ends, and the pins and
// consistency of the superstate cache. A test builds a cache, then a machine from a pattern or a
// hand-made NFA, then a scanner, so that destruction runs the other way and the scanner lets go
// first. A scan begins with zq_start_superstate; the calls after it carry on from where the last
// one stopped, until a dead end or an error makes a new start necessary. Table cases fix the exact
// codes, sweeps fail one allocation after another, and random patterns are compared with a plain
// simulation of the same NFA.
const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}
int length(const std::string &s)
{
    return static_cast<int>(s.size());
}

// Sums the pins over the live and the probation ring. The tests use one scanner per cache, so the
// sum is 1 while it is positioned and 0 otherwise; a higher value is a leaked pin.
long total_pins(zq_cache_t *cache)
{
    long pins = 0;
    for (zq_superstate_t *head : {cache->live, cache->probation}) {
        // An empty ring has a null head. The do-while below needs a real one, since it visits the
        // head before comparing with it.
        if (!head)
            continue;
        zq_superstate_t *s = head;
        do {
            pins += s->pins;
            s = s->ring_next;
        } while (s != head);
    }
    return pins;
}

// A scanner that is always terminated.
struct Scanner {
    zq_scanner_t sc;
    explicit Scanner(zq_t *machine) { zq_init_system(&sc, machine); }
    ~Scanner() { zq_terminate_system(&sc); }
    // Lets the tests write &sc wherever a zq_scanner_t pointer is wanted. The address of the
    // wrapper itself is therefore not to be had with a plain &.
    zq_scanner_t *operator&() { return &sc; }
    zq_superstate_t *current() const { return sc.current; }
};

enum Call { FIT, ADVANCE, MATCH_HERE, LONGEST, START };

struct Step {
    Call call;
    std::string text;
    // 0 is success, 1 a dead end, 2 text used up without a final answer, and -1 a call on a
    // scanner that has no position.
    int result;
    int out = -1; // for LONGEST: *out afterwards (-1: untouched)
};

struct ScanCase {
    const char *name;
    const char *pattern;
    // Run in order on one scanner, so a step starts where the one before it left off: after
    // ADVANCE "ab", FIT "c" completes "abc".
    std::vector<Step> steps;
};

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, PiecesGiveTheExpectedResults)
{
    const ScanCase &tc = GetParam();
    OwnCache cache;
    Pattern p(cache, tc.pattern);
    ASSERT_NE(p.machine(), nullptr);
    Scanner sc(p.machine());
    ASSERT_EQ(zq_start_superstate(&sc), 0);
    int step_no = 0;
    for (const Step &st : tc.steps) {
        SCOPED_TRACE("step " + std::to_string(step_no++) + " over '" + st.text + "'");
        // Reset for each step, so that a -1 afterwards shows that zq_longest did not write to it.
        int out = -1;
        int r = 0;
        switch (st.call) {
        case FIT:
            r = zq_fit_p(&sc, bytes(st.text), length(st.text));
            break;
        case ADVANCE:
            r = zq_advance(&sc, bytes(st.text), length(st.text));
            break;
        case MATCH_HERE:
            r = zq_match_here_p(&sc, bytes(st.text), length(st.text));
            break;
        case LONGEST:
            // The 10 is the position given to the first byte of the piece, so ends are counted
            // from there: a* over "aaab" matches three bytes and reports 13.
            r = zq_longest(&out, 10, &sc, bytes(st.text), length(st.text));
            break;
        case START:
            r = zq_start_superstate(&sc);
            break;
        }
        EXPECT_EQ(r, st.result);
        if (st.call == LONGEST) {
            EXPECT_EQ(out, st.out);
        }
        // A scanner rests on a pinned superstate exactly when the last
        // result was 0 or 2.
        bool positioned = r == 0 || r == 2;
        EXPECT_EQ(sc.current() != nullptr, positioned);
        // Checked after each step, so a superstate left pinned while moving shows up at the step
        // that leaked it.
        EXPECT_EQ(total_pins(cache.get()), positioned ? 1 : 0);
        ASSERT_CACHE_OK(cache.get());
    }
}

// Some results are easy to misread. For ab|abcd over "abcdx" the final states come after 2 and 4
// bytes, the x is a dead end, and the later end wins: result 1, out 10 + 4 = 14. An empty match is
// reported for an empty piece (10) but not before a failing byte (-1). After MATCH_HERE "abxyz"
// the scanner rests before the byte that completed the match, which is why FIT "b" still gives 0.
INSTANTIATE_TEST_SUITE_P(
    Primitives, Scan,
    ::testing::Values(
        ScanCase{"fit_whole", "abc", {{FIT, "abc", 0}}},
        ScanCase{"fit_prefix", "abc", {{FIT, "ab", 2}}},
        ScanCase{"fit_wrong_byte", "abc", {{FIT, "abd", 1}}},
        ScanCase{"fit_nothing_yet", "abc", {{FIT, "", 2}}},
        ScanCase{"fit_in_pieces", "abc", {{ADVANCE, "ab", 0}, {FIT, "c", 0}}},
        ScanCase{"fit_byte_by_byte", "abc", {{FIT, "a", 2}, {FIT, "b", 2}, {FIT, "c", 0}, {FIT, "", 0}}},
        ScanCase{"fit_past_the_end", "abc", {{FIT, "abc", 0}, {FIT, "c", 1}}},
        ScanCase{"advance_empty_piece", "abc", {{ADVANCE, "", 0}, {FIT, "abc", 0}}},
        ScanCase{"advance_dead_end", "abc", {{ADVANCE, "ax", 1}}},
        ScanCase{"longest_stops_at_b", "a*", {{LONGEST, "aaab", 1, 13}}},
        ScanCase{"longest_empty_piece", "a*", {{LONGEST, "", 0, 10}}},
        ScanCase{"longest_runs_out", "a*", {{LONGEST, "aaa", 2, 13}}},
        ScanCase{"longest_no_empty_match_reported", "a*", {{LONGEST, "b", 1, -1}}},
        ScanCase{"longest_not_final_at_start", "ab", {{LONGEST, "", 2, -1}}},
        ScanCase{"longest_last_final", "ab|abcd", {{LONGEST, "abcdx", 1, 14}}},
        ScanCase{"match_here_stops_at_final", "ab", {{MATCH_HERE, "abxyz", 0}, {FIT, "b", 0}}},
        ScanCase{"match_here_empty", "a*", {{MATCH_HERE, "", 0}}},
        ScanCase{"match_here_runs_out", "abc", {{MATCH_HERE, "ab", 2}, {MATCH_HERE, "c", 0}}},
        ScanCase{"match_here_fails", "abc", {{MATCH_HERE, "ax", 1}}},
        ScanCase{"dead_until_restarted",
                 "abc",
                 {{FIT, "x", 1},
                  {FIT, "abc", -1},
                  {ADVANCE, "a", -1},
                  {MATCH_HERE, "", -1},
                  {LONGEST, "", -1, -1},
                  {START, "", 0},
                  {FIT, "abc", 0}}},
        ScanCase{"restart_keeps_one_pin", "abc", {{ADVANCE, "ab", 0}, {START, "", 0}, {START, "", 0}, {FIT, "abc", 0}}},
        ScanCase{"bracket_and_star", "[a-c]x*y", {{FIT, "bxxxy", 0}, {START, "", 0}, {FIT, "dy", 1}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Start, CachesTheStartSupersetAndHoldsIt)
{
    OwnCache cache;
    Pattern p(cache, "ab*");
    zq_t *m = p.machine();
    Scanner sc(m);
    ASSERT_EQ(zq_start_superstate(&sc), 0);
    // Read after the start, which is what caches the superset in the machine.
    zq_superset_t *start = m->start_superset;
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->cached_by, m);
    EXPECT_EQ(sc.current()->superset, start);
    EXPECT_EQ(start->refs, 2); // the machine and the superstate
    zq_superstate_t *first = sc.current();
    EXPECT_EQ(first->pins, 1);

    // Started again: same superstate, still one pin.
    ASSERT_EQ(zq_start_superstate(&sc), 0);
    EXPECT_EQ(sc.current(), first);
    EXPECT_EQ(first->pins, 1);
    EXPECT_EQ(m->start_superset, start);

    // With every superstate freed the machine still holds the superset,
    // and starting builds a new superstate for it.
    zq_terminate_system(&sc);
    // Terminating drops the pin but leaves the superstate in the cache, so first can still be read
    // here. After the drain below it must not be dereferenced.
    EXPECT_EQ(first->pins, 0);
    cache.drain();
    EXPECT_EQ(cache->superstate_count, 0);
    // Down from 2: the superstate's reference went with it, the machine's own remains.
    EXPECT_EQ(start->refs, 1);
    EXPECT_EQ(start->superstate, nullptr);
    ASSERT_EQ(zq_start_superstate(&sc), 0);
    EXPECT_EQ(m->start_superset, start);
    EXPECT_EQ(sc.current()->superset, start);
    EXPECT_EQ(zq_fit_p(&sc, bytes("abbb"), 4), 0);
    EXPECT_CACHE_OK(cache.get());
}

// A start superstate found on probation is pinned where it is; it must not
// be freed while the scanner rests on it.
TEST(Start, PinnedStartOnProbationSurvivesReclamation)
{
    OwnCache cache;
    Pattern p(cache, "a(b|c)d");
    zq_t *m = p.machine();
    Scanner sc(m);
    ASSERT_EQ(zq_start_superstate(&sc), 0);
    // Scans past the start so that the cache holds other superstates, which the reclamation below
    // can take.
    ASSERT_EQ(zq_fit_p(&sc, bytes("abd"), 3), 0);
    zq_terminate_system(&sc);
    // Demotes until the whole cache is on probation, which puts the start superstate there too,
    // whatever the ring order.
    while (cache->probation_count < cache->superstate_count)
        zq_demote_superstate(cache.get());
    zq_superstate_t *start = m->start_superset->superstate;
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(start->on_probation, 1);

    ASSERT_EQ(zq_start_superstate(&sc), 0);
    EXPECT_EQ(sc.current(), start);
    // Reclaims until nothing more can be freed; the pinned start has to be what stops it.
    while (zq_reclaim_superstate(cache.get()))
        ;
    EXPECT_EQ(cache->superstate_count, 1);
    EXPECT_EQ(m->start_superset->superstate, start);
    EXPECT_CACHE_OK(cache.get());
    // The superstates behind the start were freed, so this scan has to build them again from a
    // start whose table once led to them.
    EXPECT_EQ(zq_fit_p(&sc, bytes("acd"), 3), 0);
    EXPECT_CACHE_OK(cache.get());
}

TEST(Start, MoreThanOneFutureIsRefused)
{
    OwnCache cache;
    Nfa nfa(cache, 3);
    // The way out of the start state is an effect edge, so there is no plain start to rest on. The
    // refusal is -2, distinct from the -1 of a failed allocation.
    nfa.effect(0, 1, '^').on(1, 2, "a").final(2);
    Scanner sc(nfa.machine());
    EXPECT_EQ(zq_start_superstate(&sc), -2);
    EXPECT_EQ(sc.current(), nullptr);
    EXPECT_EQ(zq_fit_p(&sc, bytes("a"), 1), -1);
}

TEST(Start, FailureLeavesNothingPinned)
{
    // Fails the k-th allocation of the start for k = 1, 2, ... and ends with the first run in
    // which the failure never fired, as the start then made fewer than k allocations.
    for (long k = 1;; ++k) {
        OwnCache cache;
        Pattern p(cache, "x(y|z)*");
        Scanner sc(p.machine());
        int r;
        bool fired;
        {
            // Armed after the pattern is compiled, so just the start's allocations are counted.
            // The block ends the guard before the check and the retry; fired() has to be read
            // inside it.
            zqtest::FailNth guard(k);
            r = zq_start_superstate(&sc);
            fired = guard.fired();
        }
        EXPECT_CACHE_OK(cache.get());
        if (r != 0) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(sc.current(), nullptr);
            EXPECT_EQ(total_pins(cache.get()), 0);
            r = zq_start_superstate(&sc);
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(zq_fit_p(&sc, bytes("xyzzy"), 5), 0);
        if (!fired)
            break;
    }
}

// Entries a scanner cannot follow: a fork between side-effect lists and
// a single future with side effects.
TEST(Scan, ForkAndEffectsEntriesStopTheScan)
{
    OwnCache cache;
    Nfa nfa(cache, 5);
    // 'f' forks between effects 1 and 2; 'e' has one future with effect 3.
    nfa[1]->id = -1;
    nfa[2]->id = -2;
    nfa[3]->id = -3;
    nfa.on(0, 1, "f").effect(1, 4, 1).on(0, 2, "f").effect(2, 4, 2);
    nfa.on(0, 3, "e").effect(3, 4, 3).on(0, 4, "p").final(4);
    Scanner sc(nfa.machine());
    // Each text needs its own start, because the -1 leaves the scanner without a position.
    for (const char *text : {"f", "e"}) {
        ASSERT_EQ(zq_start_superstate(&sc), 0);
        EXPECT_EQ(zq_fit_p(&sc, bytes(text), 1), -1) << text;
        EXPECT_EQ(sc.current(), nullptr);
        EXPECT_EQ(total_pins(cache.get()), 0);
        EXPECT_CACHE_OK(cache.get());
    }
    // The plain entry for 'p' in the same start superstate still works after the two refusals.
    ASSERT_EQ(zq_start_superstate(&sc), 0);
    EXPECT_EQ(zq_fit_p(&sc, bytes("p"), 1), 0);
}

// Every allocation of a scan in turn fails: -1, nothing pinned, the cache
// consistent, and a fresh start scans the text to the right answer.
TEST(ScanFailure, EachAllocationInTurn)
{
    const std::string text = "abcabcabd";
    long fired_runs = 0;
    for (long k = 1;; ++k) {
        OwnCache cache(4 * zq_superstate_size(256)); // small: reclamation runs too
        Pattern p(cache, "(abc|ab.)*");
        Scanner sc(p.machine());
        ASSERT_EQ(zq_start_superstate(&sc), 0);
        int r;
        bool fired;
        {
            zqtest::FailNth guard(k);
            r = zq_fit_p(&sc, bytes(text), length(text));
            fired = guard.fired();
        }
        ASSERT_CACHE_OK(cache.get());
        // A failure may fire without a -1 if the scan gets by without that allocation; the answer
        // must then be right at once. A -1 with no failure fired is an error.
        if (r == -1) {
            ASSERT_TRUE(fired);
            EXPECT_EQ(sc.current(), nullptr);
            EXPECT_EQ(total_pins(cache.get()), 0);
            ASSERT_EQ(zq_start_superstate(&sc), 0);
            r = zq_fit_p(&sc, bytes(text), length(text));
        }
        EXPECT_EQ(r, 0);
        ASSERT_CACHE_OK(cache.get());
        if (!fired)
            break;
        ++fired_runs;
    }
    // Guards against an empty sweep: without it the test would pass even if the scan hardly
    // allocated.
    EXPECT_GT(fired_runs, 10);
}

// Random patterns without contexts, run over random texts: the answers of
// the superstates agree with a direct simulation of the machine's NFA, with
// a roomy cache and with one so small that superstates are freed all the
// time.
std::string random_pattern(std::mt19937 &rng, int depth)
{
    static const char *const atoms[] = {"a", "b", "c", ".", "[ab]", "[^a]", "(a|bc)", "()"};
    // Depth bounds the size: a level joins at most three parts, so depth 4 gives at most 81 atoms.
    // The 8 must match the length of atoms.
    if (depth == 0 || rng() % 3 == 0)
        return atoms[rng() % 8];
    std::string left = random_pattern(rng, depth - 1);
    switch (rng() % 6) {
    case 0:
        return left + random_pattern(rng, depth - 1);
    case 1:
        return "(" + left + "|" + random_pattern(rng, depth - 1) + ")";
    case 2:
        return "(" + left + ")*";
    case 3:
        return "(" + left + ")+";
    case 4:
        return "(" + left + ")?";
    default:
        return left + random_pattern(rng, depth - 1) + random_pattern(rng, depth - 1);
    }
}

// The reference for the random test: a set of NFA states, moved one byte at a time without
// superstates or cache. The set is kept closed over epsilon edges. Ids index both vectors, so they
// must not be negative.
struct NfaSimulation {
    zq_t *machine;
    std::vector<zq_nfa_state_t *> by_id;
    std::vector<char> on;

    explicit NfaSimulation(zq_t *m) : machine(m)
    {
        for (zq_nfa_state_t *s = m->states; s; s = s->next) {
            if (static_cast<size_t>(s->id) >= by_id.size())
                by_id.resize(static_cast<size_t>(s->id) + 1);
            by_id[static_cast<size_t>(s->id)] = s;
        }
        // Sized once the largest id is known, and before add(), which indexes it.
        on.assign(by_id.size(), 0);
        add(m->start_state);
    }
    void add(zq_nfa_state_t *s)
    {
        std::vector<zq_nfa_state_t *> todo{s};
        while (!todo.empty()) {
            zq_nfa_state_t *x = todo.back();
            todo.pop_back();
            // Skipping states already in the set makes the walk end on epsilon cycles, such as a
            // starred empty group can give.
            if (on[static_cast<size_t>(x->id)])
                continue;
            on[static_cast<size_t>(x->id)] = 1;
            for (zq_nfa_edge_t *e = x->edges; e; e = e->next)
                if (e->kind == zq_edge_epsilon)
                    todo.push_back(e->dest);
        }
    }
    void step(unsigned char c)
    {
        // The old set is copied and the new one starts empty; otherwise a state reached by this
        // byte could be moved on by the same byte again.
        std::vector<char> was = on;
        on.assign(on.size(), 0);
        for (size_t i = 0; i < was.size(); ++i) {
            if (!was[i])
                continue;
            for (zq_nfa_edge_t *e = by_id[i]->edges; e; e = e->next)
                if (e->kind == zq_edge_cset &&
                    zqtest::has_char(reinterpret_cast<zq_bitset_t>(e->label), c))
                    add(e->dest);
        }
    }
    bool alive() const { return std::find(on.begin(), on.end(), 1) != on.end(); }
    bool accepting() const
    {
        for (size_t i = 0; i < on.size(); ++i)
            if (on[i] && (by_id[i]->flags & ZQ_STATE_IS_FINAL))
                return true;
        return false;
    }
};

TEST(Scan, AgreesWithTheNfaOnRandomPatterns)
{
    std::mt19937 rng(7);
    // The generator is not reseeded between the budgets, so the small cache gets patterns of its
    // own.
    for (int budget : {0x80000, 2 * zq_superstate_size(256)}) {
        for (int round = 0; round < 150; ++round) {
            OwnCache cache(budget);
            std::string pat = random_pattern(rng, 4);
            Pattern p(cache, pat);
            ASSERT_NE(p.machine(), nullptr) << pat;
            Scanner sc(p.machine());
            // The eight texts share a machine and cache, so later ones run over tables that
            // earlier ones filled, or that were freed in between.
            for (int t = 0; t < 8; ++t) {
                std::string text;
                int n = static_cast<int>(rng() % 12);
                for (int i = 0; i < n; ++i)
                    text += "abcd"[rng() % 4];
                SCOPED_TRACE("pattern " + pat + " text " + text);

                // zq_longest, then zq_fit_p over the same text.
                NfaSimulation sim(p.machine());
                // What zq_longest should give: 2 if the text runs out, even on a final state, 1 at
                // a dead end, and the last accepting end in want_out. For a* over "aab" that is 1
                // with end 2.
                int want_out = -1;
                int want = 2;
                // An accepting start counts for an empty text alone; for longer texts the empty
                // match goes unreported.
                if (n == 0 && sim.accepting()) {
                    want_out = 0;
                    want = 0;
                }
                for (int i = 0; i < n && want != 1; ++i) {
                    sim.step(static_cast<unsigned char>(text[static_cast<size_t>(i)]));
                    if (sim.accepting())
                        want_out = i + 1;
                    if (!sim.alive())
                        want = 1;
                }
                ASSERT_EQ(zq_start_superstate(&sc), 0);
                int out = -1;
                EXPECT_EQ(zq_longest(&out, 0, &sc, bytes(text), length(text)), want);
                EXPECT_EQ(out, want_out);

                // A fresh simulation, since the first may have stopped at a dead end.
                NfaSimulation whole(p.machine());
                for (char c : text)
                    whole.step(static_cast<unsigned char>(c));
                // Unlike zq_longest, a fit looks at the state after the whole text: a* over "aaa"
                // gives 0 here and 2 above.
                int fit = !whole.alive() ? 1 : whole.accepting() ? 0 : 2;
                ASSERT_EQ(zq_start_superstate(&sc), 0);
                EXPECT_EQ(zq_fit_p(&sc, bytes(text), length(text)), fit);
                ASSERT_CACHE_OK(cache.get());
            }
        }
    }
}

} // namespace
