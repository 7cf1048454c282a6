// SPDX-License-Identifier: MIT
// Expression nodes: construction, reference counts, copy, equality, hash,
// and walks over trees far longer than the stack could recurse through.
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

// ---------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------

zq_rexp_node_t *set_of(const std::string &members, int size = 256)
{
    zq_bitset_t set = zq_cset(size);
    // The loop variable is unsigned so that bytes above 127 do not give a negative index. A member
    // must be below size: with size 128 the set has 4 words, and 'a' (97) lands in word 3, bit 1.
    for (unsigned char c : members)
        set[c / 32] |= zq_subset_singletons[c % 32];
    // The node takes over the set, so callers of the builders free the tree and not its parts.
    return zq_mk_r_cset(r_cset, size, set);
}

zq_rexp_node_t *ch(char c)
{
    return set_of(std::string(1, c));
}

// Both operands now belong to the new node. To put one subtree in two places, pass zq_save_rexp of
// it for the second, or it would be released twice.
zq_rexp_node_t *cat(zq_rexp_node_t *a, zq_rexp_node_t *b)
{
    return zq_mk_r_binop(r_concat, a, b);
}

zq_rexp_node_t *alt(zq_rexp_node_t *a, zq_rexp_node_t *b)
{
    return zq_mk_r_binop(r_alternate, a, b);
}

// The bounds go in after construction because zq_mk_r_monop takes just the type and the operand.
// iv holds the minimum and iv2 the maximum.
zq_rexp_node_t *interval(zq_rexp_node_t *a, int min, int max)
{
    zq_rexp_node_t *n = zq_mk_r_monop(r_interval, a);
    n->iv = min;
    n->iv2 = max;
    return n;
}

// For a group, iv is the group number, whereas in an interval the same field is the minimum; the
// node's type decides how to read it.
zq_rexp_node_t *group(int number, zq_rexp_node_t *a)
{
    zq_rexp_node_t *n = zq_mk_r_monop(r_parens, a);
    n->iv = number;
    return n;
}

zq_rexp_node_t *ctx(char c)
{
    return zq_mk_r_int(r_conext, c);
}

// The caller owns the returned tree. A failed parse is reported but does not stop the test, since
// EXPECT_EQ lets the helper go on to its return.
zq_rexp_node_t *parse(const std::string &pattern, uint32_t syntax = ZQ_SYNTAX_ERE_DEFAULT)
{
    zq_rexp_node_t *tree = nullptr;
    int rc = zq_parse(&tree, reinterpret_cast<const unsigned char *>(pattern.data()),
                      static_cast<int>(pattern.size()), syntax, 256, nullptr);
    EXPECT_EQ(rc, 0) << pattern;
    return tree;
}

// Runs body on a thread with a stack big enough for the plain recursive
// definitions used as references below.
void with_big_stack(const std::function<void()> &body)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // This asks for 1 GiB. reference_hash goes one call deeper for each level of the tree, and the
    // long chains below have up to 100000 levels.
    pthread_attr_setstacksize(&attr, size_t(1) << 30);
    pthread_t thread;
    // pthread_create wants a plain function pointer, so the lambda captures nothing and body
    // reaches it through the void pointer.
    auto run = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    // Passing the address of body works because the join below keeps this function, and so the
    // reference, alive until the thread ends. The const_cast serves only to get through the void
    // pointer; run casts the const back.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&body)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The hash by its recursive definition.
uint32_t reference_hash(const zq_rexp_node_t *n, uint32_t seed)
{
    // A missing child counts as 0 whatever the seed.
    if (!n)
        return 0;
    // The left child is hashed with the caller's seed, but the right child with the running value,
    // so swapping the children normally changes the result. A leaf with seed 1 starts as 9 * 1 + 0
    // = 9, then 9 * 9 + 0 = 81, before its set is mixed in. Arithmetic wraps modulo 2 to the 32.
    uint32_t h = 9 * seed + reference_hash(n->left, seed);
    h = 9 * h + reference_hash(n->right, h);
    h = 9 * h + static_cast<uint32_t>(n->cset ? zq_bitset_hash(n->cset_size, n->cset) : 0);
    // The order of this list is part of the definition, as each field is multiplied by 9 once more
    // for every field after it. refs, simplified and unfa take no part.
    for (int32_t field : {n->iv, n->iv2, n->type, n->id, n->len, n->observed})
        h = 9 * h + static_cast<uint32_t>(field);
    return h;
}

// Every child pointer of the tree, in a fixed order, to check that a walk
// left the tree exactly as it found it.
std::vector<const void *> shape(const zq_rexp_node_t *root)
{
    std::vector<const void *> out;
    // An explicit stack replaces recursion, so depth costs heap and not call stack. A shared node
    // is listed again each time it is reached.
    std::vector<const zq_rexp_node_t *> todo{root};
    while (!todo.empty()) {
        const zq_rexp_node_t *n = todo.back();
        todo.pop_back();
        // Nulls are recorded too, so a child that was lost or moved to the other side changes the
        // list.
        out.push_back(n);
        if (!n)
            continue;
        out.push_back(n->cset);
        // len is stored as a pointer value so that one vector can hold it beside the addresses; a
        // walk that changed len without restoring it would show up.
        out.push_back(reinterpret_cast<const void *>(static_cast<intptr_t>(n->len)));
        // Right goes on first so that left comes off first, giving the order node, left subtree,
        // right subtree.
        todo.push_back(n->right);
        todo.push_back(n->left);
    }
    return out;
}

// ---------------------------------------------------------------------
// Construction and sharing
// ---------------------------------------------------------------------

TEST(Node, ConstructorsFillTheRecord)
{
    zq_rexp_node_t *n = rexp_node(r_star);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->refs, 1);
    EXPECT_EQ(n->type, r_star);
    EXPECT_EQ(n->cset_size, 0);
    EXPECT_EQ(n->cset, nullptr);
    EXPECT_EQ(n->iv, 0);
    EXPECT_EQ(n->iv2, 0);
    EXPECT_EQ(n->left, nullptr);
    EXPECT_EQ(n->right, nullptr);
    EXPECT_EQ(n->id, -1);
    EXPECT_EQ(n->len, 0);
    EXPECT_EQ(n->observed, 0);
    EXPECT_EQ(n->simplified, nullptr);
    EXPECT_EQ(n->unfa, nullptr);
    zq_free_rexp(n);

    zq_bitset_t set = zq_cset(256);
    zq_rexp_node_t *c = zq_mk_r_cset(r_cset, 256, set);
    EXPECT_EQ(c->cset, set);
    EXPECT_EQ(c->cset_size, 256);
    zq_rexp_node_t *i = zq_mk_r_int(r_conext, '$');
    EXPECT_EQ(i->iv, '$');
    EXPECT_EQ(i->type, r_conext);
    zq_rexp_node_t *b = zq_mk_r_binop(r_alternate, c, i);
    EXPECT_EQ(b->left, c);
    EXPECT_EQ(b->right, i);
    EXPECT_EQ(c->refs, 1) << "constructors take over the references passed in";
    zq_rexp_node_t *m = zq_mk_r_monop(r_plus, b);
    EXPECT_EQ(m->left, b);
    EXPECT_EQ(m->right, nullptr);
    // m owns b, b owns c and i, and c owns set, so this one call releases them all.
    zq_free_rexp(m);
}

TEST(Node, FailedConstructorLeavesTheArgumentsToTheCaller)
{
    zq_rexp_node_t *a = ch('a');
    zq_rexp_node_t *b = ch('b');
    zq_bitset_t set = zq_cset(256);
    {
        // a, b and set were made before the guard, so the first allocation inside its scope
        // belongs to the constructor under test. Each block has its own guard, which starts the
        // count afresh.
        zqtest::FailNth guard(1);
        EXPECT_EQ(zq_mk_r_binop(r_concat, a, b), nullptr);
    }
    {
        zqtest::FailNth guard(1);
        EXPECT_EQ(zq_mk_r_cset(r_cset, 256, set), nullptr);
    }
    {
        zqtest::FailNth guard(1);
        EXPECT_EQ(zq_mk_r_monop(r_star, a), nullptr);
    }
    {
        zqtest::FailNth guard(1);
        EXPECT_EQ(zq_mk_r_int(r_conext, '^'), nullptr);
    }
    // a was passed to two failed constructors and still has its single reference: they neither
    // released it nor added one. The frees below are therefore the caller's duty.
    EXPECT_EQ(a->refs, 1);
    zq_free_cset(set);
    zq_free_rexp(a);
    zq_free_rexp(b);
}

TEST(Node, SaveAndFreeCountReferences)
{
    EXPECT_EQ(zq_save_rexp(nullptr), nullptr);
    zq_free_rexp(nullptr);

    zq_rexp_node_t *shared = ch('s');
    zq_rexp_node_t *p1 = cat(ch('x'), zq_save_rexp(shared));
    zq_rexp_node_t *p2 = alt(zq_save_rexp(shared), ch('y'));
    // One reference is held by this test and one by each parent.
    EXPECT_EQ(shared->refs, 3);

    EXPECT_EQ(zq_save_rexp(p1), p1);
    zq_free_rexp(p1);
    EXPECT_EQ(p1->refs, 1) << "saved once, freed once: still there";
    // This drops the last reference to p1, so the node goes and gives up its hold on its children:
    // shared falls from 3 to 2, and the x leaf is released with it.
    zq_free_rexp(p1);
    EXPECT_EQ(shared->refs, 2) << "the child lost the parent's reference";
    zq_free_rexp(p2);
    EXPECT_EQ(shared->refs, 1);
    EXPECT_EQ(zqtest::sexpr(shared), "s");
    zq_free_rexp(shared);
}

TEST(Node, FreeReleasesTheSimplifiedMemoButNotTheAutomaton)
{
    zq_rexp_node_t *memo = ch('m');
    zq_rexp_node_t *n = group(1, ch('a'));
    // The memo now has two references, the test's and the node's. Freeing n must give back exactly
    // one, which leaves the 1 checked below.
    n->simplified = zq_save_rexp(memo);
    // Not a reference: freeing the node must not touch it.
    n->unfa = reinterpret_cast<zq_unfa_t *>(0x10);
    zq_free_rexp(n);
    EXPECT_EQ(memo->refs, 1);
    zq_free_rexp(memo);
}

// ---------------------------------------------------------------------
// Equality
// ---------------------------------------------------------------------

TEST(Node, StructuralEquality)
{
    struct Pair {
        const char *what;
        zq_rexp_node_t *a;
        zq_rexp_node_t *b;
        int equal;
    };
    // These nodes have a type that equality does not recognise. Two of them compare unequal even
    // with the same fields, and only a node compared with itself is equal, hence odd3 on both
    // sides of its row.
    zq_rexp_node_t *odd1 = rexp_node(9);
    zq_rexp_node_t *odd2 = rexp_node(9);
    zq_rexp_node_t *odd3 = rexp_node(9);
    zq_rexp_node_t *analysed = cat(ch('a'), group(1, ch('b')));
    analysed->id = 7;
    analysed->len = 2;
    analysed->observed = 1;
    // This count does not match any real owners; it is there to show that equality ignores refs.
    // It has to go back to 1 before the tree is freed.
    analysed->refs = 5;
    Pair pairs[] = {
        {"null, null", nullptr, nullptr, 1},
        {"node, null", ch('a'), nullptr, 0},
        {"null, node", nullptr, ch('a'), 0},
        {"same members", set_of("ab"), set_of("ba"), 1},
        {"other members", set_of("ab"), set_of("ac"), 0},
        {"other set size", set_of("a", 256), set_of("a", 128), 0},
        {"types differ", zq_mk_r_monop(r_star, ch('a')), zq_mk_r_monop(r_plus, ch('a')), 0},
        {"star", zq_mk_r_monop(r_star, ch('a')), zq_mk_r_monop(r_star, ch('a')), 1},
        {"opt operands differ", zq_mk_r_monop(r_opt, ch('a')), zq_mk_r_monop(r_opt, ch('b')), 0},
        {"interval over a and b", interval(ch('a'), 2, 3), interval(ch('b'), 2, 3), 0},
        {"interval over equal operands", interval(ch('a'), 2, 3), interval(ch('a'), 2, 3), 1},
        {"interval minimum", interval(ch('a'), 1, 3), interval(ch('a'), 2, 3), 0},
        {"interval maximum", interval(ch('a'), 2, 4), interval(ch('a'), 2, 3), 0},
        {"group number", group(1, ch('a')), group(2, ch('a')), 0},
        {"group", group(1, ch('a')), group(1, ch('a')), 1},
        {"context", ctx('^'), ctx('^'), 1},
        {"^ and $", ctx('^'), ctx('$'), 0},
        {"concat left", cat(ch('a'), ch('b')), cat(ch('x'), ch('b')), 0},
        {"concat right", cat(ch('a'), ch('b')), cat(ch('a'), ch('x')), 0},
        {"empty child", cat(ch('a'), nullptr), cat(ch('a'), ch('b')), 0},
        {"alternation", alt(ch('a'), nullptr), alt(ch('a'), nullptr), 1},
        {"alternation right", alt(ch('a'), ch('b')), alt(ch('a'), ch('c')), 0},
        {"analysis facts and counts are ignored", analysed, cat(ch('a'), group(1, ch('b'))), 1},
        {"unknown type", odd1, odd2, 0},
        {"unknown type, same node", odd3, odd3, 1},
    };
    for (const Pair &p : pairs) {
        EXPECT_EQ(zq_rexp_equal(p.a, p.b), p.equal) << p.what;
        // Swapping the operands checks that the answer does not depend on which side is walked
        // first.
        EXPECT_EQ(zq_rexp_equal(p.b, p.a), p.equal) << p.what << " (swapped)";
    }
    // With the count left at 5, the free below would only lower it to 4 and the tree would leak.
    analysed->refs = 1;
    for (const Pair &p : pairs) {
        // This skips the row of two nulls and the row with odd3 on both sides, which would
        // otherwise be freed twice; odd3 is released once after the loop.
        if (p.a == p.b)
            continue;
        zq_free_rexp(p.a);
        zq_free_rexp(p.b);
    }
    zq_free_rexp(odd3);
}

TEST(Node, EqualityOfParsedTrees)
{
    const char *const patterns[] = {"ab|cd", "(a(b)*){2,3}c", "([^a-z])x\\1|$", "a|b|c|d"};
    for (const char *p : patterns) {
        zq_rexp_node_t *x = parse(p);
        zq_rexp_node_t *y = parse(p);
        EXPECT_EQ(zq_rexp_equal(x, y), 1) << p;
        zq_free_rexp(x);
        zq_free_rexp(y);
    }
    // The trees differ in a single leaf inside the chain of alternatives, so comparing just the
    // ends would miss it.
    zq_rexp_node_t *x = parse("a|b|c|d");
    zq_rexp_node_t *y = parse("a|b|x|d");
    EXPECT_EQ(zq_rexp_equal(x, y), 0);
    zq_free_rexp(x);
    zq_free_rexp(y);
}

// ---------------------------------------------------------------------
// Hash
// ---------------------------------------------------------------------

TEST(Node, HashValues)
{
    zq_rexp_node_t *a = ch('a');
    // The values are pinned as numbers, so a change made to both the hash and the reference
    // definition below would still be noticed.
    EXPECT_EQ(zq_rexp_hash(a, 0), 51549696u);
    // cat takes over a, so freeing ab at the end releases both leaves.
    zq_rexp_node_t *ab = cat(a, ch('b'));
    EXPECT_EQ(zq_rexp_hash(ab, 0), 339809393u);
    EXPECT_EQ(zq_rexp_hash(nullptr, 12345), 0u);
    // The analysis facts take part.
    uint32_t before = zq_rexp_hash(ab, 0);
    ab->len = 2;
    // By the recursive definition only observed is mixed in after len, so going from 0 to 2 adds 2
    // * 9 = 18 to the hash. The change cannot cancel out.
    EXPECT_NE(zq_rexp_hash(ab, 0), before);
    zq_free_rexp(ab);
}

// Trees of every shape the walks treat differently, hashed against the
// recursive definition with several seeds.
TEST(Node, HashMatchesTheRecursiveDefinition)
{
    std::vector<zq_rexp_node_t *> trees;
    const char *const patterns[] = {
        "abc",        "a|b|c",        "(ab|cd)*e{2,3}", "((a)(b))|((c)|d)e",
        "x(y(z(w)))", "((((a)b)c)d)", "a|(b|(c|(d)))",  "([a-z])+\\1?$|^q",
        "",
    };
    for (const char *p : patterns)
        trees.push_back(parse(p));
    // Hand-built chains leaning the other way, and a tree that shares a
    // node between its two sides.
    zq_rexp_node_t *left_concat = ch('a');
    // Each step makes the chain so far the left child, giving ten concatenations nested to the
    // left with 'a' at the bottom.
    for (char c = 'b'; c <= 'k'; ++c)
        left_concat = cat(left_concat, ch(c));
    trees.push_back(left_concat);
    zq_rexp_node_t *right_alt = ch('k');
    // Here the chain so far becomes the right child, so the nesting runs to the right and 'k' is
    // at the bottom.
    for (char c = 'a'; c < 'k'; ++c)
        right_alt = alt(ch(c), right_alt);
    trees.push_back(right_alt);
    zq_rexp_node_t *inner = alt(alt(ch('p'), ch('q')), ch('r'));
    // inner appears three times. The first use hands over its original reference and the other two
    // add their own, so freeing the outer tree once brings the count to 0.
    trees.push_back(alt(alt(inner, zq_save_rexp(inner)), cat(zq_save_rexp(inner), ch('s'))));
    zq_rexp_node_t *facts = parse("(a|b)(c|d)|e");
    // Values other than the defaults go on the root and both its children, so a walk that skipped
    // these fields at an inner node would give a different hash.
    for (zq_rexp_node_t *n : {facts, facts->left, facts->right})
        n->id = 3, n->len = 2, n->observed = 1;
    trees.push_back(facts);

    for (zq_rexp_node_t *t : trees) {
        // Taken before hashing, this is compared after the four seeds, so a walk that relinks
        // nodes on its way must have put them back.
        std::vector<const void *> before = shape(t);
        for (uint32_t seed : {0u, 1u, 12345u, 0xFFFFFFFFu})
            EXPECT_EQ(zq_rexp_hash(t, seed), reference_hash(t, seed)) << zqtest::sexpr(t);
        EXPECT_EQ(shape(t), before) << "hash changed the tree " << zqtest::sexpr(t);
    }
    for (zq_rexp_node_t *t : trees)
        zq_free_rexp(t);
}

// ---------------------------------------------------------------------
// Copy
// ---------------------------------------------------------------------

TEST(Node, CopyIsDeepEqualAndHashesTheSame)
{
    zq_rexp_node_t *src = parse("(a|[b-d]){2,5}x*\\1|^y$");
    zq_rexp_node_t *copy = zq_copy_rexp(256, src);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src);
    EXPECT_EQ(zq_rexp_equal(copy, src), 1);
    // The hash also mixes in id, len and observed, so this relies on the parsed tree still having
    // the values a fresh copy starts with. Sets count by content, not by address.
    EXPECT_EQ(zq_rexp_hash(copy, 7), zq_rexp_hash(src, 7));
    EXPECT_EQ(zqtest::sexpr(copy), zqtest::sexpr(src));
    EXPECT_EQ(zq_copy_rexp(256, nullptr), nullptr);

    // The interval keeps both bounds; the set belongs to the copy alone.
    zq_rexp_node_t *iv = copy->left->left;
    ASSERT_EQ(iv->type, r_interval);
    EXPECT_EQ(iv->iv, 2);
    EXPECT_EQ(iv->iv2, 5);
    // The path goes from the alternation to its left branch, past the interval to the rest of the
    // concatenation, then to the star and its operand x. The next line stops the test if the
    // parser nests the tree differently.
    zq_rexp_node_t *x = copy->left->right->left->left;
    ASSERT_EQ(zqtest::sexpr(x), "x");
    EXPECT_EQ(x->cset_size, 256);
    EXPECT_NE(x->cset, src->left->right->left->left->cset);
    // This writes into the copy's set, and the source must still print as x; a shared set would
    // change both.
    x->cset[0] = 1;
    EXPECT_EQ(zqtest::sexpr(src->left->right->left->left), "x");
    zq_free_rexp(copy);
    zq_free_rexp(src);
}

TEST(Node, CopyStartsFreshAndUnshares)
{
    zq_rexp_node_t *shared = ch('s');
    // The same node stands on both sides, which gives it two references.
    zq_rexp_node_t *src = cat(shared, zq_save_rexp(shared));
    src->id = 4;
    src->len = 2;
    src->observed = 1;
    src->refs = 3;
    // src owns this memo. The copy must not take it along, and freeing src releases it.
    src->simplified = ch('z');
    zq_rexp_node_t *copy = zq_copy_rexp(256, src);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->refs, 1);
    EXPECT_EQ(copy->id, -1);
    EXPECT_EQ(copy->len, 0);
    EXPECT_EQ(copy->observed, 0);
    EXPECT_EQ(copy->simplified, nullptr);
    EXPECT_EQ(copy->unfa, nullptr);
    EXPECT_NE(copy->left, copy->right) << "a shared subtree becomes two copies";
    EXPECT_EQ(copy->left->refs, 1);
    zq_free_rexp(copy);
    // The count of 3 was set by hand and has no owners behind it, so it is reset to let the next
    // free really release the tree.
    src->refs = 1;
    zq_free_rexp(src);
}

TEST(Node, CopyFailsCleanlyAtEveryAllocation)
{
    zq_rexp_node_t *src = parse("(ab|c)*d{2}[x-z]|\\<e");
    long fired = zqtest::sweep_alloc_failures([&](long k) {
        // The guard makes allocation k fail. Each k below the number the copy needs stops it at a
        // later point, and a k beyond that number never fires, so the copy must then be complete.
        zqtest::FailNth guard(k);
        zq_rexp_node_t *copy = zq_copy_rexp(256, src);
        if (guard.fired()) {
            EXPECT_EQ(copy, nullptr) << "allocation " << k;
            // After a correct failure copy is null and this does nothing; it releases the tree if
            // the check above did not hold.
            zq_free_rexp(copy);
            return copy == nullptr;
        }
        EXPECT_EQ(zq_rexp_equal(copy, src), 1);
        zq_free_rexp(copy);
        return true;
    });
    EXPECT_GE(fired, 20); // 13 nodes, 7 sets
    zq_free_rexp(src);
}

// ---------------------------------------------------------------------
// Long chains: every walk must loop along them
// ---------------------------------------------------------------------

struct LongTree {
    const char *what;
    // A function and not a finished tree, so each long tree is built in its own turn of the loop
    // and freed before the next.
    std::function<zq_rexp_node_t *()> build;
};

// Builds n operators over n + 1 leaves, with z deepest. For n = 2 the result is b, then (a, z):
// later letters end up nearer the root. Letters run from a to t and start over.
zq_rexp_node_t *right_chain(int type, int n)
{
    zq_rexp_node_t *t = ch('z');
    for (int i = 0; i < n; ++i)
        t = zq_mk_r_binop(type, ch(static_cast<char>('a' + i % 20)), t);
    return t;
}

// The mirror image: for n = 2 it is ((z, a), b), so the depth is on the left.
zq_rexp_node_t *left_chain(int type, int n)
{
    zq_rexp_node_t *t = ch('z');
    for (int i = 0; i < n; ++i)
        t = zq_mk_r_binop(type, t, ch(static_cast<char>('a' + i % 20)));
    return t;
}

TEST(NodeLong, FreeCopyEqualAndHashOverLongChains)
{
    const LongTree trees[] = {
        {"100000-byte literal", [] { return parse(std::string(100000, 'q')); }},
        {"20000 alternatives",
         [] {
             // The pattern reads w|w0|w1 and so on up to w6, then w0 again: 20001 branches, most
             // of them short concatenations, so a walk meets a small subtree at nearly every step
             // of the chain.
             std::string p = "w";
             for (int i = 0; i < 20000; ++i)
                 p += "|w" + std::to_string(i % 7);
             return parse(p);
         }},
        {"alternatives of long words",
         [] {
             // This has 21 branches of 5000 bytes each, so long concatenations hang below a chain
             // of alternatives and a walk must loop along both kinds.
             std::string word(5000, 'k');
             std::string p = word;
             for (int i = 0; i < 20; ++i)
                 p += "|" + word;
             return parse(p);
         }},
        {"left-leaning concatenation", [] { return left_chain(r_concat, 100000); }},
        {"right-leaning alternation", [] { return right_chain(r_alternate, 100000); }},
    };
    for (const LongTree &lt : trees) {
        SCOPED_TRACE(lt.what);
        zq_rexp_node_t *t = lt.build();
        ASSERT_NE(t, nullptr);
        zq_rexp_node_t *copy = zq_copy_rexp(256, t);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(zq_rexp_equal(t, copy), 1);
        uint32_t h = zq_rexp_hash(t, 99);
        EXPECT_EQ(zq_rexp_hash(copy, 99), h);
        uint32_t expected = 0;
        // The library's hash ran on the normal stack above; only the recursive reference needs the
        // large one.
        with_big_stack([&] { expected = reference_hash(t, 99); });
        EXPECT_EQ(h, expected);
        // One differing leaf deep down is still found.
        zq_rexp_node_t *n = copy;
        // zq_rexp_chain_left_p tells which child continues the chain, so this follows the long
        // side down to a set leaf in trees leaning either way.
        while (n->type != r_cset)
            n = zq_rexp_chain_left_p(n) ? n->left : n->right;
        // Flipping a bit always changes the set, whatever it held, so the copy is sure to differ
        // from the original.
        n->cset[3] ^= 1;
        EXPECT_EQ(zq_rexp_equal(t, copy), 0);
        zq_free_rexp(copy);
        zq_free_rexp(t);
    }
}

TEST(NodeLong, CopyFailureDeepInALongChainReleasesEverything)
{
    zq_rexp_node_t *t = parse(std::string(100000, 'q'));
    {
        // With a node and a set for each byte and 99999 concatenations joining them, a full copy
        // takes 299999 allocations, so this one fails about halfway, with a large partial copy to
        // release.
        zqtest::FailNth guard(150000);
        EXPECT_EQ(zq_copy_rexp(256, t), nullptr);
        EXPECT_TRUE(guard.fired());
    }
    // The failed copy must have left the source whole, as it is walked and freed here.
    zq_free_rexp(t);
}

} // namespace
