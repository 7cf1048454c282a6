// SPDX-License-Identifier: MIT
// Many patterns, patterns compiled again, and threads: zqlib beside the
// other engines of the machine, each line of the corpus searched on its own
// (without its newline) and the matching lines counted.
//
// Workloads:
//   many     the K most frequent lowercase words of the corpus, each compiled
//            as a regex_t of its own, every line tried against each of them
//            in turn; the count is of line-pattern matches.  Large K runs on
//            a slice of the text (--slice-kb) so that it finishes.
//   twice    one pattern compiled, the same text compiled again as another
//            regex_t, the first freed, the second timed; beside it a process
//            that compiled the pattern once, and one that keeps both.  Text
//            compiled twice should cost nothing later.
//   threads  a set of patterns over every line in 1, 2, 4, 8 threads, each
//            thread doing the whole work: "own", each thread compiles a set
//            of its own; "shared", one set compiled before the threads start.
//
// Engines: zqlib (linked statically, its names kept local so that dlsym finds
// the C library's), the C library's regex through dlopen with REG_STARTEND,
// and PCRE2 with JIT and RE2 when they were found at configure time.
//
// Every measurement runs in a child process of its own: a crash is reported
// as "crash" with the phase it happened in, a run past --limit as "timeout",
// and the rest goes on.  Times are the best of --runs runs, compilation
// excluded.  bench/run_many.sh builds this and the corpus and runs it.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "clib_regex.hpp"
#include "zqposix.h"

#ifdef ZQ_BENCH_HAVE_PCRE2
// Must come before the include: pcre2.h maps its plain names to the functions for this unit width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

#ifdef ZQ_BENCH_HAVE_RE2
#include <re2/re2.h>
#endif

#ifndef ZQ_BENCH_CORPUS
// A default relative to the working directory; the build may define another, and --corpus
// overrides both.
#define ZQ_BENCH_CORPUS "bench/corpus/fortunes.txt"
#endif

namespace
{

// Declared apart from its definition to carry the attribute, which has the compiler check the
// arguments against the format.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

// Cuts the result at 255 characters. Texts that may be longer, such as lists of counts and notes,
// are therefore joined with + by the callers.
std::string fmt(const char *f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The monotonic clock does not jump when the system time is set, and its readings can be compared
// across threads, which run_threads() relies on.
double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- patterns ----------------------------------------------------------------

constexpr int kIcase = 1;
constexpr int kNewline = 2;

// Flags are bits of this program's own; each engine's compile() translates them to its own
// options.
struct Pattern {
    std::string text; // extended syntax
    int flags = 0;    // kIcase, kNewline
};

std::string pattern_label(const Pattern &p)
{
    std::string s = p.text;
    if (p.flags & kIcase)
        s += " (icase)";
    if (p.flags & kNewline)
        s += " (newline)";
    return s;
}

// What a search asks for: nothing (REG_NOSUB), the whole match, or every
// group as well.
enum class Regs { none, whole, every };

// Sizes the register array of each Scratch and caps the number of registers each engine asks for.
// The two must go together, or a pattern with many groups would write past the array.
constexpr size_t kMaxRegs = 16;

// ---- subjects ------------------------------------------------------------------

struct Line {
    // Offsets of 32 bits keep the index small but require a subject below 4 GB.
    uint32_t start;
    uint32_t len; // without the newline
};

// Lines are offsets into text and not pointers, so a Subject can be copied or returned without
// indexing it again.
struct Subject {
    std::string text;
    std::vector<Line> lines;
};

// An empty line gets an entry of length 0, but a final newline does not open another line:
// "ab\n\nc" gives (0,2), (3,0) and (4,1), and "ab\n" gives (0,2) alone.
void index_lines(Subject &s)
{
    s.lines.clear();
    size_t at = 0;
    while (at < s.text.size()) {
        const void *nl = memchr(s.text.data() + at, '\n', s.text.size() - at);
        size_t end =
            nl ? static_cast<size_t>(static_cast<const char *>(nl) - s.text.data()) : s.text.size();
        s.lines.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(end - at)});
        at = end + 1;
    }
}

// `bytes` of the corpus, as bench_peers takes them: whole copies while they
// fit, then slices from line start to line end taken evenly across it, so
// that a small subject has the mix of the whole text.
Subject make_subject(const std::string &corpus, size_t bytes)
{
    // The corpus must not be empty, which main() checks: the copying loop below would not end,
    // since adding nothing brings it no nearer to the wanted size.
    Subject s;
    s.text.reserve(bytes + 65536);
    while (bytes - s.text.size() >= corpus.size())
        s.text += corpus;
    // With a corpus of 3 MB and 7 MB wanted, two copies are in by now and 1 MB is left, which the
    // 64 slices share at 16 KB each. When the size asked for is that of the corpus, nothing is
    // left and no slice is taken.
    size_t want = bytes - s.text.size();
    if (want > 0) {
        const size_t slices = 64;
        size_t per = std::max<size_t>(want / slices, 1);
        // Slices are rounded up to line ends, so the target can be reached before the 64th slice
        // and the subject can end somewhat past the size asked for.
        size_t target = s.text.size() + want;
        for (size_t i = 0; i < slices && s.text.size() < target; ++i) {
            size_t from = corpus.size() / slices * i;
            // A start inside a line moves on to the next one, so that no line is entered halfway;
            // the byte before tells whether this is already a line start.
            if (from > 0 && corpus[from - 1] != '\n') {
                from = corpus.find('\n', from);
                if (from == std::string::npos)
                    break;
                ++from;
            }
            size_t to = std::min(from + std::min(per, target - s.text.size()), corpus.size());
            // Searching from the last byte of the slice and not after it keeps a slice that
            // already ends in a newline from taking one more whole line.
            to = corpus.find('\n', to > from ? to - 1 : from);
            to = to == std::string::npos ? corpus.size() : to + 1;
            s.text.append(corpus, from, to - from);
        }
    }
    index_lines(s);
    return s;
}

// The first `bytes` of s, cut at the end of a line.
Subject head_of(const Subject &s, size_t bytes)
{
    Subject h;
    if (bytes >= s.text.size()) {
        h = s;
        return h;
    }
    // Starts at the last wanted byte, so a cut that already falls after a newline stays put. For
    // "ab\ncd\n", 3 bytes give "ab\n", while 4 bytes give all 6: the result can be longer than
    // asked, but does not end within a line.
    size_t end = s.text.find('\n', bytes > 0 ? bytes - 1 : 0);
    end = end == std::string::npos ? s.text.size() : end + 1;
    h.text = s.text.substr(0, end);
    index_lines(h);
    return h;
}

// Appends to *out without clearing it. On a read error it returns false and may leave part of the
// file there.
bool read_file(const char *path, std::string *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

std::string size_text(size_t bytes)
{
    if (bytes >= 1048576)
        return fmt("%.2f MB", static_cast<double>(bytes) / 1048576);
    return fmt("%.0f KB", static_cast<double>(bytes) / 1024);
}

// The `k` most frequent words of the text: runs of two or more lowercase
// letters between non-letters (so that "don't" gives none and "The" is not
// "the"), ties in alphabetical order so that every run picks the same.
std::vector<std::string> frequent_words(const std::string &text, size_t k)
{
    std::unordered_map<std::string, uint64_t> seen;
    size_t i = 0, n = text.size();
    // Setting bit 0x20 folds the two cases together, so 'A' (0x41) is tested as 'a' (0x61). Bytes
    // outside ASCII are not letters and end a word.
    auto letter = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    while (i < n) {
        if (!letter(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        size_t j = i;
        bool lower = true;
        while (j < n && letter(static_cast<unsigned char>(text[j]))) {
            // Among letters, those below 'a' are capitals. One of them anywhere in the run rules
            // the whole run out, yet the scan goes on to its end so that the rest is not taken for
            // a word of its own.
            lower = lower && text[j] >= 'a';
            ++j;
        }
        if (lower && j - i >= 2)
            ++seen[text.substr(i, j - i)];
        i = j;
    }
    std::vector<std::pair<std::string, uint64_t>> all(seen.begin(), seen.end());
    // The map yields its entries in no fixed order, so without the second key words of equal
    // frequency could change places, and with them the patterns chosen at the cut.
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<std::string> out;
    for (size_t w = 0; w < all.size() && w < k; ++w)
        out.push_back(all[w].first);
    return out;
}

// ---- engines ---------------------------------------------------------------------

// A compiled pattern, and what one thread needs to search with any pattern
// of its engine (registers, match data).
class Compiled
{
  public:
    // Virtual because a CompiledPtr deletes through this base, and the derived destructors give
    // the engine's own memory back.
    virtual ~Compiled() = default;
};

class Scratch
{
  public:
    virtual ~Scratch() = default;
};

using CompiledPtr = std::unique_ptr<Compiled>;
using ScratchPtr = std::unique_ptr<Scratch>;

// The common face of the libraries compared. An object holds no state, so one constant instance
// serves all processes and threads; what varies lives in Compiled, which threads may share, and in
// Scratch, which each thread makes for itself. Both must come from the engine whose match() gets
// them, since it casts them back without a check.
class Engine
{
  public:
    virtual ~Engine() = default;
    virtual const char *name() const = 0;
    // null when the engine can run, else why not
    virtual const char *missing() const { return nullptr; }
    // Returns null for a pattern the engine does not take and puts the reason in *why; on success
    // *why is left alone.
    virtual CompiledPtr compile(const Pattern &p, Regs regs, std::string *why) const = 0;
    virtual ScratchPtr scratch() const = 0;
    // 1: the line matches, 0: it does not, -1: the engine failed
    virtual int match(const Compiled &c, Scratch &s, const char *line, size_t len) const = 0;
};

// -- zqlib

class ZqEngine : public Engine
{
    struct Re : Compiled {
        regex_t re{};
        size_t nregs = 0;
        // Set after a successful regcomp, so that when a failed compile() drops the object, the
        // destructor does not free a pattern that was not built.
        bool compiled = false;
        ~Re() override
        {
            if (compiled)
                regfree(&re);
        }
    };
    struct Regs_ : Scratch {
        regmatch_t regs[kMaxRegs];
    };

  public:
    const char *name() const override { return "zqlib"; }

    CompiledPtr compile(const Pattern &p, Regs regs, std::string *why) const override
    {
        int cflags = REG_EXTENDED;
        if (p.flags & kIcase)
            cflags |= REG_ICASE;
        if (p.flags & kNewline)
            cflags |= REG_NEWLINE;
        // Asking for no registers is told to the engine at compile time, and nregs is then 0 at
        // the search too.
        if (regs == Regs::none)
            cflags |= REG_NOSUB;
        auto r = std::make_unique<Re>();
        int rc = regcomp(&r->re, p.text.c_str(), cflags);
        if (rc != 0) {
            char msg[128];
            regerror(rc, nullptr, msg, sizeof msg);
            *why = msg;
            return nullptr;
        }
        r->compiled = true;
        // re_nsub counts register 0 as well
        r->nregs = regs == Regs::every   ? std::min<size_t>(r->re.re_nsub, kMaxRegs)
                   : regs == Regs::whole ? 1
                                         : 0;
        return r;
    }

    ScratchPtr scratch() const override { return std::make_unique<Regs_>(); }

    int match(const Compiled &c, Scratch &s, const char *line, size_t len) const override
    {
        const Re &r = static_cast<const Re &>(c);
        // The length is passed along because lines lie back to back in one buffer and have no
        // terminating zero of their own.
        int rc =
            regnexec(&r.re, static_cast<int>(len), line, r.nregs, static_cast<Regs_ &>(s).regs, 0);
        // Keeps "no match" apart from real failures such as lack of memory, which are tallied as
        // errors and later mark the result as wrong.
        return rc == 0 ? 1 : rc == REG_NOMATCH ? 0 : -1;
    }
};

// -- the C library, through dlopen (its records in clib_regex.hpp).

namespace clib
{

// The C library's own flag values, kept apart from the REG_ names above, which are the ones zqlib
// takes. NEWLINE and STARTEND are both 4 without conflict, as one goes to regcomp and the other to
// regexec.
constexpr int EXTENDED = 1, ICASE = 2, NEWLINE = 4, NOSUB = 8;
constexpr int STARTEND = 4;

struct Api {
    int (*comp)(regex_t *, const char *, int) = nullptr;
    int (*exec)(const regex_t *, const char *, size_t, regmatch_t *, int) = nullptr;
    void (*release)(regex_t *) = nullptr;
    size_t (*error)(int, const regex_t *, char *, size_t) = nullptr;
    // Empty when all four functions were found; otherwise the reason, which keeps in_child() from
    // starting a process for this engine.
    std::string missing;

    static Api &get()
    {
        // A function-level static is initialized once even when several threads arrive together,
        // which matters because match() calls get() from the worker threads.
        static Api api = [] {
            Api a;
            void *h = dlopen("libc.so.6", RTLD_NOW);
            if (!h) {
                a.missing = std::string("libc.so.6 not loaded: ") + dlerror();
                return a;
            }
            a.comp = reinterpret_cast<decltype(a.comp)>(dlsym(h, "regcomp"));
            a.exec = reinterpret_cast<decltype(a.exec)>(dlsym(h, "regexec"));
            a.release = reinterpret_cast<decltype(a.release)>(dlsym(h, "regfree"));
            a.error = reinterpret_cast<decltype(a.error)>(dlsym(h, "regerror"));
            if (!a.comp || !a.exec || !a.release || !a.error)
                a.missing = "libc.so.6 has no regcomp/regexec/regfree/regerror";
            return a;
        }();
        return api;
    }
};

class Engine : public ::Engine
{
    struct Re : Compiled {
        regex_t re{};
        size_t nregs = 0;
        bool compiled = false;
        ~Re() override
        {
            if (compiled)
                Api::get().release(&re);
        }
    };
    struct Regs_ : Scratch {
        regmatch_t regs[kMaxRegs];
    };

  public:
    const char *name() const override { return "libc"; }

    const char *missing() const override
    {
        // The pointer stays good after the return, because the string belongs to the static Api.
        const std::string &m = Api::get().missing;
        return m.empty() ? nullptr : m.c_str();
    }

    CompiledPtr compile(const Pattern &p, Regs regs, std::string *why) const override
    {
        const Api &api = Api::get();
        int cflags = EXTENDED;
        if (p.flags & kIcase)
            cflags |= ICASE;
        if (p.flags & kNewline)
            cflags |= NEWLINE;
        if (regs == Regs::none)
            cflags |= NOSUB;
        auto r = std::make_unique<Re>();
        int rc = api.comp(&r->re, p.text.c_str(), cflags);
        if (rc != 0) {
            char msg[128];
            api.error(rc, &r->re, msg, sizeof msg);
            *why = msg;
            return nullptr;
        }
        r->compiled = true;
        // Here re_nsub counts the groups alone, so one is added for the whole match: "([a-z]+)
        // ([a-z]+)" has 2 groups and asks for 3 registers.
        r->nregs = regs == Regs::every   ? std::min<size_t>(r->re.re_nsub + 1, kMaxRegs)
                   : regs == Regs::whole ? 1
                                         : 0;
        return r;
    }

    ScratchPtr scratch() const override { return std::make_unique<Regs_>(); }

    int match(const Compiled &c, Scratch &s, const char *line, size_t len) const override
    {
        const Re &r = static_cast<const Re &>(c);
        // REG_STARTEND reads entry 0 even when no register is asked for
        regmatch_t *regs = static_cast<Regs_ &>(s).regs;
        // Set again before each call, since a search that matches overwrites entry 0 with its own
        // offsets. The end offset also stops the search at the end of this line, which no zero
        // byte marks.
        regs[0].rm_so = 0;
        regs[0].rm_eo = static_cast<int>(len);
        int rc = Api::get().exec(&r.re, line, r.nregs, regs, STARTEND);
        return rc == 0 ? 1 : rc == 1 ? 0 : -1;
    }
};

} // namespace clib

// -- PCRE2 with JIT.  Whether a line has a match does not depend on
// leftmost-first or leftmost-longest, so its counts are comparable here.

#ifdef ZQ_BENCH_HAVE_PCRE2
class Pcre2Engine : public Engine
{
    struct Code : Compiled {
        // Stays null when compilation fails; pcre2_code_free accepts that, so no flag is needed as
        // in the other engines.
        pcre2_code *code = nullptr;
        ~Code() override { pcre2_code_free(code); }
    };
    struct Data : Scratch {
        // Made once per thread and used for each search, so that no allocation falls into the
        // timed loop.
        pcre2_match_data *data = pcre2_match_data_create(kMaxRegs, nullptr);
        ~Data() override { pcre2_match_data_free(data); }
    };

  public:
    const char *name() const override { return "pcre2-jit"; }

    // The register choice is not used: the match data has room for kMaxRegs pairs in any case.
    CompiledPtr compile(const Pattern &p, Regs, std::string *why) const override
    {
        uint32_t options = 0;
        if (p.flags & kIcase)
            options |= PCRE2_CASELESS;
        // Brings Perl-style rules into line with POSIX. With kNewline, ^ and $ also match at inner
        // line ends and the dot stops at a newline; without it, the dot takes a newline too and $
        // holds at the very end alone, not before a final newline.
        if (p.flags & kNewline)
            options |= PCRE2_MULTILINE;
        else
            options |= PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY;
        int err = 0;
        PCRE2_SIZE at = 0;
        auto c = std::make_unique<Code>();
        c->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.text.c_str()), PCRE2_ZERO_TERMINATED,
                                options, &err, &at, nullptr);
        if (!c->code) {
            PCRE2_UCHAR msg[128];
            pcre2_get_error_message(err, msg, sizeof msg);
            *why = reinterpret_cast<char *>(msg);
            return nullptr;
        }
        // Failure here is final, because match() calls the JIT entry point directly and has no
        // interpreter to fall back on.
        if (pcre2_jit_compile(c->code, PCRE2_JIT_COMPLETE) != 0) {
            *why = "JIT compilation failed";
            return nullptr;
        }
        return c;
    }

    ScratchPtr scratch() const override { return std::make_unique<Data>(); }

    int match(const Compiled &c, Scratch &s, const char *line, size_t len) const override
    {
        int rc =
            pcre2_jit_match(static_cast<const Code &>(c).code, reinterpret_cast<PCRE2_SPTR>(line),
                            len, 0, 0, static_cast<Data &>(s).data, nullptr);
        // A result of 0 is still a match: it says that the pattern had more groups than the match
        // data has room for.
        return rc >= 0 ? 1 : rc == PCRE2_ERROR_NOMATCH ? 0 : -1;
    }
};
#endif

// -- RE2 with POSIX syntax and longest match, bytes as Latin-1.  A const RE2
// may be used by many threads at once.

#ifdef ZQ_BENCH_HAVE_RE2
class Re2Engine : public Engine
{
    struct Re : Compiled {
        // Held by pointer because an RE2 is built from its pattern in the constructor and cannot
        // be copied or assigned later.
        std::unique_ptr<RE2> re;
        int nsub = 0;
    };
    struct Subs : Scratch {
        re2::StringPiece sub[kMaxRegs];
    };

  public:
    const char *name() const override { return "re2"; }

    CompiledPtr compile(const Pattern &p, Regs regs, std::string *why) const override
    {
        RE2::Options o;
        o.set_posix_syntax(true);
        o.set_longest_match(true);
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_case_sensitive(!(p.flags & kIcase));
        // With one_line set, ^ and $ match at the ends of the text alone, and with dot_nl the dot
        // matches a newline too. Both are thus the opposite of kNewline.
        o.set_one_line(!(p.flags & kNewline));
        o.set_dot_nl(!(p.flags & kNewline));
        o.set_log_errors(false);
        auto r = std::make_unique<Re>();
        r->re = std::make_unique<RE2>(p.text, o);
        // The constructor does not report a bad pattern by itself; ok() must be asked before the
        // object is used.
        if (!r->re->ok()) {
            *why = r->re->error();
            return nullptr;
        }
        r->nsub = regs == Regs::every
                      ? std::min(1 + r->re->NumberOfCapturingGroups(), static_cast<int>(kMaxRegs))
                  : regs == Regs::whole ? 1
                                        : 0;
        return r;
    }

    ScratchPtr scratch() const override { return std::make_unique<Subs>(); }

    int match(const Compiled &c, Scratch &s, const char *line, size_t len) const override
    {
        const Re &r = static_cast<const Re &>(c);
        // With nsub at 0 RE2 need not locate the match, only tell whether there is one. Match
        // returns a plain bool, so this engine does not report a failure as -1.
        return r.re->Match(re2::StringPiece(line, len), 0, len, RE2::UNANCHORED,
                           static_cast<Subs &>(s).sub, r.nsub)
                   ? 1
                   : 0;
    }
};
#endif

// The addresses of these objects identify the engines: index_of() and agreed_count() compare
// pointers, not names.
const ZqEngine kZq;
const clib::Engine kLibc;
#ifdef ZQ_BENCH_HAVE_PCRE2
const Pcre2Engine kPcre2;
#endif
#ifdef ZQ_BENCH_HAVE_RE2
const Re2Engine kRe2;
#endif

// The order here is the default order of the columns and of the list in the usage text.
std::vector<const Engine *> all_engines()
{
    std::vector<const Engine *> v{&kZq, &kLibc};
#ifdef ZQ_BENCH_HAVE_PCRE2
    v.push_back(&kPcre2);
#endif
#ifdef ZQ_BENCH_HAVE_RE2
    v.push_back(&kRe2);
#endif
    return v;
}

// ---- the searching loops ------------------------------------------------------------

struct Tally {
    uint64_t count = 0;
    uint64_t errors = 0;
};

// Called now and then with the lines done so far and the seconds since the
// start, so that a run too slow to finish still tells how slow it is.
using Progress = std::function<void(size_t done, double secs)>;

// Every line against every pattern in turn, as a program that has several
// patterns to try on each line does.
Tally count_lines(const Engine &e, const std::vector<CompiledPtr> &set, Scratch &scratch,
                  const Subject &s, const Progress &progress = nullptr)
{
    // A line that matches three patterns counts three times; what is counted is pairs of line and
    // pattern.
    Tally t;
    const char *buf = s.text.data();
    // Without a callback the clock is not read at all, as in the untimed warm-up pass of the
    // threads.
    double t0 = progress ? now_seconds() : 0, told = t0;
    for (size_t i = 0; i < s.lines.size(); ++i) {
        const Line &l = s.lines[i];
        for (const CompiledPtr &c : set) {
            int r = e.match(*c, scratch, buf + l.start, l.len);
            t.count += r > 0;
            t.errors += r < 0;
        }
        // The clock is looked at once in 256 lines, and a report goes out at most twice a second,
        // so that reporting hardly weighs on the time being measured.
        if (progress && (i & 255) == 255) {
            double now = now_seconds();
            if (now - told >= 0.5) {
                progress(i + 1, now - t0);
                told = now;
            }
        }
    }
    return t;
}

// ---- one measurement in a child process ------------------------------------------------

// The child's side reports one line per event:
//   "phase <what>"                         what it does now, for a crash report
//   "fail <why>"                           a pattern did not compile
//   "compile <seconds>"
//   "run <seconds> <count> <errors> <odd>" odd: threads whose count differs
//   "part <lines done> <lines> <seconds>"  how far the run under way has got
class Report
{
  public:
    // Borrows the descriptor without closing it; the end of the child process does that.
    explicit Report(int fd) : fd_(fd) {}

    void phase(const char *what) const { say("phase %s\n", what); }

    void fail(std::string why) const
    {
        // The protocol is one event per line, so a newline inside the reason would be read as the
        // start of another event.
        for (char &c : why)
            if (c == '\n')
                c = ' ';
        say("fail %s\n", why.empty() ? "not compiled" : why.c_str());
    }

    void compiled(double secs) const { say("compile %.9f\n", secs); }

    void run(double secs, const Tally &t, unsigned odd = 0) const
    {
        say("run %.9f %llu %llu %u\n", secs, static_cast<unsigned long long>(t.count),
            static_cast<unsigned long long>(t.errors), odd);
    }

    void part(size_t done, size_t lines, double secs) const
    {
        say("part %zu %zu %.9f\n", done, lines, secs);
    }

    // A Progress that reports to the parent, for the runs of one subject.
    Progress progress(size_t lines) const
    {
        // Captures this object, so the callback must not outlive the Report; in_child() keeps it
        // alive for the whole body.
        return [this, lines](size_t done, double secs) { part(done, lines, secs); };
    }

  private:
    // The format is argument 2 because the hidden object pointer counts as argument 1.
    void say(const char *f, ...) const __attribute__((format(printf, 2, 3)))
    {
        char line[512];
        va_list ap;
        va_start(ap, f);
        int n = vsnprintf(line, sizeof line, f, ap);
        va_end(ap);
        if (n < 0)
            return;
        // vsnprintf returns the length the full text would have had, so it is capped at the 511
        // characters that are really in the buffer.
        size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
        const char *p = line;
        while (len > 0) {
            // A pipe may take part of the bytes, hence the loop. If the parent has gone, the write
            // fails and the report is dropped.
            ssize_t w = write(fd_, p, len);
            if (w <= 0)
                return;
            p += w;
            len -= static_cast<size_t>(w);
        }
    }

    int fd_;
};

// Used on both sides of the pipe: the child's repeat_runs() decides by it when to stop, and the
// parent's in_child() takes its deadline from limit.
struct Budget {
    int runs = 3;
    double min_time = 0.3; // seconds the runs of one process add up to at least
    int max_runs = 1000;
    double limit = 10; // seconds one run (or the compilation) may take
};

// The runs of one child: at least `runs`, and on while they add up to less
// than min_time (short runs are timed badly on a busy machine), fewer when
// another would pass the limit.
void repeat_runs(const Budget &b, const std::function<void()> &one)
{
    double spent = 0;
    for (int i = 1;; ++i) {
        double t0 = now_seconds();
        one();
        double dt = now_seconds() - t0;
        spent += dt;
        // With the defaults, runs of 0.04 s go on to the eighth, where the sum of 0.32 s passes
        // min_time; runs of 1 s stop at the third.
        if (i >= b.max_runs || (i >= b.runs && spent >= b.min_time))
            break;
        // Assumes that the next run takes as long as this one. With runs of 4 s and a limit of 10
        // s, two runs are made, as a third would bring the sum to 12 s. One run is always made.
        if (spent + dt > b.limit)
            break;
    }
}

enum class Status { ok, wrong, timeout, unsupported, missing, crashed, skipped };

struct Result {
    Status status = Status::skipped;
    double best = 0;    // seconds
    double compile = 0; // seconds
    uint64_t count = 0;
    uint64_t errors = 0;
    unsigned odd = 0;
    int runs = 0;
    double estimate = 0; // seconds a run killed by the limit would have taken
    // Holds a remark on anything unusual; in_child() treats one left by the runs themselves as a
    // sign of a wrong result.
    std::string note;
};

// Forks, lets the child run body with a Report on the pipe, and builds the Result from the lines
// that arrive. The body may refer freely to the caller's variables, since the fork copies them,
// but changes it makes to them are lost: all that comes back goes through the Report.
Result in_child(const Engine &e, const Budget &b, const std::function<void(const Report &)> &body)
{
    Result res;
    if (const char *why = e.missing()) {
        res.status = Status::missing;
        res.note = why;
        return res;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        res.status = Status::crashed;
        res.note = strerror(errno);
        return res;
    }
    // Text still buffered at the fork would exist in both processes; emptying the buffers first
    // leaves a single copy.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        res.status = Status::crashed;
        res.note = strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return res;
    }
    if (pid == 0) {
        close(fds[0]);
        body(Report(fds[1]));
        // Ends the child without exit handlers or static destructors, which belong to the parent's
        // run of the program.
        _exit(0);
    }
    // Needed for the end of the child to be seen: while the parent held a write end itself, read
    // would not return 0 and each measurement would last until its deadline.
    close(fds[1]);

    std::string pending, phase = "starting";
    bool timed_out = false, failed = false;
    // Covers one step and not the whole child. It starts afresh when the compilation is reported
    // and after each run, so many short runs may together take longer than the limit.
    double deadline = now_seconds() + b.limit;
    for (;;) {
        double left = deadline - now_seconds();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Rounded up, because a remainder under a millisecond would otherwise become a wait of 0
        // and the loop would spin until the deadline.
        int pr = poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr == 0) {
            timed_out = true;
            break;
        }
        char buf[1024];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the child is done, or died
        // One read can bring half a line or several, so bytes are gathered here and only complete
        // lines are taken out; the rest waits for the next read.
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.compare(0, 6, "phase ") == 0) {
                // Remembered so that a crash or timeout can say what the child was doing at that
                // moment.
                phase = line.substr(6);
            } else if (line.compare(0, 5, "fail ") == 0) {
                failed = true;
                res.note = line.substr(5);
            } else if (line.compare(0, 8, "compile ") == 0) {
                res.compile = strtod(line.c_str() + 8, nullptr);
                deadline = now_seconds() + b.limit;
            } else if (line.compare(0, 4, "run ") == 0) {
                double secs = 0;
                unsigned long long count = 0, errors = 0;
                unsigned odd = 0;
                if (sscanf(line.c_str() + 4, "%lf %llu %llu %u", &secs, &count, &errors, &odd) ==
                    4) {
                    // The same search must find the same number each time. The note set here turns
                    // the result to wrong further down, even if each run by itself looked fine.
                    if (res.runs > 0 && count != res.count)
                        res.note = fmt("count %llu, then %llu in the same process",
                                       static_cast<unsigned long long>(res.count), count);
                    // Keeps the fastest run, while errors and odd keep their worst value, so one
                    // bad run is not hidden by later good ones.
                    if (res.runs == 0 || secs < res.best)
                        res.best = secs;
                    res.count = count;
                    res.errors = std::max<uint64_t>(res.errors, errors);
                    res.odd = std::max(res.odd, odd);
                    ++res.runs;
                    deadline = now_seconds() + b.limit;
                }
            } else if (line.compare(0, 5, "part ") == 0) {
                size_t done = 0, lines = 0;
                double secs = 0;
                // Scales the time so far to all lines: 2560 of 10240 lines in 5 s give an estimate
                // of 20 s. It is used if the limit strikes before a run is complete.
                if (sscanf(line.c_str() + 5, "%zu %zu %lf", &done, &lines, &secs) == 3 && done > 0)
                    res.estimate = secs * static_cast<double>(lines) / static_cast<double>(done);
            }
        }
    }
    if (timed_out)
        kill(pid, SIGKILL);
    close(fds[0]);
    int wstatus = 0;
    // Collects the child so that no dead process is left behind, trying again when a signal
    // interrupts the wait.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }

    // A child killed here for being late also ends by a signal, so timeouts are kept apart from
    // crashes.
    bool died = !timed_out && !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    // Looked at first, because a child that reports a refused pattern then ends normally and has
    // no run to show.
    if (failed) {
        res.status = Status::unsupported;
    } else if (died) {
        res.status = Status::crashed;
        if (WIFSIGNALED(wstatus))
            res.note = fmt("%s while %s, after %d runs", strsignal(WTERMSIG(wstatus)),
                           phase.c_str(), res.runs);
        else
            res.note = fmt("exit %d while %s, after %d runs", WEXITSTATUS(wstatus), phase.c_str(),
                           res.runs);
    } else if (timed_out && res.runs == 0) {
        res.status = Status::timeout;
        res.note = fmt("over %.0f s while %s", b.limit, phase.c_str());
        if (res.estimate > 0)
            res.note += fmt("; the whole run would take about %.0f s", res.estimate);
    } else if (res.runs > 0) {
        // The status is settled before the remark about a later timeout is added, so a child that
        // finished at least one good run and was stopped in the next still counts as ok.
        res.status = res.odd || res.errors || !res.note.empty() ? Status::wrong : Status::ok;
        if (res.odd)
            res.note = fmt("%u threads counted otherwise than the first", res.odd);
        else if (res.errors)
            res.note = fmt("%llu searches failed", static_cast<unsigned long long>(res.errors));
        if (timed_out)
            res.note +=
                (res.note.empty() ? "" : "; ") + fmt("run %d passed the limit", res.runs + 1);
    } else {
        // The child ended normally without a run or a reason; that is treated like a crash and not
        // passed over.
        res.status = Status::crashed;
        res.note = "no run reported";
    }
    return res;
}

// Folds another process's measurement of the same work into the best so
// far; one that fails or counts otherwise replaces it, so that it is seen.
void fold(Result *best, Result r, int round, int rounds)
{
    // The first round is taken as it is, even if it failed; a failure then stays, because later
    // rounds return just below.
    if (round == 0) {
        *best = std::move(r);
        return;
    }
    if (best->status != Status::ok)
        return;
    if (r.status != Status::ok || r.count != best->count) {
        r.note = fmt("process %d of %d: ", round + 1, rounds) + r.note;
        *best = std::move(r);
        return;
    }
    // Just the best time is merged; the compile time, the number of runs and the rest remain those
    // of the first process.
    best->best = std::min(best->best, r.best);
}

// ---- output ----------------------------------------------------------------------------

std::string runs_text(const Budget &b)
{
    return fmt("best of at least %d runs and %.2g s, or fewer within the limit", b.runs,
               b.min_time);
}

// Plain text columns: the first `left` flush left, the rest flush right.
void print_table(const std::vector<std::vector<std::string>> &rows, size_t left)
{
    // Widths are gathered over all rows first, then the rows are printed. Rows may differ in
    // length, so the list of widths grows as longer ones turn up.
    std::vector<size_t> width;
    for (const auto &r : rows)
        for (size_t c = 0; c < r.size(); ++c) {
            if (width.size() <= c)
                width.push_back(0);
            width[c] = std::max(width[c], r[c].size());
        }
    for (const auto &r : rows) {
        std::string line;
        for (size_t c = 0; c < r.size(); ++c) {
            if (c > 0)
                line += "  ";
            std::string pad(width[c] - r[c].size(), ' ');
            line += c < left ? r[c] + pad : pad + r[c];
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        printf("%s\n", line.c_str());
    }
    fflush(stdout);
}

std::string ms_text(double secs)
{
    // Keeps about three figures: 123.4 ms prints as 123, 12.34 as 12.3 and 1.234 as 1.23.
    double ms = secs * 1000;
    if (ms >= 100)
        return fmt("%.0f", ms);
    if (ms >= 10)
        return fmt("%.1f", ms);
    return fmt("%.2f", ms);
}

// A result's cell: its time, or what became of it.
std::string cell(const Result &r, const std::string &ok_text)
{
    switch (r.status) {
    case Status::ok:
        return ok_text;
    case Status::wrong:
        return "wrong";
    case Status::timeout:
        // in milliseconds like the times beside it
        return r.estimate > 0 ? fmt("~%.0f", r.estimate * 1000) : "timeout";
    case Status::unsupported:
        return "n/a";
    case Status::missing:
        return "missing";
    case Status::crashed:
        return "crash";
    case Status::skipped:
        break;
    }
    return "-";
}

bool usable(const Result &r)
{
    // Ratios are formed from such results alone; a fast but wrong answer must not appear as a
    // speed-up.
    return r.status == Status::ok;
}

// Goes to stderr, so that the tables on stdout can be redirected without these lines among them.
void progress(const std::string &what, const Engine &e, const Result &r)
{
    fprintf(stderr, "  %-34s %-10s %s", what.c_str(), e.name(),
            cell(r, ms_text(r.best) + " ms").c_str());
    if (r.runs > 0)
        fprintf(stderr, ", %llu found", static_cast<unsigned long long>(r.count));
    if (!r.note.empty())
        fprintf(stderr, " (%s)", r.note.c_str());
    fprintf(stderr, "\n");
}

// Notes and warnings gathered while the tables are made, printed under them.
struct Remarks {
    std::vector<std::string> lines;

    void add(std::string s) { lines.push_back(std::move(s)); }

    void print()
    {
        if (!lines.empty())
            printf("\n");
        for (const std::string &l : lines)
            printf("%s\n", l.c_str());
        lines.clear();
        fflush(stdout);
    }
};

// Warns when the engines that finished do not agree on the count; the
// count shown is the C library's, or the first engine's that finished.
// labels, when given, name each result in the notes.
uint64_t agreed_count(const std::string &what, const std::vector<const Engine *> &engines,
                      const std::vector<Result> &results, Remarks *remarks, bool *differ,
                      const std::vector<std::string> &labels = {})
{
    // Results and engines run side by side: results[i] belongs to engines[i]. An engine may appear
    // several times, as in the tables of ways and threads, and the labels then tell its entries
    // apart.
    auto label = [&](size_t i) {
        return i < labels.size() ? labels[i] : std::string(engines[i]->name());
    };
    const Result *shown = nullptr;
    for (size_t i = 0; i < results.size(); ++i)
        if (results[i].runs > 0 && engines[i] == &kLibc)
            shown = &results[i];
    for (const Result &r : results)
        if (!shown && r.runs > 0)
            shown = &r;
    *differ = false;
    std::string counts;
    for (size_t i = 0; i < results.size(); ++i) {
        const Result &r = results[i];
        // Results without a finished run have no count to compare. This also protects shown, which
        // is null exactly when no result has a run.
        if (r.runs == 0)
            continue;
        if (r.count != shown->count)
            *differ = true;
        counts += fmt("%s%s %llu", counts.empty() ? "" : ", ", label(i).c_str(),
                      static_cast<unsigned long long>(r.count));
    }
    if (*differ)
        remarks->add("warning: " + what + ": counts differ: " + counts);
    for (size_t i = 0; i < results.size(); ++i)
        if (!results[i].note.empty())
            remarks->add(fmt("note: %s, %s: ", what.c_str(), label(i).c_str()) + results[i].note);
    return shown ? shown->count : 0;
}

struct Options {
    std::string corpus = ZQ_BENCH_CORPUS;
    double mb = 0; // 0: the corpus once
    Budget budget;
    Regs regs = Regs::none;
    std::vector<const Engine *> engines;
    std::vector<std::string> only;
    std::vector<int> ks{1, 8, 9, 64, 1000};
    // Compared with the K asked for, not with the number of words found.
    int slice_above = 64; // K above this searches the slice only
    double slice_kb = 200;
    std::vector<int> threads{1, 2, 4, 8};
};

const char *regs_name(Regs r)
{
    return r == Regs::none    ? "none (REG_NOSUB)"
           : r == Regs::whole ? "the whole match"
                              : "the whole match and every group";
}

// Returns the size of the list when the engine is not in it, so callers must compare with the size
// before using the index.
size_t index_of(const std::vector<const Engine *> &engines, const Engine *e)
{
    for (size_t i = 0; i < engines.size(); ++i)
        if (engines[i] == e)
            return i;
    return engines.size();
}

// ---- many: K patterns in turn -------------------------------------------------------------

void many(const Options &o, const Subject &whole, const std::string &corpus)
{
    int kmax = *std::max_element(o.ks.begin(), o.ks.end());
    // Taken from the whole corpus and not from the subject, so that --mb does not change which
    // patterns are searched.
    std::vector<std::string> words = frequent_words(corpus, static_cast<size_t>(kmax));
    Subject slice = head_of(whole, static_cast<size_t>(o.slice_kb * 1024));

    printf("\n== many: the K most frequent lowercase words of the corpus, each its own regex_t;\n"
           "   every line tried against every pattern in turn; count = line-pattern matches;\n"
           "   K above %d over the first %s of the text (%zu lines)\n\n",
           o.slice_above, size_text(slice.text.size()).c_str(), slice.lines.size());
    if (words.size() < static_cast<size_t>(kmax))
        printf("(the corpus has only %zu such words)\n\n", words.size());

    size_t zq = index_of(o.engines, &kZq), lc = index_of(o.engines, &kLibc);
    std::vector<std::vector<std::string>> t;
    std::vector<std::string> head{"K", "text", "searches", "count"};
    for (const Engine *e : o.engines)
        head.push_back(std::string(e->name()) + " ms");
    // The ratio column needs both engines. The same condition guards the row below, and the two
    // must agree or the cells would shift against their headings.
    if (zq < o.engines.size() && lc < o.engines.size())
        head.push_back("zqlib/libc");
    for (const Engine *e : o.engines)
        head.push_back(std::string("compile ") + e->name());
    t.push_back(head);
    Remarks remarks;
    for (int k : o.ks) {
        // A corpus with fewer words than K is searched with those it has, and the row shows that
        // smaller number.
        size_t nk = std::min(static_cast<size_t>(k), words.size());
        std::vector<Pattern> set;
        for (size_t i = 0; i < nk; ++i)
            set.push_back({words[i], 0});
        const Subject &s = k > o.slice_above ? slice : whole;
        std::vector<Result> results;
        for (const Engine *e : o.engines) {
            Result r = in_child(*e, o.budget, [&](const Report &rep) {
                rep.phase("compiling");
                double t0 = now_seconds();
                std::vector<CompiledPtr> compiled;
                for (const Pattern &p : set) {
                    std::string why;
                    // Stored before the check, so a refused pattern leaves a null at the end of
                    // the vector; the return below keeps it from being searched.
                    compiled.push_back(e->compile(p, o.regs, &why));
                    if (!compiled.back()) {
                        rep.fail(p.text + ": " + why);
                        return;
                    }
                }
                // Also restarts the parent's deadline, so the compilation and the first run each
                // get the full limit.
                rep.compiled(now_seconds() - t0);
                ScratchPtr scratch = e->scratch();
                rep.phase("searching");
                repeat_runs(o.budget, [&] {
                    double t1 = now_seconds();
                    Tally tally =
                        count_lines(*e, compiled, *scratch, s, rep.progress(s.lines.size()));
                    rep.run(now_seconds() - t1, tally);
                });
            });
            progress(fmt("many K=%zu", nk), *e, r);
            results.push_back(r);
        }
        bool differ = false;
        uint64_t count = agreed_count(fmt("many K=%zu", nk), o.engines, results, &remarks, &differ);
        std::vector<std::string> row{
            fmt("%zu", nk), size_text(s.text.size()), fmt("%zu", s.lines.size() * nk),
            fmt("%llu%s", static_cast<unsigned long long>(count), differ ? "*" : "")};
        for (const Result &r : results)
            row.push_back(cell(r, ms_text(r.best)));
        if (zq < o.engines.size() && lc < o.engines.size()) {
            const Result &a = results[zq], &b = results[lc];
            // When zqlib was stopped at the limit, its estimate stands in and the ratio is marked:
            // 12 s estimated against 3 s measured prints as "~4.00". The C library must have
            // finished, since a ratio of two guesses would say little.
            double za = usable(a) ? a.best : a.status == Status::timeout ? a.estimate : 0;
            row.push_back(za > 0 && usable(b) && b.best > 0
                              ? fmt("%s%.2f", usable(a) ? "" : "~", za / b.best)
                              : "-");
        }
        // Shown even when the search failed later, as long as the compilation was reported.
        for (const Result &r : results)
            row.push_back(r.runs > 0 || r.compile > 0 ? ms_text(r.compile) : "-");
        t.push_back(row);
    }
    print_table(t, 2);
    printf("(milliseconds, %s;\n"
           " ~: a run stopped at the limit, the time it would have taken at the pace of its\n"
           " part done;%s compile: all K patterns, ms)\n",
           runs_text(o.budget).c_str(),
           zq < o.engines.size() && lc < o.engines.size() ? " zqlib/libc above 1: zqlib is slower;"
                                                          : "");
    remarks.print();
}

// ---- twice: the same text compiled again -----------------------------------------------------

void twice(const Options &o, const Subject &s)
{
    const Pattern patterns[] = {{"([a-z]+) ([a-z]+)", 0}, {"(th|wh)[a-z]*", 0}};
    // The values index by_way and way_name, so the three lists must keep the same order.
    enum Way { once, freed, kept };
    const char *way_name[] = {"once", "twice, first freed", "twice, both kept"};

    printf("\n== twice: a pattern compiled once; compiled twice as two regex_t, the first freed\n"
           "   and the second searched; compiled twice, both kept, the second searched.\n"
           "   Every line searched once; %s, %zu lines\n\n",
           size_text(s.text.size()).c_str(), s.lines.size());

    // The ways take turns, in a few rounds of processes, and each keeps its
    // best: a busy machine or where a process's pages fall can slow one
    // process down by half, and the ratios should not show it.
    const int rounds = 3;
    std::vector<std::vector<std::string>> t;
    t.push_back({"pattern", "engine", "count", "once ms", "freed ms", "kept ms", "freed/once",
                 "kept/once"});
    Remarks remarks;
    for (const Pattern &p : patterns) {
        // Indexed by way, then by engine; fold() merges the rounds into each cell.
        std::vector<std::vector<Result>> by_way(3, std::vector<Result>(o.engines.size()));
        for (size_t ei = 0; ei < o.engines.size(); ++ei)
            for (int round = 0; round < rounds; ++round)
                for (int way = once; way <= kept; ++way) {
                    const Engine *e = o.engines[ei];
                    Result r = in_child(*e, o.budget, [&](const Report &rep) {
                        rep.phase("compiling");
                        std::string why;
                        double t0 = now_seconds();
                        std::vector<CompiledPtr> set;
                        // first lives until the body returns, so in the "kept" way it stays in
                        // memory during the search of the second.
                        CompiledPtr first = e->compile(p, o.regs, &why);
                        CompiledPtr second;
                        if (first && way != once)
                            second = e->compile(p, o.regs, &why);
                        if (!first || (way != once && !second)) {
                            rep.fail(why);
                            return;
                        }
                        // The first is freed before the search and within the compile time.
                        // Anything the two share inside the engine must therefore survive the loss
                        // of one owner.
                        if (way == freed)
                            first.reset();
                        rep.compiled(now_seconds() - t0);
                        // The set holds a single pattern in each way, so the three do the same
                        // amount of searching and their times can be compared.
                        set.push_back(std::move(way == once ? first : second));
                        ScratchPtr scratch = e->scratch();
                        rep.phase("searching");
                        repeat_runs(o.budget, [&] {
                            double t1 = now_seconds();
                            Tally tally =
                                count_lines(*e, set, *scratch, s, rep.progress(s.lines.size()));
                            rep.run(now_seconds() - t1, tally);
                        });
                    });
                    progress(fmt("twice %s, %s", p.text.c_str(), way_name[way]), *e, r);
                    fold(&by_way[static_cast<size_t>(way)][ei], std::move(r), round, rounds);
                }
        // Lays the table out as one list, way after way, so that agreed_count() can compare all
        // ways of all engines at once.
        std::vector<Result> flat;
        std::vector<const Engine *> flat_engines;
        std::vector<std::string> labels;
        for (int way = once; way <= kept; ++way)
            for (size_t i = 0; i < o.engines.size(); ++i) {
                flat.push_back(by_way[static_cast<size_t>(way)][i]);
                flat_engines.push_back(o.engines[i]);
                labels.push_back(std::string(o.engines[i]->name()) + " " + way_name[way]);
            }
        bool differ = false;
        uint64_t count =
            agreed_count("twice " + p.text, flat_engines, flat, &remarks, &differ, labels);
        for (size_t i = 0; i < o.engines.size(); ++i) {
            const Result &a = by_way[once][i], &b = by_way[freed][i], &c = by_way[kept][i];
            // Divides by the same engine's time for "once": 1.2 ms against 1.0 ms gives 1.20.
            // Without two good results there is a dash.
            auto ratio = [&](const Result &x) {
                return usable(a) && usable(x) && a.best > 0 ? fmt("%.2f", x.best / a.best)
                                                            : std::string("-");
            };
            t.push_back(
                {i == 0 ? pattern_label(p) : "", o.engines[i]->name(),
                 i == 0 ? fmt("%llu%s", static_cast<unsigned long long>(count), differ ? "*" : "")
                        : "",
                 cell(a, ms_text(a.best)), cell(b, ms_text(b.best)), cell(c, ms_text(c.best)),
                 ratio(b), ratio(c)});
        }
    }
    print_table(t, 3);
    printf("(milliseconds; each way in %d processes of its own, taking turns with the others,\n"
           " each process the %s;\n"
           " ~: a run stopped at the limit, the time it would have taken; a ratio near 1 is\n"
           " what is wanted)\n",
           rounds, runs_text(o.budget).c_str());
    remarks.print();
}

// ---- threads -----------------------------------------------------------------------------------

const Pattern kThreadSet[] = {
    {"love", 0}, {"computer", 0}, {"([a-z]+) ([a-z]+)", 0}, {"^[A-Z]", 0},
    {"e$", 0},   {"(a|b)+c", 0},  {"money", kIcase},        {"^[^aeiou]*you[^.]*$", kNewline},
};

// One run: n threads, each over every line with its set (its own, or the
// shared one), started together once all have their sets; the time is from
// the start to the last thread's end.
struct ThreadRun {
    double secs = 0;
    Tally first;      // the first thread's
    unsigned odd = 0; // threads whose count differs from the first's
    bool failed = false;
    std::string why;
};

// Runs n threads through three steps: each prepares its set and warms up, all wait at a gate, then
// all search at once. A null shared pointer means that each thread compiles its own set. A refused
// pattern is reported through failed and why, and the run then has no useful time.
ThreadRun run_threads(const Engine &e, const Options &o, const Subject &s, int n,
                      const std::vector<CompiledPtr> *shared, const Report &rep)
{
    ThreadRun run;
    rep.phase(shared ? "searching in threads" : "compiling in threads");
    // Sized before the threads start and written by each in its own slot alone, so no lock is
    // needed and nothing moves in memory under them.
    std::vector<Tally> tallies(static_cast<size_t>(n));
    std::vector<std::string> whys(static_cast<size_t>(n));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, failed{false};
    std::vector<double> ends(static_cast<size_t>(n), 0.0);
    const Subject warm = head_of(s, 64 * 1024);
    std::vector<std::thread> pool;
    for (int i = 0; i < n; ++i)
        pool.emplace_back([&, i] {
            // Local to the thread, so each set is also freed by the thread that compiled it.
            std::vector<CompiledPtr> own;
            if (!shared)
                for (const Pattern &p : kThreadSet) {
                    own.push_back(e.compile(p, o.regs, &whys[static_cast<size_t>(i)]));
                    if (!own.back()) {
                        whys[static_cast<size_t>(i)] = p.text + ": " + whys[static_cast<size_t>(i)];
                        failed = true;
                        // Drops the null entry of the refused pattern.
                        own.pop_back();
                        break;
                    }
                }
            ScratchPtr scratch = e.scratch();
            // Like a thread of a pool, each has run its patterns before:
            // a first pass over a few lines, untimed.
            if (!failed)
                count_lines(e, shared ? *shared : own, *scratch, warm);
            // Done by failed threads too; the main thread waits for all n and would otherwise
            // hang.
            ready.fetch_add(1);
            ready.notify_all();
            // Sleeps until go is no longer false, and returns at once if the start was given
            // before this thread got here.
            go.wait(false);
            // By now all threads have finished compiling, so each sees the failure of any other
            // and none searches.
            if (!failed)
                tallies[static_cast<size_t>(i)] =
                    count_lines(e, shared ? *shared : own, *scratch, s);
            // The thread's end (where engines give back per-thread state)
            // is not part of the search.
            ends[static_cast<size_t>(i)] = now_seconds();
        });
    // The wait returns once the value differs from r, which may be after any one thread, so the
    // count is read again until all n have arrived.
    for (int r = ready.load(); r < n; r = ready.load())
        ready.wait(r);
    if (!shared)
        rep.phase("searching in threads");
    // Read before the gate opens, so the time to wake the threads is part of the run.
    double t0 = now_seconds();
    go = true;
    go.notify_all();
    for (std::thread &t : pool)
        t.join();
    // Runs from the opening of the gate to the last thread to finish searching, so one slow thread
    // lengthens the whole run.
    run.secs = *std::max_element(ends.begin(), ends.end()) - t0;
    run.failed = failed;
    for (const std::string &w : whys)
        if (!w.empty() && run.why.empty())
            run.why = w;
    run.first = tallies[0];
    for (const Tally &t : tallies) {
        // Compared with the first thread and not with a known answer; if that one is wrong, the
        // others are the ones counted as odd.
        run.odd += t.count != run.first.count;
        run.first.errors = std::max(run.first.errors, t.errors);
    }
    return run;
}

void threads(const Options &o, const Subject &s)
{
    const size_t npat = sizeof kThreadSet / sizeof kThreadSet[0];
    printf("\n== threads: %zu patterns over every line in each thread (%s, %zu lines); own: each\n"
           "   thread compiles a set of its own, at the same time as the others; shared: one set\n"
           "   compiled before the threads start.  Throughput in millions of line-pattern\n"
           "   searches per second, over all threads; in parentheses the speed-up over 1 thread\n"
           "   of the same engine and set.  Each thread first runs its patterns over 64 KB\n"
           "   of the text, untimed, as the threads of a pool have\n",
           npat, size_text(s.text.size()).c_str(), s.lines.size());
    printf("   patterns:");
    for (const Pattern &p : kThreadSet)
        printf("  %s", pattern_label(p).c_str());
    printf("\n\n");

    std::vector<std::vector<std::string>> t;
    std::vector<std::string> head{"set", "engine", "count"};
    for (int n : o.threads)
        head.push_back(fmt("%d thread%s", n, n == 1 ? "" : "s"));
    t.push_back(head);
    Remarks remarks;
    const char *sets[] = {"own", "shared"};
    // Goes from 1 to 0 so that "own" is printed first; sets[1 - own] is the matching name.
    for (int own = 1; own >= 0; --own) {
        std::vector<std::vector<Result>> rows;
        for (const Engine *e : o.engines) {
            std::vector<Result> row;
            for (int n : o.threads) {
                Result r = in_child(*e, o.budget, [&](const Report &rep) {
                    std::vector<CompiledPtr> shared;
                    // Compiled once in the child and used by all its runs. This time is not
                    // reported as a compilation, so it and the first run share one deadline.
                    if (!own) {
                        rep.phase("compiling");
                        for (const Pattern &p : kThreadSet) {
                            std::string why;
                            shared.push_back(e->compile(p, o.regs, &why));
                            if (!shared.back()) {
                                rep.fail(p.text + ": " + why);
                                return;
                            }
                        }
                    }
                    repeat_runs(o.budget, [&] {
                        ThreadRun run = run_threads(*e, o, s, n, own ? nullptr : &shared, rep);
                        if (run.failed) {
                            rep.fail(run.why);
                            // A return would leave just this run, and repeat_runs() would start
                            // another. Ending the process with 0 after the fail line makes the
                            // parent report the pattern as unsupported and not as a crash.
                            _exit(0);
                        }
                        rep.run(run.secs, run.first, run.odd);
                    });
                });
                progress(fmt("threads %s, %d", sets[1 - own], n), *e, r);
                row.push_back(r);
            }
            rows.push_back(row);
        }
        // every thread of every cell does the same work, so one count serves
        // all: the C library's at 1 thread, or the first that finished
        std::vector<Result> flat;
        std::vector<const Engine *> flat_engines;
        std::vector<std::string> labels;
        for (size_t i = 0; i < o.engines.size(); ++i)
            for (size_t j = 0; j < rows[i].size(); ++j) {
                flat.push_back(rows[i][j]);
                flat_engines.push_back(o.engines[i]);
                labels.push_back(fmt("%s, %d thread%s", o.engines[i]->name(), o.threads[j],
                                     o.threads[j] == 1 ? "" : "s"));
            }
        bool differ = false;
        uint64_t count = agreed_count(std::string("threads ") + sets[1 - own], flat_engines, flat,
                                      &remarks, &differ, labels);
        for (size_t i = 0; i < o.engines.size(); ++i) {
            std::vector<std::string> line{
                i == 0 ? sets[1 - own] : "", o.engines[i]->name(),
                i == 0 ? fmt("%llu%s", static_cast<unsigned long long>(count), differ ? "*" : "")
                       : ""};
            // The one-thread cell that later cells are compared with. It is set when the loop
            // reaches it, so a thread count listed before 1 shows no speed-up.
            const Result *base = nullptr;
            for (size_t j = 0; j < o.threads.size(); ++j) {
                Result &r = rows[i][j];
                // a count unlike the others is a wrong answer, whatever its speed
                if (r.status == Status::ok && r.count != count)
                    r.status = Status::wrong;
                // Counts the work of all threads: 10 000 lines, 8 patterns and 4 threads in 0.1 s
                // make 320 000 searches, or 3.20 million per second.
                double rate = r.best > 0 ? static_cast<double>(s.lines.size() * npat) *
                                               static_cast<double>(o.threads[j]) / r.best / 1e6
                                         : 0;
                std::string text = fmt("%.2f", rate);
                if (usable(r) && o.threads[j] == 1)
                    base = &r;
                // Each thread does the whole work, so equal times mean perfect scaling. With 0.1 s
                // for one thread and 0.125 s for four, the speed-up is 0.1 / 0.125 * 4 = 3.20.
                if (usable(r) && base && base->best > 0)
                    text += fmt(" (%.2f)", base->best / r.best * o.threads[j]);
                line.push_back(cell(r, text));
            }
            t.push_back(line);
        }
    }
    print_table(t, 3);
    printf("(%s;\n"
           " \"wrong\": a count unlike the others, or threads that disagree; \"crash\": the\n"
           " process died, see the notes)\n",
           runs_text(o.budget).c_str());
    remarks.print();
}

// ---- options
// ---------------------------------------------------------------------------------------

void usage(FILE *out)
{
    fprintf(out,
            "usage: bench_many [options]\n"
            "  --corpus PATH      text to search (default %s)\n"
            "  --mb X             use X megabytes of it: whole copies, then whole lines taken\n"
            "                     evenly across it (default: the corpus once)\n"
            "  --only LIST        workloads, comma-separated: many,twice,threads (default all)\n"
            "  --engines LIST     comma-separated, from:",
            ZQ_BENCH_CORPUS);
    for (const Engine *e : all_engines())
        fprintf(out, " %s", e->name());
    fprintf(out,
            "\n"
            "  --k LIST           pattern counts of \"many\" (default 1,8,9,64,1000)\n"
            "  --slice-kb N       \"many\" with more than 64 patterns searches the first N KB\n"
            "                     of the text only (default 200)\n"
            "  --threads LIST     thread counts (default 1,2,4,8)\n"
            "  --runs N           best of at least N runs (default 3)\n"
            "  --min-time S       and on, up to 1000 runs, until they add up to S seconds\n"
            "                     (default 0.3)\n"
            "  --limit S          seconds a run or a compilation may take before it is\n"
            "                     killed (default 10)\n"
            "  --registers R      none (REG_NOSUB, default), match, every\n");
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
    // Empty items are left out, so "a,,b" gives a and b, and an empty string gives an empty list.
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos)
            comma = s.size();
        if (comma > at)
            out.push_back(s.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

bool positive(const std::string &text, double *out)
{
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    // The whole text must be a number, so "3x" is refused. Written as !(v > 0), the test refuses a
    // NaN as well as zero and negative values. *out is untouched on failure.
    if (!end || *end || !(v > 0))
        return false;
    *out = v;
    return true;
}

// Replaces the defaults in *out. Items must be whole numbers up to a million, checked before the
// cast to int, and an empty list is refused because callers take its largest element.
bool counts(const std::string &text, std::vector<int> *out)
{
    out->clear();
    for (const std::string &item : split(text)) {
        double d = 0;
        if (!positive(item, &d) || d != std::floor(d) || d > 1e6)
            return false;
        out->push_back(static_cast<int>(d));
    }
    return !out->empty();
}

// 0: go on, 1: stop with success, 2: stop with a usage error
int parse_options(int argc, char **argv, Options *o)
{
    o->engines = all_engines();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], v;
        size_t eq = a.find('=');
        bool has_value = false;
        // Turns "--k=1,8" into the same option and value as "--k 1,8".
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            v = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        // Tested before a value is looked for, as these are the options that take none.
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 1;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                fprintf(stderr, "bench_many: %s needs a value\n", a.c_str());
                return 2;
            }
            v = argv[++i];
        }
        double d = 0;
        bool ok = true;
        if (a == "--corpus") {
            o->corpus = v;
        } else if (a == "--mb") {
            ok = positive(v, &o->mb);
        } else if (a == "--runs") {
            ok = positive(v, &d);
            // A value such as 0.5 passes positive() but becomes 0 as an integer, so it is raised
            // to one run.
            o->budget.runs = std::max(1, static_cast<int>(d));
        } else if (a == "--min-time") {
            ok = v == "0" || positive(v, &o->budget.min_time);
            if (v == "0")
                o->budget.min_time = 0;
        } else if (a == "--limit") {
            ok = positive(v, &o->budget.limit);
        } else if (a == "--slice-kb") {
            ok = positive(v, &o->slice_kb);
        } else if (a == "--k") {
            ok = counts(v, &o->ks);
        } else if (a == "--threads") {
            // counts() comes first because max_element needs a list that is not empty.
            ok = counts(v, &o->threads) &&
                 *std::max_element(o->threads.begin(), o->threads.end()) <= 1024;
        } else if (a == "--registers") {
            ok = v == "none" || v == "match" || v == "every";
            o->regs = v == "every" ? Regs::every : v == "match" ? Regs::whole : Regs::none;
        } else if (a == "--only") {
            o->only = split(v);
            for (const std::string &w : o->only)
                ok = ok && (w == "many" || w == "twice" || w == "threads");
        } else if (a == "--engines") {
            o->engines.clear();
            // Keeps the order given by the user, which becomes the order of the columns; "pcre2"
            // is accepted as a short form of pcre2-jit.
            for (const std::string &name : split(v)) {
                const Engine *hit = nullptr;
                for (const Engine *e : all_engines())
                    if (name == e->name() ||
                        (name == "pcre2" && strcmp(e->name(), "pcre2-jit") == 0))
                        hit = e;
                if (!hit) {
                    fprintf(stderr, "bench_many: no engine named %s\n", name.c_str());
                    return 2;
                }
                o->engines.push_back(hit);
            }
            ok = !o->engines.empty();
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "bench_many: bad option %s %s\n", a.c_str(), v.c_str());
            usage(stderr);
            return 2;
        }
    }
    return 0;
}

bool wanted(const Options &o, const char *workload)
{
    // An empty list stands for all workloads.
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), workload) != o.only.end();
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    int p = parse_options(argc, argv, &o);
    if (p != 0)
        return p == 1 ? 0 : 2;

    std::string corpus;
    // An empty corpus is refused along with an unreadable one, since make_subject() needs at least
    // one byte to copy.
    if (!read_file(o.corpus.c_str(), &corpus) || corpus.empty()) {
        fprintf(stderr, "bench_many: cannot read the corpus %s (bench/make_corpus.sh builds it)\n",
                o.corpus.c_str());
        return 1;
    }
    // a killed child must not take the parent with it through a broken pipe
    signal(SIGPIPE, SIG_IGN);

    // Without --mb the wanted size is that of the corpus, which gives exactly one copy. The 0.5
    // rounds a fraction of a megabyte to the nearest byte.
    Subject s = make_subject(corpus, o.mb > 0 ? static_cast<size_t>(o.mb * 1048576.0 + 0.5)
                                              : corpus.size());
    printf("corpus %s: %zu bytes (%s), %zu lines, searched line by line without the newline\n",
           o.corpus.c_str(), s.text.size(), size_text(s.text.size()).c_str(), s.lines.size());
    printf("registers asked for: %s\n", regs_name(o.regs));
    printf("each measurement in a process of its own; a run past %.0f s is killed\n",
           o.budget.limit);
    printf("engines:");
    for (const Engine *e : o.engines)
        printf(" %s%s", e->name(), e->missing() ? " (missing)" : "");
    printf("; hardware threads: %u\n", std::thread::hardware_concurrency());
    fflush(stdout);

    // The workloads run one after another, and each finishes its child processes before the next
    // begins, so they do not compete for the processor.
    if (wanted(o, "many"))
        many(o, s, corpus);
    if (wanted(o, "twice"))
        twice(o, s);
    if (wanted(o, "threads"))
        threads(o, s);
    return 0;
}
