// SPDX-License-Identifier: MIT
// Tree analysis: group slots, lengths, observed flags and ids; first-byte
// maps; anchoring.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "tree_sexpr.hpp"
#include "zqint.h"

namespace
{

// Parses patterns into trees, runs zq_posix_analyze_rexp over them, and compares the lengths,
// flags, ids and group slots with values written by hand or with a second, plainly recursive
// computation. Trees from parse belong to the caller. Analysed pairs parsing with analysis and
// frees both results, while tests that need another counter, another first id or a failing
// allocation do those steps themselves. The reference has to be built before the analysis runs,
// because it takes each node's starting id from the tree. The fastmap and anchoring tests use the
// same trees, and the last tests repeat the work on very long or deep ones.
const uint32_t ERE = ZQ_SYNTAX_ERE_DEFAULT;

// The caller frees the result with zq_free_rexp. A parse error is recorded without stopping the
// test, so the tree is returned whatever the answer was.
zq_rexp_node_t *parse(const std::string &pattern, uint32_t syntax = ERE)
{
    zq_rexp_node_t *tree = nullptr;
    int rc = zq_parse(&tree, reinterpret_cast<const unsigned char *>(pattern.data()),
                      static_cast<int>(pattern.size()), syntax, 256, nullptr);
    EXPECT_EQ(rc, 0) << pattern;
    return tree;
}

// One analysis as regcomp runs it: counter preset to 1, first id 0.
struct Analysed {
    zq_rexp_node_t *tree = nullptr;
    // Slot k points at the node of group k inside tree. The array is a separate allocation, but
    // the nodes it points at go away with the tree.
    zq_rexp_node_t **groups = nullptr;
    // Counts slots, not groups: slot 0 belongs to no group, so two groups give 3.
    uint32_t count = 1;
    int next_id = 0;

    explicit Analysed(const std::string &pattern, uint32_t syntax = ERE)
    {
        tree = parse(pattern, syntax);
        next_id = zq_posix_analyze_rexp(&groups, &count, tree, 0);
    }
    ~Analysed()
    {
        zq_free_rexp(tree);
        zq_free(groups);
    }
    // A copy would free the same tree and the same array a second time.
    Analysed(const Analysed &) = delete;
    Analysed &operator=(const Analysed &) = delete;
};

// Runs body on a thread with a 1 GiB stack and waits for it. Reference::walk calls itself once per
// tree level, which an ordinary stack may not hold for the long patterns below.
void with_big_stack(const std::function<void()> &body)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(1) << 30);
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    // The thread gets only the address of body, which stays valid because the join comes before
    // this function returns.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The analysis by its recursive definition, recording into its own
// arrays (indexed by the node's position in a pre-order listing) so the
// tree itself is not touched.
struct Facts {
    int id, len, observed;
};

// nodes and facts run in parallel: entry i of both describes the i-th node in pre-order. groups
// starts with a null entry so that group k lands at index k, as in the analysed array.
struct Reference {
    std::vector<const zq_rexp_node_t *> nodes; // pre-order
    std::vector<Facts> facts;
    std::vector<const zq_rexp_node_t *> groups{nullptr};
    int next_id = 0;

    // Takes the next free id and returns the one after the last it used. Ids go out in post-order:
    // left subtree, right subtree, then the node itself. For (a)(bc) the groups get 0 and 1, the
    // concatenation 2, and 3 is returned.
    int walk(const zq_rexp_node_t *n, int id)
    {
        size_t me = nodes.size();
        nodes.push_back(n);
        // Starts from the id the node already has, so a node that turns out not to be observed is
        // expected to keep it.
        facts.push_back({n->id, 0, 0});
        // Recorded before the children are visited, so an outer group comes before the groups
        // inside it, in the order of the opening parentheses.
        if (n->type == r_parens)
            groups.push_back(n);
        // A missing child counts as a length of -1, which means not fixed, and as not observed.
        Facts l{-1, 0, 0}, r{-1, 0, 0};
        if (n->left) {
            // The child pushes its own entry first, so the present size is the index at which its
            // facts will be found.
            size_t at = nodes.size();
            id = walk(n->left, id);
            l = facts[at];
        }
        if (n->right) {
            size_t at = nodes.size();
            id = walk(n->right, id);
            r = facts[at];
        }
        // Taken only after both recursive calls: they append to facts, which may move its storage
        // and would leave an earlier reference dangling.
        Facts &f = facts[me];
        switch (n->type) {
        case r_cset:
            f.len = 1;
            f.observed = 0;
            break;
        case r_concat:
        case r_alternate:
            // One unknown side makes the whole unknown. Otherwise a concatenation adds and an
            // alternation needs equal sides: ab|cd has length 2, a|bc has -1.
            f.len = l.len < 0 || r.len < 0 ? -1
                    : n->type == r_concat  ? l.len + r.len
                    : l.len == r.len       ? l.len
                                           : -1;
            f.observed = l.observed || r.observed;
            break;
        case r_opt:
        case r_star:
        case r_plus:
            f.len = -1;
            f.observed = l.observed;
            break;
        case r_interval:
            f.len = -1;
            f.observed = 1;
            break;
        case r_parens:
            f.len = l.len;
            f.observed = 1;
            break;
        case r_conext:
            // These assertions take no bytes and count as length 0, so a$ has length 1. The
            // others, ^ and back references among them, count as -1, so ^a has no fixed length.
            f.len = std::string("$'<=>B`b").find(static_cast<char>(n->iv)) != std::string::npos
                        ? 0
                        : -1;
            f.observed = 1;
            break;
        }
        // Only observed nodes use up an id, so the ids stay dense: n observed nodes get 0 to n-1.
        if (f.observed)
            f.id = id++;
        return id;
    }

    explicit Reference(const zq_rexp_node_t *root)
    {
        if (root)
            next_id = walk(root, 0);
    }
};

// The analysis of a tree compared node by node with the reference.
void expect_like_reference(const std::string &what, zq_rexp_node_t *tree)
{
    // Cut short because some patterns run to more than 100000 characters.
    SCOPED_TRACE(what.substr(0, 60));
    Reference *ref = nullptr;
    with_big_stack([&] { ref = new Reference(tree); });
    zq_rexp_node_t **groups = nullptr;
    uint32_t count = 1;
    int next = zq_posix_analyze_rexp(&groups, &count, tree, 0);
    EXPECT_EQ(next, ref->next_id);
    // Has to stop here on a mismatch, since the loop below indexes both arrays up to count.
    ASSERT_EQ(count, ref->groups.size());
    for (uint32_t k = 1; k < count; ++k)
        ASSERT_EQ(groups[k], ref->groups[k]) << "slot " << k;
    for (size_t i = 0; i < ref->nodes.size(); ++i) {
        const zq_rexp_node_t *n = ref->nodes[i];
        ASSERT_EQ(n->len, ref->facts[i].len) << "node " << i;
        ASSERT_EQ(n->observed, ref->facts[i].observed) << "node " << i;
        ASSERT_EQ(n->id, ref->facts[i].id) << "node " << i;
    }
    zq_free(groups);
    delete ref;
}

// ---------------------------------------------------------------------
// zq_posix_analyze_rexp
// ---------------------------------------------------------------------

TEST(Analyze, TwoGroups)
{
    Analysed a("(a)(bc)");
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(a.next_id, 3);
    zq_rexp_node_t *g1 = a.tree->left;
    zq_rexp_node_t *g2 = a.tree->right;
    ASSERT_EQ(zqtest::sexpr(g1), "group1(a)");
    ASSERT_EQ(zqtest::sexpr(g2), "group2(concat(b,c))");
    EXPECT_EQ(a.groups[1], g1);
    EXPECT_EQ(a.groups[2], g2);
    EXPECT_EQ(g1->len, 1);
    EXPECT_EQ(g2->len, 2);
    EXPECT_EQ(a.tree->len, 3);
    EXPECT_EQ(a.tree->observed, 1);
    EXPECT_EQ(g1->id, 0);
    EXPECT_EQ(g2->id, 1);
    EXPECT_EQ(a.tree->id, 2);
    // Nodes that are not observed keep the id they were made with.
    EXPECT_EQ(g2->left->observed, 0);
    EXPECT_EQ(g2->left->id, -1);
    EXPECT_EQ(g2->left->len, 2);
}

TEST(Analyze, IntervalIsObservedThoughItsOperandIsNot)
{
    Analysed a("a{2,3}");
    EXPECT_EQ(a.tree->observed, 1);
    EXPECT_EQ(a.tree->id, 0);
    EXPECT_EQ(a.tree->len, -1);
    EXPECT_EQ(a.next_id, 1);
    EXPECT_EQ(a.tree->left->observed, 0);
    EXPECT_EQ(a.tree->left->id, -1);
    EXPECT_EQ(a.tree->left->len, 1);
    EXPECT_EQ(a.count, 1u);
    // Without a group no slot is needed, so the array is never allocated.
    EXPECT_EQ(a.groups, nullptr);
}

TEST(Analyze, RootLengthAndObserved)
{
    struct Case {
        const char *pattern;
        int len;
        int observed;
    };
    const Case cases[] = {
        {"a$", 1, 1},      {"^a", -1, 1},      {"(a)\\1", -1, 1},  {"a|bc", -1, 0},
        {"ab|cd", 2, 0},   {"abc", 3, 0},      {"a*", -1, 0},      {"a+b", -1, 0},
        {"a?", -1, 0},     {"\\<ab\\>", 2, 1}, {"a\\bb\\B", 2, 1}, {"\\`a\\'", 1, 1},
        {"(ab|cd)", 2, 1}, {"()", 0, 1},       {"a|", -1, 0},      {"a{1}", -1, 1},
        {"(a|b)*", -1, 1}, {"[^x]y", 2, 0},    {"a|b|c", 1, 0},    {"x(a|bc)", -1, 1},
    };
    for (const Case &c : cases) {
        Analysed a(c.pattern);
        EXPECT_EQ(a.tree->len, c.len) << c.pattern;
        EXPECT_EQ(a.tree->observed, c.observed) << c.pattern;
    }
}

TEST(Analyze, MatchesTheRecursiveDefinition)
{
    const char *const patterns[] = {
        "((a)(b(c)))|(d)*(e{2})\\1", "a(b|c(d|e(f)))g", "(((a)b)c)|((d)|(e))",
        "x{0,}(y)+z?\\<|$|^(q)",     "([a-c]|(x)\\2)*",
    };
    for (const char *p : patterns) {
        zq_rexp_node_t *t = parse(p);
        expect_like_reference(p, t);
        zq_free_rexp(t);
    }
}

TEST(Analyze, EmptyTree)
{
    zq_rexp_node_t **groups = nullptr;
    uint32_t count = 1;
    EXPECT_EQ(zq_posix_analyze_rexp(&groups, &count, nullptr, 5), 5);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(groups, nullptr);
}

TEST(Analyze, CountsOnFromTheGivenCounterAndId)
{
    // An array that already has three slots: new groups go after them and
    // the old slots are left alone.
    zq_rexp_node_t *marker = reinterpret_cast<zq_rexp_node_t *>(0x40);
    // Comes from zq_malloc because the analysis may replace the array as it grows, and zq_free
    // releases it at the end.
    zq_rexp_node_t **groups = static_cast<zq_rexp_node_t **>(zq_malloc(3 * sizeof *groups));
    for (int k = 0; k < 3; ++k)
        groups[k] = marker;
    uint32_t count = 3;
    zq_rexp_node_t *t = parse("(a)(b)");
    // The two groups take ids 10 and 11 and the concatenation 12, so 13 is the next free one.
    EXPECT_EQ(zq_posix_analyze_rexp(&groups, &count, t, 10), 13);
    EXPECT_EQ(count, 5u);
    // The marker is no real node, so the old slots may be compared but never followed.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(groups[k], marker);
    EXPECT_EQ(groups[3], t->left);
    EXPECT_EQ(groups[4], t->right);
    EXPECT_EQ(t->left->id, 10);
    EXPECT_EQ(t->id, 12);
    zq_free(groups);
    zq_free_rexp(t);
}

TEST(Analyze, GrowthFailureIsReportedAndLeavesAValidArray)
{
    const std::string pattern = "(a)(b(c))|(d)";
    zq_rexp_node_t *fresh = parse(pattern);
    // The tree is parsed outside the injection, so only the analysis'
    // own allocations are failed in turn.
    long fired = 0;
    // Fails the k-th allocation of the analysis for k = 1, 2 and so on, with a new tree each time,
    // until a run finishes before the k-th is reached.
    for (long k = 1;; ++k) {
        zq_rexp_node_t *t = parse(pattern);
        zq_rexp_node_t **groups = nullptr;
        uint32_t count = 1;
        int rc;
        bool hit;
        {
            zqtest::FailNth guard(k);
            rc = zq_posix_analyze_rexp(&groups, &count, t, 0);
            // Read inside the block, since guard is gone after it.
            hit = guard.fired();
        }
        if (hit) {
            ++fired;
            EXPECT_EQ(rc, -1) << "allocation " << k;
            // The array holds the slots taken before the failure.
            EXPECT_EQ(count, static_cast<uint32_t>(k));
            for (uint32_t s = 1; s < count; ++s)
                EXPECT_EQ(groups[s]->type, r_parens);
        } else {
            // Seven observed nodes: four groups, the two concatenations that contain groups, and
            // the alternation at the root.
            EXPECT_EQ(rc, 7);
            EXPECT_EQ(count, 5u);
        }
        // The tree's structure is intact either way.
        EXPECT_EQ(zqtest::sexpr(t), zqtest::sexpr(fresh));
        EXPECT_EQ(zq_rexp_equal(t, fresh), 1);
        zq_free(groups);
        zq_free_rexp(t);
        if (!hit)
            break;
    }
    EXPECT_EQ(fired, 4);
    zq_free_rexp(fresh);
}

// ---------------------------------------------------------------------
// Fastmap and anchoring
// ---------------------------------------------------------------------

std::string marked(const unsigned char *map)
{
    std::string out;
    int count = 0;
    for (int c = 0; c < 256; ++c)
        count += map[c] != 0;
    if (count == 256)
        return "ALL";
    for (int c = 0; c < 256; ++c)
        if (map[c])
            out += static_cast<char>(c);
    return out;
}

TEST(Fastmap, FirstBytes)
{
    struct Case {
        const char *pattern;
        const char *bytes;
        int result;
    };
    // A pattern that may start with an empty part or a context node gets the full map and the
    // answer 1, even where fewer bytes would do: a*b gives ALL, not ab. A part that must occur, as
    // in a+b or x{2}y, keeps the map narrow.
    const Case cases[] = {
        {"ab|cd", "ac", 0},     {"(a|b)c", "ab", 0}, {"x{2}y", "x", 0},    {"a*b", "ALL", 1},
        {"x{0,3}y", "ALL", 1},  {"a?b", "ALL", 1},   {"$", "ALL", 1},      {"", "ALL", 1},
        {"[a-c]d", "abc", 0},   {"a+b", "a", 0},     {"a|", "ALL", 1},     {"(^a)", "ALL", 1},
        {"(b)+|\\1", "ALL", 1}, {"a|b|c", "abc", 0}, {"(((q)))r", "q", 0}, {"()a", "ALL", 1},
    };
    for (const Case &c : cases) {
        Analysed a(c.pattern);
        unsigned char map[256] = {};
        EXPECT_EQ(zq_fill_in_fastmap(256, map, a.tree), c.result) << c.pattern;
        EXPECT_EQ(marked(map), c.bytes) << c.pattern;
    }
}

TEST(Fastmap, OnlyEverSetsEntries)
{
    Analysed a("ab");
    unsigned char map[256] = {};
    // A value other than 0 and 1 shows both that old entries are not cleared and that they are not
    // rewritten.
    map[(unsigned char)'z'] = 7;
    EXPECT_EQ(zq_fill_in_fastmap(256, map, a.tree), 0);
    EXPECT_EQ(map[(unsigned char)'z'], 7);
    EXPECT_EQ(map[(unsigned char)'a'], 1);
    EXPECT_EQ(map[(unsigned char)'b'], 0);

    // A smaller map is filled only as far as it reaches.
    unsigned char small[17];
    memset(small, 0, sizeof small);
    // The null tree marks everything, so entry 16, just past the given size, shows whether the
    // bound is kept.
    EXPECT_EQ(zq_fill_in_fastmap(16, small, nullptr), 1);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(small[i], 1);
    EXPECT_EQ(small[16], 0);
}

TEST(Anchoring, AnchoredPatterns)
{
    struct Case {
        const char *pattern;
        int anchored;
    };
    // An alternation is anchored only if every branch is, and a repetition only if it must occur
    // at least once: (^a){1,2} is anchored, (^a){0,2} is not.
    const Case cases[] = {
        {"^a|^b", 1}, {"(^a)+", 1},     {"(^a){1,2}", 1}, {"^a|b", 0},   {"(^a)*", 0},
        {"(^a)?", 0}, {"(^a){0,2}", 0}, {"a^", 0},        {"", 0},       {"^", 1},
        {"^*", 0},    {"b|^a", 0},      {"^a|^b|^c", 1},  {"((^))x", 1}, {"$^", 0},
    };
    for (const Case &c : cases) {
        Analysed a(c.pattern);
        EXPECT_EQ(zq_is_anchored_p(a.tree), c.anchored) << c.pattern;
    }
}

// ---------------------------------------------------------------------
// Long and deep trees
// ---------------------------------------------------------------------

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(AnalyzeLong, LongChainsAndDeepNesting)
{
    std::string alternatives = "(w)";
    // Every third branch holds a group, which with (w) makes 6667 groups, so the slot array has to
    // grow many times.
    for (int i = 1; i < 20000; ++i)
        alternatives += i % 3 ? "|ab" : "|(c)d";
    std::string literal = repeat("x", 50000) + "(y)" + repeat("z", 50000);
    // One less than the limit, because the (b) inside the innermost parentheses opens one more
    // level and so reaches ZQ_MAX_NESTING exactly.
    const int deep = ZQ_MAX_NESTING - 1;
    const std::string patterns[] = {
        literal,
        alternatives,
        repeat("(", ZQ_MAX_NESTING) + "a" + repeat(")", ZQ_MAX_NESTING),
        // Both children of every concatenation are groups.
        repeat("(", deep) + "a" + repeat("(b))", deep),
        repeat("(", deep) + "a" + repeat("|b)", deep),
        "a" + repeat("{1}", ZQ_MAX_NESTING),
    };
    for (const std::string &p : patterns) {
        zq_rexp_node_t *t = parse(p);
        ASSERT_NE(t, nullptr);
        expect_like_reference(p, t);
        unsigned char map[256] = {};
        // The answers are not compared here: the two calls only have to get through such trees on
        // the test's ordinary stack.
        zq_fill_in_fastmap(256, map, t);
        zq_is_anchored_p(t);
        zq_free_rexp(t);
    }
}

TEST(AnalyzeLong, FastmapAndAnchoringOverManyAlternatives)
{
    std::string p = "^a0";
    for (int i = 1; i < 20000; ++i)
        p += "|^" + std::string(1, static_cast<char>('a' + i % 26)) + "1";
    zq_rexp_node_t *t = parse(p);
    unsigned char map[256] = {};
    // Every branch starts with ^, which leaves the first byte open, so the map is full although
    // the pattern is anchored.
    EXPECT_EQ(zq_fill_in_fastmap(256, map, t), 1);
    EXPECT_EQ(zq_is_anchored_p(t), 1);
    zq_free_rexp(t);

    p = "a";
    for (int i = 1; i < 20000; ++i)
        p += "|" + std::string(1, static_cast<char>('a' + i % 26)) + "x";
    t = parse(p);
    // The first call set every entry and filling never clears one, so without this the letters
    // could not be told apart from the rest.
    memset(map, 0, sizeof map);
    EXPECT_EQ(zq_fill_in_fastmap(256, map, t), 0);
    EXPECT_EQ(marked(map), "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(zq_is_anchored_p(t), 0);
    zq_free_rexp(t);
}

} // namespace
