// SPDX-License-Identifier: MIT
/*
 * zqunfa.cpp - one automaton per distinct expression.
 *
 * Records are keyed by structural equality of expressions.  A record
 * nobody uses waits in a bounded release queue, so an expression asked for
 * again soon finds its machine (and whatever superstates the shared cache
 * still holds for it) where it left them.
 */
#include "automata/zqautomata.h"

extern "C" {

static int unfa_key_equal(void *stored, void *probe)
{
    return zq_rexp_equal(static_cast<zq_rexp_node_t *>(stored),
                         static_cast<zq_rexp_node_t *>(probe));
}

zq_hash_rules_t unfa_rules = {unfa_key_equal, nullptr, nullptr, nullptr, nullptr};

/* A thread's own queue is bounded in bytes as well as in records, so that
 * freed patterns of thousands of alternatives do not stay behind in it. */
size_t zq_kept_automata_limit = 8u << 20;

/* What a record in a thread's own queue counts for; the machine of a
 * record nobody uses does not change while it waits. */
static size_t zq_unfa_weight(zq_unfa_t *record)
{
    /* The record keeps its expression alive too: a node and its set. */
    constexpr size_t node_bytes = sizeof(zq_rexp_node_t) + 32 + 2 * ZQ_HEAP_CHUNK_OVERHEAD;
    const long nodes = zq_rexp_count_nodes(record->expression,
                                           (long)(zq_kept_automata_limit / node_bytes) + 1);
    return sizeof *record + (size_t)nodes * node_bytes +
           (record->machine ? zq_machine_bytes(record->machine) : 0);
}

static void zq_unfa_unweigh(zq_unfa_t *record)
{
    size_t &kept = zq_thread.kept_automata_bytes;
    const size_t weight = zq_unfa_weight(record);
    kept = weight < kept ? kept - weight : 0;
}

zq_unfaniverse_t *zq_make_unfaniverse(int keep_limit)
{
    zq_unfaniverse_t *universe = zq_new_zeroed<zq_unfaniverse_t>();
    if (!universe)
        return nullptr;
    universe->keep_limit = keep_limit;
    return universe;
}

/* Universes live as long as the library: records handed out from one may
 * still be in use anywhere. */
void zq_free_unfaniverse(zq_unfaniverse_t *universe)
{
    (void)universe;
}

/* Universes live as long as the library, but for a thread's own, which
 * goes with its thread once nothing of it is in use. */
static void zq_unfa_discard_item(zq_hash_item_t *item)
{
    zq_unfa_t *record = static_cast<zq_unfa_t *>(item->value);
    zq_free_rexp(static_cast<zq_rexp_node_t *>(item->key));
    if (record) {
        if (record->machine)
            zq_free_zq(record->machine);
        zq_free_rexp(record->expression);
        zq_free(record);
    }
}

void zq_unfaniverse_destroy(zq_unfaniverse_t *universe)
{
    if (!universe)
        return;
    zq_free_hash_table(&universe->by_expression, zq_unfa_discard_item, &unfa_rules);
    zq_free(universe);
}

zq_t *zq_unfa_zq(zq_unfa_t *record, zq_rexp_node_t *expression, int charset_size)
{
    if (record->machine)
        return record->machine;
    /* A thread's own automata keep their superstates in its own cache. */
    zq_t *machine = nullptr;
    if (zq_universe_is_private(record->universe)) {
        zq_cache_t *cache = zq_posix_cache();
        machine = cache ? zq_make_zq_in(cache, charset_size) : nullptr;
    } else {
        machine = zq_make_zq(charset_size);
    }
    if (!machine)
        return nullptr;
    zq_nfa_state_t *start = nullptr, *end = nullptr;
    if (!zq_build_nfa(machine, expression, &start, &end)) {
        zq_free_zq(machine);
        return nullptr;
    }
    machine->start_state = start;
    end->flags |= ZQ_STATE_IS_FINAL;
    start->flags |= ZQ_STATE_IS_START;
    int32_t id = 0;
    for (zq_nfa_state_t *state = machine->states; state; state = state->next)
        state->id = id++;
    /* The thread's own machines keep tables of one entry per byte class:
     * a client's may be read byte by byte. */
    if (zq_universe_is_private(record->universe))
        zq_machine_use_byte_classes(machine);
    record->machine = machine;
    return machine;
}

/* The record for this expression in the universe's table, made when the
 * table has none; null when memory runs out. */
static zq_unfa_t *find_or_make_record(zq_unfaniverse_t *universe, zq_rexp_node_t *expression,
                                      uint32_t hash)
{
    zq_hash_item_t *entry = zq_hash_store(&universe->by_expression, hash, expression, &unfa_rules);
    if (!entry)
        return nullptr;
    if (!entry->value) {
        /* Entries never stay without a record, so this one is new and its
         * key is the expression just passed. */
        zq_unfa_t *record = zq_new_zeroed<zq_unfa_t>();
        if (!record) {
            zq_hash_free(entry, &unfa_rules);
            return nullptr;
        }
        zq_save_rexp(expression);
        record->expression = zq_save_rexp(expression);
        record->entry = entry;
        entry->value = record;
    }
    return static_cast<zq_unfa_t *>(entry->value);
}

static zq_unfa_t *zq_unfa_lookup(zq_unfaniverse_t *universe, zq_rexp_node_t *expression,
                                 int charset_size, const uint32_t *known_hash);

zq_unfa_t *zq_unfa(zq_unfaniverse_t *universe, zq_rexp_node_t *expression, int charset_size)
{
    return zq_unfa_lookup(universe, expression, charset_size, nullptr);
}

zq_unfa_t *zq_unfa_hashed(zq_unfaniverse_t *universe, zq_rexp_node_t *expression,
                          int charset_size, uint32_t hash)
{
    return zq_unfa_lookup(universe, expression, charset_size, &hash);
}

static zq_unfa_t *zq_unfa_lookup(zq_unfaniverse_t *universe, zq_rexp_node_t *expression,
                                 int charset_size, const uint32_t *known_hash)
{
    zq_unfa_t *record = nullptr;
    /* The memo is only a shortcut within the universe that set it.  A
     * thread's own universe neither reads nor writes it: the nodes are
     * shared with other threads, and the thread keeps what it found for a
     * pattern in its binding instead. */
    const bool memo = !zq_universe_is_private(universe);
    if (memo && expression && expression->unfa && expression->unfa->universe == universe)
        record = expression->unfa;
    if (!record) {
        record = find_or_make_record(universe, expression,
                                     known_hash ? *known_hash : zq_rexp_hash(expression, 0));
        if (!record)
            return nullptr;
        if (memo && expression && record->expression == expression)
            expression->unfa = record;
    }

    if (record->queue_next) {
        if (universe->release_queue == record)
            universe->release_queue = record->queue_next == record ? nullptr : record->queue_next;
        record->queue_prev->queue_next = record->queue_next;
        record->queue_next->queue_prev = record->queue_prev;
        record->queue_next = nullptr;
        record->queue_prev = nullptr;
        --universe->kept;
        if (zq_universe_is_private(universe))
            zq_unfa_unweigh(record);
    }

    ++record->users;
    if (record->machine)
        zq_machine_record_of(record->machine)->idle = false;
    record->charset_size = charset_size;
    record->universe = universe;
    zq_unfa_zq(record, expression, charset_size);
    return record;
}

static void evict(zq_unfaniverse_t *universe, zq_unfa_t *record)
{
    universe->release_queue = record->queue_next;
    if (--universe->kept == 0)
        universe->release_queue = nullptr;
    record->queue_prev->queue_next = record->queue_next;
    record->queue_next->queue_prev = record->queue_prev;
    record->queue_next = nullptr;
    record->queue_prev = nullptr;
    if (zq_universe_is_private(universe))
        zq_unfa_unweigh(record);

    zq_rexp_node_t *expression = record->expression;
    if (!zq_universe_is_private(universe) && expression && expression->unfa == record)
        expression->unfa = nullptr;
    zq_hash_item_t *entry = record->entry;
    zq_free_rexp(static_cast<zq_rexp_node_t *>(entry->key));
    zq_hash_free(entry, &unfa_rules);
    if (record->machine)
        zq_free_zq(record->machine);
    zq_free_rexp(expression);
    zq_free(record);
}

void zq_free_unfa(zq_unfa_t *record)
{
    if (!record || --record->users != 0)
        return;
    zq_unfaniverse_t *universe = record->universe;
    if (record->machine)
        zq_machine_record_of(record->machine)->idle = true;
    zq_unfa_t *head = universe->release_queue;
    if (!head) {
        record->queue_next = record->queue_prev = record;
        universe->release_queue = record;
    } else {
        record->queue_next = head;
        record->queue_prev = head->queue_prev;
        head->queue_prev->queue_next = record;
        head->queue_prev = record;
    }
    ++universe->kept;
    const bool own = zq_universe_is_private(universe);
    if (own)
        zq_thread.kept_automata_bytes += zq_unfa_weight(record);

    while (universe->kept > universe->keep_limit ||
           (own && zq_thread.kept_automata_bytes > zq_kept_automata_limit)) {
        zq_unfa_t *oldest = universe->release_queue;
        bool was_record = oldest == record;
        evict(universe, oldest);
        if (was_record)
            break;
    }
}

} /* extern "C" */
