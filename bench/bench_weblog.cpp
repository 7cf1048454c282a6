// SPDX-License-Identifier: MIT
// A real program: web-server log lines parsed with zq.hpp, beside the same
// program written with RE2 when it was found.  Each line is matched as a
// whole for its address, time, path, status and size; the counts per
// status and per path are kept; the time is validated with full_match;
// every address in the line is masked with replace_all.  Both programs
// print the same summary, which is checked.
//
//   bench_weblog [--lines N] [--runs R] [--write FILE]
//
// The log is generated (a fixed seed: the same lines every run); --write
// keeps it in FILE as well.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zq.hpp"

#ifdef ZQ_BENCH_HAVE_RE2
#include <re2/re2.h>
#endif

namespace
{

const char *const line_pattern =
    "^([0-9.]+) - ([a-z-]+) \\[([^]]*)\\] \"GET ([^ ]*) HTTP/1\\.1\" ([0-9]{3}) ([0-9]+)$";
const char *const time_pattern =
    "[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}";
const char *const address_pattern = "[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}";

struct Rng {
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

// Lines as a busy server writes them: a few hundred paths of skewed
// popularity, mostly 200s, a referrer's address in some paths, and one line
// in fifty that is not a GET or is cut short.
std::vector<std::string> make_log(size_t count)
{
    Rng rng{0x9e3779b97f4a7c15ull};
    const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char *const dirs[] = {"", "/static", "/api/v1", "/images", "/blog", "/user"};
    const char *const users[] = {"-", "-", "-", "alice", "bob"};
    const int statuses[] = {200, 200, 200, 200, 200, 200, 304, 304, 404, 301, 500, 403};
    std::vector<std::string> lines;
    lines.reserve(count);
    char buf[512];
    for (size_t i = 0; i < count; ++i) {
        const uint32_t a = rng.below(100) < 70 ? 10 : 1 + rng.below(254);
        const uint32_t pick = rng.below(400);
        const uint32_t page = pick * pick / 400; // skewed towards the first pages
        std::string path = std::string(dirs[page % 6]) + "/page" + std::to_string(page) + ".html";
        if (rng.below(10) == 0)
            path += "?from=" + std::to_string(rng.below(256)) + "." + std::to_string(rng.below(256)) +
                    ".0." + std::to_string(rng.below(256));
        const char *method = rng.below(50) == 0 ? "POST" : "GET";
        // One time in a hundred is written wrong (its month in lower case).
        const bool bad_time = rng.below(100) == 0;
        const char *month = bad_time ? "jan" : months[rng.below(12)];
        snprintf(buf, sizeof buf,
                 "%u.%u.%u.%u - %s [%02u/%s/2026:%02u:%02u:%02u %s0000] \"%s %s HTTP/1.1\" %d %u", a,
                 rng.below(256), rng.below(256), 1 + rng.below(254), users[rng.below(5)],
                 1 + rng.below(28), month, rng.below(24), rng.below(60), rng.below(60), rng.below(2) ? "+" : "-", method,
                 path.c_str(), statuses[rng.below(12)], rng.below(100000));
        lines.emplace_back(buf);
        if (rng.below(200) == 0)
            lines.back().resize(lines.back().size() / 2);
    }
    return lines;
}

struct Summary {
    std::map<std::string, long> statuses;
    std::map<std::string, long> paths;
    long parsed = 0;
    long bad_times = 0;
    long masked_bytes = 0;

    std::string text() const
    {
        std::string out = "parsed " + std::to_string(parsed) + ", bad times " +
                          std::to_string(bad_times) + ", masked bytes " +
                          std::to_string(masked_bytes) + ", paths " + std::to_string(paths.size()) +
                          "\n";
        for (const auto &[status, n] : statuses)
            out += "  " + status + " " + std::to_string(n) + "\n";
        long top = 0;
        std::string top_path;
        for (const auto &[path, n] : paths)
            if (n > top) {
                top = n;
                top_path = path;
            }
        return out + "  most asked " + top_path + " " + std::to_string(top) + "\n";
    }
};

Summary run_zq(const std::vector<std::string> &log)
{
    const zq::regex line(line_pattern, zq::extended);
    const zq::regex time(time_pattern, zq::extended);
    const zq::regex address(address_pattern, zq::extended);
    Summary s;
    zq::match m;
    for (const std::string &l : log) {
        if (line.search(l, m) != 0)
            continue;
        ++s.parsed;
        ++s.statuses[std::string(*m[5])];
        ++s.paths[std::string(*m[4])];
        if (!time.full_match(*m[3]))
            ++s.bad_times;
        s.masked_bytes += static_cast<long>(address.replace_all(l, "x.x.x.x").size());
    }
    return s;
}

#ifdef ZQ_BENCH_HAVE_RE2
Summary run_re2(const std::vector<std::string> &log)
{
    const RE2 line(line_pattern);
    const RE2 time(time_pattern);
    const RE2 address(address_pattern);
    Summary s;
    re2::StringPiece who, user, when, path, status, size;
    for (const std::string &l : log) {
        if (!RE2::PartialMatch(l, line, &who, &user, &when, &path, &status, &size))
            continue;
        ++s.parsed;
        ++s.statuses[std::string(status)];
        ++s.paths[std::string(path)];
        if (!RE2::FullMatch(when, time))
            ++s.bad_times;
        std::string masked = l;
        RE2::GlobalReplace(&masked, address, "x.x.x.x");
        s.masked_bytes += static_cast<long>(masked.size());
    }
    return s;
}
#endif

template <class Run> double best_of(int runs, Run run, std::string &summary)
{
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const Summary s = run();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (secs < best)
            best = secs;
        summary = s.text();
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    size_t lines = 200000;
    int runs = 3;
    const char *write = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--lines") && i + 1 < argc)
            lines = strtoul(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--write") && i + 1 < argc)
            write = argv[++i];
        else {
            fprintf(stderr, "usage: bench_weblog [--lines N] [--runs R] [--write FILE]\n");
            return 2;
        }
    }
    const std::vector<std::string> log = make_log(lines);
    if (write) {
        FILE *f = fopen(write, "w");
        if (!f) {
            perror(write);
            return 1;
        }
        for (const std::string &l : log)
            fprintf(f, "%s\n", l.c_str());
        fclose(f);
    }
    std::string zq_summary;
    const double zq_secs = best_of(runs, [&] { return run_zq(log); }, zq_summary);
    printf("web log, %zu lines: counts per status and path, full_match of the time, "
           "replace_all of the addresses\n%s",
           lines, zq_summary.c_str());
    printf("zqlib   %8.3f s\n", zq_secs);
#ifdef ZQ_BENCH_HAVE_RE2
    std::string re2_summary;
    const double re2_secs = best_of(runs, [&] { return run_re2(log); }, re2_summary);
    printf("re2     %8.3f s   zqlib/re2 %.2f\n", re2_secs, zq_secs / re2_secs);
    if (re2_summary != zq_summary) {
        printf("the summaries differ; re2's:\n%s", re2_summary.c_str());
        return 1;
    }
#endif
    return 0;
}
