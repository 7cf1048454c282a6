// SPDX-License-Identifier: MIT
// Debug printers: exact text of set, tree and NFA dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "alloc_fail.hpp"
#include "zqint.h"

namespace
{

// Runs print with stdout redirected and returns what it wrote. Google Test allows one capture at a
// time, so print must not call captured itself.
std::string captured(const std::function<void()> &print)
{
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
}

// The caller owns the tree and releases it with zq_free_rexp. A parse error is reported with
// EXPECT because ASSERT cannot be used in a function that returns a value; the test then goes on
// with whatever tree was left.
zq_rexp_node_t *parse(const std::string &pattern)
{
    zq_rexp_node_t *tree = nullptr;
    int err = zq_parse(&tree, reinterpret_cast<const unsigned char *>(pattern.data()),
                       static_cast<int>(pattern.size()), ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr);
    EXPECT_EQ(err, 0) << pattern;
    return tree;
}

zq_bitset_t set_of(std::initializer_list<int> members)
{
    zq_bitset_t set = zq_cset(256);
    // Each word holds 32 members: 'a' is 97, so it sets bit 1 of word 3.
    for (int c : members)
        set[c / 32] |= zq_subset_singletons[c % 32];
    return set;
}

// The set goes into the node, and the tests release only the tree that holds it.
zq_rexp_node_t *leaf(std::initializer_list<int> members)
{
    return zq_mk_r_cset(r_cset, 256, set_of(members));
}

TEST(PrintCset, MembersInOrderWithOctalForUnprintables)
{
    struct Case {
        std::initializer_list<int> members;
        const char *text;
    };
    // An unprintable member is a backslash, a 0, its octal digits and a space: 200 gives \0310. In
    // the second row from the top with octal output, the two spaces after \012 are its separator
    // and then the space character, which is a member itself. The last row shows that the order is
    // by code, whatever order the members were added in.
    const Case cases[] = {
        {{}, "[]"},
        {{9, 'a', 'b'}, "[\\011 ab]"},
        {{0, '\n', ' ', 127, 200, 255}, "[\\00 \\012  \\0177 \\0310 \\0377 ]"},
        {{'z', '!', '~'}, "[!z~]"},
    };
    for (const Case &c : cases) {
        zq_bitset_t set = set_of(c.members);
        EXPECT_EQ(captured([&] { print_cset(256, set); }), c.text);
        zq_free_cset(set);
    }
    EXPECT_EQ(captured([] { print_cset(256, nullptr); }), "nil");
}

TEST(PrintCset, OnlyTheGivenNumberOfBitsIsRead)
{
    zq_bitset_t set = set_of({'0', 'A', 'a'}); // 48, 65, 97
    // A size of 66 covers codes 0 to 65, so A is the last one read and a, at 97, is left out
    // though its bit is set.
    EXPECT_EQ(captured([&] { print_cset(66, set); }), "[0A]");
    zq_free_cset(set);
}

TEST(Spaces, PrintsExactlyN)
{
    EXPECT_EQ(captured([] { spaces(0); }), "");
    EXPECT_EQ(captured([] { spaces(5); }), "     ");
}

TEST(PrintRexp, NullTreeIsAnIndentedNil)
{
    EXPECT_EQ(captured([] { print_rexp(256, 4, nullptr); }), "    nil\n");
}

TEST(PrintRexp, OneChildNodeShowsANilForTheMissingOne)
{
    zq_rexp_node_t *tree = zq_mk_r_monop(r_star, leaf({'a'}));
    // Children are indented two columns more than their parent, here from 1 to 3. A leaf prints no
    // child lines, but an inner node shows both children, so the star's absent right one appears
    // as nil. The number after Node is the id, still -1 here.
    EXPECT_EQ(captured([&] { print_rexp(256, 1, tree); }),
              " Node -1 type 4 (r_star), iv=0( ), iv2=0, len=0 obs=0 cs=nil\n"
              "   Node -1 type 0 (r_cset), iv=0( ), iv2=0, len=0 obs=0 cs=[a]\n"
              "   nil\n");
    zq_free_rexp(tree);
}

TEST(PrintRexp, FieldsOfEveryKindOfNode)
{
    zq_rexp_node_t *anchor = zq_mk_r_int(r_conext, '^');
    zq_rexp_node_t *interval = zq_mk_r_monop(r_interval, leaf({'\n'}));
    interval->iv = 2;
    // The bound the parser stores for an open interval: "x{2,}" unparses as "x{2,32767}" below.
    interval->iv2 = 32767;
    interval->id = 3;
    interval->len = -1;
    interval->observed = 1;
    zq_rexp_node_t *tree =
        zq_mk_r_binop(r_alternate, nullptr, zq_mk_r_binop(r_concat, anchor, interval));
    // The character in parentheses is iv read as a byte: 94 shows as ^, while the unprintable 2
    // shows as a space. The null left child is printed in its place, before the right one.
    EXPECT_EQ(captured([&] { print_rexp(256, 0, tree); }),
              "Node -1 type 2 (r_alternate), iv=0( ), iv2=0, len=0 obs=0 cs=nil\n"
              "  nil\n"
              "  Node -1 type 1 (r_concat), iv=0( ), iv2=0, len=0 obs=0 cs=nil\n"
              "    Node -1 type 8 (r_conext), iv=94(^), iv2=0, len=0 obs=0 cs=nil\n"
              "    Node 3 type 6 (r_interval), iv=2( ), iv2=32767, len=-1 obs=1 cs=nil\n"
              "      Node -1 type 0 (r_cset), iv=0( ), iv2=0, len=0 obs=0 cs=[\\012 ]\n"
              "      nil\n");
    zq_free_rexp(tree);
}

TEST(PrintRexp, OutOfRangeValuesPrintPlaceholders)
{
    // One past the last named type, r_conext at 8, so the name lookup has to check its upper
    // bound; the -1 below tries the lower one.
    zq_rexp_node_t *odd = rexp_node(9);
    odd->iv = 300; // not a byte: shown as a space
    EXPECT_EQ(captured([&] { print_rexp(256, 0, odd); }),
              "Node -1 type 9 (r_unknown), iv=300( ), iv2=0, len=0 obs=0 cs=nil\n");
    odd->type = -1;
    EXPECT_EQ(captured([&] { print_rexp(256, 0, odd); }),
              "Node -1 type -1 (r_unknown), iv=300( ), iv2=0, len=0 obs=0 cs=nil\n");
    // Back to a named type before the release, so zq_free_rexp does not meet the invented one.
    odd->type = r_conext;
    zq_free_rexp(odd);
}

TEST(PrintRexp, NodeTypeNames)
{
    // The order must match the numeric values of the node types, since the printers index the
    // table by type: 0 is r_cset and 8 is r_conext.
    const char *names[] = {"r_cset", "r_concat",   "r_alternate", "r_opt",   "r_star",
                           "r_plus", "r_interval", "r_parens",    "r_conext"};
    for (int i = 0; i < 9; ++i)
        EXPECT_STREQ(node_type_names[i], names[i]);
}

TEST(UnparseRexp, PatternsComeBackAsText)
{
    struct Case {
        const char *pattern;
        const char *text;
    };
    // The text is not always the source pattern. Intervals show both bounds, so "x{3}" becomes
    // "x{3,3}", and anchors are context nodes, printed with a backslash just as the back-reference
    // \1 is.
    const Case cases[] = {
        {"a(b|c)*", "a(b|c)*"},
        {"x{2,}", "x{2,32767}"},
        {"x{3}", "x{3,3}"},
        {"^a$", "\\^a\\$"},
        {"(a)\\1", "(a)\\1"},
        {"[ab]c?", "[ab]c?"},
        {"(a+)?|b|c", "(a+)?|b|c"},
        {"a\\.b", "a.b"}, // a special character held by a one-member set
        {"()", "()"},
    };
    for (const Case &c : cases) {
        zq_rexp_node_t *tree = parse(c.pattern);
        EXPECT_EQ(captured([&] { unparse_print_rexp(256, tree); }), c.text) << c.pattern;
        zq_free_rexp(tree);
    }
}

TEST(UnparseRexp, HandBuiltTrees)
{
    // No parentheses are added for precedence.
    zq_rexp_node_t *t =
        zq_mk_r_binop(r_concat, zq_mk_r_binop(r_alternate, leaf({'a'}), leaf({'b'})), leaf({'c'}));
    // Read back as a pattern, this text would mean a or bc, not the tree's (a or b) followed by c.
    // Only r_parens nodes print parentheses.
    EXPECT_EQ(captured([&] { unparse_print_rexp(256, t); }), "a|bc");
    zq_free_rexp(t);

    t = zq_mk_r_binop(r_concat, leaf({}), leaf({'\t'}));
    // An empty set keeps its brackets, while a set of one member prints bare, with the same octal
    // form as print_cset.
    EXPECT_EQ(captured([&] { unparse_print_rexp(256, t); }), "[]\\011 ");
    zq_free_rexp(t);

    t = rexp_node(9);
    // A node of unknown type prints nothing at all, unlike print_rexp, which names it r_unknown.
    EXPECT_EQ(captured([&] { unparse_print_rexp(256, t); }), "");
    t->type = r_conext;
    zq_free_rexp(t);
    EXPECT_EQ(captured([] { unparse_print_rexp(256, nullptr); }), "");
}

TEST(UnparseRexp, LongChainsPrintWithoutDeepRecursion)
{
    // One literal makes a chain of 100000 concatenated leaves and the words make one of 20000
    // alternatives, so a printer that recursed once per link would need a very deep stack.
    std::string literal(100000, 'q');
    std::string words;
    for (int i = 0; i < 20000; ++i)
        words += (i ? "|" : "") + std::string("w") + std::to_string(i);
    for (const std::string *p : {&literal, &words}) {
        zq_rexp_node_t *tree = parse(*p);
        EXPECT_EQ(captured([&] { unparse_print_rexp(256, tree); }), *p);
        zq_free_rexp(tree);
    }
    // A dump indents by depth, so its size grows with the square of a
    // chain's length; a shorter chain shows the same walk.
    const int length = 3000;
    zq_rexp_node_t *tree = parse(std::string(length, 'r'));
    std::string dump = captured([&] { print_rexp(256, 0, tree); });
    // The final leaf lies under all length - 1 concatenations, at two columns each, so its indent
    // is 5998 for 3000 letters.
    std::string last_leaf = std::string(2 * (length - 1), ' ') +
                            "Node -1 type 0 (r_cset), iv=0( ), iv2=0, len=0 obs=0 cs=[r]\n";
    // Stops the test before the subtraction below could wrap around on a dump that is too short.
    ASSERT_GT(dump.size(), last_leaf.size());
    EXPECT_EQ(dump.substr(dump.size() - last_leaf.size()), last_leaf);
    // One line for each of the 3000 leaves and 2999 concatenations, 5999 in all; no nil appears
    // because every concatenation has both children.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 2 * length - 1);
    zq_free_rexp(tree);
}

TEST(Printers, SameTextWhenTheirStackCannotGrow)
{
    std::string words;
    for (int i = 0; i < 300; ++i)
        words += (i ? "|" : "") + std::string("(v") + std::to_string(i) + ")*";
    zq_rexp_node_t *tree = parse(words);
    std::string text = captured([&] { unparse_print_rexp(256, tree); });
    std::string dump = captured([&] { print_rexp(256, 2, tree); });
    // Ties the reference text to the source pattern, so the runs below are compared with correct
    // output and not merely with an earlier run.
    ASSERT_EQ(text, words);
    // Each round fails a different allocation, the first to the third, and the text must not
    // change. The check of fired() makes sure the failure really happened during the print;
    // without it a printer that allocated less would pass untested.
    for (long k = 1; k <= 3; ++k) {
        zqtest::FailNth fail(k);
        EXPECT_EQ(captured([&] { unparse_print_rexp(256, tree); }), text);
        EXPECT_TRUE(fail.fired());
    }
    for (long k = 1; k <= 3; ++k) {
        zqtest::FailNth fail(k);
        EXPECT_EQ(captured([&] { print_rexp(256, 2, tree); }), dump);
        EXPECT_TRUE(fail.fired());
    }
    zq_free_rexp(tree);
}

// Holds the tree, the universe and the NFA record of one pattern, so that they are released even
// when an ASSERT ends the test early.
class PrintNfa : public testing::Test
{
  protected:
    void TearDown() override
    {
        // The record goes before the tree and the universe it was built from.
        zq_free_unfa(record_);
        zq_free_rexp(tree_);
        zq_free(universe_);
    }
    // Call it once per test, since a second call would overwrite the pointers TearDown releases.
    // The machine returned belongs to record_ and must not be freed by the test; it is null when
    // the NFA could not be built.
    zq_t *machine(const char *pattern)
    {
        tree_ = parse(pattern);
        universe_ = zq_make_unfaniverse(0);
        record_ = zq_unfa(universe_, tree_, 256);
        return record_ ? record_->machine : nullptr;
    }
    zq_rexp_node_t *tree_ = nullptr;
    zq_unfaniverse_t *universe_ = nullptr;
    zq_unfa_t *record_ = nullptr;
};

TEST_F(PrintNfa, SideEffectEdgePrintsItsCharacterCode)
{
    zq_t *m = machine("^a");
    ASSERT_NE(m, nullptr);
    // State numbers do not follow the order of matching: the path starts at 2, crosses the
    // anchor's edge, labelled 94 for '^', to 0, and reads a to reach the final state 1.
    EXPECT_EQ(captured([&] { print_nfa(m); }), "state 0, is_final 0, is_start 0\n"
                                               "\tEdge cset to 1 [a]\n"
                                               "state 1, is_final 1, is_start 0\n"
                                               "state 2, is_final 0, is_start 1\n"
                                               "\tEdge side effect to 0 94\n");
}

TEST_F(PrintNfa, EpsilonEdgesPrintZero)
{
    zq_t *m = machine("a*");
    ASSERT_NE(m, nullptr);
    // The empty match goes 3, 1, 0, 2 by epsilon edges alone. Each a is read from 1 to 0, and the
    // edge from 0 back to 1 allows another.
    EXPECT_EQ(captured([&] { print_nfa(m); }), "state 0, is_final 0, is_start 0\n"
                                               "\tEdge epsilon to 1 0\n"
                                               "\tEdge epsilon to 2 0\n"
                                               "state 1, is_final 0, is_start 0\n"
                                               "\tEdge epsilon to 0 0\n"
                                               "\tEdge cset to 0 [a]\n"
                                               "state 2, is_final 1, is_start 0\n"
                                               "state 3, is_final 0, is_start 1\n"
                                               "\tEdge epsilon to 1 0\n");
    EXPECT_EQ(captured([&] { print_nfa_state(m, m->start_state); }),
              "state 3, is_final 0, is_start 1\n\tEdge epsilon to 1 0\n");
}

TEST_F(PrintNfa, UnknownEdgeKindsPrintAsSideEffects)
{
    // The empty pattern gives a single state that is both start and final, so the edge added below
    // is the only one in the dump.
    zq_t *m = machine("");
    ASSERT_NE(m, nullptr);
    // Kind 7 is none of the kinds the printer names. The edge loops on the start state and stays
    // part of the machine, so the test does not release it.
    zq_nfa_edge_t *e = zq_nfa_edge(m, 7, m->start_state, m->start_state);
    ASSERT_NE(e, nullptr);
    e->label = -5;
    EXPECT_EQ(captured([&] { print_nfa(m); }),
              "state 0, is_final 1, is_start 1\n\tEdge side effect to 0 -5\n");
}

} // namespace
