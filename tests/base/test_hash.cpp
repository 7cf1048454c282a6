// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "alloc_fail.hpp"
#include "zqint.h"

namespace
{

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ---- helpers ----------------------------------------------------------------

bool holds_subtable(const zq_hash_t *level, uint32_t slot)
{
    // The bit decides how the untyped slots[slot] pointer is read: set means a zq_hash_t one level
    // down, clear means the head of an item chain or null. Casting without this test would misread
    // one record as the other.
    return (level->subtable_bits & zq_subset_singletons[slot]) != 0;
}

// Returns null for a chain slot as well as for an empty one, which lets descend() use the result
// as its loop condition.
zq_hash_t *subtable(const zq_hash_t *level, uint32_t slot)
{
    return holds_subtable(level, slot) ? static_cast<zq_hash_t *>(level->slots[slot]) : nullptr;
}

// Lists the items head first, so tests can compare the exact link order. A sub-table slot gives an
// empty list, the same result as an empty chain.
std::vector<zq_hash_item_t *> chain(const zq_hash_t *level, uint32_t slot)
{
    std::vector<zq_hash_item_t *> out;
    if (holds_subtable(level, slot))
        return out;
    for (auto *item = static_cast<zq_hash_item_t *>(level->slots[slot]); item;
         item = item->chain_next)
        out.push_back(item);
    return out;
}

// The level a hash leads to, following sub-tables from the root.
struct Place {
    zq_hash_t *level;
    int depth;
};

// Stops at the first level whose slot for this hash is not a sub-table; that slot may still be
// empty. Depth is tracked because the slot choice differs per level: a hash ending in nibble 1
// uses slot 9 at the root, then 2, 3 and 4 on the levels below.
Place descend(zq_hash_t *root, uint32_t hash)
{
    Place p{root, 0};
    while (zq_hash_t *sub = subtable(p.level, zq_hash_slot(hash, p.depth))) {
        p.level = sub;
        ++p.depth;
    }
    return p;
}

// Walks again from the root on each call, so the result stays right after stores that moved the
// chain to a deeper level.
std::vector<zq_hash_item_t *> chain_for(zq_hash_t *root, uint32_t hash)
{
    Place p = descend(root, hash);
    return chain(p.level, zq_hash_slot(hash, p.depth));
}

// Checks every structural rule of a table: up links, depth, populations,
// sub-table bits, and that each item sits in its home level at the slot its
// stored hash chooses there.  Returns "" when all hold.
std::string check_level(const zq_hash_t *level, const zq_hash_t *up, int depth, int &items,
                        std::vector<const zq_hash_t *> *levels)
{
    std::string where = "depth " + std::to_string(depth) + ": ";
    if (level->up != up)
        return where + "wrong up link";
    // Tested before any recursion, so the walk ends even if sub-table pointers form a loop.
    if (depth > ZQ_HASH_MAX_DEPTH)
        return where + "too deep";
    // The slot loop below only asks about bits that belong to a slot, so a stray higher bit would
    // go unnoticed without this test.
    if (level->subtable_bits & ~0xFFFFu)
        return where + "sub-table bit above slot 15";
    // The root is left out because it belongs to the caller and is not released through
    // drop_table. The list can then be compared directly with the tables a recorder saw dropped.
    if (levels && depth > 0)
        levels->push_back(level);
    // Counts what this level holds directly: one for each item in its chains and one for each
    // sub-table, however many items lie below. The items argument, in contrast, adds up over the
    // whole tree.
    int population = 0;
    for (uint32_t slot = 0; slot < ZQ_HASH_SLOTS; ++slot) {
        if (holds_subtable(level, slot)) {
            // Guards the recursion, which dereferences the pointer at once. A sub-table that
            // exists but holds nothing is accepted, since a failed item allocation can leave one
            // behind.
            if (!level->slots[slot])
                return where + "sub-table bit on an empty slot";
            std::string err = check_level(static_cast<const zq_hash_t *>(level->slots[slot]), level,
                                          depth + 1, items, levels);
            if (!err.empty())
                return err;
            ++population;
            continue;
        }
        int length = 0;
        for (auto *item = static_cast<const zq_hash_item_t *>(level->slots[slot]); item;
             item = item->chain_next) {
            // Turns an endless walk over a looped chain into an error message. The limit is far
            // above the 3000 items of the largest test here.
            if (++length > 1000000)
                return where + "cyclic chain";
            // zq_hash_free is given an item but no root, so home is what ties the item to its
            // level. It has to be rewritten whenever a push-down moves the item.
            if (item->home != level)
                return where + "item with a stale home";
            // Uses the depth of this level, so an item that was moved down but kept its old slot
            // number is caught.
            if (zq_hash_slot(item->hash, depth) != slot)
                return where + "item in the wrong slot";
            ++population;
            ++items;
        }
    }
    if (population != level->population)
        return where + "population " + std::to_string(level->population) + ", holds " +
               std::to_string(population);
    return "";
}

// Returns the first broken rule as text rather than a bool, so that comparing with "" prints the
// reason on failure. Pass levels to collect each table below the root.
std::string check_table(const zq_hash_t *root, int expected_items,
                        std::vector<const zq_hash_t *> *levels = nullptr)
{
    int items = 0;
    std::string err = check_level(root, nullptr, 0, items, levels);
    if (!err.empty())
        return err;
    if (items != expected_items)
        return "holds " + std::to_string(items) + " items, expected " +
               std::to_string(expected_items);
    // The library counter takes a non-const pointer, hence the cast. Comparing it with the
    // independent walk tests the counter on each table that passes the structural checks.
    if (zq_count_hash_nodes(const_cast<zq_hash_t *>(root)) != items)
        return "zq_count_hash_nodes disagrees with the walk";
    return "";
}

// Compares the whole record bytewise, so a leftover slot pointer, sub-table bit or population
// count makes it fail.
bool root_is_clear(const zq_hash_t &root)
{
    zq_hash_t zero{};
    return memcmp(&root, &zero, sizeof root) == 0;
}

// Rules that record what the table asks of them and can be told to fail.
// The rules record comes first, so the callbacks find their recorder from
// the rules pointer the table passes back.
struct Recorder {
    zq_hash_rules_t rules;
    // Both switches are read at each callback, so a test can flip them between two stores and
    // choose which one fails.
    bool fail_tables = false;
    bool fail_items = false;
    int tables_made = 0;
    int items_made = 0;
    // One time line for item callbacks: drop_item adds "drop <key>", and the table-freeing test
    // adds "fn <key>" to the same list to check how the two interleave.
    std::vector<std::string> events;
    // These pointers are already freed when a test looks at them. They may be compared but not
    // dereferenced.
    std::vector<zq_hash_t *> dropped_tables;
    std::vector<zq_hash_item_t *> dropped_items;
    std::vector<std::pair<void *, void *>> comparisons;

    // The callbacks are matched to the fields of zq_hash_rules_t by position, so this list must
    // follow the declaration order of that record.
    Recorder() : rules{key_equal, make_table, drop_table, make_item, drop_item} {}
    zq_hash_rules_t *get() { return &rules; }

    static Recorder *of(zq_hash_rules_t *r) { return reinterpret_cast<Recorder *>(r); }

    // Compares text, so two buffers with equal contents count as one key. It needs current to be
    // set before any store or find that may reach a non-empty chain.
    static int key_equal(void *stored, void *probe)
    {
        current->comparisons.emplace_back(stored, probe);
        return strcmp(static_cast<const char *>(stored), static_cast<const char *>(probe)) == 0;
    }
    static void *make_table(zq_hash_rules_t *r)
    {
        Recorder *self = of(r);
        if (self->fail_tables)
            return nullptr;
        ++self->tables_made;
        // The memory comes from the library heap because drop_table gives it back with zq_free;
        // the two must stay paired.
        void *level = zq_malloc(sizeof(zq_hash_t));
        if (level)
            memset(level, 0xCC, sizeof(zq_hash_t)); // the table must clear it
        return level;
    }
    static void drop_table(zq_hash_t *level, zq_hash_rules_t *r)
    {
        of(r)->dropped_tables.push_back(level);
        zq_free(level);
    }
    // Fills in only the key and keeps the caller's pointer without copying the text, so key
    // strings must outlive their items. Hash and home are left at zero for the table to set.
    static zq_hash_item_t *make_item(zq_hash_rules_t *r, void *key)
    {
        Recorder *self = of(r);
        if (self->fail_items)
            return nullptr;
        auto *item = zq_new_zeroed<zq_hash_item_t>();
        if (item) {
            ++self->items_made;
            item->key = key;
        }
        return item;
    }
    static void drop_item(zq_hash_item_t *item, zq_hash_rules_t *r)
    {
        Recorder *self = of(r);
        self->dropped_items.push_back(item);
        // The key text is copied into the event before zq_free, since the item can't be read
        // afterwards.
        self->events.push_back("drop " + std::string(static_cast<const char *>(item->key)));
        zq_free(item);
    }

    // Shared by all recorders, so only one can be active at a time. Tests that build their own
    // Recorder must set it and clear it again before that object dies.
    static Recorder *current; // for key_equal, which gets no rules pointer
};
Recorder *Recorder::current = nullptr;

class HashWithRecorder : public ::testing::Test
{
  protected:
    void SetUp() override { Recorder::current = &rec; }
    void TearDown() override
    {
        // Releases whatever the test left behind. A root that was already emptied has nothing to
        // visit, but a root whose levels were freed by hand must be reset first. The rules must be
        // the ones that made the items, so rec has to be alive here.
        zq_free_hash_table(
            &root, [](zq_hash_item_t *) {}, rec.get());
        Recorder::current = nullptr;
    }
    zq_hash_item_t *store(uint32_t hash, const char *key)
    {
        return zq_hash_store(&root, hash, const_cast<char *>(key), rec.get());
    }

    Recorder rec;
    // An all-zero record is a valid empty table; no set-up call is needed.
    zq_hash_t root{};
};

// Distinct keys for the recorder's string comparison.
const char *const kNames[] = {"first", "second", "third", "fourth", "fifth", "sixth"};

// ---- slot choice --------------------------------------------------------------

TEST(HashSlot, TableForEveryLowNibbleAtEveryLevel)
{
    // Row by row the values are 9n, 2n, 3n and 4n modulo 16; for level 2 and n = 11, 33 mod 16
    // gives 1. Rows 0 and 2 are permutations, while rows 1 and 3 fold nibbles together: n = 1 and
    // n = 9 both give 2 at level 1. As the root row is a permutation, hashes with different low
    // nibbles part there and never meet again further down.
    const uint32_t expected[4][16] = {
        {0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12, 5, 14, 7},
        {0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14},
        {0, 3, 6, 9, 12, 15, 2, 5, 8, 11, 14, 1, 4, 7, 10, 13},
        {0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12},
    };
    for (int level = 0; level <= ZQ_HASH_MAX_DEPTH; ++level)
        for (uint32_t n = 0; n < 16; ++n)
            EXPECT_EQ(zq_hash_slot(n, level), expected[level][n])
                << "level " << level << " n " << n;
}

TEST(HashSlot, OnlyTheLowFourBitsMatter)
{
    // Each value ends in a zero nibble, so OR-ing in n leaves the low four bits equal to n.
    const uint32_t highs[] = {0xFFFFFFF0u, 0x12345670u, 0x80000000u, 0x00000010u, 0xABCDEF00u};
    for (int level = 0; level <= ZQ_HASH_MAX_DEPTH; ++level)
        for (uint32_t n = 0; n < 16; ++n)
            for (uint32_t high : highs)
                EXPECT_EQ(zq_hash_slot(high | n, level), zq_hash_slot(n, level))
                    << "level " << level << " hash " << std::hex << (high | n);
    for (int level = 0; level <= ZQ_HASH_MAX_DEPTH; ++level)
        EXPECT_EQ(zq_hash_slot(0x00000001u, level), zq_hash_slot(0xFFFFFFF1u, level));
    EXPECT_EQ(zq_hash_slot(1, 0), 9u);
    EXPECT_EQ(zq_hash_slot(2, 0), 2u);
}

// ---- placement ---------------------------------------------------------------

TEST(HashPlacement, EmptyRoot)
{
    zq_hash_t root{};
    int key = 0;
    EXPECT_EQ(zq_hash_find(&root, 5, &key, nullptr), nullptr);
    EXPECT_EQ(zq_count_hash_nodes(&root), 0);
    EXPECT_TRUE(root_is_clear(root));
}

// The first store into an empty root pushes the (empty) slot down: the
// item lands in a new level-1 table in the slot its hash chooses there.
TEST(HashPlacement, FirstStoreMakesOneLevelBelowTheRoot)
{
    // Runs through all root slots. For n = 3 the hash is 0x5553, the root slot is 27 mod 16 = 11
    // and the level-1 slot is 6.
    for (uint32_t n = 0; n < 16; ++n) {
        zq_hash_t root{};
        int key = 0;
        uint32_t hash = 0x5550u | n;
        zq_hash_item_t *item = zq_hash_store(&root, hash, &key, nullptr);
        ASSERT_NE(item, nullptr);
        uint32_t s0 = zq_hash_slot(hash, 0), s1 = zq_hash_slot(hash, 1);
        // The root's count of 1 stands for the sub-table; the count of 1 in level 1 below stands
        // for the item.
        EXPECT_EQ(root.population, 1) << n;
        EXPECT_EQ(root.subtable_bits, zq_subset_singletons[s0]) << n;
        zq_hash_t *level1 = subtable(&root, s0);
        ASSERT_NE(level1, nullptr);
        EXPECT_EQ(level1->up, &root);
        EXPECT_EQ(level1->population, 1);
        EXPECT_EQ(level1->subtable_bits, 0u);
        EXPECT_THAT(chain(level1, s1), ElementsAre(item)) << n;
        EXPECT_EQ(item->home, level1);
        EXPECT_EQ(item->hash, hash);
        EXPECT_EQ(item->key, &key);
        EXPECT_EQ(item->value, nullptr);
        EXPECT_EQ(zq_hash_find(&root, hash, &key, nullptr), item);
        EXPECT_EQ(check_table(&root, 1), "");
        zq_free_hash_table(
            &root, [](zq_hash_item_t *) {}, nullptr);
    }
}

// Hashes with equal low nibbles share a chain at every level.  Each store
// pushes the chain one level down until level 3, reversing it each time.
TEST_F(HashWithRecorder, EqualLowNibblesSinkToLevelThreeInReversingOrder)
{
    const uint32_t hashes[] = {0x1u, 0xFFFFFFF1u, 0x11u, 0x8001u, 0xABC1u};
    zq_hash_item_t *items[5];
    struct Expect {
        int depth;
        std::vector<int> order; // indices into items, head first
    };
    // Store 1 puts item 0 in level 1. Store 2 moves it to level 2 and links item 1 in front: 1, 0.
    // Store 3 moves that chain item by item to the head of a level-3 slot, which turns it into 0,
    // 1, and then adds item 2 in front: 2, 0, 1. From there on the chain stays put and new items
    // only join at the head.
    const Expect after[5] = {
        {1, {0}}, {2, {1, 0}}, {3, {2, 0, 1}}, {3, {3, 2, 0, 1}}, {3, {4, 3, 2, 0, 1}},
    };
    for (int i = 0; i < 5; ++i) {
        items[i] = store(hashes[i], kNames[i]);
        ASSERT_NE(items[i], nullptr);
        Place p = descend(&root, hashes[i]);
        EXPECT_EQ(p.depth, after[i].depth) << "after store " << i + 1;
        std::vector<zq_hash_item_t *> want;
        for (int k : after[i].order)
            want.push_back(items[k]);
        EXPECT_THAT(chain(p.level, zq_hash_slot(hashes[i], p.depth)), ElementsAreArray(want))
            << "after store " << i + 1;
        EXPECT_EQ(check_table(&root, i + 1), "") << "after store " << i + 1;
    }
    EXPECT_EQ(rec.tables_made, 3); // no level is made below level 3

    // fifth, fourth, third, first, second
    std::vector<std::string> names;
    for (auto *item : chain_for(&root, 1))
        names.push_back(static_cast<const char *>(item->key));
    EXPECT_THAT(names, ElementsAre("fifth", "fourth", "third", "first", "second"));

    // One path of single-entry levels down to the chain of five.
    zq_hash_t *level = &root;
    // Follows slots 9, 2 and 3 for nibble 1. Each level on the way counts just its one sub-table,
    // and the five items count only in the last level.
    for (int depth = 0; depth < 3; ++depth) {
        EXPECT_EQ(level->population, 1) << "depth " << depth;
        level = subtable(level, zq_hash_slot(1, depth));
        ASSERT_NE(level, nullptr);
    }
    EXPECT_EQ(level->population, 5);
}

TEST(HashPlacement, DistinctLowNibblesGetTheirOwnLevelOneTables)
{
    zq_hash_t root{};
    // Only the addresses matter here: with null rules, keys are compared by pointer and the ints
    // are never read.
    int keys[16];
    for (uint32_t n = 0; n < 16; ++n)
        ASSERT_NE(zq_hash_store(&root, n << 4 | n, &keys[n], nullptr), nullptr);
    EXPECT_EQ(root.population, 16);
    EXPECT_EQ(root.subtable_bits, 0xFFFFu);
    for (uint32_t n = 0; n < 16; ++n) {
        // The bare n leads to the same place as the stored n << 4 | n, because the upper bits play
        // no part in choosing a slot.
        Place p = descend(&root, n);
        EXPECT_EQ(p.depth, 1);
        EXPECT_EQ(p.level->population, 1);
        EXPECT_EQ(zq_hash_find(&root, n << 4 | n, &keys[n], nullptr)->key, &keys[n]);
    }
    EXPECT_EQ(check_table(&root, 16), "");
    zq_free_hash_table(
        &root, [](zq_hash_item_t *) {}, nullptr);
}

// ---- store and find ---------------------------------------------------------

TEST_F(HashWithRecorder, StoringAnEqualKeyReturnsTheExistingEntry)
{
    zq_hash_item_t *a = store(7, "alpha");
    // 0x107 shares its low nibble with 7, so this store moves "alpha" down and both end up in one
    // chain on level 2. That gives the later lookup a chain with more than one key.
    ASSERT_NE(store(7 | 0x100, "beta"), nullptr);
    ASSERT_NE(a, nullptr);
    a->value = &rec;
    // A shallow copy: it shows changes to the root record itself, while the allocation counts and
    // check_table cover the levels below.
    zq_hash_t before = root;
    int made = rec.items_made, tables = rec.tables_made;

    char probe[] = "alpha"; // equal, not the same pointer
    zqtest::CountAllocs allocs;
    // The chain has two items on level 2 and is short enough to be pushed down. The unchanged
    // table count therefore shows that the search for an equal key comes before the push-down.
    zq_hash_item_t *again = store(7, probe);
    EXPECT_EQ(again, a);
    EXPECT_NE(again->key, static_cast<void *>(probe)); // an old entry keeps its key
    EXPECT_EQ(again->value, &rec);
    EXPECT_EQ(allocs.count(), 0);
    EXPECT_EQ(rec.items_made, made);
    EXPECT_EQ(rec.tables_made, tables);
    EXPECT_EQ(memcmp(&before, &root, sizeof root), 0);
    EXPECT_EQ(check_table(&root, 2), "");
}

// The key test gets the stored key first.  The stored hash is never
// compared: any hash leading to the same chain finds the entry.
TEST_F(HashWithRecorder, FindComparesKeysOnlyWithinTheChainTheHashChooses)
{
    // Two arrays with equal text but different addresses, so the recorded pointers show which
    // argument was the stored key and which the probe.
    char stored[] = "key";
    char probe[] = "key";
    zq_hash_item_t *item = store(0x00000001u, stored);
    ASSERT_NE(item, nullptr);

    rec.comparisons.clear();
    EXPECT_EQ(zq_hash_find(&root, 0xFFFFFFF1u, probe, rec.get()), item);
    ASSERT_EQ(rec.comparisons.size(), 1u);
    EXPECT_EQ(rec.comparisons[0].first, static_cast<void *>(stored));
    EXPECT_EQ(rec.comparisons[0].second, static_cast<void *>(probe));

    rec.comparisons.clear();
    // Nibble 2 chooses root slot 2, which is empty, so the search ends without a single call to
    // the key test.
    EXPECT_EQ(zq_hash_find(&root, 0x00000002u, probe, rec.get()), nullptr);
    EXPECT_TRUE(rec.comparisons.empty()); // a different, empty chain
}

TEST(HashDefaults, NullRulesAndNullFieldsAgree)
{
    zq_hash_rules_t empty_rules{};
    // A missing rules record and a record with all fields null must both select the defaults, so
    // the same steps run for each.
    zq_hash_rules_t *variants[] = {nullptr, &empty_rules};
    for (zq_hash_rules_t *rules : variants) {
        zq_hash_t root{};
        char a[] = "same", b[] = "same";
        zqtest::CountAllocs allocs;
        zq_hash_item_t *ia = zq_hash_store(&root, 3, a, rules);
        EXPECT_EQ(allocs.count(), 2); // one level, one item, both from the library heap
        zq_hash_item_t *ib = zq_hash_store(&root, 3, b, rules);
        ASSERT_NE(ia, nullptr);
        ASSERT_NE(ib, nullptr);
        EXPECT_NE(ia, ib) << "default key test is pointer identity";
        EXPECT_EQ(ia->key, static_cast<void *>(a));
        EXPECT_EQ(ia->value, nullptr);
        EXPECT_EQ(zq_hash_find(&root, 3, a, rules), ia);
        EXPECT_EQ(zq_hash_find(&root, 3, b, rules), ib);
        EXPECT_EQ(check_table(&root, 2), "");
        zq_hash_free(ia, rules);
        zq_hash_free(ib, rules);
        EXPECT_TRUE(root_is_clear(root));
    }
}

// ---- push-down ----------------------------------------------------------------

// A chain of at most three items is moved into a new level before the next
// store; a chain of four stays.  Failing make_table builds the long chains.
TEST(HashPushDown, OnlyChainsOfAtMostThreeMove)
{
    // Covers both sides of the limit, from an empty chain (k = 0) to chains of four and five that
    // must stay.
    for (int k = 0; k <= 5; ++k) {
        Recorder rec;
        Recorder::current = &rec;
        zq_hash_t root{};
        rec.fail_tables = true;
        std::vector<zq_hash_item_t *> old;
        // With make_table failing, each store stays in the root's own chain, newest at the head.
        // The hashes 0x06, 0x16, 0x26 and so on all choose root slot 54 mod 16 = 6.
        for (int i = 0; i < k; ++i)
            old.push_back(
                zq_hash_store(&root, 0x10u * i + 6, const_cast<char *>(kNames[i]), rec.get()));
        ASSERT_EQ(root.population, k);
        ASSERT_EQ(root.subtable_bits, 0u);

        rec.fail_tables = false;
        zq_hash_item_t *item = zq_hash_store(&root, 0x66u, const_cast<char *>("new"), rec.get());
        ASSERT_NE(item, nullptr);
        uint32_t s0 = zq_hash_slot(6, 0);
        // For k = 3 the root chain reads 2, 1, 0. Moving it item by item gives 0, 1, 2, and the
        // new item goes in front, while the root's count falls from 3 to 1. For k = 4 nothing
        // moves and the root's count rises to 5.
        if (k <= 3) {
            EXPECT_EQ(rec.tables_made, 1) << k;
            EXPECT_EQ(root.population, 1) << k;
            EXPECT_EQ(root.subtable_bits, zq_subset_singletons[s0]) << k;
            zq_hash_t *level1 = subtable(&root, s0);
            ASSERT_NE(level1, nullptr);
            // the old chain reversed, the new item at its head
            std::vector<zq_hash_item_t *> want{item};
            want.insert(want.end(), old.begin(), old.end()); // the reversed root chain: store order
            EXPECT_THAT(chain(level1, zq_hash_slot(6, 1)), ElementsAreArray(want)) << k;
        } else {
            EXPECT_EQ(rec.tables_made, 0) << k;
            EXPECT_EQ(root.subtable_bits, 0u) << k;
            EXPECT_EQ(root.population, k + 1) << k;
            EXPECT_EQ(chain(&root, s0).front(), item);
        }
        EXPECT_EQ(check_table(&root, k + 1), "") << k;
        zq_free_hash_table(
            &root, [](zq_hash_item_t *) {}, rec.get());
        Recorder::current = nullptr;
    }
}

// ---- removal ------------------------------------------------------------------

TEST_F(HashWithRecorder, RemovingTheOnlyEntryThreeLevelsDownReleasesLevelsThreeTwoOne)
{
    // Three stores with nibble 4 are just enough to bring the chain down to level 3. The level
    // pointers are taken now because they can't be reached from the root after the release.
    zq_hash_item_t *items[3];
    for (int i = 0; i < 3; ++i)
        items[i] = store(0x10u * i + 4, kNames[i]);
    zq_hash_t *level1 = subtable(&root, zq_hash_slot(4, 0));
    ASSERT_NE(level1, nullptr);
    zq_hash_t *level2 = subtable(level1, zq_hash_slot(4, 1));
    ASSERT_NE(level2, nullptr);
    zq_hash_t *level3 = subtable(level2, zq_hash_slot(4, 2));
    ASSERT_NE(level3, nullptr);
    ASSERT_EQ(level3->population, 3);

    zq_hash_free(items[0], rec.get());
    zq_hash_free(items[2], rec.get());
    // Two removals leave one item in level 3, so no level on the path is empty and none may be
    // dropped.
    EXPECT_TRUE(rec.dropped_tables.empty());
    EXPECT_EQ(level3->population, 1);
    EXPECT_EQ(check_table(&root, 1), "");

    zq_hash_free(items[1], rec.get());
    // Dropping an empty level clears its slot in the level above, which then becomes empty in
    // turn, so the release climbs from the deepest level to the root's slot.
    EXPECT_THAT(rec.dropped_tables, ElementsAre(level3, level2, level1));
    EXPECT_THAT(rec.dropped_items, ElementsAre(items[0], items[2], items[1]));
    EXPECT_TRUE(root_is_clear(root));
}

TEST_F(HashWithRecorder, RemovalUnlinksFromAnyPlaceInTheChain)
{
    zq_hash_item_t *it[5];
    for (int i = 0; i < 5; ++i)
        it[i] = store(0x100u * i + 0xB, kNames[i]);
    // The order follows from the sinking: items 0 and 1 were reversed on the way to level 3, and
    // each later item joined at the head.
    ASSERT_THAT(chain_for(&root, 0xB), ElementsAre(it[4], it[3], it[2], it[0], it[1]));

    zq_hash_free(it[2], rec.get()); // middle
    EXPECT_THAT(chain_for(&root, 0xB), ElementsAre(it[4], it[3], it[0], it[1]));
    zq_hash_free(it[4], rec.get()); // head
    EXPECT_THAT(chain_for(&root, 0xB), ElementsAre(it[3], it[0], it[1]));
    zq_hash_free(it[1], rec.get()); // tail
    EXPECT_THAT(chain_for(&root, 0xB), ElementsAre(it[3], it[0]));
    EXPECT_EQ(check_table(&root, 2), "");
    EXPECT_TRUE(rec.dropped_tables.empty());
    // The remaining chain is compared by text, so this also shows that the removed item is no
    // longer linked.
    EXPECT_EQ(zq_hash_find(&root, 0xB, const_cast<char *>("third"), rec.get()), nullptr);
    EXPECT_EQ(zq_hash_find(&root, 0xB, const_cast<char *>("first"), rec.get()), it[0]);
}

TEST_F(HashWithRecorder, ReleaseStopsAtALevelThatStillHoldsEntries)
{
    zq_hash_item_t *a = store(0x1, "a");
    zq_hash_item_t *b = store(0x2, "b");
    // Taken before the removal, as the pointer serves afterwards only as an identity to compare
    // with the dropped table.
    zq_hash_t *level_a = subtable(&root, zq_hash_slot(1, 0));
    zq_hash_free(a, rec.get());
    EXPECT_THAT(rec.dropped_tables, ElementsAre(level_a));
    // Clearing the slot of level_a lowers the root's count from 2 to 1. The sub-table holding "b"
    // lies in another slot and must stay untouched.
    EXPECT_EQ(root.population, 1);
    EXPECT_EQ(root.subtable_bits, zq_subset_singletons[zq_hash_slot(2, 0)]);
    EXPECT_EQ(root.slots[zq_hash_slot(1, 0)], nullptr);
    EXPECT_EQ(zq_hash_find(&root, 2, const_cast<char *>("b"), rec.get()), b);
    EXPECT_EQ(check_table(&root, 1), "");
}

TEST_F(HashWithRecorder, TheRootIsNeverReleased)
{
    rec.fail_tables = true; // keeps the items in the root's own chain
    zq_hash_item_t *a = store(0x5, "a");
    zq_hash_item_t *b = store(0x15, "b");
    EXPECT_EQ(a->home, &root);
    zq_hash_free(b, rec.get());
    zq_hash_free(a, rec.get());
    EXPECT_TRUE(rec.dropped_tables.empty());
    EXPECT_TRUE(root_is_clear(root));
}

TEST_F(HashWithRecorder, RemovingNullDoesNothing)
{
    zq_hash_free(nullptr, rec.get());
    zq_hash_free(nullptr, nullptr);
    EXPECT_TRUE(rec.dropped_items.empty());
    EXPECT_TRUE(rec.dropped_tables.empty());
}

// ---- freeing the table ------------------------------------------------------

std::vector<std::string> *g_item_events = nullptr;

TEST_F(HashWithRecorder, FreeTableCallsTheItemFunctionOncePerItemBeforeDropping)
{
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i)
        names.push_back("k" + std::to_string(i));
    rec.fail_tables = false;
    for (int i = 0; i < 40; ++i) {
        // Make_table fails for i = 3, 10, 17, 24, 31 and 38. Such a store still succeeds but adds
        // its item without a push-down, which gives the walk a less regular tree to free.
        rec.fail_tables = (i % 7 == 3); // some chains stay higher up
        ASSERT_NE(store(static_cast<uint32_t>(i * 37 + (i >> 2)), names[i].c_str()), nullptr);
    }
    std::vector<const zq_hash_t *> levels;
    // Collects the levels while the table is intact; this is the set that must come back through
    // drop_table.
    ASSERT_EQ(check_table(&root, 40, &levels), "");
    zq_hash_t before = root;

    // The function passed below captures nothing, so it reaches the recorder's event list through
    // this global. It is set back to null right after the call.
    g_item_events = &rec.events;
    zq_free_hash_table(
        &root,
        [](zq_hash_item_t *item) {
            g_item_events->push_back("fn " + std::string(static_cast<const char *>(item->key)));
        },
        rec.get());
    g_item_events = nullptr;
    // Copied before the reset on the next line, so the final memcmp can still see what the free
    // call left in the root.
    zq_hash_t after = root;
    root = zq_hash_t{}; // TearDown must not free the released levels again

    // fn k, drop k, for every item exactly once
    ASSERT_EQ(rec.events.size(), 80u);
    std::set<std::string> seen;
    // Events are read in pairs. The first three characters of "fn k7" are cut off to get the key,
    // and the next event must be the drop of that same key.
    for (size_t i = 0; i < rec.events.size(); i += 2) {
        std::string key = rec.events[i].substr(3);
        EXPECT_EQ(rec.events[i], "fn " + key);
        EXPECT_EQ(rec.events[i + 1], "drop " + key);
        EXPECT_TRUE(seen.insert(key).second) << key << " twice";
    }
    EXPECT_EQ(seen, std::set<std::string>(names.begin(), names.end()));

    // Multisets ignore the order of release but would show a level dropped twice or not at all.
    std::multiset<const zq_hash_t *> dropped(rec.dropped_tables.begin(), rec.dropped_tables.end());
    EXPECT_EQ(dropped, std::multiset<const zq_hash_t *>(levels.begin(), levels.end()));
    EXPECT_EQ(dropped.count(&root), 0u);
    // The root's slots therefore still point to released levels after the call. A caller has to
    // clear the root before using it again.
    EXPECT_EQ(memcmp(&before, &after, sizeof root), 0); // the root is left as it was
}

// ---- many entries -------------------------------------------------------------

TEST(HashStress, ManyEntriesStoreFindRemove)
{
    const int n = 3000;
    std::vector<int> keys(n);
    std::vector<uint32_t> hashes(n);
    uint32_t x = 12345;
    for (int i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run. Its low
        // nibble cycles through all 16 values, which puts 187 or 188 items into each chain.
        x = x * 1103515245u + 12345u;
        hashes[i] = x;
    }
    zq_hash_t root{};
    std::vector<zq_hash_item_t *> items(n);
    for (int i = 0; i < n; ++i) {
        items[i] = zq_hash_store(&root, hashes[i], &keys[i], nullptr);
        ASSERT_NE(items[i], nullptr);
    }
    ASSERT_EQ(check_table(&root, n), "");
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(zq_hash_find(&root, hashes[i], &keys[i], nullptr), items[i]);
        // A second store of a present key must hand back the same item; a duplicate would also
        // break the removal counts below.
        EXPECT_EQ(zq_hash_store(&root, hashes[i], &keys[i], nullptr), items[i]);
    }
    int left = n;
    for (int step = 0; step < n; ++step) {
        // Having no common factor with n makes this visit each index exactly once, in an order
        // unlike the store order: 0, 1237, 2474, 711 and so on.
        int i = static_cast<int>((static_cast<long>(step) * 1237) % n); // 1237 is prime to n
        zq_hash_free(items[i], nullptr);
        --left;
        EXPECT_EQ(zq_hash_find(&root, hashes[i], &keys[i], nullptr), nullptr);
        // The full check walks all remaining items, so it runs only at steps 0, 250, up to 2750;
        // the find above runs after each removal.
        if (step % 250 == 0) {
            ASSERT_EQ(check_table(&root, left), "") << "after " << step + 1 << " removals";
        }
    }
    EXPECT_TRUE(root_is_clear(root));
}

// ---- allocation failures ----------------------------------------------------

TEST_F(HashWithRecorder, FailedMakeTableSkipsThePushDown)
{
    // A level that can't be made is not an error for the store: the item goes into the chain where
    // it would otherwise have been pushed down.
    rec.fail_tables = true;
    zq_hash_item_t *item = store(0x9, "alone");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->home, &root);
    EXPECT_EQ(root.subtable_bits, 0u);
    EXPECT_EQ(root.population, 1);
    EXPECT_THAT(chain(&root, zq_hash_slot(9, 0)), ElementsAre(item));
    EXPECT_EQ(check_table(&root, 1), "");
}

TEST_F(HashWithRecorder, FailedMakeItemLeavesThePushedDownLevelValid)
{
    zq_hash_item_t *first = store(0xC, "first");
    ASSERT_NE(first, nullptr);
    rec.fail_items = true;
    // The push-down comes before the item is made and is not undone when that fails. The store
    // returns null, yet the table has changed shape and the first item has a new home.
    EXPECT_EQ(store(0x1C, "second"), nullptr);
    // the first item moved into a new level 2 before the maker failed
    EXPECT_EQ(rec.tables_made, 2);
    Place p = descend(&root, 0xC);
    EXPECT_EQ(p.depth, 2);
    EXPECT_EQ(first->home, p.level);
    EXPECT_EQ(check_table(&root, 1), "");
    EXPECT_EQ(zq_hash_find(&root, 0xC, const_cast<char *>("first"), rec.get()), first);
    EXPECT_EQ(zq_hash_find(&root, 0x1C, const_cast<char *>("second"), rec.get()), nullptr);

    rec.fail_items = false;
    // The retry finds a chain of one on level 2 and pushes it to level 3, so the state left by the
    // failure must be good enough to build on.
    zq_hash_item_t *second = store(0x1C, "second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(check_table(&root, 2), "");
    EXPECT_EQ(zq_hash_find(&root, 0x1C, const_cast<char *>("second"), rec.get()), second);
}

// With the default rules the first allocation of a store into an empty slot
// is the new level and the second the item.
TEST(HashFailure, CountdownWithDefaultRules)
{
    int key = 0;
    {
        zq_hash_t root{};
        // Only the new level fails; the item allocation that follows succeeds, so the item lands
        // in the root's own chain.
        zqtest::FailNth guard(1);
        zq_hash_item_t *item = zq_hash_store(&root, 3, &key, nullptr);
        EXPECT_TRUE(guard.fired());
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->home, &root);
        EXPECT_EQ(root.subtable_bits, 0u);
        EXPECT_EQ(check_table(&root, 1), "");
        zq_free_hash_table(
            &root, [](zq_hash_item_t *) {}, nullptr);
    }
    {
        zq_hash_t root{};
        // Here the level is made and the item fails, which leaves an empty sub-table. It holds no
        // items but counts as one entry in the root, and freeing the table must release it too.
        zqtest::FailNth guard(2);
        EXPECT_EQ(zq_hash_store(&root, 3, &key, nullptr), nullptr);
        EXPECT_TRUE(guard.fired());
        EXPECT_EQ(root.population, 1); // the new, empty level 1
        EXPECT_EQ(check_table(&root, 0), "");
        EXPECT_EQ(zq_hash_find(&root, 3, &key, nullptr), nullptr);
        zq_free_hash_table(
            &root, [](zq_hash_item_t *) {}, nullptr);
    }
}

// Counts the calls of the item function, which captures nothing and so needs a counter outside the
// test body.
int g_items_seen = 0;

TEST(HashFailure, SweepOverABuildLeavesAValidTable)
{
    const int n = 40;
    int keys[n];
    long fired = zqtest::sweep_alloc_failures([&](long k) {
        zq_hash_t root{};
        std::vector<bool> stored(n);
        int count = 0;
        for (int i = 0; i < n; ++i) {
            zq_hash_item_t *item =
                zq_hash_store(&root, static_cast<uint32_t>(i * 5), &keys[i], nullptr);
            // Records what each store really returned. A lost level still lets the store succeed,
            // while a lost item leaves that key out, so count can't simply be taken as n.
            stored[i] = item != nullptr;
            count += stored[i];
        }
        EXPECT_EQ(check_table(&root, count), "") << "failing allocation " << k;
        for (int i = 0; i < n; ++i) {
            zq_hash_item_t *found =
                zq_hash_find(&root, static_cast<uint32_t>(i * 5), &keys[i], nullptr);
            EXPECT_EQ(found != nullptr, static_cast<bool>(stored[i])) << "key " << i << ", k " << k;
        }
        g_items_seen = 0;
        zq_free_hash_table(
            &root, [](zq_hash_item_t *) { ++g_items_seen; }, nullptr);
        // The item function must run once per stored item and not for levels left empty by a
        // failure.
        EXPECT_EQ(g_items_seen, count);
        return !::testing::Test::HasFailure();
    });
    // Without failures the 40 hashes spread over 16 nibbles, eight with three items and eight with
    // two. That makes 8 * 3 + 8 * 2 = 40 levels besides the 40 items, so the sweep has well over n
    // allocations to fail.
    EXPECT_GT(fired, n); // every item and every level was made once
}

} // namespace
