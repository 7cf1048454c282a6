// SPDX-License-Identifier: MIT
/*
 * zqnode.cpp - expression tree nodes: construction, sharing by reference
 * count, deep copy, structural equality and hashing.
 *
 * Trees come from patterns, and patterns can be long: a literal of n bytes
 * is a chain of n concatenations leaning right, a list of n alternatives a
 * chain leaning left.  No walk here recurses once per element of such a
 * chain.  Each walk loops along the direction the chain continues in and
 * recurses only into the other child, so its depth follows the nesting of
 * groups and repetitions, which the parser bounds.
 */
#include <string.h>

#include "syntax/zqsyntax.h"

/* ------------------------------------------------------------------ */
/* Constructors                                                         */
/* ------------------------------------------------------------------ */

extern "C" zq_rexp_node_t *rexp_node(zq_rexp_node_type_t type)
{
    zq_rexp_node_t *node = zq_new_zeroed<zq_rexp_node_t>();
    if (!node)
        return nullptr;
    node->refs = 1;
    node->type = type;
    node->id = -1;
    return node;
}

extern "C" zq_rexp_node_t *zq_mk_r_cset(zq_rexp_node_type_t type, int cset_size, zq_bitset_t cset)
{
    zq_rexp_node_t *node = rexp_node(type);
    if (!node)
        return nullptr;
    node->cset_size = cset_size;
    node->cset = cset;
    return node;
}

extern "C" zq_rexp_node_t *zq_mk_r_int(zq_rexp_node_type_t type, int iv)
{
    zq_rexp_node_t *node = rexp_node(type);
    if (!node)
        return nullptr;
    node->iv = iv;
    return node;
}

extern "C" zq_rexp_node_t *zq_mk_r_binop(zq_rexp_node_type_t type, zq_rexp_node_t *left,
                                         zq_rexp_node_t *right)
{
    zq_rexp_node_t *node = rexp_node(type);
    if (!node)
        return nullptr;
    node->left = left;
    node->right = right;
    return node;
}

extern "C" zq_rexp_node_t *zq_mk_r_monop(zq_rexp_node_type_t type, zq_rexp_node_t *child)
{
    return zq_mk_r_binop(type, child, nullptr);
}

/* ------------------------------------------------------------------ */
/* Walking direction                                                    */
/* ------------------------------------------------------------------ */

static bool zq_leaf_p(const zq_rexp_node_t *node)
{
    return !node->left && !node->right;
}

/* Which child a loop should follow: the one that continues a chain of the
 * node's own kind.  Concatenations lean right and alternations left, but
 * hand-built trees may lean either way, so the shape decides, not the
 * type.  When neither side (or both) continues the chain, a leaf is never
 * worth following; otherwise the right side is. */
extern "C" int zq_rexp_chain_left_p(const zq_rexp_node_t *node)
{
    const zq_rexp_node_t *left = node->left;
    const zq_rexp_node_t *right = node->right;
    if (!right)
        return 1;
    if (!left)
        return 0;
    bool left_chain = left->type == node->type;
    bool right_chain = right->type == node->type;
    if (left_chain != right_chain)
        return left_chain;
    return zq_leaf_p(right) && !zq_leaf_p(left);
}

/* ------------------------------------------------------------------ */
/* Sharing                                                              */
/* ------------------------------------------------------------------ */

/* Counts change atomically: the automata of several threads hold
 * references to the nodes of one shared pattern. */
static inline bool zq_drop_reference(zq_rexp_node_t *node)
{
    return __atomic_sub_fetch(&node->refs, 1, __ATOMIC_ACQ_REL) == 0;
}

extern "C" zq_rexp_node_t *zq_save_rexp(zq_rexp_node_t *node)
{
    if (node)
        __atomic_add_fetch(&node->refs, 1, __ATOMIC_RELAXED);
    return node;
}

/* A node whose count drops to 0 gives up its set at once, and the set
 * field, unused from then on, links it into the list of nodes still to be
 * taken apart.  Freeing therefore needs neither stack depth nor memory. */
static void zq_retire_node(zq_rexp_node_t *node, zq_rexp_node_t **pending)
{
    zq_free_cset(node->cset);
    node->cset = reinterpret_cast<zq_bitset_t>(*pending);
    *pending = node;
}

static void zq_release_child(zq_rexp_node_t *child, zq_rexp_node_t **pending)
{
    if (child && zq_drop_reference(child))
        zq_retire_node(child, pending);
}

extern "C" void zq_free_rexp(zq_rexp_node_t *node)
{
    if (!node || !zq_drop_reference(node))
        return;
    zq_rexp_node_t *pending = nullptr;
    zq_retire_node(node, &pending);
    while (pending) {
        zq_rexp_node_t *next = pending;
        pending = reinterpret_cast<zq_rexp_node_t *>(next->cset);
        zq_release_child(next->left, &pending);
        zq_release_child(next->right, &pending);
        zq_release_child(next->simplified, &pending);
        zq_free(next);
    }
}

/* ------------------------------------------------------------------ */
/* Copy                                                                 */
/* ------------------------------------------------------------------ */

/* The node itself without its children. */
static zq_rexp_node_t *zq_copy_one(int cset_size, const zq_rexp_node_t *src)
{
    zq_rexp_node_t *copy = rexp_node(src->type);
    if (!copy)
        return nullptr;
    if (src->cset) {
        copy->cset = zq_copy_cset(cset_size, src->cset);
        if (!copy->cset) {
            zq_free_rexp(copy);
            return nullptr;
        }
        /* Recorded so that a copy equals its source and hashes the same. */
        copy->cset_size = cset_size;
    }
    copy->iv = src->iv;
    copy->iv2 = src->iv2;
    return copy;
}

extern "C" zq_rexp_node_t *zq_copy_rexp(int cset_size, zq_rexp_node_t *node)
{
    zq_rexp_node_t *root = nullptr;
    zq_rexp_node_t **slot = &root;
    while (node) {
        zq_rexp_node_t *copy = zq_copy_one(cset_size, node);
        if (!copy)
            goto failed;
        *slot = copy;
        if (zq_rexp_chain_left_p(node)) {
            if (node->right && !(copy->right = zq_copy_rexp(cset_size, node->right)))
                goto failed;
            slot = &copy->left;
            node = node->left;
        } else {
            if (node->left && !(copy->left = zq_copy_rexp(cset_size, node->left)))
                goto failed;
            slot = &copy->right;
            node = node->right;
        }
    }
    return root;

failed:
    /* Everything made so far hangs under root. */
    zq_free_rexp(root);
    return nullptr;
}

/* ------------------------------------------------------------------ */
/* Equality                                                             */
/* ------------------------------------------------------------------ */

extern "C" int zq_rexp_equal(zq_rexp_node_t *a, zq_rexp_node_t *b)
{
    for (;;) {
        if (a == b)
            return 1;
        if (!a || !b || a->type != b->type)
            return 0;
        switch (a->type) {
        case r_cset:
            if (a->cset_size != b->cset_size)
                return 0;
            if (!a->cset || !b->cset)
                return !a->cset && !b->cset;
            return zq_bitset_is_equal(a->cset_size, a->cset, b->cset);
        case r_concat:
        case r_alternate:
            /* Both pairs must be equal; which one is compared first makes
             * no difference to the answer, so the loop takes the chain. */
            if (zq_rexp_chain_left_p(a)) {
                if (!zq_rexp_equal(a->right, b->right))
                    return 0;
                a = a->left;
                b = b->left;
            } else {
                if (!zq_rexp_equal(a->left, b->left))
                    return 0;
                a = a->right;
                b = b->right;
            }
            break;
        case r_opt:
        case r_star:
        case r_plus:
            a = a->left;
            b = b->left;
            break;
        case r_interval:
            if (a->iv != b->iv || a->iv2 != b->iv2)
                return 0;
            a = a->left;
            b = b->left;
            break;
        case r_parens:
            if (a->iv != b->iv)
                return 0;
            a = a->left;
            b = b->left;
            break;
        case r_conext:
            return a->iv == b->iv;
        default:
            return 0;
        }
    }
}

/* ------------------------------------------------------------------ */
/* Hash                                                                 */
/* ------------------------------------------------------------------ */

/*
 * For a node N with seed s:
 *   h1 = 9 s + H(left, s)
 *   h2 = 9 h1 + H(right, h1)
 *   H(N, s) = the steps h = 9 h + field over the set hash, iv, iv2, type,
 *             id, len and observed, starting from h2
 *           = 9^7 h2 + tail(N)
 * where tail(N) is those steps started from 0.  Along a right-leaning
 * chain H(N, s) is therefore 9^7 H(right, h1) + 9^8 h1 + tail(N): an
 * affine function of the right child's hash, folded as the loop goes
 * down.  Along a left-leaning chain every node passes its own seed to its
 * left child, so the seed is known all the way down, but each node needs
 * its left child's hash before it can seed its right child: the chain's
 * nodes are listed on the way down and folded on the way back up.  The
 * tree itself is only read, since other threads may be hashing it too.
 */
static const uint32_t zq_pow9_7 = 4782969u;
static const uint32_t zq_pow9_8 = 43046721u;

static uint32_t zq_hash_tail(const zq_rexp_node_t *node)
{
    uint32_t h =
        node->cset ? static_cast<uint32_t>(zq_bitset_hash(node->cset_size, node->cset)) : 0;
    h = 9 * h + static_cast<uint32_t>(node->iv);
    h = 9 * h + static_cast<uint32_t>(node->iv2);
    h = 9 * h + static_cast<uint32_t>(node->type);
    h = 9 * h + static_cast<uint32_t>(node->id);
    h = 9 * h + static_cast<uint32_t>(node->len);
    h = 9 * h + static_cast<uint32_t>(node->observed);
    return h;
}

static uint32_t zq_hash_walk(zq_rexp_node_t *node, uint32_t seed);

/* Folds one chain node over the hash h of its left child. */
static inline uint32_t zq_hash_fold_left(zq_rexp_node_t *parent, uint32_t seed, uint32_t h)
{
    uint32_t h1 = 9 * seed + h;
    uint32_t h2 = 9 * h1 + zq_hash_walk(parent->right, h1);
    return zq_pow9_7 * h2 + zq_hash_tail(parent);
}

static uint32_t zq_hash_left_chain(zq_rexp_node_t *node, uint32_t seed)
{
    /* The chain's nodes, top first: on the stack for most chains, on the
     * heap for long ones.  Without memory the chain is walked again from
     * the top for each node, which is slow but gives the same hash. */
    zq_rexp_node_t *local[256];
    zq_rexp_node_t **chain = local;
    size_t capacity = sizeof local / sizeof local[0];
    size_t count = 0;
    bool listed = true;
    zq_rexp_node_t *top = node;
    while (node && zq_rexp_chain_left_p(node)) {
        if (listed && count == capacity) {
            void *grown = chain == local ? zq_malloc(2 * capacity * sizeof *chain)
                                         : zq_realloc(chain, 2 * capacity * sizeof *chain);
            if (!grown) {
                listed = false;
            } else {
                if (chain == local)
                    memcpy(grown, local, sizeof local);
                chain = static_cast<zq_rexp_node_t **>(grown);
                capacity *= 2;
            }
        }
        if (listed)
            chain[count] = node;
        ++count;
        node = node->left;
    }
    uint32_t h = zq_hash_walk(node, seed);
    for (size_t i = count; i-- > 0;) {
        zq_rexp_node_t *parent = chain[0];
        if (listed) {
            parent = chain[i];
        } else {
            parent = top;
            for (size_t k = 0; k < i; ++k)
                parent = parent->left;
        }
        h = zq_hash_fold_left(parent, seed, h);
    }
    if (chain != local)
        zq_free(chain);
    return h;
}

static uint32_t zq_hash_walk(zq_rexp_node_t *node, uint32_t seed)
{
    /* The hash of the whole is mul * H(node, seed) + add. */
    uint32_t mul = 1;
    uint32_t add = 0;
    while (node) {
        if (zq_rexp_chain_left_p(node))
            return mul * zq_hash_left_chain(node, seed) + add;
        uint32_t h1 = 9 * seed + zq_hash_walk(node->left, seed);
        add += mul * (zq_pow9_8 * h1 + zq_hash_tail(node));
        mul *= zq_pow9_7;
        seed = h1;
        node = node->right;
    }
    return add;
}

extern "C" uint32_t zq_rexp_hash(zq_rexp_node_t *node, uint32_t seed)
{
    return zq_hash_walk(node, seed);
}

/* Nodes of n, counted up to limit; chains by a loop, the other side of a
 * chain's link by a call, as deep as the groups nest. */
long zq_rexp_count_nodes(const zq_rexp_node_t *n, long limit)
{
    long size = 0;
    while (n && size < limit) {
        ++size;
        if (n->left && n->right) {
            const bool chain_left = zq_rexp_chain_left_p(n);
            size += zq_rexp_count_nodes(chain_left ? n->right : n->left, limit - size);
            n = chain_left ? n->left : n->right;
        } else {
            n = n->left ? n->left : n->right;
        }
    }
    return size;
}
