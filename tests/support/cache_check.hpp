// SPDX-License-Identifier: MIT
// Support for tests of the superstate engine.
//
//   EXPECT_CACHE_OK(cache);            // zq_check_cache(cache) finds no fault
//   zqtest::OwnCache cache(budget);    // a private cache, drained at the end
//   zqtest::Nfa nfa(cache, 4);         // a hand-built machine of 4 states
//
// An OwnCache is filled in like the library's default cache and handed to
// machines by pointing zq_default_cache at it while they are made.  When it
// goes it reclaims everything, gives back the empty superset and expects
// every byte charged to have come back, so a test that leaks supersets,
// classes or edges fails there.  Declare it before the machines and
// scanners that use it, so that they go first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "zqint.h"

namespace zqtest {

inline ::testing::AssertionResult cache_consistent(zq_cache_t *cache)
{
    const char *fault = zq_check_cache(cache);
    if (!fault)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cache check: " << fault;
}

#define EXPECT_CACHE_OK(cache) EXPECT_TRUE(::zqtest::cache_consistent(cache))
#define ASSERT_CACHE_OK(cache) ASSERT_TRUE(::zqtest::cache_consistent(cache))

// The library's own cache, as it was when the tests started.
inline zq_cache_t *library_cache()
{
    static zq_cache_t *const cache = zq_default_cache;
    return cache;
}

class OwnCache {
  public:
    explicit OwnCache(int budget = 0x80000)
    {
        zq_cache_t *model = library_cache();
        cache_.superset_rules = model->superset_rules;
        cache_.instructions = model->instructions;
        cache_.charset_size = model->charset_size;
        cache_.budget = budget;
    }
    OwnCache(const OwnCache &) = delete;
    OwnCache &operator=(const OwnCache &) = delete;

    ~OwnCache()
    {
        EXPECT_CACHE_OK(&cache_);
        drain();
        EXPECT_EQ(cache_.superstate_count, 0) << "superstates still pinned at the end";
        EXPECT_EQ(cache_.charged, 0) << "bytes still charged after draining the cache";
    }

    zq_cache_t *get() { return &cache_; }
    zq_cache_t *operator->() { return &cache_; }

    // A machine of this cache.
    zq_t *make_machine(int charset_size = 256)
    {
        zq_cache_t *saved = zq_default_cache;
        zq_default_cache = &cache_;
        zq_t *machine = zq_make_zq(charset_size);
        zq_default_cache = saved;
        return machine;
    }

    // Frees every superstate that is not pinned, then the empty superset
    // when nothing else is left.
    void drain()
    {
        while (cache_.superstate_count > 0 && zq_reclaim_superstate(&cache_))
            ;
        if (cache_.empty_set && zq_count_hash_nodes(&cache_.superset_index) == 0 &&
            cache_.superstate_count == 0) {
            zq_cache_free(&cache_, sizeof(zq_superset_t), cache_.empty_set);
            cache_.empty_set = nullptr;
        }
    }

  private:
    zq_cache_t cache_{};
};

struct MachineFree {
    void operator()(zq_t *machine) const { zq_free_zq(machine); }
};
using MachinePtr = std::unique_ptr<zq_t, MachineFree>;

inline void add_char(zq_bitset_t set, unsigned c)
{
    set[c / 32] |= zq_subset_singletons[c % 32];
}

inline bool has_char(zq_bitset_t set, unsigned c)
{
    return (set[c / 32] & zq_subset_singletons[c % 32]) != 0;
}

// A hand-built NFA: states numbered 0..n-1 by the test (made so that the
// machine's list runs 0, 1, 2, ...), state 0 the start state.
class Nfa {
  public:
    Nfa(OwnCache &cache, int states) : machine_(cache.make_machine())
    {
        if (!machine_)
            return;
        state_.resize(static_cast<size_t>(states));
        for (int i = states - 1; i >= 0; --i) {
            zq_nfa_state_t *s = zq_nfa_state(machine_.get());
            s->id = i;
            state_[static_cast<size_t>(i)] = s;
        }
        if (states > 0) {
            machine_->start_state = state_[0];
            state_[0]->flags |= ZQ_STATE_IS_START;
        }
    }

    zq_t *machine() const { return machine_.get(); }
    zq_nfa_state_t *operator[](int i) const { return state_[static_cast<size_t>(i)]; }
    int size() const { return static_cast<int>(state_.size()); }

    Nfa &final(int i)
    {
        state_[static_cast<size_t>(i)]->flags |= ZQ_STATE_IS_FINAL;
        return *this;
    }

    // An edge on the given characters.
    Nfa &on(int from, int to, const std::string &chars)
    {
        zq_bitset_t set = zq_cset(256);
        for (unsigned char c : chars)
            add_char(set, c);
        add_set(from, to, set);
        return *this;
    }

    // An edge on the characters lo..hi.
    Nfa &range(int from, int to, unsigned lo, unsigned hi)
    {
        zq_bitset_t set = zq_cset(256);
        for (unsigned c = lo; c <= hi; ++c)
            add_char(set, c);
        add_set(from, to, set);
        return *this;
    }

    Nfa &epsilon(int from, int to)
    {
        zq_nfa_edge(machine_.get(), zq_edge_epsilon, (*this)[from], (*this)[to]);
        return *this;
    }

    Nfa &effect(int from, int to, int value)
    {
        zq_nfa_edge_t *e =
            zq_nfa_edge(machine_.get(), zq_edge_side_effect, (*this)[from], (*this)[to]);
        e->label = value;
        return *this;
    }

    // The superset of the given states (held by nobody).
    zq_superset_t *set_of(std::initializer_list<int> ids) const
    {
        std::vector<int> sorted(ids);
        std::sort(sorted.begin(), sorted.end());
        zq_superset_t *set = zq_superset_cons(machine(), nullptr, nullptr);
        for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
            set = zq_superset_cons(machine(), (*this)[*it], set);
        return set;
    }

  private:
    void add_set(int from, int to, zq_bitset_t set)
    {
        zq_nfa_edge_t *e = zq_nfa_edge(machine_.get(), zq_edge_cset, (*this)[from], (*this)[to]);
        e->label = reinterpret_cast<intptr_t>(set);
    }

    MachinePtr machine_;
    std::vector<zq_nfa_state_t *> state_;
};

// The machine the expression-keyed cache would build for a pattern (states
// numbered along the machine's list, start and final marked), made in the
// given cache.  The machine belongs to the Pattern.
class Pattern {
  public:
    Pattern(OwnCache &cache, const std::string &text, uint32_t syntax = ZQ_SYNTAX_ERE_DEFAULT)
    {
        int rc = zq_parse(&tree_, reinterpret_cast<const unsigned char *>(text.data()),
                          static_cast<int>(text.size()), syntax, 256, nullptr);
        if (rc != 0) {
            ADD_FAILURE() << "pattern " << text << " does not parse: " << rc;
            return;
        }
        zq_unfa_t record{};
        zq_cache_t *saved = zq_default_cache;
        zq_default_cache = cache.get();
        machine_.reset(zq_unfa_zq(&record, tree_, 256));
        zq_default_cache = saved;
        if (!machine_)
            ADD_FAILURE() << "no machine for " << text;
    }
    ~Pattern() { zq_free_rexp(tree_); }
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    zq_t *machine() const { return machine_.get(); }

  private:
    zq_rexp_node_t *tree_ = nullptr;
    MachinePtr machine_;
};

// The superstate whose table an entry leads to.
inline zq_superstate_t *target_of(const zq_transition_t *entry)
{
    return reinterpret_cast<zq_superstate_t *>(reinterpret_cast<char *>(entry->next_table) -
                                               offsetof(zq_superstate_t, table));
}

} // namespace zqtest
