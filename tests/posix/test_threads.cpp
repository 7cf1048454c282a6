// SPDX-License-Identifier: MIT
// Many threads at once: every answer a thread gets must be the one a lone
// thread got, whether each thread compiled its own copy of the patterns or
// they all share one set, while other threads compile and free the same
// texts.
//
// ZQ_STRESS_THREADS and ZQ_STRESS_ROUNDS change how many workers run and
// how many rounds each makes; ZQ_STRESS_SERIAL=1 makes every library call
// under one lock, which checks the harness itself on a build that is not
// safe from threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "posix_cases.hpp"
#include "zqint.h"

namespace {

using namespace zqtest;

constexpr int ICASE = ZQ_REG_ICASE;
constexpr int NOSUB = ZQ_REG_NOSUB;

// Under ThreadSanitizer every access costs some ten times more.
#if defined(ZQ_TSAN_BUILD) || defined(__SANITIZE_THREAD__)
constexpr int default_rounds = 2;
#else
constexpr int default_rounds = 20;
#endif

int env_int(const char *name, int fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

const int workers = env_int("ZQ_STRESS_THREADS", 8);
const int rounds = env_int("ZQ_STRESS_ROUNDS", default_rounds);
const bool serial = env_int("ZQ_STRESS_SERIAL", 0) != 0;
constexpr int churners = 2;

std::mutex library_lock;

// Every library call of this file goes through these.
class Call {
  public:
    Call()
    {
        if (serial)
            held_.emplace(library_lock);
    }

  private:
    std::optional<std::lock_guard<std::mutex>> held_;
};

int compile(zq_regex &re, const char *pattern, int cflags)
{
    Call c;
    return zq_posix_regcomp(&re, pattern, cflags);
}

void release(zq_regex &re)
{
    Call c;
    zq_posix_regfree(&re);
}

int run(const zq_regex &re, const std::string &subject, int eflags, bool whole,
        std::vector<Reg> &regs)
{
    Call c;
    return run_into(re, subject, eflags, whole, regs);
}

// regerror's text for what regcomp answered on re.
std::string message(int code, const zq_regex &re)
{
    Call c;
    char buf[128];
    size_t length = zq_posix_regerror(code, &re, buf, sizeof buf);
    // a short buffer gets a cut, terminated message and the same length
    char small[6];
    if (zq_posix_regerror(code, &re, small, sizeof small) != length)
        return "length differs";
    return std::string(buf) + "|" + small + "|" + std::to_string(length);
}

struct Source {
    const char *pattern;
    int cflags;
};

const Source sources[] = {
    // literals
    {"ko", E},
    {"quiba", 0},
    {"sel tam", E},
    {"oo", 0},
    // groups and alternations
    {"(ba|ko|ri)+", E},
    {"(wa|ce)(do|fen)?", E},
    {"(ha|hapre)(preul|ul)", E},
    {"\\(nu\\|ve\\)\\(lor\\)*", 0},
    {"(a|e|i|o|u)(x|zo|mi)", E | NOSUB},
    {"((sel)|(tam)|(nu))+", E},
    // anchors
    {"^[a-z]+", E},
    {"[a-z]+$", E},
    {"^[A-Z][a-z]+", E | ZQ_REG_NEWLINE},
    {"[0-9]+$", E | ZQ_REG_NEWLINE},
    {"^$", E | ZQ_REG_NEWLINE},
    {"^.*$", E | ZQ_REG_NEWLINE},
    {"^([a-z]+)( [a-z]+)*$", E | ZQ_REG_NEWLINE},
    // back references
    {"([a-z]+) \\1", E},
    {"\\([a-z][a-z]*\\) \\1", 0},
    {"^([a-z]+) \\1", E | ZQ_REG_NEWLINE},
    {"([a-z])\\1", E},
    {"([a-z]+) \\1", E | ICASE},
    {"\\(o\\)\\1\\([a-z]\\)", 0},
    {"([aeiou])[^aeiou ]*\\1", E},
    // case folding
    {"KO|TAM", E | ICASE},
    {"[a-z]+ [A-Z]+", E | ICASE},
    {"^sel", E | ICASE | ZQ_REG_NEWLINE},
    // match only
    {"[0-9][0-9]", E | NOSUB},
    {"(yet)+", E | NOSUB | ICASE},
    // counted repetitions
    {"[0-9]{2,4}", E},
    {"(ba|ko){2}", E},
    {"[a-z]{5,}", E},
    {"\\(ax\\)\\{1,3\\}", 0},
    {"o{2}[a-z]{0,2}", E},
    // longest and leftmost
    {"(.*) (.*)", E},
    {"(ba|bako)(kori|ri)", E},
    {"(a*)(b|ba)*", E},
    {"-([a-z]+)-", E},
};
constexpr size_t source_count = sizeof sources / sizeof sources[0];

// Texts that do not compile: regcomp answers a code, regerror its text.
const Source broken[] = {
    {"a(b", E}, {"\\(a", 0}, {"[z-a]", E}, {"(a)\\2", E}, {"[[:nope:]]", E}, {"a\\", E}, {"[a", 0},
};
constexpr size_t broken_count = sizeof broken / sizeof broken[0];

struct Case {
    size_t pattern;
    size_t subject;
    int eflags;
    bool whole;
};

// A set of compiled patterns, all of sources.
class Compiled {
  public:
    Compiled() : res_(source_count), rcs_(source_count)
    {
        for (size_t i = 0; i < source_count; ++i)
            rcs_[i] = compile(res_[i], sources[i].pattern, sources[i].cflags);
    }
    ~Compiled()
    {
        for (size_t i = 0; i < source_count; ++i)
            if (rcs_[i] == 0)
                release(res_[i]);
    }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;

    const zq_regex &operator[](size_t i) const { return res_[i]; }
    const std::vector<int> &rcs() const { return rcs_; }

  private:
    std::vector<zq_regex> res_;
    std::vector<int> rcs_;
};

// The subjects, the cases and what a lone thread answered for each.
struct Reference {
    std::vector<std::string> subjects;
    std::vector<Case> cases;
    std::vector<std::vector<size_t>> cases_of; // per pattern
    std::vector<Answer> answers;               // per case
    std::vector<int> compile_rcs;
    std::vector<int> broken_rcs;
    std::vector<std::string> broken_messages;

    Reference()
    {
        subjects = word_lines(300);
        // a few subjects of many lines, for the anchors under REG_NEWLINE
        for (size_t first = 0; first + 7 <= 70; first += 7) {
            std::string s;
            for (size_t k = first; k < first + 7; ++k)
                s += subjects[k] + (k % 3 == 0 ? "\n\n" : "\n");
            subjects.push_back(s);
        }
        subjects.push_back("");

        Compiled set;
        compile_rcs = set.rcs();
        cases_of.resize(source_count);
        for (size_t p = 0; p < source_count; ++p) {
            if (compile_rcs[p] != 0)
                continue;
            for (size_t s = 0; s < subjects.size(); ++s) {
                size_t mix = (p * 7 + s) % 8;
                int eflags = mix == 0 ? NOTBOL : mix == 1 ? NOTEOL : mix == 2 ? NOTBOL | NOTEOL : 0;
                Case c{p, s, eflags, mix % 2 == 0};
                cases_of[p].push_back(cases.size());
                cases.push_back(c);
                Answer a;
                a.rc = run(set[p], subjects[s], c.eflags, c.whole, a.regs);
                answers.push_back(a);
            }
        }
        for (const Source &b : broken) {
            zq_regex re{};
            broken_rcs.push_back(compile(re, b.pattern, b.cflags));
            broken_messages.push_back(message(broken_rcs.back(), re));
            if (broken_rcs.back() == 0)
                release(re);
        }
    }

    std::string describe(size_t k) const
    {
        const Case &c = cases[k];
        return std::string("/") + sources[c.pattern].pattern + "/ on subject " +
               std::to_string(c.subject) + " (eflags " + std::to_string(c.eflags) + ")";
    }
};

const Reference &reference()
{
    static const Reference r;
    return r;
}

// Mismatches counted by every thread; the first one is kept to be shown.
class Tally {
  public:
    template <class Describe> void check(bool same, Describe what)
    {
        checked_.fetch_add(1, std::memory_order_relaxed);
        if (same)
            return;
        std::lock_guard<std::mutex> hold(lock_);
        if (mismatches_.fetch_add(1) == 0)
            first_ = what();
    }
    long mismatches() const { return mismatches_.load(); }
    long checked() const { return checked_.load(); }
    const std::string &first() const { return first_; }

  private:
    std::atomic<long> mismatches_{0};
    std::atomic<long> checked_{0};
    std::mutex lock_;
    std::string first_;
};

void check_case(const Reference &ref, const zq_regex &re, size_t k, Answer &got, Tally &tally)
{
    const Case &c = ref.cases[k];
    got.rc = run(re, ref.subjects[c.subject], c.eflags, c.whole, got.regs);
    tally.check(got == ref.answers[k], [&] {
        return ref.describe(k) + ": " + show(got) + ", alone " + show(ref.answers[k]);
    });
}

// All the cases, `rounds` times, in an order of this worker's own each
// round; on its own copy of the patterns when shared is null.
void work(int id, const Compiled *shared, Tally &tally)
{
    const Reference &ref = reference();
    std::optional<Compiled> own;
    if (!shared) {
        own.emplace();
        tally.check(own->rcs() == ref.compile_rcs, [] { return std::string("regcomp codes"); });
    }
    const Compiled &set = shared ? *shared : *own;

    std::vector<size_t> order(ref.cases.size());
    std::iota(order.begin(), order.end(), 0);
    Rng rng(static_cast<uint64_t>(id) * 1000 + 17);
    Answer got;
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = order.size(); i > 1; --i)
            std::swap(order[i - 1], order[rng.below(i)]);
        for (size_t k : order)
            check_case(ref, set[ref.cases[k].pattern], k, got, tally);
    }
}

// Compiles, uses and frees the same texts (and some that do not compile)
// until the workers are done, at least one pass.
void churn(int id, const std::atomic<bool> &done, Tally &tally)
{
    const Reference &ref = reference();
    Answer got;
    for (size_t pass = 0;; ++pass) {
        for (size_t n = 0; n < source_count; ++n) {
            size_t p = (n + static_cast<size_t>(id) * 11 + pass) % source_count;
            zq_regex re{};
            int rc = compile(re, sources[p].pattern, sources[p].cflags);
            tally.check(rc == ref.compile_rcs[p], [&] {
                return std::string("regcomp of /") + sources[p].pattern + "/ gave " +
                       std::to_string(rc);
            });
            if (rc != 0)
                continue;
            const std::vector<size_t> &mine = ref.cases_of[p];
            for (size_t i = (pass + static_cast<size_t>(id)) % 13; i < mine.size(); i += 13)
                check_case(ref, re, mine[i], got, tally);
            release(re);
        }
        for (size_t b = 0; b < broken_count; ++b) {
            zq_regex re{};
            int rc = compile(re, broken[b].pattern, broken[b].cflags);
            tally.check(rc == ref.broken_rcs[b] && message(rc, re) == ref.broken_messages[b],
                        [&] { return std::string("error for /") + broken[b].pattern + "/"; });
            if (rc == 0)
                release(re);
        }
        if (done.load())
            return;
    }
}

void stress(bool shared_set)
{
    const Reference &ref = reference();
    ASSERT_EQ(ref.compile_rcs, std::vector<int>(source_count, 0));
    std::optional<Compiled> shared;
    if (shared_set)
        shared.emplace();

    Tally tally;
    std::atomic<bool> done{false};
    std::vector<std::thread> churning;
    for (int i = 0; i < churners; ++i)
        churning.emplace_back(churn, i, std::cref(done), std::ref(tally));
    std::vector<std::thread> working;
    for (int i = 0; i < workers; ++i)
        working.emplace_back(work, i, shared ? &*shared : nullptr, std::ref(tally));
    for (std::thread &t : working)
        t.join();
    done = true;
    for (std::thread &t : churning)
        t.join();

    EXPECT_EQ(tally.mismatches(), 0) << "first: " << tally.first();
    EXPECT_GE(tally.checked(),
              static_cast<long>(workers) * rounds * static_cast<long>(ref.cases.size()));
}

// The harness is only as good as its cases: every kind of answer must
// occur, or a pattern would be checked against nothing.
TEST(Threads, CasesGiveMatchesAndMisses)
{
    const std::set<std::string> matches_all = {"^.*$", "(a*)(b|ba)*"};
    const Reference &ref = reference();
    ASSERT_EQ(ref.compile_rcs, std::vector<int>(source_count, 0));
    for (size_t p = 0; p < source_count; ++p) {
        long matched = 0, missed = 0;
        for (size_t k : ref.cases_of[p]) {
            matched += ref.answers[k].rc == 0;
            missed += ref.answers[k].rc == ZQ_REG_NOMATCH;
        }
        EXPECT_EQ(matched + missed, static_cast<long>(ref.cases_of[p].size()))
            << sources[p].pattern;
        EXPECT_GT(matched, 0) << sources[p].pattern;
        if (!matches_all.count(sources[p].pattern)) {
            EXPECT_GT(missed, 0) << sources[p].pattern;
        }
    }
    for (size_t b = 0; b < broken_count; ++b)
        EXPECT_NE(ref.broken_rcs[b], 0) << broken[b].pattern;
}

TEST(Threads, EachThreadItsOwnPatterns)
{
    stress(false);
}

TEST(Threads, OneSetSharedByAllThreads)
{
    stress(true);
}

} // namespace
