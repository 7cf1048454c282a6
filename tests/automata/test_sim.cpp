// SPDX-License-Identifier: MIT
// The NFA run over sets of states that scans switch to when superstates
// thrash: the same answers as superstates under any budget, bounded memory,
// and exhausted memory reported, never a wrong answer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_fail.hpp"
#include "automata.hpp"
#include "posix_cases.hpp"

namespace {

using namespace zqtest;

// Sets a setting for a scope.
class Setting {
  public:
    Setting(int &setting, int value) : setting_(setting), saved_(setting) { setting = value; }
    ~Setting() { setting_ = saved_; }
    Setting(const Setting &) = delete;
    Setting &operator=(const Setting &) = delete;

  private:
    int &setting_;
    int saved_;
};

// Patterns of many alternatives like the word lists a search tool joins
// into one: a two-letter head, a run of letters, a two-letter tail.
std::string alternatives(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    auto letter = [&] { return static_cast<char>('a' + rng() % 26); };
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i)
            out += '|';
        out += {letter(), letter()};
        out += "[a-z]*";
        out += {letter(), letter()};
        out += "s?";
    }
    return out;
}

std::string words_text(size_t bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < bytes) {
        int n = 1 + static_cast<int>(rng() % 9);
        for (int i = 0; i < n; ++i)
            out += static_cast<char>('a' + rng() % 26);
        out += rng() % 8 ? ' ' : '\n';
    }
    return out;
}

std::string ab_text(size_t bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out;
    for (size_t i = 0; i < bytes; ++i)
        out += rng() % 16 ? (rng() & 1 ? 'a' : 'b') : '\n';
    return out;
}

// Every match in turn, as a C program finds them: each search from the
// end of the last match, its registers written down, or the error.
std::string all_matches(const std::string &pattern, int cflags, const std::string &text)
{
    struct zq_regex re {};
    const int comp = zq_posix_regcomp(&re, pattern.c_str(), cflags);
    if (comp != 0) {
        zq_posix_regfree(&re);
        return "regcomp " + std::to_string(comp);
    }
    struct Free {
        zq_regex *re;
        ~Free() { zq_posix_regfree(re); }
    } release{&re};
    std::string out;
    std::vector<Reg> regs(re.re_nsub);
    size_t at = 0;
    while (at <= text.size()) {
        const int eflags = at > 0 && text[at - 1] != '\n' ? NOTBOL : 0;
        const int rc = zq_posix_regnexec(&re, static_cast<int>(text.size() - at),
                                         text.data() + at, regs.size(), regs.data(), eflags);
        if (rc == ZQ_REG_NOMATCH)
            break;
        if (rc != 0)
            return out + " ERROR " + std::to_string(rc);
        for (Reg &r : regs)
            if (r.rm_so >= 0) {
                r.rm_so += static_cast<int>(at);
                r.rm_eo += static_cast<int>(at);
            }
        out += show(regs.data(), regs.size());
        const size_t end = static_cast<size_t>(regs[0].rm_eo);
        at = end > static_cast<size_t>(regs[0].rm_so) ? end : end + 1;
    }
    return out;
}

class SmallBudget {
  public:
    explicit SmallBudget(int budget) : saved_(zq_default_cache->budget)
    {
        zq_default_cache->budget = budget;
    }
    ~SmallBudget() { zq_default_cache->budget = saved_; }
    SmallBudget(const SmallBudget &) = delete;
    SmallBudget &operator=(const SmallBudget &) = delete;

  private:
    int saved_;
};

struct SimCase {
    const char *name;
    std::string pattern;
    int cflags;
    std::string text;
    bool simulates = true; /* contexts keep a pattern on superstates */
};

std::vector<SimCase> sim_cases()
{
    return {
        {"ManyAlternatives", alternatives(60, 1), E | NL, words_text(40000, 2)},
        {"ManyAlternativesNoNewlineMode", alternatives(60, 3), E, words_text(20000, 4)},
        {"Grouped", std::string("(").append(alternatives(30, 5)).append(")"), E | NL,
         words_text(20000, 6)},
        {"BlowUp", "[ab]*a[ab][ab][ab][ab][ab][ab]", E | NL, ab_text(20000, 7)},
        {"BlowUpAcrossLines", "a(a|b|\n)*b[ab][ab][ab][ab]a", E, ab_text(20000, 8)},
        {"Heads", "(th|wh|sh|ch|st|tr|pl)[aeiou][a-z]*", E, words_text(20000, 9)},
        {"Anchored", "^[a-z]*[aeiou] [a-z]+", E | NL, words_text(20000, 11), false},
        {"Repeats", "([a-z]+) ([a-z]+)", E | NL, words_text(10000, 12)},
        {"Classes", "[[:alpha:]]+[^a-z ]", E, words_text(10000, 13) + "Q!"},
        /* Sets hold long chains of states that only pass on to others. */
        {"LongAlternation", alternatives(1500, 14), E | NL, words_text(20000, 15)},
        /* Closures through cycles and chains of states that only pass on. */
        {"EmptyLoops", "((x?)*|()*)*[ab]*a(()|b)((()))", E | NL, ab_text(20000, 20)},
        /* A start of thousands of states learns its idle byte by simulation. */
        {"VeryLongAlternation", alternatives(2500, 18), E | NL, words_text(3000, 19)},
        {"LongAlternationRepeated",
         std::string("(").append(alternatives(400, 16)).append(")+[a-z]?"), E | NL,
         words_text(20000, 17)},
    };
}

// The answers by superstates under the library's own budget are the
// reference; the simulation, forced from the first miss on or left to
// take over when a tiny budget makes superstates thrash, gives the same.
TEST(Simulation, SameAnswersAsSuperstates)
{
    for (const SimCase &c : sim_cases()) {
        SCOPED_TRACE(c.name);
        std::string want;
        {
            Setting never(zq_scan_simulation, 0);
            flush_automata();
            want = all_matches(c.pattern, c.cflags, c.text);
        }
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(want.find("ERROR"), std::string::npos);
        const uint64_t before = zq_thread.simulated_scans;
        {
            Setting always(zq_scan_simulation, 2);
            flush_automata();
            EXPECT_EQ(all_matches(c.pattern, c.cflags, c.text), want) << "forced";
            SmallBudget tiny(4096);
            flush_automata();
            EXPECT_EQ(all_matches(c.pattern, c.cflags, c.text), want) << "forced, tiny budget";
        }
        {
            SmallBudget tiny(4096);
            flush_automata();
            EXPECT_EQ(all_matches(c.pattern, c.cflags, c.text), want) << "tiny budget";
        }
        if (c.simulates) {
            EXPECT_GT(zq_thread.simulated_scans, before) << "no scan went by simulation";
        }
        EXPECT_EQ(zq_check_cache(zq_posix_cache()), nullptr);
    }
    flush_automata();
}

// Patterns many of whose states are alike thrash the superstates of a
// small cache: the scans switch by themselves and find the same matches.
TEST(Simulation, ThrashingScansSwitchByThemselves)
{
    const std::string pattern = alternatives(200, 21);
    const std::string text = words_text(200000, 22);
    std::string want;
    {
        Setting never(zq_scan_simulation, 0);
        flush_automata();
        want = all_matches(pattern, E | NL, text);
    }
    flush_automata();
    const uint64_t before = zq_thread.simulated_scans;
    EXPECT_EQ(all_matches(pattern, E | NL, text), want);
    EXPECT_GT(zq_thread.simulated_scans, before);
    flush_automata();
}

// The tree of an extended pattern, a cache of its own with the given
// budget, and the machine of the tree in that cache.
void machine_for(const std::string &pattern, int budget, zq_rexp_node_t **tree,
                 zq_cache_t **cache, zq_t **machine)
{
    ASSERT_EQ(zq_parse(tree, reinterpret_cast<const unsigned char *>(pattern.data()),
                       static_cast<int>(pattern.size()), ZQ_SYNTAX_ERE_DEFAULT, 256, nullptr),
              0);
    *cache = zq_make_cache(budget);
    ASSERT_NE(*cache, nullptr);
    zq_cache_t *saved = zq_default_cache;
    zq_default_cache = *cache;
    zq_unfa_t record{};
    *machine = zq_unfa_zq(&record, *tree, 256);
    zq_default_cache = saved;
    ASSERT_NE(*machine, nullptr);
}

// A machine run directly: the ends the simulation reports, forwards, are
// the positions where superstates are final, and backwards those of the
// reversed scan; its memory stays within its room however many sets the
// text makes (an automaton that blows up makes a new one nearly every
// byte).
TEST(Simulation, DirectScanMatchesSuperstatesWithinBoundedMemory)
{
    const std::string pattern = "(a|b)*a(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)";
    zq_rexp_node_t *tree = nullptr;
    zq_cache_t *cache = nullptr;
    zq_t *machine = nullptr;
    ASSERT_NO_FATAL_FAILURE(machine_for(pattern, 1 << 16, &tree, &cache, &machine));

    std::mt19937 rng(31);
    std::string text(1 << 18, 'a');
    for (char &ch : text)
        ch = rng() & 1 ? 'a' : 'b';
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const int n = static_cast<int>(text.size());

    zq_scanner_t sc;
    zq_init_system(&sc, machine);
    ASSERT_EQ(zq_start_superstate(&sc), 0);
    zq_int_list want{};
    ASSERT_EQ(zq_scan_accepting_ends(&sc, bytes, n, 0, &want), 2);
    zq_terminate_system(&sc);

    ASSERT_EQ(zq_start_superstate(&sc), 0);
    std::vector<int> got;
    auto note = [](void *closure, int i) {
        static_cast<std::vector<int> *>(closure)->push_back(i + 1);
        return 1;
    };
    zq_superset_t *reached = nullptr;
    int scanned = 0;
    EXPECT_EQ(zq_sim_scan(machine, sc.current->superset, bytes, 0, n, false, nullptr, nullptr,
                          note, &got, &reached, &scanned),
              2);
    EXPECT_EQ(scanned, n);
    ASSERT_EQ(got.size(), static_cast<size_t>(want.count));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.items));
    // The superset reached is the one the superstates reach.
    ASSERT_NE(reached, nullptr);
    reached->refs += 1;
    zq_terminate_system(&sc);
    ASSERT_EQ(zq_start_superstate(&sc), 0);
    ASSERT_EQ(zq_advance(&sc, bytes, n), 0);
    EXPECT_EQ(reached, sc.current->superset);
    zq_release_superset(machine, reached);
    zq_terminate_system(&sc);

    // Backwards from the end, the positions after which the automaton of
    // the pattern (not reversed: only the walk is checked) is final.
    ASSERT_EQ(zq_start_superstate(&sc), 0);
    zq_int_list back{};
    ASSERT_EQ(zq_scan_accepting_starts(&sc, bytes, 0, 4096, &back), 2);
    zq_terminate_system(&sc);
    ASSERT_EQ(zq_start_superstate(&sc), 0);
    std::vector<int> got_back;
    auto note_back = [](void *closure, int i) {
        static_cast<std::vector<int> *>(closure)->push_back(i);
        return 1;
    };
    EXPECT_EQ(zq_sim_scan(machine, sc.current->superset, bytes, 0, 4096, true, nullptr, nullptr,
                          note_back, &got_back, nullptr, &scanned),
              2);
    zq_terminate_system(&sc);
    ASSERT_EQ(got_back.size(), static_cast<size_t>(back.count));
    EXPECT_TRUE(std::equal(got_back.begin(), got_back.end(), back.items));

    // Sets of a few states are never worth more than the cache's room
    // (the least the memo takes), twice over while its pools grow.
    EXPECT_LE(zq_sim_bytes(machine), size_t{4} << 20);
    EXPECT_GT(zq_sim_bytes(machine), 0u);
    zq_free(want.items);
    zq_free(back.items);
    zq_free_zq(machine);
    EXPECT_EQ(zq_check_cache(cache), nullptr);
    zq_cache_destroy(cache);
    zq_free_rexp(tree);
}

// The byte where most bytes lead a start, and the bytes that leave the
// superstate it leads to, told by the simulation's sets: the same as the
// superstates tell them, for starts of a few states and of thousands.
TEST(Simulation, IdleByteAsSuperstatesTellIt)
{
    const std::string patterns[] = {
        "(a|b)*a(a|b)(a|b)",
        std::string("[^\n]*(").append(alternatives(2000, 51)).append(")"),
        "x*abc",
        "abc",
        "[0-9]*[a-z]+q",
    };
    for (const std::string &pattern : patterns) {
        SCOPED_TRACE(pattern.substr(0, 40));
        zq_rexp_node_t *tree = nullptr;
        zq_cache_t *cache = nullptr;
        zq_t *machine = nullptr;
        ASSERT_NO_FATAL_FAILURE(machine_for(pattern, 1 << 22, &tree, &cache, &machine));

        zq_scanner_t start, idle;
        zq_init_system(&start, machine);
        zq_init_system(&idle, machine);
        ASSERT_EQ(zq_start_superstate(&start), 0);
        const int want = zq_scan_idle_byte(&start);
        ASSERT_GE(want, 0);
        zq_scan_rest_on(&idle, start.current);
        const unsigned char byte = static_cast<unsigned char>(want);
        const bool goes_on = zq_advance(&idle, &byte, 1) == 0;
        unsigned char leaving_want[256];
        if (goes_on) {
            ASSERT_EQ(zq_scan_byte_targets(&idle, leaving_want, nullptr), 0);
        }

        unsigned char leaving[256];
        EXPECT_EQ(zq_sim_idle_byte(machine, start.current->superset, leaving), want);
        for (int b = 0; b < 256; ++b)
            EXPECT_EQ(leaving[b], goes_on ? leaving_want[b] : 1) << b;

        zq_terminate_system(&start);
        zq_terminate_system(&idle);
        zq_free_zq(machine);
        EXPECT_EQ(zq_check_cache(cache), nullptr);
        zq_cache_destroy(cache);
        zq_free_rexp(tree);
    }
}

// Exhausted memory anywhere in a search by simulation gives REG_ESPACE
// or the right answer, never a wrong one, and leaves the cache sound.
TEST(Simulation, ExhaustedMemoryIsReported)
{
    const std::string pattern = alternatives(12, 41);
    const std::string text = words_text(3000, 42);
    std::string want;
    {
        Setting never(zq_scan_simulation, 0);
        flush_automata();
        want = all_matches(pattern, E | NL, text);
    }
    Setting always(zq_scan_simulation, 2);
    Setting fresh(zq_keep_bindings, 0);
    long reported = 0;
    const long fired = sweep_alloc_failures([&](long) {
        flush_automata();
        const std::string got = all_matches(pattern, E | NL, text);
        const size_t error = got.find(" ERROR");
        if (got.rfind("regcomp", 0) == 0) {
            ++reported;
            EXPECT_EQ(got, "regcomp " + std::to_string(ZQ_REG_ESPACE));
        } else if (error != std::string::npos) {
            ++reported;
            EXPECT_EQ(got.substr(error), " ERROR " + std::to_string(ZQ_REG_ESPACE));
            EXPECT_EQ(want.compare(0, error, got, 0, error), 0) << "matches before the error differ";
        } else {
            EXPECT_EQ(got, want);
        }
        EXPECT_EQ(zq_check_cache(zq_posix_cache()), nullptr);
        return !::testing::Test::HasFailure();
    });
    EXPECT_GT(fired, 0);
    EXPECT_GT(reported, 0);
    flush_automata();
    EXPECT_EQ(all_matches(pattern, E | NL, text), want);
}

} // namespace
