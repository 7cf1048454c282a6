// SPDX-License-Identifier: MIT
// zqlib's UTF-8 mode beside RE2 (UTF-8) and PCRE2 (UTF and UCP, with its JIT
// compiler) on UTF-8 text: German, Russian, Chinese and Bulgarian
// (bench/corpus/utf8.txt, which bench/make_corpus.sh makes).  Each row is
// one pattern, worded in each engine's dialect where they word it
// otherwise; every match in the buffer is counted (the next search starts
// where the last match ended), and the engines must agree on the count.
// The times are the best of several runs, compilation apart: its own
// column is the best time of one compilation.
//
//   build/bench/bench_utf8 [CORPUS [RUNS]]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zqposix.h"

#ifdef ZQ_BENCH_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

#ifdef ZQ_BENCH_HAVE_RE2
#include <re2/re2.h>
#endif

#ifndef ZQ_BENCH_UTF8_CORPUS
#define ZQ_BENCH_UTF8_CORPUS "bench/corpus/utf8.txt"
#endif

namespace
{

struct Row {
    const char *name;
    const char *posix; // zqlib, extended
    const char *re2;   // null: as posix
    const char *pcre2; // null: as posix
    bool icase;
};

// RE2's POSIX classes are ASCII only: \p{..} stands for them there.
// PCRE2 under UCP takes the POSIX classes and \w by Unicode properties.
const Row kRows[] = {
    {"literal ru", "что", nullptr, nullptr, false},
    {"literal zh", "人生", nullptr, nullptr, false},
    {"ignore case ru", "россия", nullptr, nullptr, true},
    {"ignore case de", "über", nullptr, nullptr, true},
    {"dot", "д.м", nullptr, nullptr, false},
    {"dot zh", "人.的", nullptr, nullptr, false},
    {"range", "[а-я]{12}", nullptr, nullptr, false},
    {"classes", "[[:upper:]][[:lower:]]{8}", "\\p{Lu}\\p{Ll}{8}", nullptr, false},
    {"alpha run", "[[:alpha:]]+ость", "\\pL+ость", nullptr, false},
    {"alternation", "Москва|Berlin|北京|София", nullptr, nullptr, false},
    {"never matches", "Шёпотzqx", nullptr, nullptr, false},
};

using Finder = std::function<bool(const std::string &text, size_t from, size_t *so, size_t *eo)>;

struct Engine {
    const char *name;
    // Compiles the row's pattern into a finder; false when the engine
    // cannot (a message in *why).
    std::function<bool(const Row &, Finder *, std::string *why)> compile;
};

double seconds()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

[[maybe_unused]] bool missing(std::string *why, const char *text)
{
    *why = text;
    return false;
}

bool zq_compile([[maybe_unused]] const Row &row, [[maybe_unused]] Finder *out, std::string *why)
{
#ifdef REG_UTF8
    auto re = std::shared_ptr<regex_t>(new regex_t, [](regex_t *r) {
        regfree(r);
        delete r;
    });
    int flags = REG_EXTENDED | REG_NEWLINE | REG_UTF8 | (row.icase ? REG_ICASE : 0);
    int rc = regcomp(re.get(), row.posix, flags);
    if (rc != 0) {
        char text[128];
        regerror(rc, re.get(), text, sizeof text);
        *why = text;
        return false;
    }
    *out = [re](const std::string &text, size_t from, size_t *so, size_t *eo) {
        regmatch_t m;
        if (regnexec(re.get(), static_cast<int>(text.size() - from), text.data() + from, 1, &m,
                     from > 0 ? REG_NOTBOL : 0) != 0)
            return false;
        *so = from + static_cast<size_t>(m.rm_so);
        *eo = from + static_cast<size_t>(m.rm_eo);
        return true;
    };
    return true;
#else
    return missing(why, "no UTF-8 mode in this build");
#endif
}

bool re2_compile([[maybe_unused]] const Row &row, [[maybe_unused]] Finder *out, std::string *why)
{
#ifdef ZQ_BENCH_HAVE_RE2
    // Its POSIX syntax has no \p{..}: the default one, longest match.
    RE2::Options o;
    o.set_longest_match(true);
    o.set_case_sensitive(!row.icase);
    o.set_log_errors(false);
    auto re = std::make_shared<RE2>(row.re2 != nullptr ? row.re2 : row.posix, o);
    if (!re->ok()) {
        *why = re->error();
        return false;
    }
    *out = [re](const std::string &text, size_t from, size_t *so, size_t *eo) {
        re2::StringPiece m;
        if (!re->Match(text, from, text.size(), RE2::UNANCHORED, &m, 1))
            return false;
        *so = static_cast<size_t>(m.data() - text.data());
        *eo = *so + m.size();
        return true;
    };
    return true;
#else
    return missing(why, "not built in (libre2-dev was not found at configure time)");
#endif
}

bool pcre2_compile_row([[maybe_unused]] const Row &row, [[maybe_unused]] Finder *out,
                       std::string *why)
{
#ifdef ZQ_BENCH_HAVE_PCRE2
    const char *pattern = row.pcre2 != nullptr ? row.pcre2 : row.posix;
    int error;
    PCRE2_SIZE offset;
    uint32_t options = PCRE2_UTF | PCRE2_UCP | (row.icase ? PCRE2_CASELESS : 0);
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     options, &error, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR text[128];
        pcre2_get_error_message(error, text, sizeof text);
        *why = reinterpret_cast<char *>(text);
        return false;
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto shared = std::shared_ptr<pcre2_code>(code, pcre2_code_free);
    auto data = std::shared_ptr<pcre2_match_data>(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    *out = [shared, data](const std::string &text, size_t from, size_t *so, size_t *eo) {
        // The text was checked once: no check on every call.
        int rc = pcre2_match(shared.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             from, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
        if (rc < 0)
            return false;
        PCRE2_SIZE *v = pcre2_get_ovector_pointer(data.get());
        *so = v[0];
        *eo = v[1];
        return true;
    };
    return true;
#else
    return missing(why, "not built in (libpcre2-dev was not found at configure time)");
#endif
}

const Engine kEngines[] = {
    {"zqlib-utf8", zq_compile},
    {"re2", re2_compile},
    {"pcre2-jit", pcre2_compile_row},
};

uint64_t count_all(const Finder &find, const std::string &text)
{
    uint64_t n = 0;
    size_t pos = 0;
    size_t so, eo;
    while (pos <= text.size() && find(text, pos, &so, &eo)) {
        ++n;
        pos = eo > so ? eo : eo + 1;
    }
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : ZQ_BENCH_UTF8_CORPUS;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bench_utf8: cannot read %s (bench/make_corpus.sh makes it)\n", path);
        return 1;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::printf("%zu bytes of %s, best of %d runs; times in ms (compile / search)\n\n", text.size(),
                path, runs);
    std::printf("%-16s", "row");
    for (const Engine &e : kEngines)
        std::printf(" %22s", e.name);
    std::printf("   matches\n");
    for (const Row &row : kRows) {
        std::printf("%-16s", row.name);
        long long first = -1;
        bool agree = true;
        for (const Engine &e : kEngines) {
            Finder find;
            std::string why;
            double compile = 1e9;
            bool ok = true;
            for (int i = 0; i < runs && ok; ++i) {
                double t0 = seconds();
                ok = e.compile(row, &find, &why);
                compile = std::min(compile, seconds() - t0);
            }
            if (!ok) {
                std::printf(" %22s", "-");
                std::fprintf(stderr, "%s, %s: %s\n", row.name, e.name, why.c_str());
                continue;
            }
            double search = 1e9;
            uint64_t n = 0;
            for (int i = 0; i < runs; ++i) {
                double t0 = seconds();
                n = count_all(find, text);
                search = std::min(search, seconds() - t0);
            }
            if (first < 0)
                first = static_cast<long long>(n);
            else if (first != static_cast<long long>(n))
                agree = false;
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.3f / %.1f", compile * 1e3, search * 1e3);
            std::printf(" %22s", cell);
        }
        std::printf("   %lld%s\n", first, agree ? "" : " (the engines disagree)");
    }
    return 0;
}
