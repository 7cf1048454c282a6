// SPDX-License-Identifier: MIT
// How regexec's time grows with the subject: three workloads over 1, 2, 4,
// 8 and 16 MB of English text.  Linear growth shows as a constant
// bytes_per_second across the sizes.
//
// The text is the fortunes corpus (bench/make_corpus.sh builds it),
// repeated to the size; without it, generated words stand in.
//
//   literal  "computer", every match in the whole buffer
//   mail     an address pattern, every match in the whole buffer
//   words    ([[:alpha:]]+) ([[:alpha:]]+) ([[:alpha:]]+)$, one search a line
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zqint.h"

namespace {

// Each benchmark hands run() a pattern, its flags and a search style; run() builds the subject and
// compiles the pattern before the timed loop, so only searching is measured. Subjects are cut from
// one base text, loaded on first use and then shared. One counting loop walks the whole buffer
// from match to match, the other makes one search per line. Both write into a match vector sized
// from the compiled pattern, so compilation has to succeed first.
std::string corpus_path()
{
    std::string here = __FILE__;
    size_t slash = here.rfind('/');
    return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) +
           "/corpus/fortunes.txt";
}

const std::string &base_text()
{
    static const std::string text = [] {
        std::string t;
        if (FILE *f = std::fopen(corpus_path().c_str(), "rb")) {
            char buf[1 << 16];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                t.append(buf, n);
            std::fclose(f);
        }
        if (t.empty()) {
            const char *words[] = {"the",   "computer", "of",    "a",     "mail",   "sent",
                                   "to",    "x.y@example.org", "line", "Einstein", "said",
                                   "quick", "brown",   "fox\n", "love",  "is"};
            // The fixed seed makes the generated text the same on every run; the first step picks
            // index 6, "to".
            unsigned seed = 1;
            while (t.size() < (1u << 20)) {
                seed = seed * 1103515245u + 12345u;
                t += words[(seed >> 16) % 16];
                t += ' ';
            }
        }
        return t;
    }();
    return text;
}

std::string subject_of(size_t bytes)
{
    const std::string &base = base_text();
    std::string s;
    s.reserve(bytes);
    // The base text is never empty, or this loop would not end. The last piece is trimmed: a 3 MB
    // base fills 8 MB as 3 + 3 + 2.
    while (s.size() < bytes)
        s.append(base, 0, std::min(base.size(), bytes - s.size()));
    return s;
}

struct Compiled {
    Compiled(const char *pattern, int cflags) { rc = zq_posix_regcomp(&re, pattern, cflags); }
    ~Compiled()
    {
        // A pattern that failed to compile is not freed.
        if (rc == 0)
            zq_posix_regfree(&re);
    }
    struct zq_regex re {};
    int rc;
};

long count_all(const Compiled &c, const std::string &s, std::vector<struct zq_regmatch> &regs)
{
    long count = 0;
    size_t at = 0;
    int eflags = 0;
    // Equality is let in so that an empty match at the very end still counts.
    while (at <= s.size()) {
        if (zq_posix_regnexec(&c.re, static_cast<int>(s.size() - at), s.data() + at, regs.size(),
                              regs.data(), eflags) != 0)
            break;
        ++count;
        // Offsets are relative to at: from 100, a match ending at 12 resumes at 112. An end of 0
        // means an empty match, and the step of one keeps the loop moving.
        at += regs[0].rm_eo > 0 ? static_cast<size_t>(regs[0].rm_eo) : 1;
        // Later searches start inside the buffer, where ^ must not match.
        eflags = ZQ_REG_NOTBOL;
    }
    return count;
}

long count_lines(const Compiled &c, const std::string &s, std::vector<struct zq_regmatch> &regs)
{
    long count = 0;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos)
            nl = s.size();
        // The length stops short of the newline, so $ can match at the line's end.
        if (zq_posix_regnexec(&c.re, static_cast<int>(nl - at), s.data() + at, regs.size(),
                              regs.data(), 0) == 0)
            ++count;
        at = nl + 1;
    }
    return count;
}

void run(benchmark::State &state, const char *pattern, int cflags, bool lines)
{
    const std::string s = subject_of(static_cast<size_t>(state.range(0)) << 20);
    Compiled c(pattern, cflags);
    // Returns before c.re is read for the vector's size.
    if (c.rc != 0) {
        state.SkipWithError("pattern does not compile");
        return;
    }
    std::vector<struct zq_regmatch> regs(c.re.re_nsub);
    long matches = 0;
    for (auto _ : state) {
        matches = lines ? count_lines(c, s, regs) : count_all(c, s, regs);
        benchmark::DoNotOptimize(matches);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.size()));
    state.counters["matches"] = static_cast<double>(matches);
}

void BM_Literal(benchmark::State &state)
{
    run(state, "computer", ZQ_REG_EXTENDED, false);
}

void BM_Mail(benchmark::State &state)
{
    run(state, "[[:alnum:]_.+-]+@[[:alnum:]_.-]+\\.[[:alnum:]_.-]+", ZQ_REG_EXTENDED, false);
}

void BM_ThreeWordsPerLine(benchmark::State &state)
{
    // Without ZQ_REG_NEWLINE, $ matches only where the subject ends, hence the search by line.
    run(state, "([[:alpha:]]+) ([[:alpha:]]+) ([[:alpha:]]+)$", ZQ_REG_EXTENDED, true);
}

BENCHMARK(BM_Literal)->RangeMultiplier(2)->Range(1, 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mail)->RangeMultiplier(2)->Range(1, 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeWordsPerLine)->RangeMultiplier(2)->Range(1, 16)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
