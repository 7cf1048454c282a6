// SPDX-License-Identifier: MIT
// Pattern shapes that are slow for some engine, zqlib beside the other
// engines of the machine in one run: the time per call of each, with every
// case capped.
//
// Engines: zqlib (linked statically, its names kept local), the C library's
// regex (dlopen, REG_STARTEND), TRE (dlopen), PCRE2 (built in when found;
// its JIT where the pattern takes it, else its interpreter) and RE2 (built
// in when found; POSIX syntax, longest match, Latin-1, default memory).
//
// Rows:
//   a*foo, [ab]*foo, a*foo with nmatch 0, (a*)foo with nmatch 2, each at
//     100 000 and 1 000 000 bytes, with a table of the growth between them
//   a caller stepping through every match of [a-z]*foo|x and of [a-z]*foo|e
//     over 1 MB of the corpus, one regexec a match
//   (..?){65}|x on 36 x, (b{1000}){1000} on 40 000 b, ([^a]{32767}){32767}
//     on 70 000 b
//   one regcomp of an alternation of 1000 and of 10 000 patterns like
//     pa[a-z]*ans? (a word's first two letters, [a-z]*, its last two, s?;
//     the corpus's words of four letters or more, lower-cased, distinct
//     patterns in the order their words first appear: run_shapes_grep.sh
//     makes the same lists), then the lines of the first 2 MiB of the
//     corpus that match, with REG_NEWLINE
//
// Each case and engine runs in a child process: it compiles once, then calls
// again until --min-time has passed (at most 50 calls), and the best call
// counts.  A child that has not answered after --cap seconds (compiling
// included) is killed: ">cap".  A pattern an engine refuses shows "-", with
// its reason among the notes.  In parentheses: zqlib's time divided by the
// engine's.  Each engine's answer (match offsets, match or line counts) is
// checked against zqlib's; a difference is flagged "!" in its cell and
// printed as a MISMATCH line.
//
//   build/bench/bench_shapes [--cap S] [--min-time S] [--only TEXT]
//                            [--engines zqlib,libc,tre,pcre2,re2] [--corpus F]
//                            [--mem-gb G]  (address space of a child, 4)
//   build/bench/bench_shapes --print-patterns N  (the first N patterns)
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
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

#ifndef ZQ_BENCH_CORPUS
#define ZQ_BENCH_CORPUS "bench/corpus/fortunes.txt"
#endif

namespace
{

// ---- engines ------------------------------------------------------------------

// One compiled pattern.  exec() searches buf[from, to) and fills 2 * nmatch
// offsets into buf (-1 for a group that took no part); 1 match, 0 none,
// -1 the engine failed (its reason in fault()).
class Engine
{
  public:
    virtual ~Engine() = default;
    // "" when the pattern compiled, else why not
    virtual std::string compile(const std::string &pattern, bool newline) = 0;
    virtual int exec(const char *buf, size_t from, size_t to, bool notbol, int nmatch,
                     long *regs) = 0;
    virtual std::string fault() const { return "error"; }
    virtual std::string note() const { return ""; }
};

using EnginePtr = std::unique_ptr<Engine>;

// The POSIX-style engines' answer (no match is 1 in all of them), their
// registers made offsets into the buffer.
template <typename Reg> int posix_answer(int rc, const Reg *m, int n, size_t base, long *regs)
{
    if (rc != 0)
        return rc == 1 ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        bool set = m[i].rm_so >= 0;
        regs[2 * i] = set ? static_cast<long>(base) + m[i].rm_so : -1;
        regs[2 * i + 1] = set ? static_cast<long>(base) + m[i].rm_eo : -1;
    }
    return 1;
}

class Zq : public Engine
{
  public:
    ~Zq() override
    {
        if (ok_)
            regfree(&re_);
    }
    std::string compile(const std::string &p, bool newline) override
    {
        int rc = regcomp(&re_, p.c_str(), REG_EXTENDED | (newline ? REG_NEWLINE : 0));
        if (rc != 0) {
            char msg[128];
            regerror(rc, nullptr, msg, sizeof msg);
            return msg;
        }
        ok_ = true;
        return "";
    }
    int exec(const char *buf, size_t from, size_t to, bool notbol, int nmatch,
             long *regs) override
    {
        regmatch_t m[4];
        int rc = regnexec(&re_, static_cast<int>(to - from), buf + from,
                          static_cast<size_t>(nmatch), m, notbol ? REG_NOTBOL : 0);
        return posix_answer(rc, m, nmatch, from, regs);
    }

  private:
    regex_t re_{};
    bool ok_ = false;
};

// The C library's and TRE's functions, found with dlopen.
struct Posix {
    void *comp = nullptr, *exec = nullptr, *release = nullptr, *error = nullptr;
    std::string missing;
    Posix(const char *const *libs, const char *prefix)
    {
        void *h = nullptr;
        for (; *libs && !h; ++libs)
            h = dlopen(*libs, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            missing = "not loaded";
            return;
        }
        std::string p = prefix;
        comp = dlsym(h, (p + "regcomp").c_str());
        exec = dlsym(h, (p + (p.empty() ? "regexec" : "regnexec")).c_str());
        release = dlsym(h, (p + "regfree").c_str());
        error = dlsym(h, (p + "regerror").c_str());
        if (!comp || !exec || !release || !error)
            missing = "functions not found";
    }
};

const Posix &libc_api()
{
    static const char *const libs[] = {"libc.so.6", nullptr};
    static Posix api(libs, "");
    return api;
}

const Posix &tre_api()
{
    static const char *const libs[] = {"libtre.so.5", "libtre.so", nullptr};
    static Posix api(libs, "tre_");
    return api;
}

// Both take EXTENDED 1, NEWLINE 4, NOTBOL 1; the C library's REG_STARTEND
// is 4.  TRE's record begins with re_nsub and a pointer; the C library's is
// in clib_regex.hpp.
class DlPosix : public Engine
{
  public:
    explicit DlPosix(bool tre) : tre_(tre), api_(tre ? tre_api() : libc_api()) {}
    ~DlPosix() override
    {
        if (ok_)
            reinterpret_cast<void (*)(void *)>(api_.release)(&re_);
    }
    std::string compile(const std::string &p, bool newline) override
    {
        auto comp = reinterpret_cast<int (*)(void *, const char *, int)>(api_.comp);
        int rc = comp(&re_, p.c_str(), 1 | (newline ? 4 : 0));
        if (rc != 0) {
            char msg[128];
            reinterpret_cast<size_t (*)(int, const void *, char *, size_t)>(api_.error)(
                rc, &re_, msg, sizeof msg);
            return msg;
        }
        ok_ = true;
        return "";
    }
    int exec(const char *buf, size_t from, size_t to, bool notbol, int nmatch,
             long *regs) override
    {
        clib::regmatch_t m[4] = {{0, static_cast<int>(to - from)}};
        int rc;
        if (tre_)
            rc = reinterpret_cast<int (*)(const void *, const char *, size_t, size_t,
                                          clib::regmatch_t *, int)>(api_.exec)(
                &re_, buf + from, to - from, static_cast<size_t>(nmatch), m, notbol ? 1 : 0);
        else
            rc = reinterpret_cast<int (*)(const void *, const char *, size_t, clib::regmatch_t *,
                                          int)>(api_.exec)(&re_, buf + from,
                                                           static_cast<size_t>(nmatch), m,
                                                           4 | (notbol ? 1 : 0));
        return posix_answer(rc, m, nmatch, from, regs);
    }

  private:
    bool tre_;
    const Posix &api_;
    clib::regex_t re_{}; // larger than TRE's record
    bool ok_ = false;
};

#ifdef ZQ_BENCH_HAVE_PCRE2
class Pcre2 : public Engine
{
  public:
    ~Pcre2() override
    {
        pcre2_match_data_free(data_);
        pcre2_match_context_free(context_);
        pcre2_jit_stack_free(stack_);
        pcre2_code_free(code_);
    }
    std::string compile(const std::string &p, bool newline) override
    {
        int err = 0;
        PCRE2_SIZE at = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.c_str()), p.size(),
                              newline ? PCRE2_MULTILINE : PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY,
                              &err, &at, nullptr);
        if (!code_)
            return message(err);
        jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
        context_ = pcre2_match_context_create(nullptr);
        stack_ = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
        if (!data_ || !context_ || !stack_)
            return "out of memory";
        pcre2_jit_stack_assign(context_, nullptr, stack_);
        return "";
    }
    int exec(const char *buf, size_t from, size_t to, bool notbol, int nmatch,
             long *regs) override
    {
        auto s = reinterpret_cast<PCRE2_SPTR>(buf + from);
        uint32_t o = notbol ? PCRE2_NOTBOL : 0;
        int rc = jit_ ? pcre2_jit_match(code_, s, to - from, 0, o, data_, context_)
                      : pcre2_match(code_, s, to - from, 0, o, data_, context_);
        if (rc == PCRE2_ERROR_NOMATCH)
            return 0;
        if (rc < 0) {
            fault_ = message(rc);
            return -1;
        }
        const PCRE2_SIZE *v = pcre2_get_ovector_pointer(data_);
        uint32_t pairs = pcre2_get_ovector_count(data_);
        for (int i = 0; i < nmatch; ++i) {
            bool set = static_cast<uint32_t>(i) < pairs && v[2 * i] != PCRE2_UNSET;
            regs[2 * i] = set ? static_cast<long>(from + v[2 * i]) : -1;
            regs[2 * i + 1] = set ? static_cast<long>(from + v[2 * i + 1]) : -1;
        }
        return 1;
    }
    std::string fault() const override { return fault_; }
    std::string note() const override { return jit_ ? "" : "no JIT, interpreter"; }

  private:
    static std::string message(int err)
    {
        PCRE2_UCHAR msg[160];
        pcre2_get_error_message(err, msg, sizeof msg);
        return reinterpret_cast<char *>(msg);
    }
    pcre2_code *code_ = nullptr;
    pcre2_match_data *data_ = nullptr;
    pcre2_match_context *context_ = nullptr;
    pcre2_jit_stack *stack_ = nullptr;
    bool jit_ = false;
    std::string fault_;
};
#endif

#ifdef ZQ_BENCH_HAVE_RE2
// It searches the whole text from `from`: with one_line outside newline
// mode, ^ holds only at the text's start, as NOTBOL asks after a match.
class Re2 : public Engine
{
  public:
    std::string compile(const std::string &p, bool newline) override
    {
        RE2::Options o;
        o.set_posix_syntax(true);
        o.set_longest_match(true);
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_one_line(!newline);
        o.set_dot_nl(!newline);
        o.set_log_errors(false);
        re_ = std::make_unique<RE2>(p, o);
        return re_->ok() ? "" : re_->error();
    }
    int exec(const char *buf, size_t from, size_t to, bool, int nmatch, long *regs) override
    {
        re2::StringPiece sub[4];
        if (!re_->Match(re2::StringPiece(buf, to), from, to, RE2::UNANCHORED, sub, nmatch))
            return 0;
        for (int i = 0; i < nmatch; ++i) {
            bool set = sub[i].data() != nullptr;
            regs[2 * i] = set ? sub[i].data() - buf : -1;
            regs[2 * i + 1] = set ? regs[2 * i] + static_cast<long>(sub[i].size()) : -1;
        }
        return 1;
    }

  private:
    std::unique_ptr<RE2> re_;
};
#endif

struct EngineKind {
    const char *name;
    EnginePtr (*make)();
    std::string (*missing)(); // "" when it can run
};

const EngineKind kEngines[] = {
    {"zqlib", [] { return EnginePtr(new Zq); }, [] { return std::string(); }},
    {"libc", [] { return EnginePtr(new DlPosix(false)); }, [] { return libc_api().missing; }},
    {"tre", [] { return EnginePtr(new DlPosix(true)); }, [] { return tre_api().missing; }},
#ifdef ZQ_BENCH_HAVE_PCRE2
    {"pcre2", [] { return EnginePtr(new Pcre2); }, [] { return std::string(); }},
#else
    {"pcre2", [] { return EnginePtr(); }, [] { return std::string("not built in"); }},
#endif
#ifdef ZQ_BENCH_HAVE_RE2
    {"re2", [] { return EnginePtr(new Re2); }, [] { return std::string(); }},
#else
    {"re2", [] { return EnginePtr(); }, [] { return std::string("not built in"); }},
#endif
};

// ---- cases ----------------------------------------------------------------------

// once: one call over the whole subject; step: every match in turn, the
// next call from where the last ended; lines: the lines with a match,
// REG_NEWLINE; compile: regcomp and regfree only
enum class Op { once, step, lines, compile };

struct Case {
    std::string name;
    std::string pattern;
    std::string subject;
    Op op;
    int nmatch;
    std::string group; // the growth table pairs the cases of a group
};

// What an engine answered: compared across the engines.
struct Answer {
    int rc = 0; // 1 match, 0 none
    long regs[4] = {-1, -1, -1, -1};
    uint64_t count = 0, hash = 0;
    bool operator==(const Answer &o) const
    {
        return rc == o.rc && count == o.count && hash == o.hash &&
               std::equal(regs, regs + 4, o.regs);
    }
};

uint64_t mix(uint64_t h, uint64_t v)
{
    return (h ^ v) * 1099511628211ull;
}

std::string times(const std::string &unit, size_t n)
{
    std::string s;
    s.reserve(unit.size() * n + 3);
    for (size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

// The corpus's words of four letters or more, lower-cased, in the order
// they first appear; each gives first two letters, [a-z]*, last two, s?.
std::vector<std::string> made_patterns(const std::string &corpus, size_t count)
{
    std::set<std::string> words, seen;
    std::vector<std::string> out;
    for (size_t i = 0; i < corpus.size() && out.size() < count;) {
        std::string w;
        for (; i < corpus.size() && isalpha(static_cast<unsigned char>(corpus[i])) &&
               static_cast<unsigned char>(corpus[i]) < 128;
             ++i)
            w += static_cast<char>(tolower(static_cast<unsigned char>(corpus[i])));
        if (w.empty()) {
            ++i;
            continue;
        }
        if (w.size() < 4 || !words.insert(w).second)
            continue;
        std::string p = w.substr(0, 2) + "[a-z]*" + w.substr(w.size() - 2) + "s?";
        if (seen.insert(p).second)
            out.push_back(p);
    }
    return out;
}

std::string prefix(const std::string &corpus, size_t bytes)
{
    return corpus.substr(0, std::min(bytes, corpus.size()));
}

std::vector<Case> make_cases(const std::string &corpus)
{
    std::vector<Case> c;
    for (size_t n : {size_t{100000}, size_t{1000000}}) {
        std::string size = n == 100000 ? " @100KB" : " @1MB";
        c.push_back({"a*foo" + size, "a*foo", times("a", n) + "foo", Op::once, 1, "a*foo"});
        c.push_back({"[ab]*foo" + size, "[ab]*foo", times("ab", n / 2) + "foo", Op::once, 1,
                     "[ab]*foo"});
        c.push_back({"a*foo nmatch 0" + size, "a*foo", times("a", n) + "foo", Op::once, 0,
                     "a*foo nmatch 0"});
        c.push_back({"(a*)foo nmatch 2" + size, "(a*)foo", times("a", n) + "foo", Op::once, 2,
                     "(a*)foo nmatch 2"});
    }
    const std::string mb = prefix(corpus, 1 << 20);
    c.push_back({"step [a-z]*foo|x, 1MB", "[a-z]*foo|x", mb, Op::step, 1, ""});
    c.push_back({"step [a-z]*foo|e, 1MB", "[a-z]*foo|e", mb, Op::step, 1, ""});
    c.push_back({"(..?){65}|x on 36 x", "(..?){65}|x", times("x", 36), Op::once, 1, ""});
    c.push_back({"(b{1000}){1000} on 40000 b", "(b{1000}){1000}", times("b", 40000), Op::once,
                 1, ""});
    c.push_back({"([^a]{32767}){32767} on 70000 b", "([^a]{32767}){32767}", times("b", 70000),
                 Op::once, 1, ""});
    const std::string two = prefix(corpus, 2 << 20);
    for (size_t n : {size_t{1000}, size_t{10000}}) {
        std::string alt;
        for (const std::string &p : made_patterns(corpus, n))
            alt += (alt.empty() ? "" : "|") + p;
        std::string k = std::to_string(n);
        c.push_back({"alt " + k + ": regcomp", alt, "", Op::compile, 0, ""});
        c.push_back({"alt " + k + ": lines of 2MiB", alt, two, Op::lines, 1, ""});
    }
    return c;
}

// ---- one measurement, in a child -----------------------------------------------

// address space of a measuring child, bytes (--mem-gb)
rlim_t g_mem_limit = rlim_t{4} << 30;

enum class Status { ok, refused, capped, failed, crashed, missing };

struct Result {
    Status status = Status::crashed;
    double seconds = 0; // best call
    int calls = 0;
    Answer answer;
    char why[200] = ""; // refusal or failure
    char note[64] = "";
};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One call of the case; false when the engine failed.
bool call(Engine &e, const Case &c, Answer *a)
{
    *a = Answer{};
    const char *buf = c.subject.data();
    const size_t size = c.subject.size();
    long regs[4];
    if (c.op == Op::once) {
        int rc = e.exec(buf, 0, size, false, c.nmatch, regs);
        if (rc < 0)
            return false;
        a->rc = rc;
        if (rc)
            std::copy(regs, regs + 2 * c.nmatch, a->regs);
        return true;
    }
    size_t pos = 0;
    while (pos <= size) {
        int rc = e.exec(buf, pos, size, c.op == Op::step && pos > 0, 1, regs);
        if (rc < 0)
            return false;
        if (rc == 0)
            break;
        ++a->count;
        auto so = static_cast<size_t>(regs[0]), eo = static_cast<size_t>(regs[1]);
        if (c.op == Op::step) {
            a->hash = mix(mix(a->hash, so), eo);
            pos = eo > so ? eo : eo + 1;
        } else {
            // on to the line after the match's
            const void *nl = memchr(buf + so, '\n', size - so);
            size_t start = so;
            while (start > 0 && buf[start - 1] != '\n')
                --start;
            a->hash = mix(a->hash, start);
            if (!nl)
                break;
            pos = static_cast<size_t>(static_cast<const char *>(nl) - buf) + 1;
        }
    }
    return true;
}

void measure_child(const EngineKind &k, const Case &c, double min_time, Result *r)
{
    EnginePtr e = k.make();
    const bool newline = c.op == Op::lines || c.op == Op::compile;
    double t0 = now();
    std::string why = e->compile(c.pattern, newline);
    if (!why.empty()) {
        r->status = Status::refused;
        snprintf(r->why, sizeof r->why, "%s", why.c_str());
        return;
    }
    snprintf(r->note, sizeof r->note, "%s", e->note().c_str());
    if (c.op == Op::compile) {
        e.reset();
        r->seconds = now() - t0;
        r->calls = 1;
        // the rest of the calls compile again
        for (double start = now(); now() - start < min_time && r->calls < 50; ++r->calls) {
            double t = now();
            e = k.make();
            e->compile(c.pattern, newline);
            e.reset();
            r->seconds = std::min(r->seconds, now() - t);
        }
        r->status = Status::ok;
        return;
    }
    double start = now();
    r->seconds = 1e300;
    do {
        Answer a;
        double t = now();
        if (!call(*e, c, &a)) {
            r->status = Status::failed;
            snprintf(r->why, sizeof r->why, "%s", e->fault().c_str());
            return;
        }
        r->seconds = std::min(r->seconds, now() - t);
        r->answer = a;
        ++r->calls;
    } while (now() - start < min_time && r->calls < 50);
    r->status = Status::ok;
}

Result measure(const EngineKind &k, const Case &c, double cap, double min_time)
{
    Result r;
    std::string missing = k.missing();
    if (!missing.empty()) {
        r.status = Status::missing;
        snprintf(r.why, sizeof r.why, "%s", missing.c_str());
        return r;
    }
    int fd[2];
    if (pipe(fd) != 0)
        return r;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        // a runaway compile fails rather than taking the machine's memory
        rlimit as{g_mem_limit, g_mem_limit};
        setrlimit(RLIMIT_AS, &as);
        Result out;
        measure_child(k, c, min_time, &out);
        ssize_t w = write(fd[1], &out, sizeof out);
        _exit(w == sizeof out ? 0 : 1);
    }
    close(fd[1]);
    pollfd p = {fd[0], POLLIN, 0};
    bool answered = poll(&p, 1, static_cast<int>(cap * 1000)) > 0;
    if (answered && read(fd[0], &r, sizeof r) != sizeof r)
        r = Result{};
    else if (!answered)
        r.status = Status::capped;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd[0]);
    return r;
}

// ---- output ---------------------------------------------------------------------

std::string time_text(double s)
{
    char b[32];
    double ms = s * 1000;
    snprintf(b, sizeof b, ms >= 100 ? "%.0f ms" : ms >= 10 ? "%.1f ms" : ms >= 1 ? "%.2f ms"
                                              : ms >= 0.01 ? "%.3f ms"
                                                           : "%.2g ms",
             ms);
    return b;
}

std::string answer_text(const Case &c, const Answer &a)
{
    char b[160];
    if (c.op == Op::once)
        snprintf(b, sizeof b, "rc %d, (%ld,%ld) (%ld,%ld)", a.rc == 1 ? 0 : 1, a.regs[0],
                 a.regs[1], a.regs[2], a.regs[3]);
    else if (c.op == Op::compile)
        snprintf(b, sizeof b, "compiled");
    else
        snprintf(b, sizeof b, "%llu %s (hash %016llx)", static_cast<unsigned long long>(a.count),
                 c.op == Op::step ? "matches" : "lines", static_cast<unsigned long long>(a.hash));
    return b;
}

void print_table(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> w;
    for (const auto &r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            w.resize(std::max(w.size(), i + 1));
            w[i] = std::max(w[i], r[i].size());
        }
    for (const auto &r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            std::string pad(w[i] - r[i].size() + (i ? 2 : 0), ' ');
            line += i == 0 ? r[i] + pad : pad + r[i];
        }
        printf("%s\n", line.c_str());
    }
}

bool read_file(const char *path, std::string *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    fclose(f);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    double cap = 10, min_time = 0.2;
    const char *only = nullptr;
    long print_patterns = 0;
    std::string corpus_path = ZQ_BENCH_CORPUS, engines = "zqlib,libc,tre,pcre2,re2";
    for (int i = 1; i < argc; i += 2) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--cap" && v)
            cap = atof(v);
        else if (a == "--min-time" && v)
            min_time = atof(v);
        else if (a == "--only" && v)
            only = v;
        else if (a == "--engines" && v)
            engines = v;
        else if (a == "--corpus" && v)
            corpus_path = v;
        else if (a == "--print-patterns" && v)
            print_patterns = atol(v);
        else if (a == "--mem-gb" && v)
            g_mem_limit = static_cast<rlim_t>(atof(v) * 1073741824.0);
        else {
            fprintf(stderr,
                    "usage: bench_shapes [--cap S] [--min-time S] [--only TEXT] "
                    "[--engines zqlib,libc,tre,pcre2,re2] [--corpus FILE] [--mem-gb G] [--print-patterns N]\n");
            return 2;
        }
    }
    std::vector<const EngineKind *> use;
    std::string listed = ",";
    listed += engines;
    listed += ',';
    for (const EngineKind &k : kEngines) {
        std::string name = ",";
        name += k.name;
        name += ',';
        if (listed.find(name) != std::string::npos)
            use.push_back(&k);
    }
    std::string corpus;
    if (!read_file(corpus_path.c_str(), &corpus) || corpus.size() < (2u << 20)) {
        fprintf(stderr, "bench_shapes: cannot read 2 MiB of %s (bench/make_corpus.sh makes it)\n",
                corpus_path.c_str());
        return 1;
    }
    if (print_patterns > 0) {
        for (const std::string &p : made_patterns(corpus, static_cast<size_t>(print_patterns)))
            printf("%s\n", p.c_str());
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    printf("bench_shapes: best call of each, for at least %.2g s (at most 50 calls); "
           "capped at %.3g s a case, compiling included\n",
           min_time, cap);
    printf("in parentheses zqlib's time divided by the engine's (below 1: zqlib is faster)\n\n");

    std::vector<Case> cases = make_cases(corpus);
    std::vector<std::vector<std::string>> table;
    std::vector<std::string> head{"case"};
    for (const EngineKind *k : use)
        head.push_back(k->name);
    table.push_back(head);
    std::vector<std::string> notes, mismatches;
    std::vector<std::pair<const Case *, std::vector<Result>>> done;
    for (const Case &c : cases) {
        if (only && c.name.find(only) == std::string::npos)
            continue;
        std::vector<Result> rs;
        for (const EngineKind *k : use) {
            rs.push_back(measure(*k, c, cap, min_time));
            fprintf(stderr, "  %-36s %-6s %s\n", c.name.c_str(), k->name,
                    rs.back().status == Status::ok ? time_text(rs.back().seconds).c_str()
                    : rs.back().status == Status::capped ? ">cap"
                                                         : rs.back().why);
        }
        const Result *ours = use[0] == &kEngines[0] && rs[0].status == Status::ok ? &rs[0]
                                                                                   : nullptr;
        // answers are checked against zqlib's, else the first engine's that answered
        size_t ref = rs.size();
        for (size_t i = rs.size(); i-- > 0;)
            if (rs[i].status == Status::ok)
                ref = i;
        std::vector<std::string> row{c.name};
        for (size_t i = 0; i < rs.size(); ++i) {
            const Result &r = rs[i];
            std::string cell;
            switch (r.status) {
            case Status::ok:
                cell = time_text(r.seconds);
                if (ours && i > 0 && r.seconds > 0) {
                    char b[32];
                    snprintf(b, sizeof b, " (%.2g)", ours->seconds / r.seconds);
                    cell += b;
                }
                if (i != ref && !(r.answer == rs[ref].answer)) {
                    cell += " !";
                    mismatches.push_back("MISMATCH " + c.name + ": " + use[i]->name + " " +
                                         answer_text(c, r.answer) + ", " + use[ref]->name + " " +
                                         answer_text(c, rs[ref].answer));
                }
                if (r.note[0])
                    notes.push_back(std::string(use[i]->name) + " on " + c.name + ": " + r.note);
                break;
            case Status::capped:
                cell = ">cap";
                break;
            case Status::refused:
            case Status::missing:
                cell = "-";
                notes.push_back(std::string(use[i]->name) + " on " + c.name + ": " + r.why);
                break;
            case Status::failed:
                cell = "error";
                notes.push_back(std::string(use[i]->name) + " on " + c.name + " failed: " + r.why);
                break;
            case Status::crashed:
                cell = "crashed";
                break;
            }
            row.push_back(cell);
        }
        table.push_back(row);
        done.push_back({&c, rs});
    }
    print_table(table);

    // growth from 100 KB to 1 MB
    std::vector<std::vector<std::string>> growth{head};
    growth[0][0] = "growth 100KB -> 1MB";
    for (size_t a = 0; a < done.size(); ++a)
        for (size_t b = a + 1; b < done.size(); ++b) {
            if (done[a].first->group.empty() || done[a].first->group != done[b].first->group)
                continue;
            std::vector<std::string> row{done[a].first->group};
            for (size_t i = 0; i < use.size(); ++i) {
                const Result &x = done[a].second[i], &y = done[b].second[i];
                char cell[32] = "-";
                if (x.status == Status::ok && y.status == Status::ok && x.seconds > 0)
                    snprintf(cell, sizeof cell, "x%.1f", y.seconds / x.seconds);
                else if (x.status == Status::ok && y.status == Status::capped)
                    snprintf(cell, sizeof cell, ">x%.1f", cap / std::max(x.seconds, 1e-9));
                row.push_back(cell);
            }
            growth.push_back(row);
        }
    if (growth.size() > 1) {
        printf("\n");
        print_table(growth);
        printf("(x10 is linear)\n");
    }

    if (!mismatches.empty()) {
        printf("\n");
        for (const std::string &m : mismatches)
            printf("%s\n", m.c_str());
    }
    if (!notes.empty()) {
        printf("\n");
        for (const std::string &n : notes)
            printf("note: %s\n", n.c_str());
    }
    printf("\n");
    for (const auto &[c, rs] : done)
        for (size_t i = 0; i < rs.size(); ++i)
            if (rs[i].status == Status::ok && c->op != Op::compile) {
                printf("answer: %-34s %-6s %s\n", c->name.c_str(), use[i]->name,
                       answer_text(*c, rs[i].answer).c_str());
                break;
            }
    return mismatches.empty() ? 0 : 3;
}
