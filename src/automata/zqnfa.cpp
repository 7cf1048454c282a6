// SPDX-License-Identifier: MIT
/*
 * zqnfa.cpp - NFA construction from a syntax tree, and the possible
 * futures of an NFA state.
 *
 * The construction gives every node a start and an end state and joins
 * the pieces with epsilon edges.  The order in which states are made is
 * fixed: the NFA cache numbers states along the machine's list, newest
 * first, and those numbers are what superstates and tests see.
 *
 * The futures of a state are the states reachable from it without
 * consuming a character, grouped by the sequence of side effects met on
 * the way.  Effect lists and state sets are hash-consed per machine, so
 * equal ones are one pointer.
 */
#include <string.h>

#include <algorithm>

#include "automata/zqautomata.h"

/* The futures field holds a state's whole effect-free futures, found on
 * the way to another state's: asking for them costs no walk. */
#define ZQ_STATE_CLOSURE_KNOWN 0x20u

/* ------------------------------------------------------------------ */
/* The machine's blocks                                                */
/* ------------------------------------------------------------------ */

/* States, edges, their sets and futures live as long as the NFA and go
 * with it, so they are carved from a few blocks that double in size
 * rather than allocated one by one: a small pattern's NFA is then one or
 * two allocations instead of a hundred. */
struct zq_carve_block {
    zq_carve_block *next;
    size_t size; /* of bytes */
    size_t used;
    alignas(16) unsigned char bytes[];
};

namespace
{
constexpr size_t first_carve_bytes = 1024;
constexpr size_t max_carve_bytes = 32 * 1024;
} // namespace

extern "C" {

void *zq_machine_carve(zq_t *machine, size_t size)
{
    zq_machine_record *record = zq_machine_record_of(machine);
    size = (size + 7) & ~static_cast<size_t>(7);
    zq_carve_block *block = record->carved;
    if (!block || block->size - block->used < size) {
        size_t bytes = block ? std::min(block->size * 2, max_carve_bytes) : first_carve_bytes;
        bytes = std::max(bytes, size);
        const size_t charge = sizeof(zq_carve_block) + bytes + ZQ_HEAP_CHUNK_OVERHEAD;
        if (!zq_machine_may_grow(machine, charge))
            return nullptr;
        block = static_cast<zq_carve_block *>(zq_malloc(sizeof(zq_carve_block) + bytes));
        if (!block)
            return nullptr;
        block->next = record->carved;
        block->size = bytes;
        block->used = 0;
        /* Zeroed once, rather than piece by piece. */
        memset(block->bytes, 0, bytes);
        record->carved = block;
        record->bytes += charge;
    }
    void *at = block->bytes + block->used;
    block->used += size;
    return at;
}

void zq_release_carved(zq_t *machine)
{
    zq_machine_record *record = zq_machine_record_of(machine);
    zq_carve_block *block = record->carved;
    while (block) {
        zq_carve_block *next = block->next;
        zq_free(block);
        block = next;
    }
    record->carved = nullptr;
}

zq_nfa_edge_t *zq_nfa_cset_edge(zq_t *machine, zq_nfa_state_t *from, zq_nfa_state_t *to,
                                zq_bitset_t set)
{
    const size_t words = (static_cast<size_t>(machine->charset_size) + 31u) / 32u;
    /* One piece, so the label sits right after its edge. */
    zq_nfa_edge_t *edge = static_cast<zq_nfa_edge_t *>(
        zq_machine_carve(machine, sizeof(zq_nfa_edge_t) + words * sizeof(zq_subset_t)));
    if (!edge)
        return nullptr;
    zq_bitset_t label = reinterpret_cast<zq_bitset_t>(edge + 1);
    memcpy(label, set, words * sizeof(zq_subset_t));
    edge->kind = zq_edge_cset;
    edge->dest = to;
    edge->label = reinterpret_cast<intptr_t>(label);
    edge->next = from->edges;
    from->edges = edge;
    return edge;
}

} /* extern "C" */

/* ------------------------------------------------------------------ */
/* Construction                                                        */
/* ------------------------------------------------------------------ */

namespace
{

/* One alternation node of a left-leaning chain, waiting for its right
 * branch and its four edges. */
struct alt_frame {
    zq_rexp_node_t *node;
    zq_nfa_state_t *start;
    zq_nfa_state_t *end;
};

constexpr int inline_alt_frames = 8;

bool epsilon(zq_t *machine, zq_nfa_state_t *from, zq_nfa_state_t *to)
{
    return zq_nfa_edge(machine, zq_edge_epsilon, from, to) != nullptr;
}

/* a|b|c parses as ((a|b)|c): recursing into the left branch would go as
 * deep as the chain is long.  Instead the chain is walked down once,
 * making each left branch's start and end state exactly where the
 * recursive construction would, and then climbed back up, building each
 * right branch and adding the edges on the way. */
int build_alternation(zq_t *machine, zq_rexp_node_t *node, zq_nfa_state_t *start,
                      zq_nfa_state_t *end)
{
    alt_frame inline_frames[inline_alt_frames];
    alt_frame *frames = inline_frames;
    int capacity = inline_alt_frames;
    int count = 0;
    int ok = 0;

    for (;;) {
        if (count == capacity) {
            int new_capacity = capacity * 2;
            alt_frame *grown;
            if (frames == inline_frames) {
                grown = static_cast<alt_frame *>(zq_malloc(sizeof(alt_frame) * new_capacity));
                if (grown)
                    memcpy(grown, frames, sizeof(alt_frame) * count);
            } else {
                grown =
                    static_cast<alt_frame *>(zq_realloc(frames, sizeof(alt_frame) * new_capacity));
            }
            if (!grown)
                goto done;
            frames = grown;
            capacity = new_capacity;
        }
        frames[count++] = alt_frame{node, start, end};
        zq_rexp_node_t *left = node->left;
        if (!left || left->type != r_alternate)
            break;
        /* What the left branch's own call would make before its children. */
        if (!(start = zq_nfa_state(machine)) || !(end = zq_nfa_state(machine)))
            goto done;
        node = left;
    }

    {
        zq_nfa_state_t *left_start = nullptr, *left_end = nullptr;
        if (!zq_build_nfa(machine, frames[count - 1].node->left, &left_start, &left_end))
            goto done;
        for (int i = count - 1; i >= 0; --i) {
            const alt_frame &f = frames[i];
            zq_nfa_state_t *right_start = nullptr, *right_end = nullptr;
            if (!zq_build_nfa(machine, f.node->right, &right_start, &right_end))
                goto done;
            if (!epsilon(machine, f.start, left_start) || !epsilon(machine, f.start, right_start) ||
                !epsilon(machine, left_end, f.end) || !epsilon(machine, right_end, f.end))
                goto done;
            left_start = f.start;
            left_end = f.end;
        }
    }
    ok = 1;

done:
    if (frames != inline_frames)
        zq_free(frames);
    return ok;
}

/* Zero or more of the child between fresh states CS and CE, joined to S
 * and E; shared by r_star and r_interval (the bounds are checked by the
 * solution search, not by the automaton). */
int build_star(zq_t *machine, zq_rexp_node_t *child, zq_nfa_state_t *start, zq_nfa_state_t *end)
{
    zq_nfa_state_t *child_start = nullptr, *child_end = nullptr;
    if (!zq_build_nfa(machine, child, &child_start, &child_end))
        return 0;
    return epsilon(machine, child_start, child_end) && epsilon(machine, start, child_start) &&
           epsilon(machine, child_end, end) && epsilon(machine, child_end, child_start);
}

} // namespace

extern "C" {

int zq_build_nfa(zq_t *machine, zq_rexp_node_t *node, zq_nfa_state_t **start, zq_nfa_state_t **end)
{
    /* The middle state of a concatenation: the rest of the chain is built
     * from here by looping, not by a call per element. */
    zq_nfa_state_t *middle = nullptr;

again:
    if (!*start && !(*start = zq_nfa_state(machine)))
        return 0;
    if (!node) {
        *end = *start;
        return 1;
    }
    if (!*end && !(*end = zq_nfa_state(machine)))
        return 0;

    switch (node->type) {
    case r_cset:
        return zq_nfa_cset_edge(machine, *start, *end, node->cset) != nullptr;
    case r_concat: {
        zq_nfa_state_t *left_end = nullptr;
        if (!zq_build_nfa(machine, node->left, start, &left_end))
            return 0;
        middle = left_end;
        start = &middle;
        node = node->right;
        goto again;
    }
    case r_alternate:
        return build_alternation(machine, node, *start, *end);
    case r_opt:
        if (!zq_build_nfa(machine, node->left, start, end))
            return 0;
        return epsilon(machine, *start, *end);
    case r_star:
    case r_interval:
        return build_star(machine, node->left, *start, *end);
    case r_plus: {
        zq_nfa_state_t *first_end = nullptr;
        if (!zq_build_nfa(machine, node->left, start, &first_end))
            return 0;
        zq_nfa_state_t *child_start = nullptr, *child_end = nullptr;
        if (!zq_build_nfa(machine, node->left, &child_start, &child_end))
            return 0;
        return epsilon(machine, child_start, child_end) &&
               epsilon(machine, first_end, child_start) && epsilon(machine, child_end, *end) &&
               epsilon(machine, child_end, child_start);
    }
    case r_parens:
        /* A group leaves no trace: its child is built in its place. */
        node = node->left;
        goto again;
    case r_conext: {
        zq_nfa_edge_t *edge = zq_nfa_edge(machine, zq_edge_side_effect, *start, *end);
        if (!edge)
            return 0;
        edge->label = node->iv;
        return 1;
    }
    default:
        return 0;
    }
}

/* ------------------------------------------------------------------ */
/* Interned effect lists and state sets                                */
/* ------------------------------------------------------------------ */

int zq_effect_list_compare(zq_effect_list_t *a, zq_effect_list_t *b)
{
    for (;;) {
        if (a == b)
            return 0;
        if (!a)
            return -1;
        if (!b)
            return 1;
        if (a->effect < b->effect)
            return 1;
        if (a->effect > b->effect)
            return -1;
        a = a->rest;
        b = b->rest;
    }
}

int zq_state_set_compare(zq_state_set_t *a, zq_state_set_t *b)
{
    for (;;) {
        if (a == b)
            return 0;
        if (!a)
            return -1;
        if (!b)
            return 1;
        if (a->state->id < b->state->id)
            return 1;
        if (a->state->id > b->state->id)
            return -1;
        a = a->rest;
        b = b->rest;
    }
}

static int effect_list_equal(void *stored, void *probe)
{
    return zq_effect_list_compare(static_cast<zq_effect_list_t *>(stored),
                                  static_cast<zq_effect_list_t *>(probe)) == 0;
}

static int state_set_equal(void *stored, void *probe)
{
    return zq_state_set_compare(static_cast<zq_state_set_t *>(stored),
                                static_cast<zq_state_set_t *>(probe)) == 0;
}

/* The rules of the machine record's two zq_hash_t tables.  The walk below
 * interns into the machine's private indexes instead, which compare cells
 * the same way. */
zq_hash_rules_t zq_effect_list_rules = {effect_list_equal, nullptr, nullptr, nullptr, nullptr};
zq_hash_rules_t zq_state_set_rules = {state_set_equal, nullptr, nullptr, nullptr, nullptr};

} /* extern "C" */

namespace
{

/* A cell is identified by its first member (an effect value, or a state's
 * id: states count as equal by id) and the address of its rest, which is
 * itself interned, so equal lists are one pointer all the way down. */
int32_t head_of(const zq_effect_list_t *cell)
{
    return cell->effect;
}

int32_t head_of(const zq_state_set_t *cell)
{
    return cell->state->id;
}

size_t cell_hash(int32_t head, const void *rest)
{
    uint64_t x = static_cast<uint32_t>(head) * 0x9E3779B97F4A7C15ull;
    x ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rest));
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return static_cast<size_t>(x);
}

/* Indexes stay at most three quarters full: lookups only happen while
 * futures are walked, once per state, so a little more probing is cheaper
 * than slots held for the machine's whole life. */
constexpr size_t first_index_capacity = 8;
constexpr uint32_t first_block_cells = 8;
constexpr uint32_t max_block_cells = 4096;

} // namespace

union zq_interned_cell {
    zq_effect_list_t effect;
    zq_state_set_t set;
};

/* Cells are carved from blocks that double in size, so a small machine
 * makes one small block and a large one few allocations per cell. */
struct zq_cell_block {
    zq_cell_block *next;
    uint32_t size;
    uint32_t used;
    zq_interned_cell cells[];
};

namespace
{

template <class Cell> bool grow_index(zq_intern_index *index)
{
    size_t capacity = index->capacity ? index->capacity * 2 : first_index_capacity;
    void **slots = static_cast<void **>(zq_calloc(capacity, sizeof(void *)));
    if (!slots)
        return false;
    for (size_t i = 0; i < index->capacity; ++i) {
        Cell *cell = static_cast<Cell *>(index->slots[i]);
        if (!cell)
            continue;
        size_t at = cell_hash(head_of(cell), cell->rest) & (capacity - 1);
        while (slots[at])
            at = (at + 1) & (capacity - 1);
        slots[at] = cell;
    }
    zq_free(index->slots);
    index->slots = slots;
    index->capacity = capacity;
    return true;
}

/* What an index holds: its slots and its blocks, which double in size, so
 * that there are few to count. */
static size_t zq_index_bytes(const zq_intern_index *index)
{
    size_t bytes = index->capacity * sizeof(void *);
    for (const zq_cell_block *b = index->blocks; b; b = b->next)
        bytes += sizeof *b + b->size * sizeof(zq_interned_cell);
    return bytes;
}

void *new_cell(zq_intern_index *index)
{
    zq_cell_block *block = index->blocks;
    if (!block || block->used == block->size) {
        uint32_t size = block ? block->size * 2 : first_block_cells;
        if (size > max_block_cells)
            size = max_block_cells;
        /* Past the machine's ceiling a cell is refused like memory. */
        const size_t bytes = sizeof(zq_cell_block) + size * sizeof(zq_interned_cell);
        if (zq_index_bytes(index) + bytes > zq_machine_limit)
            return nullptr;
        block = static_cast<zq_cell_block *>(zq_malloc(bytes));
        if (!block)
            return nullptr;
        block->next = index->blocks;
        block->size = size;
        block->used = 0;
        index->blocks = block;
    }
    return &block->cells[block->used++];
}

/* The index's cell equal to the probe, made if there is none; null when
 * memory runs out (the index is then as it was). */
template <class Cell> Cell *intern(zq_intern_index *index, Cell probe)
{
    int32_t head = head_of(&probe);
    size_t hash = cell_hash(head, probe.rest);
    if (index->capacity) {
        size_t mask = index->capacity - 1;
        for (size_t at = hash & mask; index->slots[at]; at = (at + 1) & mask) {
            Cell *cell = static_cast<Cell *>(index->slots[at]);
            if (cell->rest == probe.rest && head_of(cell) == head)
                return cell;
        }
    }
    if ((index->count + 1) * 4 > index->capacity * 3 && !grow_index<Cell>(index))
        return nullptr;
    Cell *cell = static_cast<Cell *>(new_cell(index));
    if (!cell)
        return nullptr;
    *cell = probe;
    size_t mask = index->capacity - 1;
    size_t at = hash & mask;
    while (index->slots[at])
        at = (at + 1) & mask;
    index->slots[at] = cell;
    ++index->count;
    return cell;
}

void release_index(zq_intern_index *index)
{
    zq_cell_block *block = index->blocks;
    while (block) {
        zq_cell_block *next = block->next;
        zq_free(block);
        block = next;
    }
    zq_free(index->slots);
    *index = zq_intern_index{};
}

zq_effect_list_t *intern_effect(zq_t *machine, int32_t effect, zq_effect_list_t *rest)
{
    return intern(&zq_machine_record_of(machine)->effect_cells, zq_effect_list_t{effect, rest});
}

zq_state_set_t *intern_state(zq_t *machine, zq_nfa_state_t *state, zq_state_set_t *rest)
{
    return intern(&zq_machine_record_of(machine)->set_cells, zq_state_set_t{state, rest});
}

/* ------------------------------------------------------------------ */
/* The futures walk                                                    */
/* ------------------------------------------------------------------ */

/* A growable array that starts in place and moves to the heap. */
template <class T, int N> struct grow_array {
    T inline_items[N];
    T *items = inline_items;
    size_t count = 0;
    size_t capacity = N;

    grow_array() = default;
    grow_array(const grow_array &) = delete;
    grow_array &operator=(const grow_array &) = delete;
    ~grow_array()
    {
        if (items != inline_items)
            zq_free(items);
    }

    bool grow()
    {
        size_t new_capacity = capacity * 2;
        T *grown;
        if (items == inline_items) {
            grown = static_cast<T *>(zq_malloc(sizeof(T) * new_capacity));
            if (grown)
                memcpy(static_cast<void *>(grown), inline_items, sizeof(T) * count);
        } else {
            grown = static_cast<T *>(zq_realloc(items, sizeof(T) * new_capacity));
        }
        if (!grown)
            return false;
        items = grown;
        capacity = new_capacity;
        return true;
    }
};

/* One state on the path being walked. */
struct walk_frame {
    zq_nfa_state_t *state;
    zq_nfa_edge_t *next_edge; /* the next edge of `state` to follow */
    int32_t effect;           /* pushed when the frame was entered, if has_effect */
    bool has_effect;
    bool effects_known;
    zq_effect_list_t *effects; /* the path's side effects, interned, once known */
    /* The same effects, most recent first: interned one cell at a time, so
     * that equal effect sequences have one address from the start. */
    zq_effect_list_t *recent;
    /* The lowest depth of a state on the path below this frame that the
     * walk from here was cut at; when none is below the frame's own depth,
     * what the walk from here finds does not depend on how it got here. */
    size_t low;
};

/* The (state, effects) pairs whose walks are over and depended on nothing
 * below them: meeting one again adds nothing.  Open addressing; without
 * memory it stops taking pairs, and the walk goes the long way. */
class walked_set
{
  public:
    walked_set() = default;
    walked_set(const walked_set &) = delete;
    walked_set &operator=(const walked_set &) = delete;
    ~walked_set() { zq_free(slots_); }

    bool has(const zq_nfa_state_t *state, const zq_effect_list_t *recent) const
    {
        if (!capacity_)
            return false;
        for (size_t i = slot(state, recent);; i = (i + 1) & (capacity_ - 1)) {
            if (!slots_[i].state)
                return false;
            if (slots_[i].state == state && slots_[i].recent == recent)
                return true;
        }
    }

    void add(zq_nfa_state_t *state, zq_effect_list_t *recent)
    {
        if (4 * (count_ + 1) > 3 * capacity_ && !grow())
            return;
        size_t i = slot(state, recent);
        while (slots_[i].state)
            i = (i + 1) & (capacity_ - 1);
        slots_[i] = pair{state, recent};
        ++count_;
    }

  private:
    struct pair {
        const zq_nfa_state_t *state;
        const zq_effect_list_t *recent;
    };

    size_t slot(const zq_nfa_state_t *state, const zq_effect_list_t *recent) const
    {
        uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(state)) * 0x9E3779B97F4A7C15u;
        x ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(recent)) + (x >> 29);
        x *= 0xBF58476D1CE4E5B9u;
        return static_cast<size_t>(x >> 32) & (capacity_ - 1);
    }

    bool grow()
    {
        const size_t capacity = capacity_ ? 2 * capacity_ : 64;
        pair *slots = static_cast<pair *>(zq_calloc(capacity, sizeof(pair)));
        if (!slots)
            return false;
        pair *old = slots_;
        const size_t old_capacity = capacity_;
        slots_ = slots;
        capacity_ = capacity;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i].state) {
                size_t at = slot(old[i].state, old[i].recent);
                while (slots_[at].state)
                    at = (at + 1) & (capacity_ - 1);
                slots_[at] = old[i];
            }
        zq_free(old);
        return true;
    }

    pair *slots_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
};

/* A state reached under a future's effects; sets are built from these
 * once the walk is over. */
struct reached {
    zq_possible_future_t *future;
    zq_nfa_state_t *state;
};

bool reached_before(const reached &a, const reached &b)
{
    uintptr_t fa = reinterpret_cast<uintptr_t>(a.future);
    uintptr_t fb = reinterpret_cast<uintptr_t>(b.future);
    if (fa != fb)
        return fa < fb;
    return a.state->id < b.state->id;
}

bool same_reached(const reached &a, const reached &b)
{
    return a.future == b.future && a.state->id == b.state->id;
}

class futures_walk
{
  public:
    futures_walk(zq_t *machine, zq_nfa_state_t *origin) : machine_(machine), origin_(origin) {}

    bool run()
    {
        int plain = run_without_effects();
        if (plain >= 0)
            return plain == 1;
        if (!visit(origin_, false, 0))
            return fail();
        while (path_.count > 0) {
            walk_frame &top = path_.items[path_.count - 1];
            zq_nfa_edge_t *edge = top.next_edge;
            if (!edge) {
                top.state->flags &= ~ZQ_STATE_ON_PATH;
                const size_t depth = path_.count - 1;
                if (top.low >= depth)
                    walked_.add(top.state, top.recent);
                if (depth > 0 && top.low < path_.items[depth - 1].low)
                    path_.items[depth - 1].low = top.low;
                --path_.count;
                continue;
            }
            top.next_edge = edge->next;
            bool ok = true;
            if (edge->kind == zq_edge_epsilon)
                ok = visit(edge->dest, false, 0);
            else if (edge->kind == zq_edge_side_effect)
                ok = visit(edge->dest, true, static_cast<int32_t>(edge->label));
            if (!ok)
                return fail();
        }
        return build_destinations();
    }

  private:
    /* When no side effect can be met from the origin, every path carries
     * the empty list and the one future holds every state reached: plain
     * reachability finds it, in time linear in the edges, where walking
     * every simple path through nested loops of empty edges can take
     * time exponential in their depth.  1 done, 0 out of memory, -1 a side
     * effect was met: walk paths. */
    int run_without_effects()
    {
        /* The states reached are marked with the on-path flag, which no
         * walk holds yet, and unmarked before returning: a hash set per
         * state walked would cost an allocation each. */
        grow_array<zq_nfa_state_t *, 32> todo;
        /* The sets of states met whose futures are known and free of side
         * effects: what lies beyond them is not walked again. */
        grow_array<zq_state_set_t *, 8> known;
        bool known_future = false;
        const bool fresh = origin_->futures == nullptr;
        todo.items[todo.count++] = origin_;
        origin_->flags |= ZQ_STATE_ON_PATH;
        int rc = 1;
        size_t first = 0; /* every state pushed stays, as the list of those reached */
        while (rc == 1 && first < todo.count) {
            zq_nfa_state_t *state = todo.items[first++];
            if (state != origin_ && effect_free_known(state)) {
                if (state->futures) {
                    known_future = true;
                    zq_state_set_t *set = state->futures->destinations;
                    if (set && known.count == known.capacity && !known.grow()) {
                        rc = 0;
                        break;
                    }
                    if (set)
                        known.items[known.count++] = set;
                }
                continue;
            }
            for (zq_nfa_edge_t *edge = state->edges; edge; edge = edge->next) {
                if (edge->kind == zq_edge_side_effect) {
                    rc = -1;
                    break;
                }
                if (edge->kind != zq_edge_epsilon || (edge->dest->flags & ZQ_STATE_ON_PATH))
                    continue;
                if (todo.count == todo.capacity && !todo.grow()) {
                    rc = 0;
                    break;
                }
                edge->dest->flags |= ZQ_STATE_ON_PATH;
                todo.items[todo.count++] = edge->dest;
            }
        }
        for (size_t i = 0; i < todo.count; ++i)
            todo.items[i]->flags &= ~ZQ_STATE_ON_PATH;
        if (rc != 1)
            return rc;
        for (size_t i = 0; i < todo.count; ++i) {
            zq_nfa_state_t *state = todo.items[i];
            if (state->id < 0 && !(state->flags & ZQ_STATE_IS_FINAL))
                continue;
            zq_possible_future_t *future = future_for(nullptr);
            if (!future || (state->id >= 0 && !note_reached(future, state)))
                return 0;
        }
        if (known.count == 0)
            return build_destinations() ? 1 : 0;
        zq_possible_future_t *future = known_future ? future_for(nullptr) : nullptr;
        if (!future)
            return 0;
        return merge_known(future, known.items, known.count, fresh) ? 1 : 0;
    }

    static bool effect_free_known(const zq_nfa_state_t *state)
    {
        const zq_possible_future_t *f = state->futures;
        return (state->flags & (ZQ_STATE_FUTURES_KNOWN | ZQ_STATE_CLOSURE_KNOWN)) &&
               (!f || (!f->next && !f->effects));
    }

    /* The one future's destinations: the states noted, with the known sets
     * merged in.  The longest known set is not copied but shared from the
     * first of its states past every other: a chain of states whose sets
     * nest costs each only what it adds. */
    bool merge_known(zq_possible_future_t *future, zq_state_set_t **known, size_t count,
                     bool fresh)
    {
        if (!fresh) {
            for (size_t i = 0; i < count; ++i)
                for (zq_state_set_t *s = known[i]; s; s = s->rest)
                    if (!note_reached(future, s->state))
                        return false;
            return build_destinations();
        }
        constexpr size_t measured = 64;
        size_t longest = 0, longest_size = 0;
        for (size_t i = 0; i < count; ++i) {
            size_t size = 0;
            for (zq_state_set_t *s = known[i]; s && size < measured; s = s->rest)
                ++size;
            if (size > longest_size) {
                longest = i;
                longest_size = size;
            }
        }
        for (size_t i = 0; i < count; ++i)
            if (i != longest)
                for (zq_state_set_t *s = known[i]; s; s = s->rest)
                    if (!note_reached(future, s->state))
                        return false;
        compact();
        /* Only the one future is noted: reached_ is ascending by id. */
        size_t noted = reached_.count;
        zq_state_set_t *tail = known[longest];
        size_t out = 0;
        grow_array<zq_nfa_state_t *, 32> merged;
        for (size_t i = 0; i < noted;) {
            zq_nfa_state_t *state = reached_.items[i].state;
            if (tail && tail->state->id <= state->id) {
                if (tail->state->id == state->id)
                    ++i;
                state = tail->state;
                tail = tail->rest;
            } else {
                ++i;
            }
            if (merged.count == merged.capacity && !merged.grow())
                return false;
            merged.items[merged.count++] = state;
            ++out;
        }
        zq_state_set_t *set = tail;
        while (out > 0) {
            set = intern_state(machine_, merged.items[--out], set);
            if (!set)
                return false;
        }
        future->destinations = set;
        return true;
    }

    bool visit(zq_nfa_state_t *state, bool has_effect, int32_t effect)
    {
        /* Cuts cycles of non-consuming edges: only simple paths are walked.
         * The frame the cut is made from learns how deep it reached. */
        if (state->flags & ZQ_STATE_ON_PATH) {
            walk_frame &top = path_.items[path_.count - 1];
            size_t at = path_.count;
            while (at-- > 0 && path_.items[at].state != state)
                ;
            if (at < top.low)
                top.low = at;
            return true;
        }
        zq_effect_list_t *recent = path_.count > 0 ? path_.items[path_.count - 1].recent : nullptr;
        if (has_effect) {
            recent = intern_effect(machine_, effect, recent);
            if (!recent)
                return false;
        }
        /* Walked from here under the same effects before, with an outcome
         * of its own: the same paths would give the same futures again. */
        if (walked_.has(state, recent))
            return true;
        if (path_.count == path_.capacity && !path_.grow())
            return false;
        walk_frame frame{state, state->edges, effect, has_effect, false, nullptr, recent,
                         static_cast<size_t>(-1)};
        if (!has_effect && path_.count > 0) {
            const walk_frame &parent = path_.items[path_.count - 1];
            frame.effects_known = parent.effects_known;
            frame.effects = parent.effects;
        } else if (!has_effect) {
            frame.effects_known = true;
        }
        path_.items[path_.count++] = frame;
        state->flags |= ZQ_STATE_ON_PATH;

        if (state->id < 0 && !(state->flags & ZQ_STATE_IS_FINAL))
            return true;
        zq_effect_list_t *effects;
        if (!path_effects(&effects))
            return false;
        zq_possible_future_t *future = future_for(effects);
        if (!future)
            return false;
        if (state->id >= 0)
            return note_reached(future, state);
        return true;
    }

    /* The interned list of the side effects on the path, first met first:
     * the stack is interned from the most recent effect down. */
    bool path_effects(zq_effect_list_t **out)
    {
        walk_frame &top = path_.items[path_.count - 1];
        if (!top.effects_known) {
            zq_effect_list_t *list = nullptr;
            for (size_t i = path_.count; i-- > 0;) {
                const walk_frame &f = path_.items[i];
                if (!f.has_effect)
                    continue;
                list = intern_effect(machine_, f.effect, list);
                if (!list)
                    return false;
            }
            top.effects = list;
            top.effects_known = true;
        }
        *out = top.effects;
        return true;
    }

    /* The origin's future for these effects, inserted in order if new. */
    zq_possible_future_t *future_for(zq_effect_list_t *effects)
    {
        zq_possible_future_t **link = &origin_->futures;
        while (*link && zq_effect_list_compare((*link)->effects, effects) > 0)
            link = &(*link)->next;
        if (*link && (*link)->effects == effects)
            return *link;
        zq_possible_future_t *future = static_cast<zq_possible_future_t *>(
            zq_machine_carve(machine_, sizeof(zq_possible_future_t)));
        if (!future)
            return nullptr;
        future->effects = effects;
        future->next = *link;
        *link = future;
        return future;
    }

    /* Paths can reach one state many times; duplicates are squeezed out
     * whenever the array fills, so it never holds much more than the
     * distinct (future, state) pairs. */
    bool note_reached(zq_possible_future_t *future, zq_nfa_state_t *state)
    {
        if (reached_.count == reached_.capacity) {
            compact();
            if (reached_.count * 2 > reached_.capacity && !reached_.grow())
                return false;
        }
        reached_.items[reached_.count++] = reached{future, state};
        return true;
    }

    void compact()
    {
        reached *begin = reached_.items, *end = begin + reached_.count;
        std::sort(begin, end, reached_before);
        reached_.count = static_cast<size_t>(std::unique(begin, end, same_reached) - begin);
    }

    /* Each future's destinations become the interned, ascending set of the
     * states it reached, together with any it already held from a walk
     * that failed part way. */
    bool build_destinations()
    {
        for (zq_possible_future_t *f = origin_->futures; f; f = f->next)
            for (zq_state_set_t *s = f->destinations; s; s = s->rest)
                if (!note_reached(f, s->state))
                    return false;
        compact();
        size_t i = reached_.count;
        while (i > 0) {
            zq_possible_future_t *future = reached_.items[i - 1].future;
            zq_state_set_t *set = nullptr;
            for (; i > 0 && reached_.items[i - 1].future == future; --i) {
                set = intern_state(machine_, reached_.items[i - 1].state, set);
                if (!set)
                    return false;
            }
            future->destinations = set;
        }
        return true;
    }

    bool fail()
    {
        for (size_t i = 0; i < path_.count; ++i)
            path_.items[i].state->flags &= ~ZQ_STATE_ON_PATH;
        path_.count = 0;
        return false;
    }

    zq_t *machine_;
    zq_nfa_state_t *origin_;
    grow_array<walk_frame, 32> path_;
    grow_array<reached, 32> reached_;
    walked_set walked_;
};

bool walk_futures(zq_t *machine, zq_nfa_state_t *state)
{
    futures_walk walk(machine, state);
    return walk.run();
}

/* The state that the one edge consuming nothing leads to, if it is an
 * epsilon edge. */
zq_nfa_state_t *only_epsilon_successor(const zq_nfa_state_t *state)
{
    zq_nfa_state_t *to = nullptr;
    for (const zq_nfa_edge_t *e = state->edges; e; e = e->next) {
        if (e->kind == zq_edge_cset)
            continue;
        if (e->kind != zq_edge_epsilon || to)
            return nullptr;
        to = e->dest;
    }
    return to;
}

/* The ends of a long alternation are a chain of states that each leave by
 * one epsilon edge: every state before it would walk the rest of the
 * chain again.  Their futures are found from the far end back instead,
 * each walk stopping at the next one's, while they have no side effects.
 * Without memory the chain is left as it is. */
void walk_chain_from_far_end(zq_t *machine, zq_nfa_state_t *state)
{
    grow_array<zq_nfa_state_t *, 16> chain;
    state->flags |= ZQ_STATE_ON_PATH;
    int32_t last_id = state->id;
    for (zq_nfa_state_t *s = only_epsilon_successor(state);
         s && !(s->flags & (ZQ_STATE_FUTURES_KNOWN | ZQ_STATE_CLOSURE_KNOWN | ZQ_STATE_ON_PATH));
         s = only_epsilon_successor(s)) {
        /* Only while each state sorts before the ones after it, so that it
         * goes in front of their set. */
        if (s->id >= 0 && s->id <= last_id)
            break;
        if (s->id >= 0)
            last_id = s->id;
        if (chain.count == chain.capacity && !chain.grow())
            break;
        s->flags |= ZQ_STATE_ON_PATH;
        chain.items[chain.count++] = s;
    }
    state->flags &= ~ZQ_STATE_ON_PATH;
    for (size_t i = 0; i < chain.count; ++i)
        chain.items[i]->flags &= ~ZQ_STATE_ON_PATH;
    for (size_t i = chain.count; i-- > 0;) {
        zq_nfa_state_t *s = chain.items[i];
        const zq_possible_future_t *after = i + 1 < chain.count ? chain.items[i + 1]->futures : nullptr;
        if (s->id >= 0 && after && after->destinations && after->destinations->state->id <= s->id)
            return;
        if (!walk_futures(machine, s))
            return;
        const zq_possible_future_t *f = s->futures;
        if (f && (f->next || f->effects))
            return;
        s->flags |= ZQ_STATE_CLOSURE_KNOWN;
    }
}

} // namespace

extern "C" {

size_t zq_machine_bytes(zq_t *machine)
{
    const zq_machine_record *record = zq_machine_record_of(machine);
    return sizeof *record + record->bytes + zq_index_bytes(&record->effect_cells) +
           zq_index_bytes(&record->set_cells);
}

void zq_release_interned(zq_t *machine)
{
    zq_machine_record *record = zq_machine_record_of(machine);
    release_index(&record->effect_cells);
    release_index(&record->set_cells);
}

zq_possible_future_t *zq_state_possible_futures(zq_t *machine, zq_nfa_state_t *state)
{
    if (state->flags & ZQ_STATE_FUTURES_KNOWN)
        return state->futures;
    if (!(state->flags & ZQ_STATE_CLOSURE_KNOWN)) {
        walk_chain_from_far_end(machine, state);
        if (!walk_futures(machine, state))
            return nullptr;
    }
    state->flags |= ZQ_STATE_FUTURES_KNOWN;
    return state->futures;
}

} /* extern "C" */
