// SPDX-License-Identifier: MIT
// The cost of one call on a short string, zqlib beside the C library, RE2
// and PCRE2 (the last two when found at configure time), each asked for the
// same groups:
//
//   validate     a whole-string pattern with groups, every register asked
//   validate/0   the same pattern, no register asked (a yes/no check)
//   plain        a whole-string pattern without groups
//   words$       three words with groups, ending the string
//   find         a pattern with groups found inside a string
//   word find    a find between word boundaries, with a group
//   word alt     the same with an alternation in the group
//   ip ...       counted repetitions beside the same pattern written out
//   log, date, hex8   (the "/w" rows), on strings made for each
//   first call   a new pattern compiled, run once over 1 KB, freed
//   regcomp      a new pattern compiled and freed
//
// The per-call rows run --calls calls (1 000 000 by default) over a ring of
// 64 different 20-byte strings; the first-call rows run 10 000 distinct
// patterns.  Times are the best of --runs runs, in nanoseconds per call.
// Usage: bench_calls [--calls N] [--runs N] [--patterns N] [--row NAME]
//                    [--zqlib-only]
// --row runs that per-call row alone and --zqlib-only leaves the peers out,
// for profiling one row.
#include <dlfcn.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "clib_regex.hpp"
#include "zqposix.h"

#ifdef ZQ_BENCH_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

#ifdef ZQ_BENCH_HAVE_RE2
#include <re2/re2.h>
#endif

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// The C library's regex through dlopen.
namespace clib {
using ::clib::regex_t;
using ::clib::regmatch_t;
struct Api {
    int (*comp)(regex_t *, const char *, int) = nullptr;
    int (*exec)(const regex_t *, const char *, size_t, regmatch_t *, int) = nullptr;
    void (*release)(regex_t *) = nullptr;
    bool ok = false;
    Api()
    {
        void *h = dlopen("libc.so.6", RTLD_NOW);
        if (!h)
            return;
        comp = reinterpret_cast<decltype(comp)>(dlsym(h, "regcomp"));
        exec = reinterpret_cast<decltype(exec)>(dlsym(h, "regexec"));
        release = reinterpret_cast<decltype(release)>(dlsym(h, "regfree"));
        ok = comp && exec && release;
    }
};
Api &api()
{
    static Api a;
    return a;
}
} // namespace clib

struct Row {
    const char *name;
    const char *pattern;    // for zqlib and the C library
    const char *re2_pattern; // RE2's spelling, when it differs
    bool whole;             // the strings are made to match the whole pattern
    int nmatch;             // -1: every register
};

const Row kRows[] = {
    {"validate", "^([a-z]+)-([0-9]+)$", nullptr, true, -1},
    {"validate/0", "^([a-z]+)-([0-9]+)$", nullptr, true, 0},
    {"plain", "^[a-z]+-[0-9]+$", nullptr, true, 0},
    {"words$", "([a-z]+) ([a-z]+) ([a-z]+)$", nullptr, false, -1},
    {"find", "([a-z]+)@([a-z]+)\\.org", nullptr, false, -1},
    {"word find", "\\<([a-z]+)ing\\>", "\\b([a-z]+)ing\\b", false, -1},
    {"word alt", "\\<(foo|bar)[a-z]*\\>", "\\b(foo|bar)[a-z]*\\b", false, -1},
    // Counted, then written out: each pair should cost about the same.
    {"ip", "^([0-9]{1,3}\\.){3}[0-9]{1,3}$", nullptr, true, -1},
    {"ip/w",
     "^([0-9][0-9]?[0-9]?\\.)([0-9][0-9]?[0-9]?\\.)([0-9][0-9]?[0-9]?\\.)[0-9][0-9]?[0-9]?$",
     nullptr, true, -1},
    {"log", "\"GET ([^ ]*) HTTP/1\\.1\" ([0-9]{3}) ([0-9]+)$", nullptr, false, -1},
    {"log/w", "\"GET ([^ ]*) HTTP/1\\.1\" ([0-9][0-9][0-9]) ([0-9]+)$", nullptr, false, -1},
    {"date", "([0-9]{4})-([0-9]{2})-([0-9]{2})", nullptr, false, -1},
    {"date/w", "([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])", nullptr, false, -1},
    {"hex8", "\\<[0-9a-f]{8}\\>", "\\b[0-9a-f]{8}\\b", false, -1},
    {"hex8/w", "\\<[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]\\>",
     "\\b[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]\\b", false, -1},
};

// The row's name without its "/w" (written out) suffix.
std::string family(const Row &row)
{
    const std::string name = row.name;
    const size_t slash = name.find("/w");
    return slash == std::string::npos ? name : name.substr(0, slash);
}

// 64 strings of 20 bytes for a row (the counted rows' strings are as long
// as their shapes need).
std::vector<std::string> subjects(const Row &row)
{
    std::vector<std::string> out;
    uint32_t seed = 12345;
    auto next = [&]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int i = 0; i < 64; ++i) {
        std::string s;
        const std::string name = row.name;
        const std::string fam = family(row);
        auto digits = [&](int n) {
            for (int k = 0; k < n; ++k)
                s += (char)('0' + next() % 10);
        };
        if (fam == "ip") {
            for (int k = 0; k < 4; ++k) {
                digits(1 + (int)(next() % 3));
                if (k < 3)
                    s += '.';
            }
            if (i % 8 == 7)
                s += '.'; // some do not match
            out.push_back(s);
            continue;
        }
        if (fam == "log") {
            s = "10.0.0." + std::to_string(i) + " - - \"GET /p/";
            for (int k = 0; k < 3 + (int)(next() % 8); ++k)
                s += (char)('a' + next() % 26);
            s += " HTTP/1.1\" ";
            s += (i % 4 == 3) ? "404 " : "200 ";
            digits(1 + (int)(next() % 5));
            out.push_back(s);
            continue;
        }
        if (fam == "date") {
            s = "on ";
            digits(4);
            s += '-';
            digits(2);
            s += '-';
            digits(2);
            s += " at noon";
            out.push_back(s);
            continue;
        }
        if (fam == "hex8") {
            s = "id ";
            for (int k = 0; k < 8 + (i % 8 == 7); ++k)
                s += "0123456789abcdef"[next() % 16];
            s += " ok";
            out.push_back(s);
            continue;
        }
        if (name == "validate" || name == "validate/0" || name == "plain") {
            const int letters = 4 + (int)(next() % 12);
            for (int k = 0; k < letters; ++k)
                s += (char)('a' + next() % 26);
            s += '-';
            while (s.size() < 20)
                s += (char)('0' + next() % 10);
            if (i % 8 == 7)
                s[s.size() - 1] = 'x'; // some do not match
        } else if (name == "words$") {
            while (s.size() < 20) {
                const int letters = 2 + (int)(next() % 5);
                for (int k = 0; k < letters && s.size() < 20; ++k)
                    s += (char)('a' + next() % 26);
                if (s.size() < 19)
                    s += ' ';
            }
            if (s.back() == ' ')
                s.back() = 'z';
        } else if (name == "find") {
            s = "to: ";
            while (s.size() < 8)
                s += (char)('a' + next() % 26);
            s += "@";
            while (s.size() < 13)
                s += (char)('a' + next() % 26);
            s += ".org ok";
        } else if (name == "word alt") {
            s = (i % 3 == 0) ? "a foolish " : (i % 3 == 1) ? "the barn " : "no food ";
            s += (i % 2) ? "bar" : "zap";
            while (s.size() < 20)
                s += ' ';
        } else {
            s = "we are ";
            while (s.size() < 11)
                s += (char)('a' + next() % 26);
            s += "ing now";
            while (s.size() < 20)
                s += ' ';
        }
        out.push_back(s.substr(0, 20));
    }
    return out;
}

long g_calls = 1000000;
int g_runs = 3;
int g_patterns = 10000;
const char *g_row = nullptr;
bool g_zqlib_only = false;

template <class Fn> double best_ns(long calls, Fn fn)
{
    double best = 1e30;
    for (int r = 0; r < g_runs; ++r) {
        const double t0 = now();
        fn();
        const double t = (now() - t0) * 1e9 / (double)calls;
        best = t < best ? t : best;
    }
    return best;
}

double zq_row(const Row &row, const std::vector<std::string> &subs, long *hits)
{
    regex_t re;
    if (regcomp(&re, row.pattern, REG_EXTENDED) != 0)
        return -1;
    const size_t n = row.nmatch < 0 ? re.re_nsub : (size_t)row.nmatch;
    regmatch_t m[16];
    const double t = best_ns(g_calls, [&] {
        long h = 0;
        for (long i = 0; i < g_calls; ++i) {
            const std::string &s = subs[(size_t)i & 63];
            h += regnexec(&re, (int)s.size(), s.data(), n, m, 0) == 0;
        }
        *hits = h;
    });
    regfree(&re);
    return t;
}

double libc_row(const Row &row, const std::vector<std::string> &subs, long *hits)
{
    clib::Api &a = clib::api();
    if (!a.ok)
        return -1;
    clib::regex_t re;
    if (a.comp(&re, row.pattern, 1) != 0)
        return -1;
    const size_t n = row.nmatch < 0 ? re.re_nsub + 1 : (size_t)row.nmatch;
    clib::regmatch_t m[16];
    const double t = best_ns(g_calls, [&] {
        long h = 0;
        for (long i = 0; i < g_calls; ++i)
            h += a.exec(&re, subs[(size_t)i & 63].c_str(), n, m, 0) == 0;
        *hits = h;
    });
    a.release(&re);
    return t;
}

#ifdef ZQ_BENCH_HAVE_RE2
RE2::Options re2_options()
{
    RE2::Options o;
    o.set_posix_syntax(true);
    o.set_longest_match(true);
    o.set_word_boundary(true);
    o.set_perl_classes(true);
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

double re2_row(const Row &row, const std::vector<std::string> &subs, long *hits)
{
    RE2 re(row.re2_pattern ? row.re2_pattern : row.pattern, re2_options());
    if (!re.ok())
        return -1;
    const int n = row.nmatch < 0 ? re.NumberOfCapturingGroups() + 1 : row.nmatch;
    re2::StringPiece m[16];
    const double t = best_ns(g_calls, [&] {
        long h = 0;
        for (long i = 0; i < g_calls; ++i) {
            const std::string &s = subs[(size_t)i & 63];
            h += re.Match(s, 0, s.size(), RE2::UNANCHORED, m, n);
        }
        *hits = h;
    });
    return t;
}
#endif

#ifdef ZQ_BENCH_HAVE_PCRE2
// PCRE2 with its JIT, in Perl's spelling; it stops at the first match it
// prefers, so it only shows what a backtracking engine pays.
double pcre2_row(const Row &row, const std::vector<std::string> &subs, long *hits)
{
    const char *pat = row.re2_pattern ? row.re2_pattern : row.pattern;
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat), PCRE2_ZERO_TERMINATED, 0,
                                     &err, &off, nullptr);
    if (!code)
        return -1;
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
    const double t = best_ns(g_calls, [&] {
        long h = 0;
        for (long i = 0; i < g_calls; ++i) {
            const std::string &s = subs[(size_t)i & 63];
            h += pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md,
                             nullptr) >= 0;
        }
        *hits = h;
    });
    pcre2_match_data_free(md);
    pcre2_code_free(code);
    return t;
}
#endif

// A kilobyte of text with the pattern's word near its end.
std::string kilobyte(int i)
{
    std::string s;
    while (s.size() < 1000)
        s += "the quick brown fox jumps over the lazy dog ";
    s += "key" + std::to_string(i) + "=value ";
    return s;
}

std::string pattern_for(int i)
{
    return "key" + std::to_string(i) + "=([a-z]+)";
}

void first_calls()
{
    std::vector<std::string> pats, texts;
    for (int i = 0; i < g_patterns; ++i) {
        pats.push_back(pattern_for(i));
        texts.push_back(kilobyte(i));
    }
    long hits = 0;
    const double zq_first = best_ns(g_patterns, [&] {
        for (int i = 0; i < g_patterns; ++i) {
            regex_t re;
            regmatch_t m[2];
            if (regcomp(&re, pats[i].c_str(), REG_EXTENDED) == 0) {
                hits += regexec(&re, texts[i].c_str(), 2, m, 0) == 0;
                regfree(&re);
            }
        }
    });
    const double zq_comp = best_ns(g_patterns, [&] {
        for (int i = 0; i < g_patterns; ++i) {
            regex_t re;
            if (regcomp(&re, pats[i].c_str(), REG_EXTENDED) == 0)
                regfree(&re);
        }
    });
    double lc_first = -1, lc_comp = -1;
    clib::Api &a = clib::api();
    if (a.ok) {
        lc_first = best_ns(g_patterns, [&] {
            for (int i = 0; i < g_patterns; ++i) {
                clib::regex_t re;
                clib::regmatch_t m[2];
                if (a.comp(&re, pats[i].c_str(), 1) == 0) {
                    hits += a.exec(&re, texts[i].c_str(), 2, m, 0) == 0;
                    a.release(&re);
                }
            }
        });
        lc_comp = best_ns(g_patterns, [&] {
            for (int i = 0; i < g_patterns; ++i) {
                clib::regex_t re;
                if (a.comp(&re, pats[i].c_str(), 1) == 0)
                    a.release(&re);
            }
        });
    }
    double r2_first = -1, r2_comp = -1;
#ifdef ZQ_BENCH_HAVE_RE2
    r2_first = best_ns(g_patterns, [&] {
        for (int i = 0; i < g_patterns; ++i) {
            RE2 re(pats[i], re2_options());
            re2::StringPiece m[2];
            hits += re.Match(texts[i], 0, texts[i].size(), RE2::UNANCHORED, m, 2);
        }
    });
    r2_comp = best_ns(g_patterns, [&] {
        for (int i = 0; i < g_patterns; ++i) {
            RE2 re(pats[i], re2_options());
            hits += re.ok() ? 0 : 1;
        }
    });
#endif
    auto cell = [](double ns) {
        static char buf[32];
        if (ns < 0)
            snprintf(buf, sizeof buf, "%12s", "-");
        else
            snprintf(buf, sizeof buf, "%12.0f", ns);
        return std::string(buf);
    };
    printf("%-12s%s%s%s   ns per pattern\n", "first call", cell(zq_first).c_str(),
           cell(lc_first).c_str(), cell(r2_first).c_str());
    printf("%-12s%s%s%s   ns per pattern\n", "regcomp", cell(zq_comp).c_str(),
           cell(lc_comp).c_str(), cell(r2_comp).c_str());
    if (hits < 0)
        printf("?\n");
}

// Compiling a large Unicode class: [[:alpha:]]+ under REG_UTF8 beside the
// C library's in C.UTF-8 and RE2's \pL+ in UTF-8; alone, and with a first
// search of a short mixed text (where the automata get built).
void utf8_class_compiles()
{
    const char *const text = "12 \xce\xb1\xce\xbb\xcf\x86\xce\xb1 caf\xc3\xa9 \xe6\x97\xa5";
    const long n = g_patterns / 10 > 0 ? g_patterns / 10 : 1;
    long hits = 0;
    auto zq = [&](bool search) {
        return best_ns(n, [&] {
            for (long i = 0; i < n; ++i) {
                regex_t re;
                regmatch_t m[1];
                if (regcomp(&re, "[[:alpha:]]+", REG_EXTENDED | REG_UTF8) == 0) {
                    if (search)
                        hits += regexec(&re, text, 1, m, 0) == 0;
                    regfree(&re);
                }
            }
        });
    };
    const double zq_comp = zq(false), zq_first = zq(true);
    double lc_comp = -1, lc_first = -1;
    clib::Api &a = clib::api();
    if (a.ok && setlocale(LC_ALL, "C.UTF-8")) {
        auto lc = [&](bool search) {
            return best_ns(n, [&] {
                for (long i = 0; i < n; ++i) {
                    clib::regex_t re;
                    clib::regmatch_t m[1];
                    if (a.comp(&re, "[[:alpha:]]+", 1) == 0) {
                        if (search)
                            hits += a.exec(&re, text, 1, m, 0) == 0;
                        a.release(&re);
                    }
                }
            });
        };
        lc_comp = lc(false);
        lc_first = lc(true);
        setlocale(LC_ALL, "C");
    }
    double r2_comp = -1, r2_first = -1;
#ifdef ZQ_BENCH_HAVE_RE2
    // \pL needs RE2's own syntax, not its POSIX one.
    RE2::Options o;
    o.set_longest_match(true);
    o.set_log_errors(false);
    auto r2 = [&](bool search) {
        return best_ns(n, [&] {
            for (long i = 0; i < n; ++i) {
                RE2 re("\\pL+", o);
                re2::StringPiece m[1];
                hits += search ? re.Match(text, 0, strlen(text), RE2::UNANCHORED, m, 1)
                               : (re.ok() ? 0 : 1);
            }
        });
    };
    r2_comp = r2(false);
    r2_first = r2(true);
#endif
    printf("%-12s%12.0f%12.0f%12.0f   ns per pattern ([[:alpha:]]+ in UTF-8; RE2 \\pL+)\n",
           "alpha-comp", zq_comp, lc_comp, r2_comp);
    printf("%-12s%12.0f%12.0f%12.0f   ns per pattern (the same and a first search)\n",
           "alpha-first", zq_first, lc_first, r2_first);
    if (hits < 0)
        printf("?\n");
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const bool valued = i + 1 < argc;
        if (!strcmp(argv[i], "--zqlib-only"))
            g_zqlib_only = true;
        else if (valued && !strcmp(argv[i], "--calls"))
            g_calls = atol(argv[++i]);
        else if (valued && !strcmp(argv[i], "--runs"))
            g_runs = atoi(argv[++i]);
        else if (valued && !strcmp(argv[i], "--patterns"))
            g_patterns = atoi(argv[++i]);
        else if (valued && !strcmp(argv[i], "--row"))
            g_row = argv[++i];
    }
    printf("%-12s%12s%12s%12s%12s\n", "row", "zqlib", "libc", "re2", "pcre2-jit");
    for (const Row &row : kRows) {
        if (g_row && strcmp(g_row, row.name) != 0)
            continue;
        const std::vector<std::string> subs = subjects(row);
        long zh = -1, lh = -1, rh = -1, ph = -1;
        const double zq = zq_row(row, subs, &zh);
        const double lc = g_zqlib_only ? -1 : libc_row(row, subs, &lh);
        double r2 = -1;
#ifdef ZQ_BENCH_HAVE_RE2
        if (!g_zqlib_only)
            r2 = re2_row(row, subs, &rh);
#endif
        double pc = -1;
#ifdef ZQ_BENCH_HAVE_PCRE2
        if (!g_zqlib_only)
            pc = pcre2_row(row, subs, &ph);
#endif
        printf("%-12s%12.1f%12.1f%12.1f%12.1f   ns per call", row.name, zq, lc, r2, pc);
        if ((lh >= 0 && lh != zh) || (rh >= 0 && rh != zh) || (ph >= 0 && ph != zh))
            printf("   (matches differ: %ld %ld %ld %ld)", zh, lh, rh, ph);
        printf("\n");
    }
    if (!g_row) {
        first_calls();
        utf8_class_compiles();
    }
    return 0;
}
