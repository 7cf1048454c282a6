// SPDX-License-Identifier: MIT
/*
 * zqhash.cpp - the interning hash table.
 *
 * A table is a tree of 16-slot levels.  The root is embedded in its
 * owner's record; levels below it and all items are made and released
 * through the caller's rules, so each user decides where they live and
 * what equal keys are.  A slot holds either a chain of items or, when its
 * bit in subtable_bits is set, the next level down.
 */
#include <string.h>

#include "base/zqbase.h"

namespace
{

/* One mask per level.  Only the low nibble of each mask byte matters: the
 * four nibbles filter the hash's low four bits into the four terms of the
 * slot choice, so a slot depends on those four bits alone. */
const uint32_t zq_hash_masks[ZQ_HASH_MAX_DEPTH + 1] = {0x12488421u, 0x96699669u, 0xBE7DD7EBu,
                                                       0xFFFFFFFFu};

/* Chains this long or longer stay where they are. */
const int zq_hash_push_limit = 3;

int default_key_equal(void *stored_key, void *probe_key)
{
    return stored_key == probe_key;
}

void *default_make_table(zq_hash_rules_t *)
{
    return zq_malloc(sizeof(zq_hash_t));
}

void default_drop_table(zq_hash_t *level, zq_hash_rules_t *)
{
    zq_free(level);
}

zq_hash_item_t *default_make_item(zq_hash_rules_t *, void *key)
{
    zq_hash_item_t *item = zq_new_zeroed<zq_hash_item_t>();
    if (item)
        item->key = key;
    return item;
}

void default_drop_item(zq_hash_item_t *item, zq_hash_rules_t *)
{
    zq_free(item);
}

/* Null rules, and null fields of given rules, fall back to the defaults. */
int key_equal(zq_hash_rules_t *rules, void *stored_key, void *probe_key)
{
    return (rules && rules->key_equal) ? rules->key_equal(stored_key, probe_key)
                                       : default_key_equal(stored_key, probe_key);
}

void *make_table(zq_hash_rules_t *rules)
{
    return (rules && rules->make_table) ? rules->make_table(rules) : default_make_table(rules);
}

void drop_table(zq_hash_rules_t *rules, zq_hash_t *level)
{
    if (rules && rules->drop_table)
        rules->drop_table(level, rules);
    else
        default_drop_table(level, rules);
}

zq_hash_item_t *make_item(zq_hash_rules_t *rules, void *key)
{
    return (rules && rules->make_item) ? rules->make_item(rules, key)
                                       : default_make_item(rules, key);
}

void drop_item(zq_hash_rules_t *rules, zq_hash_item_t *item)
{
    if (rules && rules->drop_item)
        rules->drop_item(item, rules);
    else
        default_drop_item(item, rules);
}

inline bool holds_subtable(const zq_hash_t *level, uint32_t slot)
{
    return (level->subtable_bits & zq_subset_singletons[slot]) != 0;
}

/* The level whose chain a hash belongs in, with its depth and slot. */
struct place {
    zq_hash_t *level;
    int depth;
    uint32_t slot;
};

place walk(zq_hash_t *table, uint32_t hash)
{
    place p = {table, 0, zq_hash_slot(hash, 0)};
    while (holds_subtable(p.level, p.slot)) {
        p.level = static_cast<zq_hash_t *>(p.level->slots[p.slot]);
        ++p.depth;
        p.slot = zq_hash_slot(hash, p.depth);
    }
    return p;
}

zq_hash_item_t *scan_chain(const place &p, void *key, zq_hash_rules_t *rules)
{
    for (auto *item = static_cast<zq_hash_item_t *>(p.level->slots[p.slot]); item;
         item = item->chain_next)
        if (key_equal(rules, item->key, key))
            return item;
    return nullptr;
}

int chain_length(const zq_hash_item_t *item)
{
    int n = 0;
    for (; item; item = item->chain_next)
        ++n;
    return n;
}

/* Moves the chain in p's slot into a new level hanging in that slot, and
 * makes p point at the slot for hash in the new level.  Taking items from
 * the head and pushing each at the head of its new chain reverses their
 * order.  When no level can be made, p is left as it was. */
void push_down(place &p, uint32_t hash, zq_hash_rules_t *rules)
{
    auto *sub = static_cast<zq_hash_t *>(make_table(rules));
    if (!sub)
        return;
    memset(sub, 0, sizeof *sub);
    sub->up = p.level;

    int depth = p.depth + 1;
    auto *item = static_cast<zq_hash_item_t *>(p.level->slots[p.slot]);
    while (item) {
        zq_hash_item_t *next = item->chain_next;
        uint32_t slot = zq_hash_slot(item->hash, depth);
        item->chain_next = static_cast<zq_hash_item_t *>(sub->slots[slot]);
        sub->slots[slot] = item;
        item->home = sub;
        ++sub->population;
        --p.level->population;
        item = next;
    }

    p.level->slots[p.slot] = sub;
    p.level->subtable_bits |= zq_subset_singletons[p.slot];
    ++p.level->population;

    p.level = sub;
    p.depth = depth;
    p.slot = zq_hash_slot(hash, depth);
}

} // namespace

extern "C" {

uint32_t zq_hash_slot(uint32_t hash, int level)
{
    uint32_t m = zq_hash_masks[level];
    uint32_t a = hash & m & 15u;
    uint32_t b = hash & (m >> 8) & 15u;
    uint32_t c = hash & (m >> 16) & 15u;
    uint32_t d = hash & (m >> 24) & 15u;
    uint32_t x1 = (9u * a + b) & 15u;
    uint32_t x2 = (9u * x1 + c) & 15u;
    return (9u * x2 + d) & 15u;
}

/* The stored hashes are never compared: equal keys are found by the
 * key test alone, within the chain the hash leads to. */
zq_hash_item_t *zq_hash_find(zq_hash_t *table, uint32_t hash, void *key, zq_hash_rules_t *rules)
{
    return scan_chain(walk(table, hash), key, rules);
}

zq_hash_item_t *zq_hash_store(zq_hash_t *table, uint32_t hash, void *key, zq_hash_rules_t *rules)
{
    place p = walk(table, hash);
    if (zq_hash_item_t *found = scan_chain(p, key, rules))
        return found;

    /* Short chains above the deepest level move down a level first, one
     * level per store, so entries spread out as their hashes allow. */
    if (p.depth < ZQ_HASH_MAX_DEPTH &&
        chain_length(static_cast<zq_hash_item_t *>(p.level->slots[p.slot])) <= zq_hash_push_limit)
        push_down(p, hash, rules);

    zq_hash_item_t *item = make_item(rules, key);
    if (!item)
        return nullptr;
    item->hash = hash;
    item->home = p.level;
    item->chain_next = static_cast<zq_hash_item_t *>(p.level->slots[p.slot]);
    p.level->slots[p.slot] = item;
    ++p.level->population;
    return item;
}

void zq_hash_free(zq_hash_item_t *item, zq_hash_rules_t *rules)
{
    if (!item)
        return;
    zq_hash_t *level = item->home;
    uint32_t hash = item->hash;
    int depth = 0;
    for (zq_hash_t *up = level->up; up; up = up->up)
        ++depth;

    auto **link = reinterpret_cast<zq_hash_item_t **>(&level->slots[zq_hash_slot(hash, depth)]);
    while (*link && *link != item)
        link = &(*link)->chain_next;
    if (*link)
        *link = item->chain_next;
    drop_item(rules, item);
    --level->population;

    /* Emptied levels go back up the path of the hash; the root stays. */
    while (level->population == 0 && level->up) {
        zq_hash_t *parent = level->up;
        --depth;
        uint32_t slot = zq_hash_slot(hash, depth);
        parent->slots[slot] = nullptr;
        parent->subtable_bits &= ~zq_subset_singletons[slot];
        --parent->population;
        drop_table(rules, level);
        level = parent;
    }
}

/* Recursion is bounded by the depth of the table (three levels). */
void zq_free_hash_table(zq_hash_t *table, zq_hash_item_fn_t item_fn, zq_hash_rules_t *rules)
{
    for (uint32_t slot = 0; slot < ZQ_HASH_SLOTS; ++slot) {
        if (holds_subtable(table, slot)) {
            auto *sub = static_cast<zq_hash_t *>(table->slots[slot]);
            zq_free_hash_table(sub, item_fn, rules);
            drop_table(rules, sub);
        } else {
            auto *item = static_cast<zq_hash_item_t *>(table->slots[slot]);
            while (item) {
                zq_hash_item_t *next = item->chain_next;
                item_fn(item);
                drop_item(rules, item);
                item = next;
            }
        }
    }
}

int zq_count_hash_nodes(zq_hash_t *table)
{
    int count = 0;
    for (uint32_t slot = 0; slot < ZQ_HASH_SLOTS; ++slot) {
        if (holds_subtable(table, slot))
            count += zq_count_hash_nodes(static_cast<zq_hash_t *>(table->slots[slot]));
        else
            count += chain_length(static_cast<zq_hash_item_t *>(table->slots[slot]));
    }
    return count;
}

} /* extern "C" */
