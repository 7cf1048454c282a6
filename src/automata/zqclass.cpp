// SPDX-License-Identifier: MIT
/*
 * zqclass.cpp - byte classes: bytes that no label of a machine tells
 * apart share one, so that what is known of one byte is known of all of
 * its class.  The superstates of the library's own machines and the
 * simulation index their transitions by class.
 */
#include <string.h>

#include "automata/zqautomata.h"

namespace
{

constexpr size_t zq_label_words = 256 / 32;

inline bool zq_label_has(const zq_subset_t *set, unsigned c)
{
    return (set[c / 32] & zq_subset_singletons[c % 32]) != 0;
}

inline uint64_t zq_label_hash(const zq_subset_t *set)
{
    uint64_t h = 0x9E3779B97F4A7C15u;
    for (size_t w = 0; w < zq_label_words; ++w) {
        h ^= set[w];
        h *= 0xBF58476D1CE4E5B9u;
        h ^= h >> 29;
    }
    return h;
}

} // namespace

long zq_number_labels(const zq_subset_t *const *labels, uint32_t count, uint32_t *index,
                      const zq_subset_t **distinct)
{
    size_t capacity = 16;
    while (capacity < size_t{count} * 2)
        capacity *= 2;
    uint32_t *slots = static_cast<uint32_t *>(zq_calloc(capacity, sizeof *slots));
    if (!slots)
        return -1;
    uint32_t found = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const zq_subset_t *label = labels[i];
        size_t at = zq_label_hash(label) & (capacity - 1);
        /* Slots hold a number plus one; zero is free. */
        while (slots[at] &&
               memcmp(distinct[slots[at] - 1], label, zq_label_words * sizeof *label) != 0)
            at = (at + 1) & (capacity - 1);
        if (!slots[at]) {
            distinct[found] = label;
            slots[at] = ++found;
        }
        index[i] = slots[at] - 1;
    }
    zq_free(slots);
    return found;
}

void zq_byte_classes_of(zq_byte_classes *out, const zq_subset_t *const *labels, uint32_t count)
{
    memset(out->of, 0, sizeof out->of);
    int classes = 1;
    for (uint32_t i = 0; i < count && classes < 256; ++i) {
        const zq_subset_t *label = labels[i];
        /* A class keeps its number for its bytes outside the label; its
         * bytes inside move to a new one, when it has bytes outside. */
        bool outside[256] = {};
        for (int b = 0; b < 256; ++b)
            if (!zq_label_has(label, static_cast<unsigned>(b)))
                outside[out->of[b]] = true;
        int16_t split[256];
        for (int k = 0; k < classes; ++k)
            split[k] = -1;
        int next = classes;
        for (int b = 0; b < 256; ++b) {
            const int k = out->of[b];
            if (!zq_label_has(label, static_cast<unsigned>(b)) || !outside[k])
                continue;
            if (split[k] < 0)
                split[k] = static_cast<int16_t>(next++);
            out->of[b] = static_cast<uint8_t>(split[k]);
        }
        classes = next;
    }
    out->count = classes;
    for (int b = 255; b >= 0; --b)
        out->rep[out->of[b]] = static_cast<uint8_t>(b);
}

bool zq_machine_byte_classes(zq_t *machine, zq_byte_classes *out)
{
    uint32_t count = 0;
    for (zq_nfa_state_t *s = machine->states; s; s = s->next)
        for (zq_nfa_edge_t *e = s->edges; e; e = e->next)
            count += e->kind == zq_edge_cset;
    const zq_subset_t **labels =
        static_cast<const zq_subset_t **>(zq_malloc(2 * size_t{count} * sizeof *labels));
    uint32_t *index = static_cast<uint32_t *>(zq_malloc(size_t{count} * sizeof *index));
    bool done = false;
    if (labels && index) {
        uint32_t at = 0;
        for (zq_nfa_state_t *s = machine->states; s; s = s->next)
            for (zq_nfa_edge_t *e = s->edges; e; e = e->next)
                if (e->kind == zq_edge_cset)
                    labels[at++] = reinterpret_cast<const zq_subset_t *>(e->label);
        const long distinct = zq_number_labels(labels, count, index, labels + count);
        if (distinct >= 0) {
            zq_byte_classes_of(out, labels + count, static_cast<uint32_t>(distinct));
            done = true;
        }
    }
    zq_free(labels);
    zq_free(index);
    return done;
}

void zq_machine_use_byte_classes(zq_t *machine)
{
    zq_machine_record *record = zq_machine_record_of(machine);
    if (record->by_class || machine->charset_size != 256 || record->superstates ||
        !zq_machine_byte_classes(machine, &record->classes))
        return;
    memcpy(record->byte_index, record->classes.of, sizeof record->byte_index);
    record->by_class = true;
}
