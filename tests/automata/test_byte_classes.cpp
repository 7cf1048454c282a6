// SPDX-License-Identifier: MIT
// Byte classes: bytes that no label tells apart share a class, bytes that
// some label tells apart never do, and equal labels are numbered once.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "cache_check.hpp"
#include "zqint.h"

namespace
{

struct Label {
    zq_subset_t words[8] = {};
    explicit Label(const std::string &bytes)
    {
        for (unsigned char c : bytes)
            words[c / 32] |= zq_subset_t{1} << (c % 32);
    }
    bool has(int c) const { return (words[c / 32] >> (c % 32)) & 1u; }
};

std::string range(char from, char to)
{
    std::string out;
    for (int c = from; c <= to; ++c)
        out += static_cast<char>(c);
    return out;
}

struct ClassCase {
    const char *name;
    std::vector<std::string> labels;
    int classes;
};

// The two bytes are in one class exactly when every label holds both or
// neither; every class's representative is its lowest byte.
void expect_exact(const zq_byte_classes &bc, const std::vector<Label> &labels, const char *name)
{
    for (int a = 0; a < 256; ++a) {
        EXPECT_LE(bc.rep[bc.of[a]], a) << name << " byte " << a;
        EXPECT_EQ(bc.of[bc.rep[bc.of[a]]], bc.of[a]) << name << " byte " << a;
    }
    for (int a = 0; a < 256; ++a)
        for (int b = a + 1; b < 256; ++b) {
            bool apart = false;
            for (const Label &l : labels)
                apart = apart || l.has(a) != l.has(b);
            ASSERT_EQ(bc.of[a] == bc.of[b], !apart) << name << " bytes " << a << ", " << b;
        }
}

TEST(ByteClasses, BytesShareAClassExactlyWhenNoLabelTellsThemApart)
{
    const ClassCase cases[] = {
        {"no label", {}, 1},
        {"one byte", {"a"}, 2},
        {"overlapping ranges", {range('a', 'c'), range('b', 'd')}, 4},
        {"digits and capitals alike", {range('0', '9') + range('A', 'Z')}, 2},
        {"nested", {range('a', 'z'), "a", "s", "\n"}, 5},
        {"every byte its own", {}, 256},
        {"all bytes", {range('\0', '\x7f') + range('\x80', '\xff')}, 1},
    };
    for (const ClassCase &c : cases) {
        std::vector<Label> labels;
        for (const std::string &l : c.labels)
            labels.emplace_back(l);
        if (c.classes == 256)
            for (int b = 0; b < 255; ++b)
                labels.emplace_back(std::string(1, static_cast<char>(b)));
        std::vector<const zq_subset_t *> sets;
        for (const Label &l : labels)
            sets.push_back(l.words);
        zq_byte_classes bc;
        zq_byte_classes_of(&bc, sets.data(), static_cast<uint32_t>(sets.size()));
        EXPECT_EQ(bc.count, c.classes) << c.name;
        expect_exact(bc, labels, c.name);
    }
}

TEST(ByteClasses, EqualLabelsAreNumberedOnce)
{
    const Label a("abc"), b("abc"), c("xyz"), d("abcd");
    const zq_subset_t *labels[] = {a.words, c.words, b.words, d.words, c.words};
    uint32_t index[5];
    const zq_subset_t *distinct[5];
    ASSERT_EQ(zq_number_labels(labels, 5, index, distinct), 3);
    const uint32_t want[] = {0, 1, 0, 2, 1};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(index[i], want[i]) << i;
    EXPECT_EQ(distinct[0], a.words);
    EXPECT_EQ(distinct[1], c.words);
    EXPECT_EQ(distinct[2], d.words);
}

TEST(ByteClasses, NumberingReportsExhaustedMemory)
{
    const Label a("a");
    const zq_subset_t *labels[] = {a.words};
    uint32_t index[1];
    const zq_subset_t *distinct[1];
    zqtest::FailNth fail(1);
    EXPECT_EQ(zq_number_labels(labels, 1, index, distinct), -1);
    EXPECT_TRUE(fail.fired());
}

// Superstate tables of one entry per byte class.

std::string random_text(const std::string &alphabet, size_t bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out;
    for (size_t i = 0; i < bytes; ++i)
        out += alphabet[rng() % alphabet.size()];
    return out;
}

// Every end after which the machine is final, scanned from its start.
std::vector<int> ends_of(zq_t *machine, const std::string &text)
{
    zq_scanner_t sc;
    zq_init_system(&sc, machine);
    std::vector<int> out;
    if (zq_start_superstate(&sc) != 0)
        return {-1};
    zq_int_list ends{};
    const int rc = zq_scan_accepting_ends(&sc, reinterpret_cast<const unsigned char *>(text.data()),
                                          static_cast<int>(text.size()), 0, &ends);
    out.assign(ends.items, ends.items + ends.count);
    out.push_back(rc);
    zq_free(ends.items);
    zq_terminate_system(&sc);
    return out;
}

// The superstates of a cache, live and on probation.
std::vector<zq_superstate_t *> superstates_of(zq_cache_t *cache)
{
    std::vector<zq_superstate_t *> out;
    for (zq_superstate_t *head : {cache->live, cache->probation}) {
        zq_superstate_t *s = head;
        if (s)
            do {
                out.push_back(s);
                s = s->ring_next;
            } while (s != head);
    }
    return out;
}

struct TableCase {
    const char *pattern;
    std::string text;
    int budget; /* small ones make the cache demote, rescue and free */
};

// A machine whose tables go by byte class finds the ends one of byte
// tables finds, under budgets that keep every state and under budgets
// that reclaim all the time, and each superstate holds one entry per
// class and is charged for just that.
TEST(ClassTables, ScanAsByteTablesDo)
{
    const TableCase cases[] = {
        {"(a|b)*a(a|b)(a|b)(a|b)", random_text("ab", 4000, 1), 0x80000},
        {".*a(a|b)(a|b)(a|b)(a|b)(a|b)", random_text("abc", 4000, 2), 2048},
        {".*([a-c]x|[b-d]y)", random_text("abcdxyz", 4000, 3), 0x80000},
        {".*([a-c]x|[b-d]y)+", random_text("abcdxyz", 4000, 4), 1024},
        {".*[0-9]+(px|em)", random_text("0123pxem ", 4000, 5), 1500},
        {".*[\x80-\xff][a-z]+", random_text("\x81\xfeqz!", 4000, 6), 0x80000},
    };
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.pattern);
        zqtest::OwnCache by_class(c.budget), by_byte(c.budget);
        zqtest::Pattern classed(by_class, c.pattern), plain(by_byte, c.pattern);
        ASSERT_TRUE(classed.machine() && plain.machine());
        zq_machine_use_byte_classes(classed.machine());
        const zq_machine_record *record = zq_machine_record_of(classed.machine());
        ASSERT_TRUE(record->by_class);
        EXPECT_LT(record->classes.count, 256);
        EXPECT_FALSE(zq_machine_record_of(plain.machine())->by_class);

        const std::vector<int> want = ends_of(plain.machine(), c.text);
        EXPECT_GT(want.size(), 10u) << "too few ends to tell";
        EXPECT_EQ(ends_of(classed.machine(), c.text), want);
        const std::vector<zq_superstate_t *> built = superstates_of(by_class.get());
        EXPECT_FALSE(built.empty());
        for (zq_superstate_t *s : built)
            EXPECT_EQ(zq_superstate_entries(s), record->classes.count);
        for (zq_superstate_t *s : superstates_of(by_byte.get()))
            EXPECT_EQ(zq_superstate_entries(s), 256);
        EXPECT_CACHE_OK(by_class.get());
        EXPECT_CACHE_OK(by_byte.get());
    }
}

// The point of it: a budget twice what a machine of three byte classes
// takes for all of its states keeps them all, where tables of 256
// entries keep only some.
TEST(ClassTables, BudgetHoldsManyMoreStates)
{
    const char *pattern = "(a|b)*a(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)";
    const std::string text = random_text("ab", 20000, 7);
    int states = 0, charged = 0;
    std::vector<int> want;
    {
        zqtest::OwnCache roomy(1 << 26);
        zqtest::Pattern classed(roomy, pattern);
        ASSERT_NE(classed.machine(), nullptr);
        zq_machine_use_byte_classes(classed.machine());
        want = ends_of(classed.machine(), text);
        states = roomy->superstate_count;
        charged = roomy->charged;
    }
    ASSERT_GE(states, 128);
    zqtest::OwnCache by_class(2 * charged), by_byte(2 * charged);
    zqtest::Pattern classed(by_class, pattern), plain(by_byte, pattern);
    ASSERT_TRUE(classed.machine() && plain.machine());
    zq_machine_use_byte_classes(classed.machine());
    EXPECT_EQ(ends_of(classed.machine(), text), want);
    EXPECT_EQ(ends_of(plain.machine(), text), want);
    EXPECT_EQ(by_class->superstate_count, states);
    EXPECT_LT(by_byte->superstate_count, states / 2);
    EXPECT_CACHE_OK(by_class.get());
    EXPECT_CACHE_OK(by_byte.get());
}

// Classes are had once the NFA is complete and before any superstate;
// later, or without memory, the tables stay one entry per byte.
TEST(ClassTables, StayByteTablesWhenClassesCannotBeHad)
{
    const std::string text = random_text("abcxy", 2000, 8);
    {
        zqtest::OwnCache cache;
        zqtest::Pattern p(cache, ".*([a-c]x|[b-d]y)");
        ASSERT_NE(p.machine(), nullptr);
        zqtest::FailNth fail(1);
        zq_machine_use_byte_classes(p.machine());
        EXPECT_TRUE(fail.fired());
        EXPECT_FALSE(zq_machine_record_of(p.machine())->by_class);
        zqtest::OwnCache other;
        zqtest::Pattern q(other, ".*([a-c]x|[b-d]y)");
        EXPECT_EQ(ends_of(p.machine(), text), ends_of(q.machine(), text));
    }
    {
        zqtest::OwnCache cache;
        zqtest::Pattern p(cache, ".*([a-c]x|[b-d]y)");
        ASSERT_NE(p.machine(), nullptr);
        const std::vector<int> before = ends_of(p.machine(), text);
        zq_machine_use_byte_classes(p.machine()); // superstates exist
        EXPECT_FALSE(zq_machine_record_of(p.machine())->by_class);
        EXPECT_EQ(ends_of(p.machine(), text), before);
        EXPECT_CACHE_OK(cache.get());
    }
}

// The POSIX layer's own machines go by class.
TEST(ClassTables, PosixMachinesGoByClass)
{
    struct zq_regex re {};
    ASSERT_EQ(zq_posix_regcomp(&re, "[a-c]x|[b-d]y", ZQ_REG_EXTENDED), 0);
    const std::string text = random_text("abcdxyz", 1000, 9);
    struct zq_regmatch m[1];
    EXPECT_EQ(zq_posix_regnexec(&re, static_cast<int>(text.size()), text.data(), 1, m, 0), 0);
    zq_posix_regfree(&re);
    zq_cache_t *cache = zq_posix_cache();
    ASSERT_NE(cache, nullptr);
    bool classed = false;
    for (zq_superstate_t *s : superstates_of(cache))
        classed = classed || zq_superstate_entries(s) < 256;
    EXPECT_TRUE(classed);
    EXPECT_CACHE_OK(cache);
}

} // namespace
