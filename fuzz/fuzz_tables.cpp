// SPDX-License-Identifier: MIT
// Fuzz target: the hash table and the bitset operations against simple
// models driven by the input.
//
// Byte 0 chooses the structure (even: hash table, odd: bitsets).
//
// Hash table: byte 1 sets how many distinct low nibbles the hashes use (1
// to 16, so most keys share chains and the table goes three levels deep);
// then each pair of bytes is an operation and a key: store, find, remove,
// count, or make the next table or item allocation fail.  A std::map from
// key to entry is the model; after every operation the levels are checked
// (populations, homes, slots, depth) and at the end the table is released
// and every item and level must be given back.
//
// Bitsets: bytes 1-2 give the size (0 to 299 members), then the initial
// words, then one operation per byte on two sets (or one set with itself),
// each compared with a std::set of member numbers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "zqint.h"

namespace {

// Runs library calls on data from the fuzzer and repeats each one on a plain standard container,
// aborting at the first difference so that the fuzzer records a crash. Input hands out the bytes
// that choose operations and operands. In the hash half, the library allocates through the
// callbacks held in CountingRules, and their counters are compared with what check_level finds by
// walking the levels. In the bitset half, model_of turns the words into a set before and after a
// call, and the expected set is computed beside it.
[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_tables: %s\n", what);
    abort();
}

void require(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

// A cursor over the fuzzer's buffer, which it does not own. Passing it by value copies only the
// position.
struct Input {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    uint8_t byte()
    {
        // Past the end every read gives 0, so an operation byte without a following key acts on
        // key 0.
        if (!n)
            return 0;
        --n;
        return *p++;
    }
};

// ---- hash table ----------------------------------------------------------------

struct CountingRules {
    // The callbacks cast the rules pointer back to CountingRules, which works only while this
    // member sits at offset 0.
    zq_hash_rules_t rules; // first: the record is its own rules
    long tables = 0;
    long items = 0;
    // One-shot switches: a set flag stays armed across operations until the matching callback next
    // runs, which clears it and returns null.
    bool fail_table = false;
    bool fail_item = false;
};

void *counting_make_table(zq_hash_rules_t *r)
{
    auto *c = reinterpret_cast<CountingRules *>(r);
    if (c->fail_table) {
        c->fail_table = false;
        return nullptr;
    }
    ++c->tables;
    // The memory is uninitialised, so the table code has to fill the level before check_level
    // reads its links and population.
    return malloc(sizeof(zq_hash_t));
}

void counting_drop_table(zq_hash_t *level, zq_hash_rules_t *r)
{
    --reinterpret_cast<CountingRules *>(r)->tables;
    free(level);
}

zq_hash_item_t *counting_make_item(zq_hash_rules_t *r, void *key)
{
    auto *c = reinterpret_cast<CountingRules *>(r);
    if (c->fail_item) {
        c->fail_item = false;
        return nullptr;
    }
    ++c->items;
    // Only the key is set here. Hash, home and chain link start as zero, and the store has to fill
    // them for check_level to pass.
    auto *item = static_cast<zq_hash_item_t *>(calloc(1, sizeof(zq_hash_item_t)));
    item->key = key;
    return item;
}

void counting_drop_item(zq_hash_item_t *item, zq_hash_rules_t *r)
{
    --reinterpret_cast<CountingRules *>(r)->items;
    free(item);
}

// A global, because the item function receives just the item and has no rules pointer through
// which to reach a counter.
long released_items;
// Only counts. The item itself goes back through counting_drop_item, so freeing it here would
// release it twice.
void count_release(zq_hash_item_t *) { ++released_items; }

// Gives each k its own non-null pointer that is never dereferenced: k = 0 gives 16 and k = 255
// gives 4096.
void *key_of(int k) { return reinterpret_cast<void *>(static_cast<uintptr_t>(k + 1) * 16); }

// Recursively checks one level and returns the number of levels below it, leaving itself out. The
// root is not allocated through the rules, so the root's result can be compared directly with the
// count of allocated tables.
long check_level(zq_hash_t *level, int depth, zq_hash_t *up, std::set<zq_hash_item_t *> &seen)
{
    require(depth <= ZQ_HASH_MAX_DEPTH, "a level deeper than the maximum");
    require(level->up == up, "a level's up link is wrong");
    require((level->subtable_bits >> ZQ_HASH_SLOTS) == 0, "sub-table bits above slot 15");
    long levels = 0;
    int population = 0;
    for (uint32_t slot = 0; slot < ZQ_HASH_SLOTS; ++slot) {
        if (level->subtable_bits & zq_subset_singletons[slot]) {
            // A sub-table adds one to its parent's population however much it holds. A level with
            // one sub-table and a chain of two items therefore has population 3.
            ++population;
            ++levels;
            levels += check_level(static_cast<zq_hash_t *>(level->slots[slot]), depth + 1, level,
                                  seen);
            continue;
        }
        for (auto *item = static_cast<zq_hash_item_t *>(level->slots[slot]); item;
             item = item->chain_next) {
            ++population;
            require(item->home == level, "an item's home is not its level");
            require(zq_hash_slot(item->hash, depth) == slot, "an item in the wrong slot");
            // The set is shared by the whole walk, so this catches an item held in two places and
            // also ends the walk on a chain that loops.
            require(seen.insert(item).second, "an item reachable twice");
        }
    }
    require(population == level->population, "a level's population is wrong");
    return levels;
}

void fuzz_hash(Input in)
{
    CountingRules c;
    // The null first member is key_equal. The same k yields the same pointer on every call, and
    // different keys yield different pointers.
    c.rules = {nullptr, counting_make_table, counting_drop_table, counting_make_item,
               counting_drop_item};
    zq_hash_rules_t *rules = &c.rules;
    const uint32_t spread = 1 + in.byte() % 16;
    // Bits 8 to 15 hold k and the low nibble holds k % spread, so hashes are distinct while many
    // agree in that nibble. With spread 4, k = 18 gives 0x1202 and k = 22 gives 0x1602.
    auto hash_of = [&](int k) { return (static_cast<uint32_t>(k) << 8) ^ (k % spread); };

    zq_hash_t root;
    memset(&root, 0, sizeof root);
    std::map<int, zq_hash_item_t *> model;
    while (in.more()) {
        uint8_t op = in.byte();
        int k = in.byte();
        switch (op % 6) {
        case 0:
        case 1: {
            zq_hash_item_t *item = zq_hash_store(&root, hash_of(k), key_of(k), rules);
            auto it = model.find(k);
            // A present key must return its existing entry even while an allocation failure is
            // armed. For an absent key a null result is accepted and the model stays unchanged, so
            // the checks after the switch show whether the failed store left anything behind.
            if (it != model.end()) {
                require(item == it->second, "store of a present key made a new entry");
            } else if (item) {
                require(item->key == key_of(k), "a new entry without its key");
                require(item->hash == hash_of(k), "a new entry without its hash");
                model[k] = item;
            }
            break;
        }
        case 2: {
            auto it = model.find(k);
            zq_hash_item_t *item = zq_hash_find(&root, hash_of(k), key_of(k), rules);
            require(item == (it == model.end() ? nullptr : it->second), "find disagrees");
            break;
        }
        case 3: {
            auto it = model.find(k);
            if (it != model.end()) {
                zq_hash_free(it->second, rules);
                model.erase(it);
            }
            break;
        }
        case 4:
            require(zq_count_hash_nodes(&root) == static_cast<int>(model.size()), "count");
            break;
        default:
            if (k & 1)
                c.fail_table = true;
            else
                c.fail_item = true;
            break;
        }
        // Runs after every operation, failed stores included, so a fault is reported at the step
        // that caused it.
        std::set<zq_hash_item_t *> seen;
        long levels = check_level(&root, 0, nullptr, seen);
        require(seen.size() == model.size(), "entries lost or invented");
        require(levels == c.tables, "levels allocated but not in the table");
        require(c.items == static_cast<long>(model.size()), "items allocated but not held");
    }
    // The counter outlives a single input, so it must be reset before each release.
    released_items = 0;
    zq_free_hash_table(&root, count_release, rules);
    require(released_items == static_cast<long>(model.size()), "item function count");
    require(c.tables == 0, "levels left after releasing the table");
    require(c.items == 0, "items left after releasing the table");
}

// ---- bitsets --------------------------------------------------------------------

using Model = std::set<int>;

// Reads every bit of every word, including those at or above the nominal size. With size 33 there
// are two words, and members up to 63 count.
Model model_of(const std::vector<zq_subset_t> &w)
{
    Model m;
    for (size_t i = 0; i < w.size() * 32; ++i)
        if (w[i / 32] & zq_subset_singletons[i % 32])
            m.insert(static_cast<int>(i));
    return m;
}

void fuzz_bitsets(Input in)
{
    int size = (in.byte() | in.byte() << 8) % 300;
    const size_t words = (static_cast<unsigned>(size) + 31) / 32;
    std::vector<zq_subset_t> a(words), b(words);
    for (auto *v : {&a, &b})
        for (auto &w : *v)
            w = in.byte() | in.byte() << 8 | in.byte() << 16 | static_cast<uint32_t>(in.byte()) << 24;
    // The universe is rounded up to whole words, since the expected results for filling and
    // complementing cover the spare bits too.
    Model all;
    for (size_t i = 0; i < words * 32; ++i)
        all.insert(static_cast<int>(i));

    while (in.more()) {
        uint8_t op = in.byte();
        // These two bits also take part in op % 14. For example 0x87 is 135, which selects case 9
        // with both operands the same set, so the expected difference is empty.
        const bool self = op & 0x80; // the operation's two sets are one array
        const bool swap_roles = op & 0x40;
        std::vector<zq_subset_t> &x = swap_roles ? b : a;
        std::vector<zq_subset_t> &y = self ? x : (swap_roles ? a : b);
        // Both models are taken before the call, so the expected result stays right when the two
        // operands share one array.
        const Model mx = model_of(x), my = model_of(y);
        const std::vector<zq_subset_t> x_before = x, y_before = y;
        Model want = mx;
        bool writes = true;
        auto is_subset = [](const Model &s, const Model &t) {
            for (int m : s)
                if (!t.count(m))
                    return false;
            return true;
        };
        switch (op % 14) {
        case 0:
            require(zq_bitset_is_equal(size, x.data(), y.data()) == (mx == my), "is_equal");
            writes = false;
            break;
        case 1:
            require(zq_bitset_is_subset(size, x.data(), y.data()) == is_subset(mx, my), "is_subset");
            writes = false;
            break;
        case 2:
            require(zq_bitset_empty(size, x.data()) == mx.empty(), "empty");
            writes = false;
            break;
        case 3:
            zq_bitset_null(size, x.data());
            want.clear();
            break;
        case 4:
            zq_bitset_universe(size, x.data());
            want = all;
            break;
        case 5:
            zq_bitset_complement(size, x.data());
            want.clear();
            for (int m : all)
                if (!mx.count(m))
                    want.insert(m);
            break;
        case 6:
            zq_bitset_assign(size, x.data(), y.data());
            want = my;
            break;
        case 7:
            zq_bitset_union(size, x.data(), y.data());
            want.insert(my.begin(), my.end());
            break;
        case 8:
            zq_bitset_intersection(size, x.data(), y.data());
            want.clear();
            for (int m : mx)
                if (my.count(m))
                    want.insert(m);
            break;
        case 9:
            zq_bitset_difference(size, x.data(), y.data());
            for (int m : my)
                want.erase(m);
            break;
        case 10:
            // The reverse of case 9: the first set receives the members of the second that it did
            // not have.
            zq_bitset_revdifference(size, x.data(), y.data());
            want.clear();
            for (int m : my)
                if (!mx.count(m))
                    want.insert(m);
            break;
        case 11:
            zq_bitset_xor(size, x.data(), y.data());
            want.clear();
            for (int m : all)
                if (mx.count(m) != my.count(m))
                    want.insert(m);
            break;
        case 12: {
            uint32_t h = 0;
            // Unlike the other cases, only members below size count. They are folded in ascending
            // order with 32-bit wraparound: members 1 and 3 give 1, then 1 * 9 + 3 = 12.
            for (int m : mx)
                if (m < size)
                    h = h * 9 + static_cast<uint32_t>(m);
            require(static_cast<uint32_t>(zq_bitset_hash(size, x.data())) == h, "hash");
            writes = false;
            break;
        }
        default:
            require(zq_bitset_population(size, x.data()) == static_cast<int>(mx.size()),
                    "population");
            writes = false;
            break;
        }
        if (writes)
            require(model_of(x) == want, "a writing operation gave the wrong set");
        else
            require(x == x_before, "a reading operation changed its set");
        // With one array in both roles, a writing operation rightly changes y as well, so the
        // check applies only to separate sets.
        if (&y != &x)
            require(y == y_before, "an operation changed its second set");
    }

    // Character sets of 256 members: a copy is equal and independent.
    zq_bitset_t set = zq_cset(256);
    require(set && zq_bitset_empty(256, set), "a new character set is not empty");
    // 256 members fill 8 words while a can have up to 10, hence the second bound. When a is
    // shorter, the remaining words stay empty.
    for (size_t i = 0; i < words && i < 8; ++i)
        set[i] = a[i];
    zq_bitset_t copy = zq_copy_cset(256, set);
    require(copy && zq_bitset_is_equal(256, set, copy), "a copy differs");
    // Complementing only the copy must make the two differ. If they shared words, both would
    // change together and still compare equal.
    zq_bitset_complement(256, copy);
    require(!zq_bitset_is_equal(256, set, copy), "a copy shares its words");
    zq_free_cset(copy);
    zq_free_cset(set);
}

} // namespace

// The low bit of the first byte picks the half to run, and the rest of the input goes to it. An
// empty input has no such byte and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Input in{data + 1, size - 1};
    if (data[0] & 1)
        fuzz_bitsets(in);
    else
        fuzz_hash(in);
    return 0;
}
