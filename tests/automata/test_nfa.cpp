// SPDX-License-Identifier: MIT
// NFA construction: the exact automaton of each node type, state creation
// order (it fixes the numbers states get), failure, and long patterns.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "zqint.h"

namespace
{

zq_rexp_node_t *parse(const std::string &pattern)
{
    zq_rexp_node_t *tree = nullptr;
    int err = zq_parse(&tree, reinterpret_cast<const unsigned char *>(pattern.data()),
                       static_cast<int>(pattern.size()), ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr);
    EXPECT_EQ(err, 0) << pattern;
    return tree;
}

zq_rexp_node_t *leaf(const std::string &members)
{
    zq_bitset_t set = zq_cset(256);
    for (unsigned char c : members)
        set[c / 32] |= zq_subset_singletons[c % 32];
    return zq_mk_r_cset(r_cset, 256, set);
}

void number_states(zq_t *m)
{
    int id = 0;
    for (zq_nfa_state_t *s = m->states; s; s = s->next)
        s->id = id++;
}

int count_states(zq_t *m)
{
    int n = 0;
    for (zq_nfa_state_t *s = m->states; s; s = s->next)
        ++n;
    return n;
}

std::string set_text(zq_bitset_t set)
{
    if (!set)
        return "?";
    std::string members;
    for (int c = 0; c < 256; ++c)
        if (set[c / 32] & zq_subset_singletons[c % 32])
            members += static_cast<char>(c);
    return members.size() == 1 ? members : "[" + members + "]";
}

// Every state in list order as "id:" and its edges in list order:
// "a>3" a cset edge, "e>3" epsilon, "!94>3" a side effect.
std::string dump(zq_t *m)
{
    std::string out;
    for (zq_nfa_state_t *s = m->states; s; s = s->next) {
        if (!out.empty())
            out += " | ";
        out += std::to_string(s->id) + ":";
        for (zq_nfa_edge_t *e = s->edges; e; e = e->next) {
            out += " ";
            if (e->kind == zq_edge_cset)
                out += set_text(reinterpret_cast<zq_bitset_t>(e->label));
            else if (e->kind == zq_edge_epsilon)
                out += "e";
            else
                out += "!" + std::to_string(e->label);
            out += ">" + std::to_string(e->dest->id);
        }
    }
    return out;
}

struct Built {
    zq_t *machine = nullptr;
    zq_nfa_state_t *start = nullptr;
    zq_nfa_state_t *end = nullptr;
    int ok = 0;
    Built() = default;
    Built(const Built &) = delete;
    Built &operator=(const Built &) = delete;
    ~Built() { zq_free_zq(machine); }
};

void build(Built &b, zq_rexp_node_t *tree)
{
    b.machine = zq_make_zq(256);
    ASSERT_NE(b.machine, nullptr);
    b.ok = zq_build_nfa(b.machine, tree, &b.start, &b.end);
    number_states(b.machine);
}

struct Shape {
    const char *pattern;
    const char *automaton;
    int start;
    int end;
};

// States are numbered newest first, so the numbers spell out the order in
// which the construction made them.
const Shape shapes[] = {
    {"a", "0: | 1: a>0", 1, 0},
    {"(a)", "0: | 1: a>0", 1, 0},
    // S, E, then the operand's CS and CE.
    {"a*", "0: e>1 e>2 | 1: e>0 a>0 | 2: | 3: e>1", 3, 2},
    // Counted repetitions are built like unbounded ones.
    {"a{2,5}", "0: e>1 e>2 | 1: e>0 a>0 | 2: | 3: e>1", 3, 2},
    {"a{3}", "0: e>1 e>2 | 1: e>0 a>0 | 2: | 3: e>1", 3, 2},
    // The operand once, then a second copy under a star.
    {"a+", "0: e>1 e>3 | 1: e>0 a>0 | 2: e>1 | 3: | 4: a>2", 4, 3},
    {"a?", "0: | 1: e>0 a>0", 1, 0},
    {"abc", "0: c>2 | 1: b>0 | 2: | 3: a>1", 3, 2},
    // The end state made at the top is replaced by the middle state.
    {"a()", "0: | 1: | 2: a>0", 2, 0},
    {"^a", "0: a>1 | 1: | 2: !94>0", 2, 1},
    {"a$", "0: !36>1 | 1: | 2: a>0", 2, 1},
    {"a|b", "0: e>4 | 1: b>0 | 2: e>4 | 3: a>2 | 4: | 5: e>1 e>3", 5, 4},
    {"a|b|c",
     "0: e>8 | 1: c>0 | 2: e>6 | 3: b>2 | 4: e>6 | 5: a>4 | 6: e>8 | 7: e>3 e>5 | 8: | 9: e>1 e>7",
     9, 8},
    {"ab|c", "0: e>5 | 1: c>0 | 2: b>3 | 3: e>5 | 4: a>2 | 5: | 6: e>1 e>4", 6, 5},
    {"(a|b)c", "0: e>4 | 1: b>0 | 2: e>4 | 3: a>2 | 4: c>5 | 5: | 6: e>1 e>3", 6, 5},
    // An empty group under a star: CE is made, then replaced by CS.
    {"()*", "0: | 1: e>1 e>2 e>1 | 2: | 3: e>1", 3, 2},
    {"[ab]", "0: | 1: [ab]>0", 1, 0},
};

class Shapes : public testing::TestWithParam<Shape>
{
};

TEST_P(Shapes, BuildsExactlyThisAutomaton)
{
    const Shape &shape = GetParam();
    zq_rexp_node_t *tree = parse(shape.pattern);
    Built b;
    build(b, tree);
    ASSERT_EQ(b.ok, 1);
    EXPECT_EQ(dump(b.machine), shape.automaton);
    EXPECT_EQ(b.start->id, shape.start);
    EXPECT_EQ(b.end->id, shape.end);
    zq_free_rexp(tree);
}

INSTANTIATE_TEST_SUITE_P(Patterns, Shapes, testing::ValuesIn(shapes),
                         [](const testing::TestParamInfo<Shape> &info) {
                             return "p" + std::to_string(info.index);
                         });

TEST(BuildNfa, EmptyExpressionIsOneStateBothStartAndEnd)
{
    Built b;
    build(b, nullptr);
    ASSERT_EQ(b.ok, 1);
    EXPECT_EQ(dump(b.machine), "0:");
    EXPECT_EQ(b.start, b.end);
}

TEST(BuildNfa, EmptyChildrenMakeSelfLoopsAndSharedStates)
{
    struct Case {
        zq_rexp_node_type_t type;
        const char *automaton;
    };
    const Case cases[] = {
        // CS = CE: the two CS->CE and CE->CS edges become self-loops.
        {r_star, "0: e>0 e>1 e>0 | 1: | 2: e>0"},
        {r_interval, "0: e>0 e>1 e>0 | 1: | 2: e>0"},
        // S = E1 and CS = CE.
        {r_plus, "0: e>0 e>1 e>0 | 1: | 2: e>0"},
        // The end is replaced by the start, so the edge is a self-loop.
        {r_opt, "0: | 1: e>1"},
        {r_parens, "0: | 1:"},
    };
    for (const Case &c : cases) {
        zq_rexp_node_t *tree = zq_mk_r_monop(c.type, nullptr);
        ASSERT_NE(tree, nullptr);
        Built b;
        build(b, tree);
        EXPECT_EQ(b.ok, 1) << c.type;
        EXPECT_EQ(dump(b.machine), c.automaton) << node_type_names[c.type];
        zq_free_rexp(tree);
    }
}

TEST(BuildNfa, EmptyAlternativesGetAStateOfTheirOwn)
{
    zq_rexp_node_t *tree = zq_mk_r_binop(r_alternate, leaf("a"), nullptr);
    Built b;
    build(b, tree);
    ASSERT_EQ(b.ok, 1);
    EXPECT_EQ(dump(b.machine), "0: e>3 | 1: e>3 | 2: a>1 | 3: | 4: e>0 e>2");
    zq_free_rexp(tree);
}

TEST(BuildNfa, GivenStatesAreBuiltBetween)
{
    zq_rexp_node_t *tree = parse("ab");
    Built b;
    b.machine = zq_make_zq(256);
    ASSERT_NE(b.machine, nullptr);
    zq_nfa_state_t *from = zq_nfa_state(b.machine);
    zq_nfa_state_t *to = zq_nfa_state(b.machine);
    ASSERT_TRUE(from && to);
    zq_nfa_state_t *start = from, *end = to;
    ASSERT_EQ(zq_build_nfa(b.machine, tree, &start, &end), 1);
    EXPECT_EQ(start, from);
    EXPECT_EQ(end, to);
    EXPECT_EQ(count_states(b.machine), 3); // only the middle state is new
    zq_free_rexp(tree);
}

TEST(BuildNfa, EdgeSetsAreCopiesOfTheMachinesSize)
{
    zq_rexp_node_t *tree = parse("a");
    Built b;
    build(b, tree);
    ASSERT_EQ(b.ok, 1);
    zq_bitset_t label = reinterpret_cast<zq_bitset_t>(b.start->edges->label);
    EXPECT_NE(label, tree->cset);
    zq_free_rexp(tree); // the automaton must not depend on the tree
    EXPECT_EQ(set_text(label), "a");
}

TEST(BuildNfa, UnknownNodeTypeFails)
{
    zq_rexp_node_t *bad = rexp_node(9);
    ASSERT_NE(bad, nullptr);
    Built b;
    build(b, bad);
    EXPECT_EQ(b.ok, 0);
    EXPECT_EQ(count_states(b.machine), 2); // start and end were made first
    EXPECT_EQ(b.machine->states->edges, nullptr);

    // Deep in a tree, the failure travels up.
    zq_rexp_node_t *tree = zq_mk_r_binop(r_alternate, leaf("a"), zq_mk_r_monop(r_star, bad));
    Built b2;
    build(b2, tree);
    EXPECT_EQ(b2.ok, 0);
    zq_free_rexp(tree);
}

TEST(BuildNfa, AllocationFailuresFailTheBuildAndLeakNothing)
{
    // The second pattern's NFA spans several of the blocks states and
    // edges are carved from, so later blocks fail too.
    std::string words = "(";
    for (int i = 0; i < 60; ++i) {
        words += i ? "|w" : "w";
        words += std::to_string(i);
        words += "[a-f]x";
    }
    words += ")+";
    for (const std::string &pattern : {std::string("(x|yz|)*(a+|^b?)c{2,3}$"), words}) {
        zq_rexp_node_t *tree = parse(pattern.c_str());
        Built reference;
        build(reference, tree);
        ASSERT_EQ(reference.ok, 1);
        std::string expected = dump(reference.machine);

        long failures = zqtest::sweep_alloc_failures([&](long k) {
            zq_t *m = zq_make_zq(256);
            if (!m)
                return true; // the machine itself was the failing allocation
            zq_nfa_state_t *start = nullptr, *end = nullptr;
            if (zq_build_nfa(m, tree, &start, &end)) {
                number_states(m);
                EXPECT_EQ(dump(m), expected) << "failing allocation " << k;
            }
            zq_free_zq(m); // partial machines are released whole
            return true;
        });
        // The machine record and at least two blocks.
        EXPECT_GT(failures, 2) << pattern;
        zq_free_rexp(tree);
    }
}

// The construction table applied recursively node by node: a second,
// plain reading of the same rules to compare with the library's loops.
int reference_build(zq_t *m, zq_rexp_node_t *node, zq_nfa_state_t **start, zq_nfa_state_t **end)
{
    auto eps = [&](zq_nfa_state_t *a, zq_nfa_state_t *b) {
        return zq_nfa_edge(m, zq_edge_epsilon, a, b) != nullptr;
    };
    if (!*start && !(*start = zq_nfa_state(m)))
        return 0;
    if (!node) {
        *end = *start;
        return 1;
    }
    if (!*end && !(*end = zq_nfa_state(m)))
        return 0;
    zq_nfa_state_t *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    switch (node->type) {
    case r_cset: {
        zq_nfa_edge_t *e = zq_nfa_edge(m, zq_edge_cset, *start, *end);
        e->label = reinterpret_cast<intptr_t>(zq_copy_cset(256, node->cset));
        return 1;
    }
    case r_concat:
        return reference_build(m, node->left, start, &a) &&
               reference_build(m, node->right, &a, end);
    case r_alternate:
        return reference_build(m, node->left, &a, &b) && reference_build(m, node->right, &c, &d) &&
               eps(*start, a) && eps(*start, c) && eps(b, *end) && eps(d, *end);
    case r_opt:
        return reference_build(m, node->left, start, end) && eps(*start, *end);
    case r_star:
    case r_interval:
        return reference_build(m, node->left, &a, &b) && eps(a, b) && eps(*start, a) &&
               eps(b, *end) && eps(b, a);
    case r_plus:
        return reference_build(m, node->left, start, &a) &&
               reference_build(m, node->left, &c, &d) && eps(c, d) && eps(a, c) && eps(d, *end) &&
               eps(d, c);
    case r_parens:
        return reference_build(m, node->left, start, end);
    case r_conext: {
        zq_nfa_edge_t *e = zq_nfa_edge(m, zq_edge_side_effect, *start, *end);
        e->label = node->iv;
        return 1;
    }
    }
    return 0;
}

// Random trees with every node type, empty children, and chains leaning
// both ways.
zq_rexp_node_t *random_tree(std::mt19937 &rng, int depth)
{
    int pick = static_cast<int>(rng() % 12);
    if (depth == 0 || pick == 0)
        return rng() % 4 == 0 ? nullptr : leaf(std::string(1, static_cast<char>('a' + rng() % 3)));
    if (pick == 1)
        return zq_mk_r_int(r_conext, "^$<>"[rng() % 4]);
    if (pick == 2) { // a chain
        zq_rexp_node_type_t type = rng() % 2 ? r_concat : r_alternate;
        zq_rexp_node_t *chain = random_tree(rng, depth - 1);
        int length = 2 + static_cast<int>(rng() % 5);
        for (int i = 0; i < length; ++i) {
            zq_rexp_node_t *other = random_tree(rng, depth - 1);
            chain =
                rng() % 2 ? zq_mk_r_binop(type, chain, other) : zq_mk_r_binop(type, other, chain);
        }
        return chain;
    }
    if (pick <= 5) {
        zq_rexp_node_type_t type = pick == 3 ? r_concat : r_alternate;
        zq_rexp_node_t *left = random_tree(rng, depth - 1);
        return zq_mk_r_binop(type, left, random_tree(rng, depth - 1));
    }
    const zq_rexp_node_type_t unary[] = {r_opt, r_star, r_plus, r_interval, r_parens, r_parens};
    zq_rexp_node_t *node = zq_mk_r_monop(unary[pick - 6], random_tree(rng, depth - 1));
    node->iv = 1;
    node->iv2 = 3;
    return node;
}

TEST(BuildNfa, AgreesWithTheRecursiveConstructionOnRandomTrees)
{
    std::mt19937 rng(20260101);
    for (int round = 0; round < 400; ++round) {
        zq_rexp_node_t *tree = random_tree(rng, 5);
        Built ours;
        build(ours, tree);
        ASSERT_EQ(ours.ok, 1);
        Built theirs;
        theirs.machine = zq_make_zq(256);
        ASSERT_EQ(reference_build(theirs.machine, tree, &theirs.start, &theirs.end), 1);
        number_states(theirs.machine);
        ASSERT_EQ(dump(ours.machine), dump(theirs.machine)) << "round " << round;
        EXPECT_EQ(ours.start->id, theirs.start->id);
        EXPECT_EQ(ours.end->id, theirs.end->id);
        zq_free_rexp(tree);
    }
}

TEST(BuildNfa, LongLiteralIsAChainOfStates)
{
    std::string literal(100000, 'x');
    for (size_t i = 0; i < literal.size(); i += 7)
        literal[i] = 'y';
    zq_rexp_node_t *tree = parse(literal);
    Built b;
    build(b, tree);
    ASSERT_EQ(b.ok, 1);
    EXPECT_EQ(count_states(b.machine), 100001);
    // Walk the chain from the start: one cset edge per byte, in order.
    zq_nfa_state_t *s = b.start;
    for (size_t i = 0; i < literal.size(); ++i) {
        ASSERT_NE(s->edges, nullptr);
        ASSERT_EQ(s->edges->next, nullptr);
        ASSERT_EQ(set_text(reinterpret_cast<zq_bitset_t>(s->edges->label)),
                  std::string(1, literal[i]));
        s = s->edges->dest;
    }
    EXPECT_EQ(s, b.end);
    zq_free_rexp(tree);
}

TEST(BuildNfa, ManyAlternativesBuildWithoutDeepRecursion)
{
    const int words = 20000;
    std::string pattern;
    int leaf_states = 0;
    for (int i = 0; i < words; ++i) {
        std::string w = "w" + std::to_string(i);
        pattern += (i ? "|" : "") + w;
        leaf_states += static_cast<int>(w.size()) + 1;
    }
    zq_rexp_node_t *tree = parse(pattern);
    Built b;
    build(b, tree);
    ASSERT_EQ(b.ok, 1);
    // The top alternation's start and end, a start and end for every
    // alternation nested as a left branch, and each word's chain.
    EXPECT_EQ(count_states(b.machine), 2 + 2 * (words - 2) + leaf_states);
    // The outermost alternation: the last word first, then the rest.
    ASSERT_NE(b.start->edges, nullptr);
    ASSERT_NE(b.start->edges->next, nullptr);
    EXPECT_EQ(b.start->edges->next->next, nullptr);
    zq_nfa_state_t *last_word = b.start->edges->dest;
    EXPECT_EQ(set_text(reinterpret_cast<zq_bitset_t>(last_word->edges->label)), "w");
    zq_free_rexp(tree);
}

TEST(BuildNfa, NestingAtTheParsersLimitBuilds)
{
    struct Case {
        const char *open, *close;
        int levels; // the parser counts a group and a repetition each
        int states_per_level;
    };
    const Case cases[] = {
        {"(", ")?", 2, 0}, // an optional group adds no state
        {"(", ")*", 2, 2},
        {"(b|", ")", 1, 4},
    };
    for (const Case &c : cases) {
        const int depth = ZQ_MAX_NESTING / c.levels;
        std::string pattern;
        for (int i = 0; i < depth; ++i)
            pattern += c.open;
        pattern += "a";
        for (int i = 0; i < depth; ++i)
            pattern += c.close;
        zq_rexp_node_t *tree = parse(pattern);
        ASSERT_NE(tree, nullptr) << c.open << c.close;
        Built b;
        build(b, tree);
        ASSERT_EQ(b.ok, 1);
        EXPECT_EQ(count_states(b.machine), 2 + c.states_per_level * depth) << c.open << c.close;
        zq_free_rexp(tree);
    }
}

} // namespace
