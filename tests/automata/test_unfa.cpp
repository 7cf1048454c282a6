// SPDX-License-Identifier: MIT
// The expression-keyed NFA cache: one record per distinct expression, the
// node memo, the release queue and its keep limit, failure recovery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "zqint.h"

namespace
{

// Parses with an explicit length, not up to a terminating zero. The caller owns one reference to
// the tree and gives it back with zq_free_rexp. A parse error is reported with the pattern but
// does not stop the test.
zq_rexp_node_t *parse(const std::string &pattern)
{
    zq_rexp_node_t *tree = nullptr;
    int err = zq_parse(&tree, reinterpret_cast<const unsigned char *>(pattern.data()),
                       static_cast<int>(pattern.size()), ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr);
    EXPECT_EQ(err, 0) << pattern;
    return tree;
}

// Universes are never freed by the library; a test gives its own back once
// every record has left it.
class Universe
{
  public:
    explicit Universe(int keep_limit) : u_(zq_make_unfaniverse(keep_limit)) {}
    ~Universe()
    {
        // A record stays in the table while it has users or waits in the release queue. A test
        // with a positive keep limit therefore has to lower it to 0 before a last release, or this
        // check fails.
        EXPECT_EQ(zq_count_hash_nodes(&u_->by_expression), 0) << "records left behind";
        // Levels a failed store pushed down may be left empty.
        zq_free_hash_table(
            &u_->by_expression, [](zq_hash_item_t *) {}, &unfa_rules);
        // Freed directly with zq_free, because zq_free_unfaniverse leaves the universe as it is.
        zq_free(u_);
    }
    // A copy would hold the same pointer, and both destructors would free it.
    Universe(const Universe &) = delete;
    Universe &operator=(const Universe &) = delete;
    zq_unfaniverse_t *operator->() { return u_; }
    operator zq_unfaniverse_t *() { return u_; }
    zq_unfaniverse_t *get() const { return u_; }
    // Counts the records in use as well as those waiting for release.
    int entries() { return zq_count_hash_nodes(&u_->by_expression); }

  private:
    zq_unfaniverse_t *u_;
};

// The waiting records from the oldest, checking the ring's links.
std::vector<zq_unfa_t *> queue(zq_unfaniverse_t *u)
{
    std::vector<zq_unfa_t *> out;
    zq_unfa_t *head = u->release_queue;
    if (!head)
        return out;
    zq_unfa_t *r = head;
    do {
        // Each forward link must be matched by the link back, which also covers the step from the
        // last record to the head.
        EXPECT_EQ(r->queue_next->queue_prev, r);
        // Only records without users may wait; one that is taken into use again has to leave the
        // queue.
        EXPECT_EQ(r->users, 0);
        out.push_back(r);
        r = r->queue_next;
    } while (r != head && out.size() < 1000);
    // The length found by walking has to agree with the kept counter, which the library maintains
    // separately.
    EXPECT_EQ(static_cast<int>(out.size()), u->kept);
    return out;
}

int count_states(zq_t *m)
{
    int n = 0;
    for (zq_nfa_state_t *s = m->states; s; s = s->next)
        ++n;
    return n;
}

TEST(Unfa, FreshUniverseIsEmpty)
{
    Universe u(7);
    EXPECT_EQ(u->keep_limit, 7);
    EXPECT_EQ(u->kept, 0);
    EXPECT_EQ(u->release_queue, nullptr);
    EXPECT_EQ(u.entries(), 0);
    zq_free_unfaniverse(u); // does nothing: the universe stays usable
    EXPECT_EQ(u->keep_limit, 7);
}

TEST(Unfa, SameNodeTwiceIsOneRecordWithTwoUsers)
{
    Universe u(4);
    zq_rexp_node_t *t = parse("ab*");
    zq_unfa_t *r1 = zq_unfa(u, t, 256);
    zq_unfa_t *r2 = zq_unfa(u, t, 256);
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(r1->users, 2);
    EXPECT_EQ(r1->expression, t);
    EXPECT_EQ(r1->charset_size, 256);
    EXPECT_EQ(r1->universe, u.get());
    EXPECT_EQ(r1->queue_next, nullptr);
    EXPECT_EQ(r1->queue_prev, nullptr);
    ASSERT_NE(r1->entry, nullptr);
    EXPECT_EQ(r1->entry->key, t);
    EXPECT_EQ(r1->entry->value, r1);
    EXPECT_EQ(t->unfa, r1);
    EXPECT_EQ(t->refs, 3); // ours, the entry's key, the record's expression
    ASSERT_NE(r1->machine, nullptr);
    // The record already has its machine, so this returns the same one and builds nothing.
    EXPECT_EQ(zq_unfa_zq(r1, t, 256), r1->machine);

    zq_free_unfa(r1);
    // With one user left the record must not enter the queue.
    EXPECT_EQ(r1->users, 1);
    EXPECT_TRUE(queue(u).empty());
    zq_free_unfa(r2);
    EXPECT_EQ(queue(u), (std::vector<zq_unfa_t *>{r1}));
    // Lowering the limit evicts nothing by itself: the waiting record is still found by the next
    // request. The limit takes effect at the release after that, which leaves the universe empty
    // for its destructor.
    u->keep_limit = 0;
    zq_unfa_t *again = zq_unfa(u, t, 256);
    EXPECT_EQ(again, r1);
    EXPECT_TRUE(queue(u).empty());
    zq_free_unfa(again);
    zq_free_rexp(t);
}

TEST(Unfa, EqualTreeParsedSeparatelyFindsTheRecordThroughTheTable)
{
    Universe u(0);
    zq_rexp_node_t *t = parse("(a|b)c");
    zq_rexp_node_t *twin = parse("(a|b)c");
    zq_unfa_t *r = zq_unfa(u, t, 256);
    zq_unfa_t *r_twin = zq_unfa(u, twin, 256);
    ASSERT_NE(r, nullptr);
    // The two trees are different nodes with equal content, so the record is found by hashing and
    // comparing expressions, not by address.
    EXPECT_EQ(r_twin, r);
    EXPECT_EQ(r->users, 2);
    EXPECT_EQ(twin->unfa, nullptr); // the memo is for the record's own node
    // The table entry and the record refer to t, so the twin gains no reference and may be freed
    // independently of the record.
    EXPECT_EQ(twin->refs, 1);
    EXPECT_EQ(u.entries(), 1);
    zq_free_unfa(r_twin);
    zq_free_unfa(r);
    zq_free_rexp(twin);
    zq_free_rexp(t);
}

TEST(Unfa, UnequalTreesWithCollidingHashesGetTheirOwnRecords)
{
    Universe u(0);
    // Find two one-letter patterns whose hashes share their low four bits:
    // they land in the same slot at every level of the table.
    std::vector<zq_rexp_node_t *> trees;
    zq_rexp_node_t *a = nullptr, *b = nullptr;
    // There are 26 letters but only 16 values for the low four bits of a hash, so a matching pair
    // must turn up by the 17th letter at the latest.
    for (char c = 'a'; c <= 'z' && !b; ++c) {
        zq_rexp_node_t *t = parse(std::string(1, c));
        for (zq_rexp_node_t *earlier : trees)
            if (((zq_rexp_hash(earlier, 0) ^ zq_rexp_hash(t, 0)) & 15) == 0) {
                a = earlier;
                b = t;
                break;
            }
        // Stored after the comparison so that a tree is not compared with itself. The matching
        // tree is stored too, since the break leaves only the inner loop, and so it is freed with
        // the rest.
        trees.push_back(t);
    }
    ASSERT_NE(b, nullptr);
    zq_unfa_t *ra = zq_unfa(u, a, 256);
    zq_unfa_t *rb = zq_unfa(u, b, 256);
    ASSERT_TRUE(ra && rb);
    EXPECT_NE(ra, rb);
    EXPECT_NE(ra->machine, rb->machine);
    EXPECT_EQ(u.entries(), 2);
    // Despite the collision each expression leads to its own record. This is the second use of ra,
    // hence its two releases below.
    EXPECT_EQ(zq_unfa(u, a, 256), ra);
    zq_free_unfa(ra);
    zq_free_unfa(ra);
    zq_free_unfa(rb);
    for (zq_rexp_node_t *t : trees)
        zq_free_rexp(t);
}

TEST(Unfa, KeepLimitTwoEvictsTheRecordWaitingLongest)
{
    Universe u(2);
    zq_rexp_node_t *ta = parse("a"), *tb = parse("b"), *tc = parse("c");
    zq_unfa_t *ra = zq_unfa(u, ta, 256);
    zq_unfa_t *rb = zq_unfa(u, tb, 256);
    zq_unfa_t *rc = zq_unfa(u, tc, 256);
    ASSERT_TRUE(ra && rb && rc);
    // Kept for comparison: a record that returns from the queue must bring back the same machine,
    // not a rebuilt one.
    zq_t *machine_b = rb->machine;

    zq_free_unfa(ra);
    zq_free_unfa(rb);
    EXPECT_EQ(queue(u), (std::vector<zq_unfa_t *>{ra, rb}));
    zq_free_unfa(rc); // a goes: record, machine, entry, both references
    EXPECT_EQ(queue(u), (std::vector<zq_unfa_t *>{rb, rc}));
    EXPECT_EQ(u.entries(), 2);
    EXPECT_EQ(ta->unfa, nullptr);
    EXPECT_EQ(ta->refs, 1);

    // Taking b back unlinks it and clears its queue links, which leaves only c waiting.
    zq_unfa_t *back = zq_unfa(u, tb, 256);
    EXPECT_EQ(back, rb);
    EXPECT_EQ(back->machine, machine_b);
    EXPECT_EQ(back->users, 1);
    EXPECT_EQ(back->queue_next, nullptr);
    EXPECT_EQ(queue(u), (std::vector<zq_unfa_t *>{rc}));

    // An evicted expression asked for again gets a fresh record.
    zq_unfa_t *ra2 = zq_unfa(u, ta, 256);
    ASSERT_NE(ra2, nullptr);
    EXPECT_EQ(ra2->users, 1);
    EXPECT_NE(ra2->machine, nullptr);

    // A lowered limit is applied at the next release: c and a both go.
    u->keep_limit = 0;
    zq_free_unfa(ra2);
    EXPECT_TRUE(queue(u).empty());
    // The entry left is b's. It has a user, so no limit can evict it.
    EXPECT_EQ(u.entries(), 1);
    EXPECT_EQ(tc->unfa, nullptr);
    zq_free_unfa(back);
    EXPECT_EQ(u.entries(), 0);
    for (zq_rexp_node_t *t : {ta, tb, tc})
        EXPECT_EQ(t->refs, 1);
    zq_free_rexp(ta);
    zq_free_rexp(tb);
    zq_free_rexp(tc);
}

TEST(Unfa, TakenOutOfTheMiddleOfTheQueueAndBackAtItsTail)
{
    Universe u(3);
    std::vector<zq_rexp_node_t *> t;
    std::vector<zq_unfa_t *> r;
    for (const char *p : {"a", "b", "c", "d"}) {
        t.push_back(parse(p));
        r.push_back(zq_unfa(u, t.back(), 256));
    }
    for (zq_unfa_t *x : r)
        zq_free_unfa(x);
    // Four records are released against a limit of 3, so the first, r[0], is evicted and three
    // remain in order of release.
    EXPECT_EQ(queue(u), (std::vector<zq_unfa_t *>{r[1], r[2], r[3]}));
    EXPECT_EQ(zq_unfa(u, t[2], 256), r[2]);
    EXPECT_EQ(queue(u), (std::vector<zq_unfa_t *>{r[1], r[3]}));
    EXPECT_EQ(zq_unfa(u, t[1], 256), r[1]); // the head
    EXPECT_EQ(queue(u), (std::vector<zq_unfa_t *>{r[3]}));
    // The order of release decides the place in the queue, not the order of creation: r[2] and
    // then r[1] join behind r[3].
    zq_free_unfa(r[2]);
    zq_free_unfa(r[1]);
    EXPECT_EQ(queue(u), (std::vector<zq_unfa_t *>{r[3], r[2], r[1]}));
    u->keep_limit = 0;
    // Taking r[3] out and releasing it again applies the new limit of 0, which clears the whole
    // queue in one call.
    zq_free_unfa(zq_unfa(u, t[3], 256));
    EXPECT_EQ(u->kept, 0);
    for (zq_rexp_node_t *x : t) {
        EXPECT_EQ(x->refs, 1);
        zq_free_rexp(x);
    }
}

TEST(Unfa, KeepLimitZeroReleasesEverythingAtTheLastUser)
{
    Universe u(0);
    zq_rexp_node_t *t = parse("x(y|z)*");
    zq_rexp_node_t *twin = parse("x(y|z)*");
    zq_unfa_t *r = zq_unfa(u, t, 256);
    zq_unfa_t *r2 = zq_unfa(u, twin, 256);
    ASSERT_EQ(r, r2);
    // The record has two users, one through each tree, so the first release leaves it in the table
    // even with a limit of 0.
    zq_free_unfa(r2);
    EXPECT_EQ(u.entries(), 1);
    zq_free_unfa(r);
    EXPECT_EQ(u.entries(), 0);
    EXPECT_EQ(u->kept, 0);
    EXPECT_EQ(u->release_queue, nullptr);
    EXPECT_EQ(t->unfa, nullptr);
    EXPECT_EQ(t->refs, 1);
    EXPECT_EQ(twin->refs, 1);
    zq_free_rexp(t);
    zq_free_rexp(twin);
    // Releasing null is allowed and does nothing; the allocation failure test relies on this.
    zq_free_unfa(nullptr);
}

TEST(Unfa, NegativeKeepLimitBehavesLikeZero)
{
    // The number of waiting records cannot fall below 0 and so never reaches -3. Eviction has to
    // end at the empty queue, not only when the count meets the limit.
    Universe u(-3);
    zq_rexp_node_t *t = parse("q");
    zq_free_unfa(zq_unfa(u, t, 256));
    EXPECT_EQ(u.entries(), 0);
    EXPECT_EQ(t->refs, 1);
    zq_free_rexp(t);
}

TEST(Unfa, EmptyExpressionHasAOneStateMachine)
{
    Universe u(0);
    zq_unfa_t *r = zq_unfa(u, nullptr, 256);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->machine, nullptr);
    zq_nfa_state_t *s = r->machine->states;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->next, nullptr);
    EXPECT_EQ(s->id, 0);
    // The single state is both start and final, so the machine accepts the empty string.
    EXPECT_EQ(s->flags, ZQ_STATE_IS_START | ZQ_STATE_IS_FINAL);
    EXPECT_EQ(r->machine->start_state, s);
    EXPECT_EQ(r->expression, nullptr);
    EXPECT_EQ(zq_unfa(u, nullptr, 256), r); // found through the table
    EXPECT_EQ(r->users, 2);
    zq_free_unfa(r);
    zq_free_unfa(r);
}

TEST(Unfa, MachineStatesAreNumberedNewestFirstWithStartAndFinalMarked)
{
    Universe u(0);
    zq_rexp_node_t *t = parse("a|b");
    zq_unfa_t *r = zq_unfa(u, t, 256);
    ASSERT_TRUE(r && r->machine);
    zq_t *m = r->machine;
    EXPECT_EQ(m->charset_size, 256);
    int id = 0;
    // Ids follow the list, which has the newest state first, so a state's id equals its position
    // and the first state made has the highest id.
    for (zq_nfa_state_t *s = m->states; s; s = s->next, ++id) {
        EXPECT_EQ(s->id, id);
        // S is made first (the oldest, 5), E second (4).
        unsigned char flags = id == 5 ? ZQ_STATE_IS_START : id == 4 ? ZQ_STATE_IS_FINAL : 0;
        EXPECT_EQ(s->flags, flags) << id;
    }
    EXPECT_EQ(id, 6);
    EXPECT_EQ(m->start_state->id, 5);
    zq_free_unfa(r);
    zq_free_rexp(t);
}

TEST(Unfa, UniversesKeepTheirRecordsApart)
{
    Universe u1(4), u2(4);
    zq_rexp_node_t *t = parse("ab");
    zq_unfa_t *r1 = zq_unfa(u1, t, 256);
    // The node's memo has room for one record, but t now has a record in each universe. A lookup
    // must therefore check that the memo belongs to the universe asked and otherwise go through
    // the table.
    zq_unfa_t *r2 = zq_unfa(u2, t, 256);
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(r1, r2);
    EXPECT_EQ(r1->universe, u1.get());
    EXPECT_EQ(r2->universe, u2.get());
    EXPECT_EQ(zq_unfa(u1, t, 256), r1);
    u1->keep_limit = 0;
    u2->keep_limit = 0;
    zq_free_unfa(r1);
    zq_free_unfa(r1); // evicted from u1: r2 must stay intact
    EXPECT_EQ(r2->users, 1);
    // After r1 is gone, the request in u2 must still find r2, whatever the memo held before.
    EXPECT_EQ(zq_unfa(u2, t, 256), r2);
    zq_free_unfa(r2);
    zq_free_unfa(r2);
    EXPECT_EQ(t->unfa, nullptr);
    EXPECT_EQ(t->refs, 1);
    zq_free_rexp(t);
}

TEST(Unfa, AllocationFailuresGiveNullsAndTheNextCallSucceeds)
{
    zq_rexp_node_t *t = parse("(ab|c)*d+");
    int states;
    {
        Universe u(0);
        zq_unfa_t *r = zq_unfa(u, t, 256);
        ASSERT_TRUE(r && r->machine);
        // The number of states from an undisturbed build is the yardstick for the machines built
        // after a failure.
        states = count_states(r->machine);
        zq_free_unfa(r);
    }
    long failures = 0;
    // Round k makes the k-th allocation of the call fail. The loop ends at the first k that is
    // never reached, so each allocation in the call has failed once by then.
    for (long k = 1;; ++k) {
        // A fresh universe for each round keeps the sequence of allocations the same, so that k
        // names the same allocation every time.
        Universe u(0);
        zq_unfa_t *r;
        {
            zqtest::FailNth fail(k);
            r = zq_unfa(u, t, 256);
            if (!fail.fired()) {
                EXPECT_TRUE(r && r->machine);
                zq_free_unfa(r);
                break;
            }
        }
        ++failures;
        if (r && r->machine) {
            // Absorbed: only a table level could not be pushed down.
            EXPECT_EQ(r->users, 1);
        } else if (r) {
            // The record exists; its machine could not be built.
            EXPECT_EQ(r->machine, nullptr) << k;
            EXPECT_EQ(r->users, 1);
        } else {
            // No record: nothing of the call is left behind.
            EXPECT_EQ(u.entries(), 0) << k;
            EXPECT_EQ(t->refs, 1) << k;
            EXPECT_EQ(t->unfa, nullptr) << k;
        }
        // The guard is gone, so this call has to succeed. A record left without a machine is found
        // again and gets its machine now, while after a complete failure a new record is made.
        zq_unfa_t *again = zq_unfa(u, t, 256);
        ASSERT_NE(again, nullptr) << k;
        if (r) {
            EXPECT_EQ(again, r);
        }
        ASSERT_NE(again->machine, nullptr) << k;
        EXPECT_EQ(count_states(again->machine), states);
        zq_free_unfa(again);
        // If the first call gave a record, it has two users by now and this is the second release.
        // If it gave null, this call does nothing.
        zq_free_unfa(r);
        EXPECT_EQ(t->refs, 1) << k;
    }
    // The record, its entry, the machine and its blocks at least.
    EXPECT_GT(failures, 4);
    zq_free_rexp(t);
}

TEST(Unfa, LongPatternsBuildThroughTheCache)
{
    Universe u(0);
    // One pattern is a single run of 100000 letters, the other an alternation of 20000 numbers.
    // Both give trees large enough that a build going one call deeper for each node could exhaust
    // the stack.
    std::string literal(100000, 'k');
    std::string words;
    // The separator goes before each number but the first, giving 0|7919|15838 and so on, with no
    // empty alternative at either end.
    for (int i = 0; i < 20000; ++i)
        words += (i ? "|" : "") + std::to_string(i * 7919);
    for (const std::string *p : {&literal, &words}) {
        zq_rexp_node_t *t = parse(*p);
        zq_unfa_t *r = zq_unfa(u, t, 256);
        ASSERT_TRUE(r && r->machine);
        EXPECT_EQ(r->machine->start_state->flags & ZQ_STATE_IS_START, ZQ_STATE_IS_START);
        zq_free_unfa(r);
        zq_free_rexp(t);
    }
}

} // namespace
