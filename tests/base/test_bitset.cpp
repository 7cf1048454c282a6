// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "zqint.h"

namespace
{

// Checks the zq_bitset_ operations, which work on sets stored as arrays of 32-bit words, against
// written-out member lists and loops that go bit by bit. Set256 builds a set from its members and
// hands its word array to the calls, whose size argument counts members, not words. That size is
// rounded up to whole words, so with size 10 the bits 10 to 31 still take part in comparing,
// counting and writing; hashing is the exception and stops at the size. Operations on two sets
// leave their result in the first.
constexpr int kWords = 8; // a 256-member set

// Member m is bit m % 32 of word m / 32: member 200 is bit 8 of word 6. Members must lie in
// 0..255, as nothing checks the index.
struct Set256 {
    zq_subset_t w[kWords] = {};
    Set256() = default;
    Set256(std::initializer_list<int> members)
    {
        for (int m : members)
            w[m / 32] |= zq_subset_singletons[m % 32];
    }
    bool has(int m) const { return (w[m / 32] & zq_subset_singletons[m % 32]) != 0; }
    // Compares the words itself instead of calling zq_bitset_is_equal, so the checks that use it
    // do not depend on a function under test.
    bool operator==(const Set256 &o) const
    {
        for (int i = 0; i < kWords; ++i)
            if (w[i] != o.w[i])
                return false;
        return true;
    }
};

// Gives the members in ascending order, so a failed comparison prints the members themselves and
// not raw words.
std::vector<int> members(const Set256 &s)
{
    std::vector<int> out;
    for (int m = 0; m < 256; ++m)
        if (s.has(m))
            out.push_back(m);
    return out;
}

// Set256 builds and reads its sets through this table, so the other tests rely on what is checked
// here.
TEST(BitsetSingletons, EntryKIsBitK)
{
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(zq_subset_singletons[k], uint32_t{1} << k) << "entry " << k;
}

// ---- hash -----------------------------------------------------------------

struct HashCase {
    // The list does not own its elements. They live as long as the array of cases initialised with
    // them, so a copy of a HashCase must not outlive that array.
    std::initializer_list<int> set;
    uint32_t expected;
};

// The hash starts at 0 and takes the members in ascending order, each step being h * 9 + member:
// {1, 3} gives 1 * 9 + 3 = 12. The empty set and {0} therefore both hash to 0.
TEST(BitsetHash, Examples)
{
    const HashCase cases[] = {
        {{}, 0},
        {{0}, 0},
        {{1}, 1},
        {{1, 3}, 12},
        {{0, 1, 2}, 11},
        {{255}, 255},
        {{32, 64}, 32 * 9 + 64}, // members in different words
    };
    for (const auto &c : cases) {
        Set256 s(c.set);
        EXPECT_EQ(static_cast<uint32_t>(zq_bitset_hash(256, s.w)), c.expected)
            << "set of " << c.set.size() << " members";
    }
}

TEST(BitsetHash, WrapsAroundIn32Bits)
{
    Set256 all;
    zq_bitset_universe(256, all.w);
    uint64_t h = 0;
    // The mask after each step keeps h below 2^32, so the 64-bit product cannot overflow and the
    // result is the sum modulo 2^32.
    for (int i = 0; i < 256; ++i)
        h = (h * 9 + i) & 0xFFFFFFFFu;
    EXPECT_EQ(static_cast<uint32_t>(zq_bitset_hash(256, all.w)), static_cast<uint32_t>(h));
}

// Sets made of full words, empty words and partial ones, in every mix:
// the word-at-a-time hashing of full words gives the member-by-member sum.
TEST(BitsetHash, FullWordsHashAsTheirMembersDo)
{
    // The base 3 digits of mix, lowest first, choose the kind of each word: 0 empty, 1 full, 2
    // partial. Mix 7 has the digits 1, 2, 0 and so on, which makes word 0 full, word 1 partial and
    // the rest empty. A partial word w lacks bits 10 and w, so word 1 lacks members 42 and 33.
    for (uint32_t mix = 0; mix < 6561; mix += 7) { // 3^8 word kinds
        Set256 set;
        uint32_t kinds = mix;
        for (int w = 0; w < kWords; ++w, kinds /= 3)
            set.w[w] = kinds % 3 == 0 ? 0u : kinds % 3 == 1 ? 0xFFFFFFFFu : 0xFFFFFBFFu ^ (1u << w);
        uint32_t h = 0;
        for (int i = 0; i < 256; ++i)
            if (set.has(i))
                h = h * 9u + static_cast<uint32_t>(i);
        ASSERT_EQ(static_cast<uint32_t>(zq_bitset_hash(256, set.w)), h) << mix;
        // A size inside a full word cuts it short.
        uint32_t cut = 0;
        // Word 3 holds members 96 to 127, so with size 100 only its first four may count, even
        // when the word is full.
        for (int i = 0; i < 100; ++i)
            if (set.has(i))
                cut = cut * 9u + static_cast<uint32_t>(i);
        ASSERT_EQ(static_cast<uint32_t>(zq_bitset_hash(100, set.w)), cut) << mix;
    }
}

TEST(BitsetHash, LooksOnlyAtMembersBelowSize)
{
    zq_subset_t a[1] = {0};
    zq_bitset_universe(10, a);
    EXPECT_EQ(a[0], 0xFFFFFFFFu);
    uint32_t expected = 0;
    for (uint32_t i = 0; i < 10; ++i)
        expected = expected * 9 + i;
    EXPECT_EQ(static_cast<uint32_t>(zq_bitset_hash(10, a)), expected);

    zq_subset_t b[1] = {0x3FFu}; // members 0..9 only
    EXPECT_EQ(zq_bitset_hash(10, a), zq_bitset_hash(10, b));
}

// ---- population -----------------------------------------------------------

TEST(BitsetPopulation, EveryByteValueInEveryBytePosition)
{
    for (int shift = 0; shift < 32; shift += 8)
        for (uint32_t k = 0; k < 256; ++k) {
            // The other three bytes are zero, so a count that misses or misplaces one byte
            // position shows up directly.
            zq_subset_t w[1] = {k << shift};
            EXPECT_EQ(zq_bitset_population(32, w), __builtin_popcount(k))
                << "byte " << k << " at shift " << shift;
        }
}

TEST(BitsetPopulation, CountsAllWordsAndTrailingBits)
{
    Set256 s{0, 31, 32, 100, 200, 255};
    EXPECT_EQ(zq_bitset_population(256, s.w), 6);
    zq_bitset_universe(256, s.w);
    EXPECT_EQ(zq_bitset_population(256, s.w), 256);

    zq_subset_t ten[1] = {0};
    zq_bitset_universe(10, ten);
    EXPECT_EQ(zq_bitset_population(10, ten), 32); // not 10: trailing bits count
}

// ---- size 0 -----------------------------------------------------------------

// A size of zero means no words at all, so null arrays are never touched.
TEST(BitsetSizeZero, ReadsAndWritesNothing)
{
    // Any access through this pointer would crash. The predicates still have to answer as for two
    // empty sets, and for the writing calls returning at all is the check.
    zq_bitset_t none = nullptr;
    EXPECT_EQ(zq_bitset_is_equal(0, none, none), 1);
    EXPECT_EQ(zq_bitset_is_subset(0, none, none), 1);
    EXPECT_EQ(zq_bitset_empty(0, none), 1);
    EXPECT_EQ(zq_bitset_hash(0, none), 0);
    EXPECT_EQ(zq_bitset_population(0, none), 0);
    zq_bitset_null(0, none);
    zq_bitset_universe(0, none);
    zq_bitset_complement(0, none);
    zq_bitset_assign(0, none, none);
    zq_bitset_union(0, none, none);
    zq_bitset_intersection(0, none, none);
    zq_bitset_difference(0, none, none);
    zq_bitset_revdifference(0, none, none);
    zq_bitset_xor(0, none, none);
}

// ---- predicates -------------------------------------------------------------

struct PredicateCase {
    const char *name;
    int size;
    Set256 a, b;
    // Exact results, 1 or 0, since they are compared with EXPECT_EQ; subset asks whether a lies
    // within b, so {4} against {4, 5} gives 1.
    int equal, subset;
};

TEST(BitsetPredicates, EqualAndSubset)
{
    const PredicateCase cases[] = {
        {"5 vs 4", 32, {5}, {4}, 0, 0},
        {"4 vs 4,5", 32, {4}, {4, 5}, 0, 1},
        {"4,5 vs 4", 32, {4, 5}, {4}, 0, 0},
        {"250 vs 10 (last word counts)", 256, {250}, {10}, 0, 0},
        {"10 vs 250", 256, {10}, {250}, 0, 0},
        {"empty vs 7,200", 256, {}, {7, 200}, 0, 1},
        {"same members in every word",
         256,
         {1, 33, 65, 97, 129, 161, 193, 225},
         {1, 33, 65, 97, 129, 161, 193, 225},
         1,
         1},
        {"differ only in word 0", 256, {0, 255}, {255}, 0, 0},
        {"trailing bit above size 10", 10, {20}, {}, 0, 0},
    };
    for (const auto &c : cases) {
        // The operations take pointers to writable words, so they need copies of the constant
        // cases.
        Set256 a = c.a, b = c.b;
        EXPECT_EQ(zq_bitset_is_equal(c.size, a.w, b.w), c.equal) << c.name;
        EXPECT_EQ(zq_bitset_is_subset(c.size, a.w, b.w), c.subset) << c.name;
        EXPECT_EQ(zq_bitset_is_equal(c.size, a.w, a.w), 1) << c.name;
        EXPECT_EQ(zq_bitset_is_subset(c.size, a.w, a.w), 1) << c.name;
    }
}

TEST(BitsetPredicates, Empty)
{
    EXPECT_EQ(zq_bitset_empty(256, Set256{}.w), 1);
    EXPECT_EQ(zq_bitset_empty(256, Set256{255}.w), 0);
    // The braces list members, so this is the set holding member 0 and not an empty set.
    EXPECT_EQ(zq_bitset_empty(256, Set256{0}.w), 0);
    EXPECT_EQ(zq_bitset_empty(256, Set256{128}.w), 0);
    EXPECT_EQ(zq_bitset_empty(10, Set256{31}.w), 0); // trailing bits count
}

// The parameter type would allow these calls to write, so only the comparison with the untouched
// originals shows that they do not.
TEST(BitsetPredicates, ReadOnlyOperationsLeaveSetsAlone)
{
    const Set256 a0{3, 70, 255}, b0{3, 70, 140};
    Set256 a = a0, b = b0;
    zq_bitset_is_equal(256, a.w, b.w);
    zq_bitset_is_subset(256, a.w, b.w);
    zq_bitset_empty(256, a.w);
    zq_bitset_hash(256, a.w);
    zq_bitset_population(256, a.w);
    EXPECT_TRUE(a == a0);
    EXPECT_TRUE(b == b0);
}

// The comparisons go from the highest word down and stop at the first word
// that decides.  The low words of the set sit on an inaccessible page, so
// reading them would crash the test.
class BitsetWordOrder : public ::testing::Test
{
  protected:
    // Maps two pages and places the array across their border, with its first 16 bytes at the end
    // of the first page. The words must be cleared before that page is protected, as writing words
    // 0 to 3 afterwards would fault.
    void SetUp() override
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *p =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        base_ = static_cast<char *>(p);
        // words 0..3 on the first page, 4..7 on the second
        a_ = reinterpret_cast<zq_subset_t *>(base_ + page_) - 4;
        for (int w = 0; w < kWords; ++w)
            a_[w] = 0;
        ASSERT_EQ(mprotect(base_, page_, PROT_NONE), 0);
    }
    void TearDown() override { munmap(base_, 2 * page_); }

    size_t page_ = 0;
    char *base_ = nullptr;
    zq_subset_t *a_ = nullptr;
};

TEST_F(BitsetWordOrder, HighWordDecidesWithoutReadingLowWords)
{
    Set256 b;
    a_[7] = 1; // a has member 224, b has none
    EXPECT_EQ(zq_bitset_is_equal(256, a_, b.w), 0);
    EXPECT_EQ(zq_bitset_is_subset(256, a_, b.w), 0);
    EXPECT_EQ(zq_bitset_empty(256, a_), 0);
    a_[7] = 0;
    // Bit 1 of word 4 is member 129. Words 7 to 5 are equal and word 4 decides, so this is the
    // lowest word that can differ here; equal upper halves would lead into the protected page.
    a_[4] = 2; // still above the protected page
    EXPECT_EQ(zq_bitset_is_equal(256, a_, b.w), 0);
    EXPECT_EQ(zq_bitset_is_subset(256, a_, b.w), 0);
    EXPECT_EQ(zq_bitset_empty(256, a_), 0);
}

// ---- writing operations ---------------------------------------------------

using BinaryOp = void (*)(int, zq_bitset_t, zq_bitset_t);

struct BinaryCase {
    const char *name;
    BinaryOp op;
    Set256 expected;      // a op b with a = {1, 2, 40, 255}, b = {2, 3, 40, 200}
    Set256 self_expected; // a op a
};

TEST(BitsetWrite, BinaryOperations)
{
    // Members 2 and 40 are shared, 1 and 255 are only in a, 3 and 200 only in b, so each operation
    // but assign gives a result that differs from both inputs.
    const Set256 a0{1, 2, 40, 255}, b0{2, 3, 40, 200};
    const BinaryCase cases[] = {
        {"assign", zq_bitset_assign, b0, a0},
        {"union", zq_bitset_union, {1, 2, 3, 40, 200, 255}, a0},
        {"intersection", zq_bitset_intersection, {2, 40}, a0},
        {"difference", zq_bitset_difference, {1, 255}, {}},
        {"revdifference", zq_bitset_revdifference, {3, 200}, {}},
        {"xor", zq_bitset_xor, {1, 3, 200, 255}, {}},
    };
    for (const auto &c : cases) {
        Set256 a = a0, b = b0;
        c.op(256, a.w, b.w);
        EXPECT_EQ(members(a), members(c.expected)) << c.name;
        EXPECT_TRUE(b == b0) << c.name << " wrote its second set";

        // Passes one array as both operands: a set combined with itself stays as it is, or becomes
        // empty for the two differences and xor.
        Set256 s = a0;
        c.op(256, s.w, s.w);
        EXPECT_EQ(members(s), members(c.self_expected)) << c.name << " on one set";
    }
}

TEST(BitsetWrite, RevdifferenceKeepsBMinusA)
{
    zq_subset_t a[1] = {0}, b[1] = {0};
    a[0] = zq_subset_singletons[1] | zq_subset_singletons[2];
    b[0] = zq_subset_singletons[2] | zq_subset_singletons[3];
    zq_bitset_revdifference(32, a, b);
    EXPECT_EQ(a[0], zq_subset_singletons[3]);
}

TEST(BitsetWrite, NullUniverseComplement)
{
    Set256 s{0, 255};
    zq_bitset_complement(256, s.w);
    EXPECT_EQ(zq_bitset_population(256, s.w), 254);
    EXPECT_FALSE(s.has(0));
    EXPECT_FALSE(s.has(255));
    EXPECT_TRUE(s.has(128));

    zq_bitset_universe(256, s.w);
    for (int w = 0; w < kWords; ++w)
        EXPECT_EQ(s.w[w], 0xFFFFFFFFu);
    zq_bitset_null(256, s.w);
    for (int w = 0; w < kWords; ++w)
        EXPECT_EQ(s.w[w], 0u);
}

// Operations touch exactly (size + 31) / 32 words: the word after the last
// is left alone, and the trailing bits of the last word are set like others.
TEST(BitsetWrite, TouchesExactlyTheWordsOfTheSize)
{
    struct SizeCase {
        int size, words;
    };
    const SizeCase sizes[] = {{1, 1}, {10, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}, {256, 8}};
    for (const auto &c : sizes) {
        // Nine words are one more than the largest size uses, so even size 256 has a word behind
        // it that must stay unchanged.
        zq_subset_t a[9], b[9];
        for (int i = 0; i < 9; ++i) {
            a[i] = 0x5A5A5A5Au;
            b[i] = 0xFFFFFFFFu;
        }
        zq_bitset_universe(c.size, a);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(a[i], i < c.words ? 0xFFFFFFFFu : 0x5A5A5A5Au)
                << "universe size " << c.size << " word " << i;
        // Within the size the words go to zeros, then to ones by the union with b, then back to
        // zeros. For size 33 that is words 0 and 1, while words 2 to 8 keep the fill pattern.
        zq_bitset_null(c.size, a);
        zq_bitset_union(c.size, a, b);
        zq_bitset_complement(c.size, a);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(a[i], i < c.words ? 0u : 0x5A5A5A5Au) << "size " << c.size << " word " << i;
        // Bits are counted in whole words, so size 33 gives 64.
        EXPECT_EQ(zq_bitset_population(c.size, b), 32 * c.words);
    }
}

} // namespace
