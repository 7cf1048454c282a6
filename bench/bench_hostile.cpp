// SPDX-License-Identifier: MIT
// Known-hard patterns at growing subject sizes: how time grows.
//
// Each case runs regnexec at sizes 10, 100, 1 000 and 10 000 (the cases
// that grow exponentially at 8, 16, 24 and 32).  A size whose
// time, extrapolated from the two sizes before it, would pass
// ZQ_BENCH_HOSTILE_LIMIT seconds per iteration (default 20) is skipped and
// reported as such.  After the runs a table prints the time per call at
// every size and the growth factor from each size to the next.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zqint.h"

namespace {

// The record's tag is shared with the internal function zq_regmatch.
using Register = struct zq_regmatch;

// Appends whole units until n bytes are reached, then cuts to exactly n, so the last unit may be
// partial: repeat("abc", 10) gives "abcabcabca". The unit must not be empty, or the loop would not
// end for an n above 0.
std::string repeat(const std::string &unit, int n)
{
    std::string s;
    while (static_cast<int>(s.size()) < n)
        s += unit;
    s.resize(static_cast<size_t>(n));
    return s;
}

// One hard pattern and the maker of its subject. A case is known elsewhere by its index in kCases,
// which is also the first half of the key in the measured map.
struct Hostile {
    const char *name;
    const char *pattern;
    int cflags;
    std::string (*subject)(int n);
    // Compared directly with what zq_posix_regnexec returns, so an error code other than these two
    // counts as a wrong answer as well.
    int expect;        // 0 match, 1 no match
    bool small = false; // grows too fast for the usual sizes: 8, 16, 24, 32
};

// The subjects are built so that the answer is known at each size. For instance backref-odd takes
// n + 1 bytes: the sizes are even, so the run of a has odd length and cannot be two equal halves.
// In anchor-in-interval the ^ comes after at least eight bytes, where it cannot hold.
const Hostile kCases[] = {
    {"nested-plus (a+)+b", "(a+)+b", ZQ_REG_EXTENDED, [](int n) { return repeat("a", n); }, 1},
    {"nested-plus-match (a+)+b", "(a+)+b", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n - 1) + "b"; }, 0},
    {"alt-in-star (a|aa)*c", "(a|aa)*c", ZQ_REG_EXTENDED, [](int n) { return repeat("a", n); }, 1},
    {"backref-star (a*)*\\1b", "(a*)*\\1b", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n); }, 1},
    {"overlapping (a|ab|abc|b|bc|c)*d", "(a|ab|abc|b|bc|c)*d", ZQ_REG_EXTENDED,
     [](int n) { return repeat("abc", n); }, 1},
    {"overlapping-match (ab|a|b)*$", "(ab|a|b)*$", ZQ_REG_EXTENDED,
     [](int n) { return repeat("ab", n); }, 0},
    {"nested-star ((a|b)*)*c", "((a|b)*)*c", ZQ_REG_EXTENDED,
     [](int n) { return repeat("ab", n); }, 1},
    {"long-backref ^(.*)\\1$", "^(.*)\\1$", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n); }, 0},
    {"long-backref-miss (a+)\\1b", "(a+)\\1b", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n); }, 1},
    {"backref-star-match (a*)*\\1b", "(a*)*\\1b", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n - 1) + "b"; }, 0},
    {"backref-odd ^(a+)\\1$", "^(a+)\\1$", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n + 1); }, 1},
    {"nested-star-match ((a|b)*)*c", "((a|b)*)*c", ZQ_REG_EXTENDED,
     [](int n) { return repeat("ab", n - 1) + "c"; }, 0},
    {"anchor-in-interval x(.?){7,}^", "x(.?){7,}^", ZQ_REG_EXTENDED,
     [](int n) { return "x" + repeat("a", n - 1); }, 1},
    {"literal-miss abcd", "abcd", ZQ_REG_EXTENDED, [](int n) { return repeat("abc", n); }, 1},
    // The rest x?(.) cannot match the empty stretch left to it however the
    // run was divided among the iterations: one division must answer for
    // all of them.
    {"enumeration ((a)|(aa))+x?(.)", "((a)|(aa))+x?(.)", ZQ_REG_EXTENDED,
     [](int n) { return repeat("a", n); }, 0},
    // The same with an anchor that fails after every division of the run.
    {"nested-star-anchor (b*)*$", "(b*)*$", ZQ_REG_EXTENDED,
     [](int n) { return repeat("b", n - 1) + "a"; }, 0},
    // Nested repetitions of groups between literals, from a slow fuzz unit.
    {"nested-groups ^([^!]+!)?([^!]+.|$^)+!([^!]+!)([^!]+)x", "^([^!]+!)?([^!]+.|$^)+!([^!]+!)([^!]+)x",
     ZQ_REG_EXTENDED, [](int n) { return repeat("ab!", n); }, 1},
};

// Both size tables must keep four entries in rising order: the loops over them count to 4, and a
// size is predicted from the entries before it.
constexpr int kSizes[] = {10, 100, 1000, 10000};
constexpr int kSmallSizes[] = {8, 16, 24, 32};

// The pointer carries no length; callers rely on both tables having four entries.
const int *sizes_of(const Hostile &h) { return h.small ? kSmallSizes : kSizes; }

// The size before this one in the case's series, or 0.
int size_before(const Hostile &h, int size)
{
    const int *sizes = sizes_of(h);
    // Starts at the second entry because the smallest size has none before it: 1000 gives 100,
    // while 10 falls through to the 0 below.
    for (int i = 1; i < 4; ++i)
        if (sizes[i] == size)
            return sizes[i - 1];
    return 0;
}

// Seconds per call, by case and size, of the runs so far.
std::map<std::pair<int, int>, double> measured;

double limit_seconds()
{
    // An unset or empty variable means 20 seconds. The smallest size of a case is predicted at 0
    // seconds, so it still runs under a limit of 0.
    const char *v = getenv("ZQ_BENCH_HOSTILE_LIMIT");
    return v && *v ? atof(v) : 20.0;
}

// The time a size would take, from the growth between the two sizes below.
double predicted(int which, int size)
{
    const Hostile &h = kCases[which];
    const int one = size_before(h, size);
    if (!one)
        return 0.0;
    // A skipped size leaves no entry in the map, so the next size gets infinity here and is
    // skipped in turn. One skip therefore ends the whole series of that case.
    auto below = measured.find({which, one});
    if (below == measured.end())
        return INFINITY; // skipped below: skip too
    const int two = size_before(h, one);
    // The second size of a series has just one measurement below it, so no growth can be computed
    // and the lookup is left at end().
    auto further = two ? measured.find({which, two}) : measured.end();
    const double ratio = static_cast<double>(size) / one;
    // Time is assumed to grow at least as fast as the size. If size 10 took 0.00001 s and size 100
    // took 0.001 s, the growth is 100 against a ratio of 10, so size 1000 is predicted at 0.1 s.
    // Without a usable earlier time the ratio alone is taken.
    double growth = further == measured.end() || further->second <= 0
                        ? ratio
                        : std::max(ratio, below->second / further->second);
    return below->second * growth;
}

// The benchmark library may call this several times for one size while it looks for an iteration
// count; each call that completes an iteration overwrites the entry in measured, so the last one
// stands.
void run_case(benchmark::State &state, int which, int size)
{
    const Hostile &h = kCases[which];
    if (predicted(which, size) > limit_seconds()) {
        state.SkipWithError("skipped: the sizes below predict more than the time limit");
        return;
    }
    zq_regex re;
    if (zq_posix_regcomp(&re, h.pattern, h.cflags) != 0) {
        state.SkipWithError("pattern does not compile");
        return;
    }
    const std::string subject = h.subject(size);
    Register m[4];
    double total = 0;
    long calls = 0;
    for (auto _ : state) {
        // Timed here as well as by the library, because predicted() and print_table() need the
        // seconds per call and read them from measured.
        auto t0 = std::chrono::steady_clock::now();
        int rc = zq_posix_regnexec(&re, static_cast<int>(subject.size()), subject.data(), 4, m, 0);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++calls;
        benchmark::DoNotOptimize(rc);
        // Leaves the loop rather than the function, so that the pattern is still freed below.
        if (rc != h.expect) {
            state.SkipWithError("wrong answer");
            break;
        }
    }
    zq_posix_regfree(&re);
    if (calls)
        measured[{which, size}] = total / static_cast<double>(calls);
    state.SetComplexityN(size);
}

// Prints one block for each of the two size series, since their column headings differ, and no
// block for a series without cases. A size with no entry in measured appears as "skipped",
// whatever the reason it has none.
void print_table()
{
    printf("\nseconds per call (growth from the size before in brackets)\n");
    for (bool small : {false, true}) {
        bool any = false;
        for (const Hostile &h : kCases)
            any = any || h.small == small;
        if (!any)
            continue;
        printf("%-40s", "case");
        for (int size : small ? kSmallSizes : kSizes)
            printf(" %18d", size);
        printf("\n");
        for (int which = 0; which < static_cast<int>(sizeof kCases / sizeof kCases[0]); ++which) {
            if (kCases[which].small != small)
                continue;
            printf("%-40s", kCases[which].name);
            double prev = 0;
            for (int i = 0; i < 4; ++i) {
                auto it = measured.find({which, sizes_of(kCases[which])[i]});
                if (it == measured.end()) {
                    printf(" %18s", "skipped");
                    // Forgets the earlier time, so that no growth factor is printed across a gap.
                    // With neighbours present, 0.002 s after 0.0002 s prints as "0.002 (x10)".
                    prev = 0;
                    continue;
                }
                char cell[64];
                if (prev > 0)
                    snprintf(cell, sizeof cell, "%.3g (x%.0f)", it->second, it->second / prev);
                else
                    snprintf(cell, sizeof cell, "%.3g", it->second);
                printf(" %18s", cell);
                prev = it->second;
            }
            printf("\n");
        }
    }
}

// ---- The attack rows: one pattern family at growing scales, zqlib beside the
// C library, each run in a child process with a time limit.

namespace rows
{


// Stands in for the C library's own regex_t, which regcomp fills through a pointer. The fields
// must keep its layout, and the record must not be smaller than the library's, or regcomp would
// write past its end; spare adds room behind the known fields.
struct CRegex {
    void *buffer;
    size_t allocated, used;
    unsigned long syntax;
    char *fastmap;
    unsigned char *translate;
    size_t re_nsub;
    unsigned flags;
    char spare[64];
};
struct CMatch {
    int rm_so, rm_eo;
};

// Looking the names up in the handle of libc.so.6 gets the C library's functions whatever else the
// program links under those names. The static in get() makes the lookup happen once per process.
struct LibC {
    int (*comp)(CRegex *, const char *, int) = nullptr;
    int (*exec)(const CRegex *, const char *, size_t, CMatch *, int) = nullptr;
    void (*release)(CRegex *) = nullptr;
    static LibC &get()
    {
        static LibC api = [] {
            LibC a;
            if (void *h = dlopen("libc.so.6", RTLD_NOW)) {
                a.comp = reinterpret_cast<decltype(a.comp)>(dlsym(h, "regcomp"));
                a.exec = reinterpret_cast<decltype(a.exec)>(dlsym(h, "regexec"));
                a.release = reinterpret_cast<decltype(a.release)>(dlsym(h, "regfree"));
            }
            return a;
        }();
        return api;
    }
};

// One input of a row. Makers that leave expect out get 0, a match.
struct Made {
    std::string pattern, subject;
    int expect = 0; // 0 match, 1 no match
};

// make must give the same result each time for the same scale: run() calls it for the expected
// answer, and measure() calls it again for each engine.
struct Row {
    const char *name;
    int scales[3]; // the last is the size
    Made (*make)(int scale);
};

// Counts copies where repeat() counts bytes: times("a*", 3) is "a*a*a*", and a count of 0 gives an
// empty string.
std::string times(const std::string &unit, int n)
{
    std::string s;
    s.reserve(unit.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        s += unit;
    return s;
}

// Words of random lower-case letters, the same on every run.
std::string words(int n, const char *sep)
{
    std::string s;
    unsigned x = 12345;
    for (int i = 0; i < n; ++i) {
        if (i)
            s += sep;
        // Takes 4 to 9 letters from the upper bits of the generator. The seed is fixed and x >> 16
        // is 0 at first, so the first word has 4 letters.
        int len = 4 + static_cast<int>((x >> 16) % 6);
        for (int j = 0; j < len; ++j) {
            x = x * 1103515245u + 12345u;
            s += static_cast<char>('a' + (x >> 16) % 26);
        }
    }
    return s;
}

std::string text(int n)
{
    // Words average about 7.5 bytes with their space, so n / 6 + 1 of them give more than n bytes
    // at the scales used, and the resize cuts the surplus, possibly inside a word.
    std::string s = words(n / 6 + 1, " ");
    s.resize(static_cast<size_t>(n));
    return s;
}

const Row kRows[] = {
    {"(a|<k empties>){10}, empty subject", {3, 5, 7},
     [](int k) { return Made{"(a" + times("|", k) + "){10}", ""}; }},
    {"(ab|<k empties>|bad){5,}a on aaaaab", {5, 9, 13},
     [](int k) { return Made{"(ab|" + times("|", k) + "|bad){5,}a", "aaaaab"}; }},
    {"a{N} over 100 000 a", {10, 100, 1000},
     [](int n) { return Made{"a{" + std::to_string(n) + "}", times("a", 100000)}; }},
    {"a{N} over 100 000 a, large N", {1000, 8000, 32767},
     [](int n) { return Made{"a{" + std::to_string(n) + "}", times("a", 100000)}; }},
    {"(a{N}){N} over 1000 a", {10, 30, 100}, [](int n) {
         // The pattern needs n * n bytes of a: 100 for n = 10 and 900 for n = 30 fit in the
         // subject of 1000, but 10 000 for n = 100 do not. The comparison then yields 1, which is
         // the code for no match.
         auto b = std::to_string(n);
         return Made{"(a{" + b + "}){" + b + "}", times("a", 1000), n * n > 1000};
     }},
    {"N groups (a)(a)... over N a", {300, 1000, 3333},
     [](int n) { return Made{times("(a)", n), times("a", n)}; }},
    {"N alternatives over 10 KB", {1000, 3000, 10000},
     [](int n) { return Made{words(n, "|"), text(10000)}; }},
    {"N-deep ((...(a)*)*...)* over 100 a", {30, 100, 333},
     [](int n) { return Made{times("(", n) + "a" + times(")*", n), times("a", 100)}; }},
    {"(.*)\\1 over N bytes of text", {1000, 3000, 10000},
     [](int n) { return Made{"(.*)\\1", text(n)}; }},
    {"N bytes of a* on 1 KB", {20000, 200000, 2000000},
     [](int n) { return Made{times("a*", n / 2), times("a", 1000)}; }},
    {"N-byte literal in 2N bytes", {100000, 1000000, 10000000}, [](int n) {
         // text() restarts from the same seed, so the n / 2 bytes put in front are themselves the
         // beginning of the literal. An attempt at offset 0 agrees for that long before it can
         // fail; the literal itself starts at offset n / 2.
         std::string lit = text(n);
         return Made{lit, text(n / 2) + lit};
     }},
};

long rss_kb()
{
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    // The second number in statm is the resident size in pages; with 4096-byte pages each counts
    // as 4 KB. A file that cannot be read or parsed gives 0.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Crosses the pipe as raw bytes, so it must stay plain data without pointers or strings. An rc of
// 2 means the pattern did not compile.
struct Result {
    double seconds = -1; // -1: ran out of time
    long peak_kb = 0, kept_kb = 0;
    int rc = -1;
};

// Compiles and runs once in a child; the child writes its numbers to a pipe.
Result measure(const Row &row, int scale, bool libc, double limit)
{
    Result r;
    int fd[2];
    if (pipe(fd) != 0)
        return r;
    // Built before the fork, so that making the input counts neither in the child's time nor in
    // its memory growth.
    Made made = row.make(scale);
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        // A second guard inside the child: should the parent not kill it, the alarm ends it about
        // a second after the limit.
        alarm(static_cast<unsigned>(limit + 1));
        long before = rss_kb();
        auto t0 = std::chrono::steady_clock::now();
        Result out;
        if (libc) {
            LibC &api = LibC::get();
            CRegex re{};
            CMatch m[2];
            out.rc = api.comp(&re, made.pattern.c_str(), 1) ? 2
                     : api.exec(&re, made.subject.c_str(), 2, m, 0) ? 1 : 0;
            // Read while the compiled pattern is still held; releasing it first would hide its
            // memory.
            out.peak_kb = rss_kb() - before;
            if (out.rc != 2)
                api.release(&re);
        } else {
            zq_regex re;
            Register m[2];
            out.rc = zq_posix_regcomp(&re, made.pattern.c_str(), ZQ_REG_EXTENDED) ? 2
                     : zq_posix_regnexec(&re, static_cast<int>(made.subject.size()),
                                         made.subject.data(), 2, m, 0) ? 1 : 0;
            out.peak_kb = rss_kb() - before;
            if (out.rc != 2)
                zq_posix_regfree(&re);
        }
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Freed heap memory can stay resident in the allocator. Handing it back to the system
        // first makes kept_kb closer to what is really still in use.
        malloc_trim(0);
        out.kept_kb = rss_kb() - before;
        if (write(fd[1], &out, sizeof out) != sizeof out)
            _exit(1);
        // _exit skips exit handlers and leaves the stdio buffers copied from the parent unwritten.
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies without writing gives end
    // of file at once instead of a wait for the limit.
    close(fd[1]);
    auto t0 = std::chrono::steady_clock::now();
    ssize_t got = 0;
    for (;;) {
        struct pollfd p = {fd[0], POLLIN, 0};
        // The poll below adds one millisecond because the conversion rounds down: 0.0004 s left
        // would become 0 and not wait at all.
        double left = limit - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
            break;
        got = read(fd[0], &r, sizeof r);
        break;
    }
    // Anything but a whole record is dropped, so a child that crashed is reported with seconds at
    // -1, like one that ran out of time.
    if (got != sizeof r)
        r = Result{};
    // Also sent to a child that has finished: until waitpid collects it, its process number is not
    // given to another process.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd[0]);
    return r;
}

void cell(const Result &r, int expect)
{
    char buf[64];
    if (r.seconds < 0)
        snprintf(buf, sizeof buf, "timeout");
    else
        snprintf(buf, sizeof buf, "%.4f s %ld/%ld MB%s", r.seconds, r.peak_kb / 1024, r.kept_kb / 1024,
                 r.rc == expect ? "" : r.rc == 2 ? " ESPACE?" : " WRONG");
    printf(" %-28s", buf);
}

int run(const char *only, double limit)
{
    printf("attack rows: seconds for regcomp + one regexec, peak/kept-after-regfree resident MB\n");
    for (const Row &row : kRows) {
        if (only && !strstr(row.name, only))
            continue;
        printf("%s\n", row.name);
        for (int scale : row.scales) {
            printf("  %-10d", scale);
            // Shows the scale while the measurements run, and empties the buffer before the fork
            // copies it.
            fflush(stdout);
            const int expect = row.make(scale).expect;
            cell(measure(row, scale, false, limit), expect);
            cell(measure(row, scale, true, limit), expect);
            printf("\n");
        }
    }
    return 0;
}

} // namespace rows

} // namespace

int main(int argc, char **argv)
{
    // --rows [NAME-PART]: the attack rows instead of the benchmark
    if (argc > 1 && strcmp(argv[1], "--rows") == 0) {
        // Handled before the benchmark library sees the arguments, since it would report --rows as
        // unrecognized. This limit is separate from that of the benchmark cases and defaults to 10
        // seconds.
        const char *lim = getenv("ZQ_BENCH_HOSTILE_ROW_LIMIT");
        return rows::run(argc > 2 ? argv[2] : nullptr, lim && *lim ? atof(lim) : 10.0);
    }
    // Sizes are registered in rising order because predicted() needs the smaller ones measured by
    // the time a larger one starts.
    for (int which = 0; which < static_cast<int>(sizeof kCases / sizeof kCases[0]); ++which)
        for (int i = 0; i < 4; ++i)
            benchmark::RegisterBenchmark((std::string(kCases[which].name) + "/" +
                                          std::to_string(sizes_of(kCases[which])[i]))
                                             .c_str(),
                                         run_case, which, sizes_of(kCases[which])[i])
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must follow the runs, which fill the map it prints.
    print_table();
    return 0;
}
