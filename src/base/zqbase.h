/* SPDX-License-Identifier: MIT */
/*
 * base/zqbase.h - what every stage uses: the allocation wrappers, the
 * slot of an address, bitset singletons, the hash table's slot rule, and
 * the POSIX codes under internal names.
 *
 * No private header includes zqposix.h, so tests can use them next to
 * headers that bring in the C library's <regex.h>.
 */
#ifndef ZQ_BASE_H
#define ZQ_BASE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "zq.h"

/* ------------------------------------------------------------------ */
/* Memory                                                              */
/* ------------------------------------------------------------------ */

/* Every allocation of the library goes through these four, so a test can
 * make the Nth allocation fail: with zq_alloc_fail_countdown at n > 0,
 * the nth allocation from then on returns null (once), and
 * zq_alloc_failures counts the failures injected so far.
 * zq_alloc_calls counts every allocation attempt.  All three count the
 * calling thread's allocations only, so a test can reason about its own
 * calls while other threads run. */
inline constinit thread_local long zq_alloc_fail_countdown = 0;
inline constinit thread_local long zq_alloc_failures = 0;
inline constinit thread_local long zq_alloc_calls = 0;

inline bool zq_alloc_should_fail()
{
    ++zq_alloc_calls;
    if (zq_alloc_fail_countdown > 0 && --zq_alloc_fail_countdown == 0) {
        ++zq_alloc_failures;
        return true;
    }
    return false;
}

inline void *zq_malloc(size_t size)
{
    return zq_alloc_should_fail() ? nullptr : malloc(size ? size : 1);
}

inline void *zq_calloc(size_t count, size_t size)
{
    return zq_alloc_should_fail() ? nullptr : calloc(count ? count : 1, size ? size : 1);
}

/* On failure the old block is left as it was. */
inline void *zq_realloc(void *block, size_t size)
{
    return zq_alloc_should_fail() ? nullptr : realloc(block, size ? size : 1);
}

inline void zq_free(void *block)
{
    free(block);
}

/* Typed helpers. */
template <class T> inline T *zq_new_zeroed()
{
    return static_cast<T *>(zq_calloc(1, sizeof(T)));
}

/* The slot of an address in an open-addressing table of capacity slots
 * (a power of two), for the tables keyed by a record's address. */
inline uint32_t zq_address_slot(const void *address, uint32_t capacity)
{
    uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) >> 4;
    x *= 0x9E3779B97F4A7C15u;
    return static_cast<uint32_t>(x >> 32) & (capacity - 1);
}

extern "C" {

extern const zq_subset_t zq_subset_singletons[32];

/* The slot a hash chooses at a level (0 to ZQ_HASH_MAX_DEPTH); it depends
 * only on the hash's low four bits. */
uint32_t zq_hash_slot(uint32_t hash, int level);

/* POSIX constants under internal names, for the tests, which also carry
 * the C library's <regex.h>. */
#define ZQ_REG_EXTENDED 1
#define ZQ_REG_ICASE 2
#define ZQ_REG_NEWLINE 4
#define ZQ_REG_NOSUB 8
#define ZQ_REG_UTF8 0x100
#define ZQ_REG_NOTBOL 1
#define ZQ_REG_NOTEOL 2
#define ZQ_REG_NOMATCH 1
#define ZQ_REG_ESPACE 12

} /* extern "C" */

#endif /* ZQ_BASE_H */
