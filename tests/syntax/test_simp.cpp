// SPDX-License-Identifier: MIT
// Simplification: groups give way to their content, back references to the
// content of their group, other contexts to the empty expression; shared
// unobserved subtrees and memos.
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.hpp"
#include "tree_sexpr.hpp"
#include "zqint.h"

namespace {

// A parsed and analysed pattern.
class Tree {
  public:
    // Parses the pattern as an extended or basic expression, then analyses it. The analysis needs
    // the finished root, and simplify() needs the group array it fills, so the order is fixed.
    explicit Tree(const std::string &pattern, bool extended = true)
    {
        int rc = zq_parse(&root, reinterpret_cast<const unsigned char *>(pattern.data()),
                          static_cast<int>(pattern.size()),
                          extended ? ZQ_SYNTAX_ERE_DEFAULT : ZQ_SYNTAX_BRE_DEFAULT, 256, nullptr);
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(rc, 0) << pattern;
        zq_posix_analyze_rexp(&groups, &group_count, root, 0);
    }
    // Drops only the tree's own reference to the root. A result of simplify() carries a reference
    // of its own, which the test has to release itself.
    ~Tree()
    {
        zq_free_rexp(root);
        zq_free(groups);
    }
    // A copy would release the same root and group array a second time.
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    // Returns 0 and stores a reference the caller must release with zq_free_rexp, or stores null
    // when the whole pattern simplifies to the empty expression. On failure the code is negative
    // and *out keeps its old value.
    int simplify(zq_rexp_node_t **out) { return zq_simple_rexp(out, 256, root, groups); }

    zq_rexp_node_t *root = nullptr;
    zq_rexp_node_t **groups = nullptr;
    uint32_t group_count = 1;
};

// The expected shape is written as zqtest::sexpr prints it, where _ stands for the empty
// expression, a null node.
struct SimpCase {
    const char *pattern;
    bool extended;
    const char *expected;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// SimpCase. It names a case as, for example, B /\(a\1\)/.
void PrintTo(const SimpCase &k, std::ostream *os)
{
    *os << (k.extended ? "E /" : "B /") << k.pattern << "/";
}


class SimpForm : public ::testing::TestWithParam<SimpCase> {};

TEST_P(SimpForm, Shape)
{
    const SimpCase &k = GetParam();
    Tree t(k.pattern, k.extended);
    // For patterns such as () the right answer is null, so a null start could not show that
    // anything was stored.
    zq_rexp_node_t *out = reinterpret_cast<zq_rexp_node_t *>(&t); // must be overwritten
    ASSERT_EQ(t.simplify(&out), 0);
    EXPECT_EQ(zqtest::sexpr(out), k.expected) << k.pattern;
    zq_free_rexp(out);
}

// In the last case group 2 is b and \2 gives b again, so group 1 holds concat(b,b), and \1 repeats
// that as a whole. An interval without an upper bound, as in (ab){0,}, shows 32767.
const SimpCase simp_cases[] = {
    {"", true, "_"},
    {"abc", true, "concat(a,concat(b,c))"},
    {"(a)b", true, "concat(a,b)"},
    {"()", true, "_"},
    {"^ab$", true, "concat(_,concat(a,concat(b,_)))"},
    {"(a|b)*c", true, "concat(star(alt(a,b)),c)"},
    {"((a)(b))+", true, "plus(concat(a,b))"},
    {"(a)?", true, "opt(a)"},
    {"a{2,3}", true, "interval(a,2,3)"},
    {"(ab){0,}", true, "interval(concat(a,b),0,32767)"},
    {"(a)|^", true, "alt(a,_)"},
    {"\\<a\\>\\b\\B\\`\\'", true, "concat(_,concat(a,concat(_,concat(_,concat(_,concat(_,_))))))"},
    {"\\(a*\\)x\\1", false, "concat(star(a),concat(x,star(a)))"},
    {"\\(a\\)\\(b\\)\\2\\1", false, "concat(a,concat(b,concat(b,a)))"},
    // A back reference inside its own group never matches; it ends up empty.
    {"\\(a\\1\\)", false, "concat(a,_)"},
    {"\\(a\\(b\\1\\)\\)", false, "concat(a,concat(b,_))"},
    {"\\(\\(b\\)\\2\\)\\1", false, "concat(concat(b,b),concat(b,b))"},
};
INSTANTIATE_TEST_SUITE_P(Patterns, SimpForm, ::testing::ValuesIn(simp_cases));

TEST(Simp, UnobservedTreeIsTheRootItself)
{
    Tree t("a*b|cd");
    // Without groups or anchors the root is unobserved, which is what lets simplification hand
    // back the node itself.
    ASSERT_EQ(t.root->observed, 0);
    zq_rexp_node_t *out = nullptr;
    ASSERT_EQ(t.simplify(&out), 0);
    EXPECT_EQ(out, t.root);
    // One reference belongs to the Tree and one to out; no node was made, so no memo is stored
    // either.
    EXPECT_EQ(t.root->refs, 2);
    EXPECT_EQ(t.root->simplified, nullptr);
    zq_free_rexp(out);
}

TEST(Simp, GroupedConcatenationSharesTheLeaves)
{
    Tree t("(a)b");
    zq_rexp_node_t *out = nullptr;
    ASSERT_EQ(t.simplify(&out), 0);
    // The root cannot be reused, because its left child changes from the group to the group's
    // content. Only the concatenation is made anew.
    ASSERT_NE(out, t.root);
    EXPECT_EQ(out->type, r_concat);
    EXPECT_EQ(out->left, t.root->left->left); // the a inside the group
    EXPECT_EQ(out->right, t.root->right);     // the b
    EXPECT_EQ(t.root->simplified, out);
    EXPECT_EQ(out->refs, 2); // the caller's and the memo's
    zq_free_rexp(out);
}

TEST(Simp, AnchorBecomesAnEmptyChildNextToTheSharedRest)
{
    // The right child, concat(a,b), is unobserved and is therefore shared by pointer, while the
    // anchor on the left turns into null.
    Tree t("^ab");
    zq_rexp_node_t *out = nullptr;
    ASSERT_EQ(t.simplify(&out), 0);
    ASSERT_EQ(out->type, r_concat);
    EXPECT_EQ(out->left, nullptr);
    EXPECT_EQ(out->right, t.root->right);
    zq_free_rexp(out);
}

TEST(Simp, BackReferenceSharesTheGroupsSimplifiedContent)
{
    Tree t("\\(a*\\)\\1", false);
    zq_rexp_node_t *group = t.root->left;
    zq_rexp_node_t *backref = t.root->right;
    zq_rexp_node_t *star = group->left;
    // The one reference at the start is the group's. Simplification adds the four listed below,
    // which makes five.
    ASSERT_EQ(star->refs, 1);
    zq_rexp_node_t *out = nullptr;
    ASSERT_EQ(t.simplify(&out), 0);
    EXPECT_EQ(out->left, star);
    EXPECT_EQ(out->right, star);
    // Both child slots, the group's memo and the back reference's memo.
    EXPECT_EQ(star->refs, 5);
    EXPECT_EQ(group->simplified, star);
    EXPECT_EQ(backref->simplified, star);
    zq_free_rexp(out);
}

TEST(Simp, SecondCallGivesTheMemo)
{
    Tree t("(a)(b)");
    zq_rexp_node_t *first = nullptr, *second = nullptr;
    ASSERT_EQ(t.simplify(&first), 0);
    ASSERT_EQ(first->refs, 2);
    ASSERT_EQ(t.simplify(&second), 0);
    EXPECT_EQ(first, second);
    // Held by first, second and the memo. The tree releases the memo's reference, so the test
    // frees just what it was handed.
    EXPECT_EQ(first->refs, 3);
    // The memo is keyed on the node alone.
    zq_rexp_node_t *third = nullptr;
    // Both the set size and the group array differ from the first call, yet the stored node comes
    // back, since the memo answers before either matters.
    ASSERT_EQ(zq_simple_rexp(&third, 128, t.root, nullptr), 0);
    EXPECT_EQ(third, first);
    zq_free_rexp(first);
    zq_free_rexp(second);
    zq_free_rexp(third);
}

TEST(Simp, EmptyResultIsNotKeptAsAMemo)
{
    Tree t("(^)");
    // Starts at a real node so that a stored null can be seen. The null result needs no release,
    // and in the memo field it looks the same as no memo at all.
    zq_rexp_node_t *out = t.root;
    ASSERT_EQ(t.simplify(&out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(t.root->simplified, nullptr);
}

TEST(Simp, NodesItCannotSimplifyLeaveOutUntouched)
{
    zq_bitset_t set = zq_cset(256);
    ASSERT_NE(set, nullptr);
    zq_rexp_node_t *leaf = zq_mk_r_cset(r_cset, 256, set);
    ASSERT_NE(leaf, nullptr);
    // Set by hand, because an unobserved node would be returned as it is and never reach the
    // failing case.
    leaf->observed = 1;
    // Only an address to compare with; it is never followed as a node.
    zq_rexp_node_t *sentinel = reinterpret_cast<zq_rexp_node_t *>(&set);
    zq_rexp_node_t *out = sentinel;
    EXPECT_EQ(zq_simple_rexp(&out, 256, leaf, nullptr), -2);
    EXPECT_EQ(out, sentinel);

    // Deep inside a tree, with the nodes made on the way released.
    zq_rexp_node_t *b = rexp_node(r_cset);
    zq_rexp_node_t *inner = zq_mk_r_binop(r_concat, b, leaf);
    zq_rexp_node_t *top = zq_mk_r_monop(r_star, inner);
    ASSERT_NE(top, nullptr);
    // Both levels must be observed for the walk to get down to the leaf. The unobserved b can be
    // shared on the way, so its count shows whether a half-built result was released.
    inner->observed = top->observed = 1;
    EXPECT_EQ(zq_simple_rexp(&out, 256, top, nullptr), -2);
    EXPECT_EQ(out, sentinel);
    // The one reference left is inner's, which took over b when it was made. For the same reason
    // freeing top at the end releases inner, b and leaf.
    EXPECT_EQ(b->refs, 1);
    EXPECT_EQ(top->simplified, nullptr);
    EXPECT_EQ(inner->simplified, nullptr);

    zq_rexp_node_t *odd = rexp_node(9);
    ASSERT_NE(odd, nullptr);
    odd->observed = 1;
    EXPECT_EQ(zq_simple_rexp(&out, 256, odd, nullptr), -2);
    EXPECT_EQ(out, sentinel);
    zq_free_rexp(odd);
    zq_free_rexp(top);
}

// Long chains are walked without recursion: a 100 000-piece concatenation
// with groups at both ends, and 20 000 alternatives after a group.
TEST(Simp, LongChains)
{
    std::string literal = "(a)" + std::string(100000, 'b') + "(c)";
    Tree concat(literal);
    zq_rexp_node_t *out = nullptr;
    ASSERT_EQ(concat.simplify(&out), 0);
    // Starts at 1 for the last piece, which is no r_concat node: 1 + 100000 + 1 pieces are joined
    // by 100001 nodes leaning to the right.
    int pieces = 1;
    for (zq_rexp_node_t *n = out; n->type == r_concat; n = n->right)
        ++pieces;
    EXPECT_EQ(pieces, 100002);
    zq_free_rexp(out);

    std::string words = "(x)";
    for (int i = 0; i < 20000; ++i)
        words += "|w" + std::to_string(i);
    Tree alt(words);
    ASSERT_EQ(alt.simplify(&out), 0);
    int alternatives = 1;
    // Alternations lean to the left, so the group (x) sits at the deep end, below all 20000 words.
    for (zq_rexp_node_t *n = out; n->type == r_alternate; n = n->left)
        ++alternatives;
    EXPECT_EQ(alternatives, 20001);
    zq_free_rexp(out);
}

// Every allocation in turn fails: -1, out untouched, nothing leaked, and a
// later call on the same tree gives the right result (memos stored before
// the failure stay valid).
TEST(Simp, AllocationFailures)
{
    const std::string deep = "(a)" + std::string(150, 'b') + "(c)";
    const char *patterns[] = {"(a)b(c|d)*e{2}", "x(y)?\\1|^z$", deep.c_str()};
    for (const char *pattern : patterns) {
        // Simplified outside the sweep, this tree gives the shape that each run is compared with.
        Tree reference(pattern);
        zq_rexp_node_t *expected = nullptr;
        ASSERT_EQ(reference.simplify(&expected), 0);

        long fired = zqtest::sweep_alloc_failures([&](long k) {
            // The tree is made with the countdown held back.
            long countdown = zq_alloc_fail_countdown;
            zq_alloc_fail_countdown = 0;
            Tree t(pattern);
            // Put back only now, so the failure falls inside simplify() and not in parsing or
            // analysis.
            zq_alloc_fail_countdown = countdown;

            zq_rexp_node_t *sentinel = reinterpret_cast<zq_rexp_node_t *>(&t);
            zq_rexp_node_t *out = sentinel;
            int rc = t.simplify(&out);
            // Switched off again so that the second call and the comparison cannot fail for lack
            // of memory.
            zq_alloc_fail_countdown = 0;
            if (rc != 0) {
                EXPECT_EQ(rc, -1) << pattern << " at " << k;
                EXPECT_EQ(out, sentinel);
                rc = t.simplify(&out);
                EXPECT_EQ(rc, 0);
            }
            // If the second call failed too, out would still be the sentinel, which must not be
            // compared or freed.
            if (rc == 0) {
                // Compared by structure, since the two results come from separate trees and share
                // no nodes.
                EXPECT_TRUE(zq_rexp_equal(out, expected)) << pattern << " at " << k;
                zq_free_rexp(out);
            }
            return true;
        });
        // Guards against a sweep that hardly reaches the simplifier: at least three allocations
        // must have failed.
        EXPECT_GT(fired, 2) << pattern;
        zq_free_rexp(expected);
    }
}

} // namespace
