// SPDX-License-Identifier: MIT
// What the private indexes cost beside the records they find: the superset
// index of a cache and the interning indexes of a machine grow with what
// they hold and give memory back as it goes, so that the superstates, not
// their bookkeeping, are what a cache's budget pays for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cache_check.hpp"

namespace {

using zqtest::Nfa;
using zqtest::OwnCache;
using zqtest::Pattern;

// At most one bucket pointer per indexed superset (eight while small), at
// every size on the way up and on the way down.
TEST(MemoryUse, SupersetIndexTakesAtMostOnePointerPerSet)
{
    OwnCache cache;
    const int n = 3000;
    Nfa nfa(cache, n);
    ASSERT_NE(nfa.machine(), nullptr);
    zq_t *m = nfa.machine();
    EXPECT_EQ(zq_superset_index_bytes(cache.get()), 0);

    auto bound = [](long sets) { return static_cast<long>(sizeof(void *)) * std::max(sets, 8L); };
    zq_superset_t *empty = zq_superset_cons(m, nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    std::vector<zq_superset_t *> sets;
    for (int i = 0; i < n; ++i) {
        zq_superset_t *set = zq_superset_cons(m, nfa[i], empty);
        ASSERT_NE(set, nullptr);
        set->refs += 1;
        sets.push_back(set);
        ASSERT_LE(zq_superset_index_bytes(cache.get()), bound(i + 1)) << "after " << i + 1;
    }
    EXPECT_CACHE_OK(cache.get());

    for (int i = n - 1; i >= 0; --i) {
        zq_release_superset(m, sets[static_cast<size_t>(i)]);
        // releasing shrinks the index to at most four pointers per set left
        ASSERT_LE(zq_superset_index_bytes(cache.get()), 4 * bound(i)) << "with " << i << " left";
    }
    EXPECT_EQ(zq_superset_index_bytes(cache.get()), 0);
    EXPECT_CACHE_OK(cache.get());
}

// The interning index of a machine's state sets stays at least three
// eighths full: a long literal interns one set per state, and its slots
// must not cost four times the cells.
TEST(MemoryUse, MachineInternIndexStaysDense)
{
    OwnCache cache;
    for (int length : {3, 40, 1000, 5000}) {
        Pattern p(cache, std::string(static_cast<size_t>(length), 'x'));
        ASSERT_NE(p.machine(), nullptr);
        zq_t *m = p.machine();
        for (zq_nfa_state_t *s = m->states; s; s = s->next)
            ASSERT_TRUE(zq_state_possible_futures(m, s) || (s->flags & ZQ_STATE_FUTURES_KNOWN));
        const zq_intern_index &index = zq_machine_record_of(m)->set_cells;
        ASSERT_GT(index.count, 0u);
        EXPECT_LE(index.capacity * 3, std::max<size_t>(index.count * 8, 8 * 3))
            << "literal of " << length << ": " << index.count << " cells in "
            << index.capacity << " slots";
        EXPECT_GT(index.capacity * 3, index.count * 4) << "more than three quarters full";
    }
}

} // namespace
