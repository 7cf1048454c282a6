// SPDX-License-Identifier: MIT
// Byte classes: bytes that no label tells apart share a class, bytes that
// some label tells apart never do, and equal labels are numbered once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "zqint.h"

namespace
{

// A set of bytes as 256 bits, 32 to a word. The letter a is 97, so it is bit 1 of word 3.
struct Label {
    zq_subset_t words[8] = {};
    explicit Label(const std::string &bytes)
    {
        // Read as unsigned char, because a negative char would index before the array.
        for (unsigned char c : bytes)
            words[c / 32] |= zq_subset_t{1} << (c % 32);
    }
    bool has(int c) const { return (words[c / 32] >> (c % 32)) & 1u; }
};

// Both ends are included. The int counter can step past '\x7f', where a signed char could not.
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
        // A representative no higher than any member, and itself in the class as checked next,
        // must be the lowest member.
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
    // The overlapping ranges a-c and b-d give four classes: a, then b with c, then d, then all
    // other bytes. "All bytes" is joined from two ranges because '\xff' is below '\0' where char
    // is signed.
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
        // 255 one-byte labels are enough for 256 classes, as byte 255 is then the only one in no
        // label.
        if (c.classes == 256)
            for (int b = 0; b < 255; ++b)
                labels.emplace_back(std::string(1, static_cast<char>(b)));
        // Collected after the last label is added, since a growing vector moves its elements and
        // would leave these pointers dangling.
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
    // a and b hold equal bits at different addresses, so only a comparison by content can number
    // them alike.
    const zq_subset_t *labels[] = {a.words, c.words, b.words, d.words, c.words};
    uint32_t index[5];
    const zq_subset_t *distinct[5];
    ASSERT_EQ(zq_number_labels(labels, 5, index, distinct), 3);
    // Numbers follow first appearance: abc is 0, xyz is 1, the second abc is 0 again and abcd is
    // 2.
    const uint32_t want[] = {0, 1, 0, 2, 1};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(index[i], want[i]) << i;
    // The pointer kept is that of the first equal label, a and not b.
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
    // Shows that the -1 came from the forced failure.
    EXPECT_TRUE(fail.fired());
}

} // namespace
