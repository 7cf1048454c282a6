// SPDX-License-Identifier: MIT
// Side by side: zqlib and the other regex engines of this machine on the
// same text, the same patterns and the same counting loop, in one run.
//
// Engines, each through its own interface:
//   zqlib      regcomp/regnexec of this library (linked statically, its
//              names kept local so that they cannot shadow the C library's)
//   libc       the C library's regcomp/regexec with REG_STARTEND, found with
//              dlopen("libc.so.6")
//   tre        TRE's tre_regcomp/tre_regnexec, found with dlopen
//   pcre2-jit  PCRE2 with its JIT compiler (built in when found at configure
//              time)
//   re2        RE2 with POSIX syntax and longest match (built in when found)
// and each of them in its UTF-8 mode (--utf8 picks these, with zqlib for
// the ratio): zqlib-utf8 (REG_UTF8), libc-utf8 (the C.UTF-8 locale),
// pcre2-utf (UTF and UCP) and re2-utf8.
// An engine that is not on the machine is skipped with a message.
//
// Two ways of counting: "all" finds every non-overlapping match in the whole
// buffer (the next search starts where the last match ended, with NOTBOL
// after the first search), "lines" runs one search per line (without its
// newline) and counts the lines that match.  All engines must agree on the
// count; a warning says so when they do not.
//
// Each engine/workload pair runs in child processes of its own: the parent
// kills a run that passes the time limit and reports "timeout", and the
// child measures its peak heap and resident memory.  Times are the best of
// several runs (--runs, --min-time, --procs), compilation excluded.  A
// scaling run repeats a few workloads over --scale-mb megabytes of the corpus
// repeated 1, 2, 4, 8 and 16 times.
//
// bench/run_peers.sh builds this and the corpus and runs it; --help lists
// the options.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clib_regex.hpp"
#include "zqposix.h"

#ifdef ZQ_BENCH_HAVE_PCRE2
// pcre2.h refuses to give its short names without a code unit width, so this has to stand before
// the include. With 8, pcre2_compile and the other calls below stand for the variants that work on
// bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

#ifdef ZQ_BENCH_HAVE_RE2
#include <re2/re2.h>
#endif

#ifndef ZQ_BENCH_CORPUS
// The path is relative to the directory the program is started from. The build can define another
// one, and --corpus replaces it at run time through Options::corpus.
#define ZQ_BENCH_CORPUS "bench/corpus/fortunes.txt"
#endif

// ---- heap accounting ----------------------------------------------------------
// Every engine allocates through malloc (C++ new ends there too), so the
// program's own malloc family, passing each call on to the C library's,
// keeps the bytes in use and their peak.  Memory an engine maps by itself
// (PCRE2's JIT code) shows only in the resident size, reported beside it.
// Under a sanitizer, which brings its own malloc, the heap is not counted.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQ_BENCH_COUNT_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
// The __has_feature test is nested because a preprocessor without that operator cannot parse the
// call even behind a false &&. When the compiler has the operator but no sanitizer is on, the
// macro stays undefined here and the default below sets it.
#define ZQ_BENCH_COUNT_HEAP 0
#endif
#endif
#ifndef ZQ_BENCH_COUNT_HEAP
// This is a 0 or 1 value rather than a bare define, since child_main also uses it in an ordinary
// expression to choose between a heap figure and -1.
#define ZQ_BENCH_COUNT_HEAP 1
#endif

namespace heap
{
// Bytes in blocks now handed out, by malloc_usable_size rather than by the size asked for. It
// needs no constructor, because malloc is already called before static objects are built. It is a
// plain integer without a lock, so the totals hold while a single thread allocates.
size_t live = 0;
// The highest value `live` has had. child_main sets it back to `live` before compiling, so that
// what the parent allocated before the fork does not show as the engine's peak.
size_t peak = 0;
} // namespace heap

#if ZQ_BENCH_COUNT_HEAP

extern "C" {
// These are glibc's own entry points for the allocator. The replacements below must call them and
// not malloc or free, which would now lead back into this file and recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace heap
{
// Counts a block just handed out and passes it through, so that it can wrap the allocating call. A
// null from a failed allocation leaves the totals alone. If a request for 10 bytes gets a block
// with 24 usable bytes, 24 are added, and gives() later subtracts the same 24 because it asks the
// same function.
inline void *took(void *p)
{
    if (p) {
        live += malloc_usable_size(p);
        if (live > peak)
            peak = live;
    }
    return p;
}

// The counterpart of took(). It reads the size from the block itself, so it has to run while the
// block is still allocated. The peak is left as it is.
inline void gives(void *p)
{
    if (p)
        live -= malloc_usable_size(p);
}
} // namespace heap

extern "C" {
void *malloc(size_t n) noexcept
{
    return heap::took(__libc_malloc(n));
}

void *calloc(size_t n, size_t size) noexcept
{
    // The multiplication is left to the C library, which checks it for overflow and returns null
    // then; took() counts nothing in that case.
    return heap::took(__libc_calloc(n, size));
}

void free(void *p) noexcept
{
    // The order matters: after __libc_free the block's size can no longer be asked for.
    heap::gives(p);
    __libc_free(p);
}

void *realloc(void *p, size_t n) noexcept
{
    // The old size must be read before the call, since the block may have been moved and released
    // when the call returns.
    size_t before = p ? malloc_usable_size(p) : 0;
    void *q = __libc_realloc(p, n);
    // A new block replaces the old one in the totals: growing from 24 to 40 usable bytes subtracts
    // 24 and adds 40. The subtraction comes first, so that the peak does not count both sizes.
    // When q is null and n is not zero the call failed, the old block is still the caller's, and
    // nothing changes.
    if (q) {
        heap::live -= before;
        heap::took(q);
    } else if (p && n == 0) {
        heap::live -= before; // released
    }
    return q;
}

void *memalign(size_t align, size_t n) noexcept
{
    return heap::took(__libc_memalign(align, n));
}

void *aligned_alloc(size_t align, size_t n) noexcept
{
    return heap::took(__libc_memalign(align, n));
}

int posix_memalign(void **out, size_t align, size_t n) noexcept
{
    // The function reports errors as its return value and leaves *out untouched then. The second
    // test finds powers of two: 16 & 15 is 0 and passes, while 24 & 23 is 16 and is refused. An
    // alignment of 0 would pass that test but is already below the size of a pointer.
    if (align < sizeof(void *) || (align & (align - 1)) != 0)
        return EINVAL;
    void *p = heap::took(__libc_memalign(align, n));
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t n) noexcept
{
    return heap::took(__libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n));
}

void *pvalloc(size_t n) noexcept
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the size up to whole pages: with 4096-byte pages, 5000 becomes (5000 + 4095) / 4096 =
    // 2 pages, or 8192 bytes.
    return heap::took(__libc_memalign(page, (n + page - 1) / page * page));
}
}
#endif // ZQ_BENCH_COUNT_HEAP

namespace
{

// ---- workloads -----------------------------------------------------------

enum class Mode { all, lines };

// The flags are single bits, so that a workload can combine them and each engine's compile() can
// test them one by one and translate them into its own options.
constexpr int kIcase = 1;
constexpr int kNewline = 2;
constexpr int kBasic = 4; // basic syntax; the engines without it take `perl` or are skipped

// Patterns made from the corpus once it is read: an alternation of its most
// frequent words, as it is, in a group or in a group between \< and \>;
// or a stretch of it as one literal.
enum class Made { no, words, group, word_bounds, stretch };

// One row of the test table. `pattern` is null for the rows with `made` set until make_patterns()
// has run; the strings it puts there are owned by that function. `perl`, when present, is taken by
// PCRE2 and RE2 in place of `pattern`.
struct Workload {
    const char *name;
    const char *pattern; // extended syntax, basic with kBasic
    int flags;           // kIcase, kNewline, kBasic
    Mode mode;
    Made made = Made::no;
    int size = 0;                // words in the list, or bytes of the stretch
    const char *perl = nullptr;  // for the engines without \< and \> (\b)
};

// Not const, because make_patterns() fills in the missing patterns. Options holds pointers to
// these elements, chosen before the corpus is read, so the filled-in patterns reach the chosen
// workloads without another lookup. The names are what --workloads accepts.
Workload kWorkloads[] = {
    {"literal", "computer", 0, Mode::all},
    {"names", "Einstein|Shakespeare|Lincoln|Twain|Franklin", 0, Mode::all},
    {"icase", "the [a-z]+ of", kIcase, Mode::all},
    {"mail", "[[:alnum:]_.+-]+@[[:alnum:]_.-]+\\.[[:alnum:]_.-]+", 0, Mode::all},
    {"uri", "[[:alnum:]_]+://[^/[:space:]?#]+[^[:space:]?#]+(\\?[^[:space:]#]*)?(#[^[:space:]]*)?",
     0, Mode::all},
    {"ipv4", "((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)",
     0, Mode::all},
    {"three-words", "([[:alpha:]]+) ([[:alpha:]]+) ([[:alpha:]]+)$", 0, Mode::lines},
    {"heading", "^[A-Z][a-z]+:", kNewline, Mode::all},
    {"love-line", "^.*love.*$", 0, Mode::lines},
    {"backref", "([a-z]+) \\1", 0, Mode::lines},
    {"dup-word", "\\<\\(\\w\\w*\\)[[:space:]][[:space:]]*\\1\\>", kBasic, Mode::lines,
     Made::no, 0, "\\b(\\w\\w*)[[:space:]][[:space:]]*\\1\\b"},
    {"words-20", nullptr, 0, Mode::all, Made::words, 20},
    {"words-100", nullptr, 0, Mode::all, Made::words, 100},
    {"words-1000", nullptr, 0, Mode::all, Made::words, 1000},
    {"group-20", nullptr, 0, Mode::all, Made::group, 20},
    {"group-100", nullptr, 0, Mode::all, Made::group, 100},
    {"group-1000", nullptr, 0, Mode::all, Made::group, 1000},
    {"bounds-20", nullptr, 0, Mode::all, Made::word_bounds, 20},
    {"bounds-100", nullptr, 0, Mode::all, Made::word_bounds, 100},
    {"bounds-1000", nullptr, 0, Mode::all, Made::word_bounds, 1000},
    {"icase-1k", nullptr, kIcase, Mode::all, Made::stretch, 1024},
    {"icase-10k", nullptr, kIcase, Mode::all, Made::stretch, 10240},
};

// The corpus's words (runs of ASCII letters, case kept), the most frequent
// first, ties in byte order.
std::vector<std::string> frequent_words(const std::string &corpus, size_t count)
{
    // The map keeps its keys in byte order, which is where the order of equally frequent words
    // comes from. Case is kept, so "The" and "the" are counted apart.
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < corpus.size();) {
        size_t j = i;
        // The cast is needed because isalpha() is undefined for negative char values. The test
        // against 128 keeps to ASCII even where a locale calls higher bytes letters.
        while (j < corpus.size() && isalpha(static_cast<unsigned char>(corpus[j])) &&
               static_cast<unsigned char>(corpus[j]) < 128)
            ++j;
        if (j > i)
            ++seen[corpus.substr(i, j - i)];
        // Position j holds a byte that is not a letter, or is the end of the text, so the next
        // word can start at j + 1 at the earliest. This also moves on by one when no word was
        // found, where j equals i.
        i = j + 1;
    }
    std::vector<std::pair<size_t, std::string>> order;
    for (const auto &[word, n] : seen)
        order.push_back({n, word});
    // The comparison looks at the counts alone. A stable sort keeps equal counts in the order they
    // came from the map; a plain sort could order them differently and so change which words make
    // it into a list of 20.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (size_t i = 0; i < order.size() && i < count; ++i)
        out.push_back(order[i].second);
    return out;
}

// Fills in the patterns made from the corpus.
void make_patterns(const std::string &corpus)
{
    // The workloads keep bare c_str() pointers into these strings. A deque does not move its
    // elements on push_back, while a vector could, and would take the characters of short strings
    // with it. Being static, the strings last until the program ends.
    static std::deque<std::string> keep;
    for (Workload &w : kWorkloads) {
        if (w.made == Made::no)
            continue;
        std::string body;
        if (w.made == Made::stretch) {
            // From a third of the way in; the corpus repeats, so it occurs.
            const size_t from = corpus.size() / 3;
            // `size` counts bytes of the corpus, not of the pattern, which grows by one byte for
            // each escaped character. For a corpus of 30000 bytes, icase-1k takes bytes 10000 to
            // 11023. Near the end of a short corpus the stretch is simply shorter.
            for (size_t i = from; i < corpus.size() && i < from + static_cast<size_t>(w.size); ++i) {
                // Characters with a meaning in the extended syntax get a backslash, so the stretch
                // matches as plain text. strchr() also finds the terminating zero of its list, so
                // a zero byte is excluded by the second test.
                if (strchr(".[]()*+?{}|^$\\", corpus[i]) && corpus[i])
                    body += '\\';
                body += corpus[i];
            }
            keep.push_back(body);
            w.pattern = keep.back().c_str();
            continue;
        }
        // The words consist of letters alone, so they need no escaping. The list is empty at
        // first, which is how the first word avoids a leading "|" and with it an empty
        // alternative.
        for (const std::string &word : frequent_words(corpus, static_cast<size_t>(w.size)))
            body += (body.empty() ? "" : "|") + word;
        if (w.made == Made::words) {
            keep.push_back(body);
        } else if (w.made == Made::group) {
            keep.push_back("(" + body + ")");
        } else {
            // Two strings are pushed for this kind: this one in the \< \> spelling and then the \b
            // one. `perl` therefore takes the last element and `pattern` the one before it;
            // changing the order of the pushes means changing both lookups.
            keep.push_back("\\<(" + body + ")\\>");
            // Every word begins and ends with a letter: \b is the same there.
            keep.push_back("\\b(" + body + ")\\b");
            w.perl = keep.back().c_str();
            w.pattern = keep[keep.size() - 2].c_str();
            continue;
        }
        w.pattern = keep.back().c_str();
    }
}

// Each name must be in kWorkloads: parse_options() looks them up without checking the result.
const char *const kDefaultScaleWorkloads = "literal,mail,uri";

const char *mode_name(Mode m)
{
    return m == Mode::all ? "all" : "lines";
}

// What the caller asks an engine to report for each match.
enum class Regs {
    every, // the whole match and every group
    // Asking for less lets an engine do less work: the groups need not be tracked. count_all()
    // needs at least this much, because it continues from the end of the match.
    whole, // the whole match only
    // The compile() functions of zqlib, libc and TRE turn this into their NOSUB flag. It fits the
    // per-line mode, which looks at whether there is a match and not at where it lies.
    none,  // match or no match
};

// ---- subjects --------------------------------------------------------------

struct Line {
    // Offsets into Subject::text rather than pointers, so the index stays right when a Subject is
    // moved. With 32 bits a subject has to stay below 4 GiB.
    uint32_t start;
    uint32_t len; // without the newline
};

// `lines` describes `text` as it was when index_lines() last ran, so the index has to be made
// after the text is complete.
struct Subject {
    std::string text;
    std::vector<Line> lines;
};

// Rebuilds the index from nothing. "ab\n\nc" gives {0,2}, {3,0} and {4,1}: empty lines are kept
// and a last line without a newline counts. A text that ends with a newline gets no extra empty
// line after it, because the loop stops when `at` reaches the size.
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

// `bytes` of the corpus: whole copies while they fit, then slices taken
// evenly across it, each from a line start to a line end, so that a small
// subject has the mix of the whole text rather than its first file only.
Subject make_subject(const std::string &corpus, size_t bytes)
{
    Subject s;
    s.text.reserve(bytes + 65536);
    // The subtraction cannot go below zero, as a copy is added only when it fits whole. The corpus
    // must not be empty, or this loop would go on forever; main() refuses an empty one.
    while (bytes - s.text.size() >= corpus.size())
        s.text += corpus;
    size_t want = bytes - s.text.size();
    if (want > 0) {
        const size_t slices = 64;
        // What is left is shared among 64 slices. For a corpus of 6,400,000 bytes and 640,000
        // wanted, a slice is about 10,000 bytes and the slices start 100,000 bytes apart. At least
        // one byte each keeps very small requests going; every slice is then widened to whole
        // lines.
        size_t per = std::max<size_t>(want / slices, 1);
        size_t target = s.text.size() + want;
        for (size_t i = 0; i < slices && s.text.size() < target; ++i) {
            size_t from = corpus.size() / slices * i;
            // The even spacing usually lands inside a line. The start then moves behind the next
            // newline; when there is none, nothing but the tail of the last line is left and no
            // further slice can be found.
            if (from > 0 && corpus[from - 1] != '\n') {
                from = corpus.find('\n', from);
                if (from == std::string::npos)
                    break;
                ++from;
            }
            // The end is rounded up to the end of a line. The search begins at to - 1 so that a
            // slice already ending in a newline is not extended by another line: for 100 to 150, a
            // newline at 149 gives 150 again. Because of the rounding the text can end up somewhat
            // longer than asked for, and the loop stops once the target is reached.
            size_t to = std::min(from + std::min(per, target - s.text.size()), corpus.size());
            to = corpus.find('\n', to > from ? to - 1 : from);
            to = to == std::string::npos ? corpus.size() : to + 1;
            s.text.append(corpus, from, to - from);
        }
    }
    index_lines(s);
    return s;
}

// Appends the file to *out in blocks, as raw bytes. It returns false when the file cannot be
// opened or a read fails part way; *out may then hold the part read so far.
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

// ---- engines -----------------------------------------------------------------

// One compiled pattern of one engine.  find() searches buf[from, to),
// treating `from` as not the beginning of a line when notbol is set, and
// gives the match as offsets into buf.  It returns 1 on a match, 0 on none
// and -1 when the engine failed.
class Matcher
{
  public:
    // Engines are owned through MatcherPtr, a pointer to this base, so the destructor has to be
    // virtual for the compiled pattern to be released.
    virtual ~Matcher() = default;
    // An engine asked for no registers may return 1 without writing *so and *eo, so a caller that
    // reads them must set them beforehand, as count_all() does.
    virtual int find(const char *buf, size_t from, size_t to, bool notbol, size_t *so,
                     size_t *eo) = 0;
};

using MatcherPtr = std::unique_ptr<Matcher>;

// -- zqlib

class ZqMatcher : public Matcher
{
  public:
    ~ZqMatcher() override
    {
        // re_ holds something to free only after a successful regcomp(); make_zq() also destroys
        // matchers whose compilation failed.
        if (compiled_)
            regfree(&re_);
    }

    // Translates the workload's flags into this library's and sizes the register array. `more`
    // carries extra compile flags, which is how make_zq_utf8() adds REG_UTF8. On failure *why gets
    // the library's message. It is meant to be called once per object, since an earlier re_ is not
    // released here.
    bool compile(const Workload &w, Regs regs, std::string *why, int more = 0)
    {
        int cflags = ((w.flags & kBasic) ? 0 : REG_EXTENDED) | more;
        if (w.flags & kIcase)
            cflags |= REG_ICASE;
        if (w.flags & kNewline)
            cflags |= REG_NEWLINE;
        if (regs == Regs::none)
            cflags |= REG_NOSUB;
        int rc = regcomp(&re_, w.pattern, cflags);
        if (rc != 0) {
            char msg[128];
            regerror(rc, nullptr, msg, sizeof msg);
            *why = msg;
            return false;
        }
        compiled_ = true;
        // re_nsub counts register 0 as well
        nregs_ = regs == Regs::every ? re_.re_nsub : regs == Regs::whole ? 1 : 0;
        // At least one entry is kept even when no register is wanted, so that data() gives a real
        // address to pass along with the count of 0.
        regs_.assign(std::max<size_t>(nregs_, 1), regmatch_t{});
        return true;
    }

    int find(const char *buf, size_t from, size_t to, bool notbol, size_t *so, size_t *eo) override
    {
        // The search gets the slice beginning at `from` and its length, so a buffer without a
        // terminating zero will do and the offsets come back relative to the slice. That is why
        // `from` is added below: a match at 3 to 8 in a slice from 100 is reported as 103 to 108.
        // The length is an int, which bounds a slice to 2 GiB.
        int rc = regnexec(&re_, static_cast<int>(to - from), buf + from, nregs_, regs_.data(),
                          notbol ? REG_NOTBOL : 0);
        if (rc != 0)
            return 0;
        if (nregs_ > 0) {
            *so = from + static_cast<size_t>(regs_[0].rm_so);
            *eo = from + static_cast<size_t>(regs_[0].rm_eo);
        }
        return 1;
    }

  private:
    regex_t re_{};
    bool compiled_ = false;
    size_t nregs_ = 0;
    std::vector<regmatch_t> regs_;
};

MatcherPtr make_zq(const Workload &w, Regs regs, std::string *why)
{
    // The matcher is built first and compiled after, because a constructor could not hand back a
    // reason. On failure the object is destroyed here and the caller gets null with *why filled
    // in.
    auto m = std::make_unique<ZqMatcher>();
    if (!m->compile(w, regs, why))
        return nullptr;
    return m;
}

MatcherPtr make_zq_utf8(const Workload &w, Regs regs, std::string *why)
{
    auto m = std::make_unique<ZqMatcher>();
    if (!m->compile(w, regs, why, REG_UTF8))
        return nullptr;
    return m;
}

const char *zq_missing()
{
    // This library is linked into the program, so there is nothing that could be absent.
    return nullptr;
}

// -- the C library, through dlopen (its records in clib_regex.hpp).

namespace clib
{

// The C library's flag values as plain numbers, because the REG_ names used above belong to
// zqposix.h and need not have the same values. A mix-up would still compile and quietly ask for
// something else.
constexpr int EXTENDED = 1, ICASE = 2, NEWLINE = 4, NOSUB = 8;
constexpr int NOTBOL = 1, STARTEND = 4;

// The entry points taken from the loaded library. An empty `missing` means all four were found;
// otherwise it holds the reason and the pointers must not be called.
struct Api {
    int (*comp)(regex_t *, const char *, int) = nullptr;
    int (*exec)(const regex_t *, const char *, size_t, regmatch_t *, int) = nullptr;
    void (*release)(regex_t *) = nullptr;
    size_t (*error)(int, const regex_t *, char *, size_t) = nullptr;
    std::string missing;

    // Loads the library on the first call and gives the same record afterwards. The handle is not
    // closed, which keeps the function pointers valid. measure_once() reaches this through
    // missing() before it forks, so a child finds the work done and its timings and memory figures
    // leave the loading out.
    static Api &get()
    {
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

// Inside this namespace the name Matcher means this class, so the common interface has to be
// written ::Matcher.
class Matcher : public ::Matcher
{
  public:
    ~Matcher() override
    {
        if (compiled_)
            Api::get().release(&re_);
    }

    bool compile(const Workload &w, Regs regs, std::string *why)
    {
        const Api &api = Api::get();
        int cflags = (w.flags & kBasic) ? 0 : EXTENDED;
        if (w.flags & kIcase)
            cflags |= ICASE;
        if (w.flags & kNewline)
            cflags |= NEWLINE;
        if (regs == Regs::none)
            cflags |= NOSUB;
        int rc = api.comp(&re_, w.pattern, cflags);
        if (rc != 0) {
            char msg[128];
            api.error(rc, &re_, msg, sizeof msg);
            *why = msg;
            return false;
        }
        compiled_ = true;
        // This library's re_nsub leaves out register 0, unlike zqlib's. For "three-words" it is 3,
        // and the 4 entries asked for are the whole match and the three groups, the same as zqlib
        // is asked for.
        nregs_ = regs == Regs::every ? re_.re_nsub + 1 : regs == Regs::whole ? 1 : 0;
        // REG_STARTEND reads entry 0 even when no register is asked for
        regs_.assign(std::max<size_t>(nregs_, 1), regmatch_t{});
        return true;
    }

    int find(const char *buf, size_t from, size_t to, bool notbol, size_t *so, size_t *eo) override
    {
        // With STARTEND, entry 0 is input as well as output: it names the range to search, and a
        // match then overwrites it. It must therefore be set again before each call. The range
        // begins at 0 because buf + from is passed as the string, which makes the results relative
        // to `from`.
        regs_[0].rm_so = 0;
        regs_[0].rm_eo = static_cast<int>(to - from);
        int rc = Api::get().exec(&re_, buf + from, nregs_, regs_.data(),
                                 STARTEND | (notbol ? NOTBOL : 0));
        // The value 1 is REG_NOMATCH. Other codes mean that the search itself failed, for instance
        // for lack of memory, and are reported as -1 so that they are counted as errors and not as
        // lines without a match.
        if (rc != 0)
            return rc == 1 ? 0 : -1;
        if (nregs_ > 0) {
            *so = from + static_cast<size_t>(regs_[0].rm_so);
            *eo = from + static_cast<size_t>(regs_[0].rm_eo);
        }
        return 1;
    }

  private:
    regex_t re_{};
    bool compiled_ = false;
    size_t nregs_ = 0;
    std::vector<regmatch_t> regs_;
};

} // namespace clib

MatcherPtr make_libc(const Workload &w, Regs regs, std::string *why)
{
    auto m = std::make_unique<clib::Matcher>();
    if (!m->compile(w, regs, why))
        return nullptr;
    return m;
}

// Each run has a process of its own, so the locale is its alone.
MatcherPtr make_libc_utf8(const Workload &w, Regs regs, std::string *why)
{
    // The locale must be set before the pattern is compiled, since the C library's regcomp() takes
    // the character encoding and the classes from it. Without it the run would measure the
    // byte-oriented matcher under the UTF-8 name.
    if (!setlocale(LC_ALL, "C.UTF-8")) {
        *why = "no C.UTF-8 locale";
        return nullptr;
    }
    return make_libc(w, regs, why);
}

const char *libc_missing()
{
    // The pointer stays valid after the return because the string belongs to the static Api
    // record.
    const std::string &m = clib::Api::get().missing;
    return m.empty() ? nullptr : m.c_str();
}

// -- TRE, through dlopen: its header declares regex_t too, so its records
// are declared here as well.

namespace tre
{

// tre_regcomp() fills this record in through a pointer, so its size and the order of its fields
// have to agree with the library's.
struct regex_t {
    size_t re_nsub; // groups, without register 0
    void *value;
};

struct regmatch_t {
    int rm_so;
    int rm_eo;
};

constexpr int EXTENDED = 1, ICASE = 2, NEWLINE = 4, NOSUB = 8;
constexpr int NOTBOL = 1;

struct Api {
    int (*comp)(regex_t *, const char *, int) = nullptr;
    int (*nexec)(const regex_t *, const char *, size_t, size_t, regmatch_t *, int) = nullptr;
    void (*release)(regex_t *) = nullptr;
    size_t (*error)(int, const regex_t *, char *, size_t) = nullptr;
    std::string missing;

    static Api &get()
    {
        static Api api = [] {
            Api a;
            // The versioned name is tried first, the unversioned one usually comes with a
            // development package. RTLD_LOCAL keeps the library's symbols out of the lookup for
            // libraries loaded later, so the engines cannot pick up each other's functions.
            void *h = dlopen("libtre.so.5", RTLD_NOW | RTLD_LOCAL);
            if (!h)
                h = dlopen("libtre.so", RTLD_NOW | RTLD_LOCAL);
            if (!h) {
                a.missing = "libtre.so.5 not found (Debian package libtre-dev or libtre5)";
                return a;
            }
            a.comp = reinterpret_cast<decltype(a.comp)>(dlsym(h, "tre_regcomp"));
            a.nexec = reinterpret_cast<decltype(a.nexec)>(dlsym(h, "tre_regnexec"));
            a.release = reinterpret_cast<decltype(a.release)>(dlsym(h, "tre_regfree"));
            a.error = reinterpret_cast<decltype(a.error)>(dlsym(h, "tre_regerror"));
            if (!a.comp || !a.nexec || !a.release || !a.error)
                a.missing = "libtre has no tre_regcomp/tre_regnexec/tre_regfree/tre_regerror";
            return a;
        }();
        return api;
    }
};

class Matcher : public ::Matcher
{
  public:
    ~Matcher() override
    {
        if (compiled_)
            Api::get().release(&re_);
    }

    bool compile(const Workload &w, Regs regs, std::string *why)
    {
        const Api &api = Api::get();
        int cflags = (w.flags & kBasic) ? 0 : EXTENDED;
        if (w.flags & kIcase)
            cflags |= ICASE;
        if (w.flags & kNewline)
            cflags |= NEWLINE;
        if (regs == Regs::none)
            cflags |= NOSUB;
        int rc = api.comp(&re_, w.pattern, cflags);
        if (rc != 0) {
            char msg[128];
            api.error(rc, &re_, msg, sizeof msg);
            *why = msg;
            return false;
        }
        compiled_ = true;
        // As with the C library, re_nsub here counts the groups alone, so one is added for the
        // whole match.
        nregs_ = regs == Regs::every ? re_.re_nsub + 1 : regs == Regs::whole ? 1 : 0;
        regs_.assign(std::max<size_t>(nregs_, 1), regmatch_t{});
        return true;
    }

    int find(const char *buf, size_t from, size_t to, bool notbol, size_t *so, size_t *eo) override
    {
        // tre_regnexec() takes the length as an argument of its own, so no range has to be passed
        // in through the registers. Offsets are relative to buf + from, as above.
        int rc = Api::get().nexec(&re_, buf + from, to - from, nregs_, regs_.data(),
                                  notbol ? NOTBOL : 0);
        // Here too 1 is the code for no match, and any other nonzero code is a failed search.
        if (rc != 0)
            return rc == 1 ? 0 : -1;
        if (nregs_ > 0) {
            *so = from + static_cast<size_t>(regs_[0].rm_so);
            *eo = from + static_cast<size_t>(regs_[0].rm_eo);
        }
        return 1;
    }

  private:
    regex_t re_{};
    bool compiled_ = false;
    size_t nregs_ = 0;
    std::vector<regmatch_t> regs_;
};

} // namespace tre

MatcherPtr make_tre(const Workload &w, Regs regs, std::string *why)
{
    auto m = std::make_unique<tre::Matcher>();
    if (!m->compile(w, regs, why))
        return nullptr;
    return m;
}

const char *tre_missing()
{
    const std::string &m = tre::Api::get().missing;
    return m.empty() ? nullptr : m.c_str();
}

// -- PCRE2 with JIT.  POSIX semantics are approached with DOTALL and
// DOLLAR_ENDONLY outside newline mode and MULTILINE inside it; its matches
// are leftmost-first, so counts may differ from the longest-match engines
// where an earlier alternative is a prefix of a later one.

#ifdef ZQ_BENCH_HAVE_PCRE2
class Pcre2Matcher : public Matcher
{
  public:
    ~Pcre2Matcher() override
    {
        // compile() can stop half way and leave some of these null. PCRE2's free functions accept
        // null, so no flag for a finished compilation is needed.
        pcre2_match_data_free(data_);
        pcre2_match_context_free(context_);
        pcre2_jit_stack_free(stack_);
        pcre2_code_free(code_);
    }

    bool compile(const Workload &w, Regs regs, std::string *why, uint32_t options = 0)
    {
        // A basic pattern cannot be passed on as it is: in PCRE2's syntax \( is a literal
        // parenthesis and not the start of a group. Without a `perl` spelling the workload is
        // therefore reported as not supported.
        if ((w.flags & kBasic) && !w.perl) {
            *why = "no basic syntax";
            return false;
        }
        // `options` comes in with what the maker asked for, such as the UTF options, and the
        // workload's flags are added to it.
        if (w.flags & kIcase)
            options |= PCRE2_CASELESS;
        if (w.flags & kNewline)
            options |= PCRE2_MULTILINE;
        else
            options |= PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY;
        int err = 0;
        PCRE2_SIZE at = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(w.perl ? w.perl : w.pattern),
                              PCRE2_ZERO_TERMINATED,
                              options, &err, &at, nullptr);
        if (!code_) {
            PCRE2_UCHAR msg[128];
            pcre2_get_error_message(err, msg, sizeof msg);
            *why = reinterpret_cast<char *>(msg);
            return false;
        }
        // find() calls pcre2_jit_match(), which has no interpreter to fall back on, so a pattern
        // without JIT code is a failure here and is not measured under another method.
        if (pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) != 0) {
            *why = "JIT compilation failed";
            return false;
        }
        // One pair of offsets is enough unless every group is wanted. PCRE2 always has the whole
        // match to report, so Regs::whole and Regs::none are treated alike.
        data_ = regs == Regs::every ? pcre2_match_data_create_from_pattern(code_, nullptr)
                                    : pcre2_match_data_create(1, nullptr);
        context_ = pcre2_match_context_create(nullptr);
        // Gives the compiled code a stack of its own that starts at 32 KB and can grow to 8 MB.
        // Patterns that backtrack over long stretches need more than the small default and would
        // otherwise end with an error.
        stack_ = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
        if (!data_ || !context_ || !stack_) {
            *why = "out of memory";
            return false;
        }
        // With a null callback the third argument is taken as the stack itself. The stack belongs
        // to the context and has effect through it, so find() must pass context_ to each match.
        pcre2_jit_stack_assign(context_, nullptr, stack_);
        return true;
    }

    int find(const char *buf, size_t from, size_t to, bool notbol, size_t *so, size_t *eo) override
    {
        // This entry point goes straight to the JIT code and skips the checks pcre2_match() makes
        // on its arguments, so the options have to be ones the JIT supports; NOTBOL is.
        int rc = pcre2_jit_match(code_, reinterpret_cast<PCRE2_SPTR>(buf + from), to - from, 0,
                                 notbol ? PCRE2_NOTBOL : 0, data_, context_);
        if (rc == PCRE2_ERROR_NOMATCH)
            return 0;
        // Zero must not be taken for a failure: PCRE2 returns 0 when the pattern matched but had
        // more groups than the match data has room for. That happens whenever a pattern with
        // groups runs with the single pair set up for Regs::whole or Regs::none.
        if (rc < 0)
            return -1;
        const PCRE2_SIZE *v = pcre2_get_ovector_pointer(data_);
        *so = from + v[0];
        *eo = from + v[1];
        return 1;
    }

  private:
    pcre2_code *code_ = nullptr;
    pcre2_match_data *data_ = nullptr;
    pcre2_match_context *context_ = nullptr;
    pcre2_jit_stack *stack_ = nullptr;
};

MatcherPtr make_pcre2(const Workload &w, Regs regs, std::string *why)
{
    auto m = std::make_unique<Pcre2Matcher>();
    if (!m->compile(w, regs, why))
        return nullptr;
    return m;
}

MatcherPtr make_pcre2_utf(const Workload &w, Regs regs, std::string *why)
{
    auto m = std::make_unique<Pcre2Matcher>();
    // UCP makes classes such as \w and [[:alnum:]] go by Unicode properties, and MATCH_INVALID_UTF
    // allows a subject that is not valid UTF-8 throughout, which an arbitrary corpus may not be.
    if (!m->compile(w, regs, why, PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF))
        return nullptr;
    return m;
}

const char *pcre2_missing()
{
    return nullptr;
}
#else
MatcherPtr make_pcre2(const Workload &, Regs, std::string *)
{
    // Not reached in a run: pcre2_missing() gives a reason, and measure_once() stops at that
    // before it calls make. The function exists so that the engine table is the same in every
    // build.
    return nullptr;
}
MatcherPtr make_pcre2_utf(const Workload &, Regs, std::string *)
{
    return nullptr;
}
const char *pcre2_missing()
{
    return "not built in (libpcre2-dev was not found at configure time)";
}
#endif

// -- RE2, bytes as Latin-1.  It searches the whole buffer from `from`, so a
// ^ after a match sees the byte before it; with one_line outside newline
// mode ^ matches only at the buffer's start, as NOTBOL asks.  It has no
// back references.

#ifdef ZQ_BENCH_HAVE_RE2
class Re2Matcher : public Matcher
{
  public:
    bool compile(const Workload &w, Regs regs, std::string *why, bool utf8 = false)
    {
        if ((w.flags & kBasic) && !w.perl) {
            *why = "no basic syntax";
            return false;
        }
        RE2::Options o;
        // RE2 heeds the one_line and word_boundary settings below only when the POSIX syntax is
        // on, so this line is needed for them as well.
        o.set_posix_syntax(true);
        o.set_longest_match(true);
        o.set_encoding(utf8 ? RE2::Options::EncodingUTF8 : RE2::Options::EncodingLatin1);
        o.set_case_sensitive(!(w.flags & kIcase));
        // Outside newline mode ^ and $ match at the ends of the text alone and a dot also takes a
        // newline; in newline mode both are the other way round. This is what REG_NEWLINE switches
        // for the other engines.
        o.set_one_line(!(w.flags & kNewline));
        o.set_dot_nl(!(w.flags & kNewline));
        o.set_log_errors(false);
        o.set_word_boundary(true);
        // RE2 does not throw on a bad pattern, it has to be asked with ok(). The back reference
        // workloads end here and show as "n/a" in the table.
        re_ = std::make_unique<RE2>(w.perl ? w.perl : w.pattern, o);
        if (!re_->ok()) {
            *why = re_->error();
            return false;
        }
        nsub_ = regs == Regs::every   ? 1 + re_->NumberOfCapturingGroups()
                : regs == Regs::whole ? 1
                                      : 0;
        // sub_ keeps at least one element so that data() is usable, while nsub_ is the number
        // really asked for. With 0, RE2 can answer without working out where the match lies.
        sub_.assign(std::max(nsub_, 1), re2::StringPiece());
        return true;
    }

    int find(const char *buf, size_t from, size_t to, bool, size_t *so, size_t *eo) override
    {
        // The text given is buf[0, to) with the search starting at `from`, not a slice that begins
        // there. The submatches are views into buf, so subtracting buf gives the offset directly
        // and `from` must not be added.
        if (!re_->Match(re2::StringPiece(buf, to), from, to, RE2::UNANCHORED, sub_.data(), nsub_))
            return 0;
        if (nsub_ > 0) {
            *so = static_cast<size_t>(sub_[0].data() - buf);
            *eo = *so + sub_[0].size();
        }
        return 1;
    }

  private:
    std::unique_ptr<RE2> re_;
    int nsub_ = 0;
    std::vector<re2::StringPiece> sub_;
};

MatcherPtr make_re2(const Workload &w, Regs regs, std::string *why)
{
    auto m = std::make_unique<Re2Matcher>();
    if (!m->compile(w, regs, why))
        return nullptr;
    return m;
}

MatcherPtr make_re2_utf8(const Workload &w, Regs regs, std::string *why)
{
    auto m = std::make_unique<Re2Matcher>();
    if (!m->compile(w, regs, why, true))
        return nullptr;
    return m;
}

const char *re2_missing()
{
    return nullptr;
}
#else
MatcherPtr make_re2(const Workload &, Regs, std::string *)
{
    return nullptr;
}
MatcherPtr make_re2_utf8(const Workload &, Regs, std::string *)
{
    return nullptr;
}
const char *re2_missing()
{
    return "not built in (libre2-dev was not found at configure time)";
}
#endif

// One row for each engine. `missing` is asked first and in the parent; `make` runs in the child,
// and returns null with *why set when the pattern cannot be compiled.
struct Engine {
    const char *name;
    MatcherPtr (*make)(const Workload &, Regs, std::string *why);
    const char *(*missing)(); // null when the engine can run
};

// The names are used outside this table too: side_by_side() looks for "zqlib" to find the column
// the ratios refer to, and parse_options() builds its default lists from them.
const Engine kEngines[] = {
    {"zqlib", make_zq, zq_missing}, {"libc", make_libc, libc_missing},
    {"tre", make_tre, tre_missing}, {"pcre2-jit", make_pcre2, pcre2_missing},
    {"re2", make_re2, re2_missing},
    {"zqlib-utf8", make_zq_utf8, zq_missing}, {"libc-utf8", make_libc_utf8, libc_missing},
    {"pcre2-utf", make_pcre2_utf, pcre2_missing}, {"re2-utf8", make_re2_utf8, re2_missing},
};

// ---- the counting loops ----------------------------------------------------

struct Tally {
    // In the per-line mode this is the number of matching lines, in the whole-buffer mode the
    // number of matches.
    uint64_t count = 0;
    uint64_t errors = 0;
};

// Walks the buffer from match to match. For x* on "axb" it finds an empty match at 0, "x" at 1 to
// 2, and empty matches at 2 and 3, so the count is 4. The loop runs while pos <= size and not <
// size so that the empty match at the very end is counted as well.
Tally count_all(Matcher &m, const Subject &s)
{
    Tally t;
    const char *buf = s.text.data();
    size_t size = s.text.size();
    size_t pos = 0;
    while (pos <= size) {
        // Both start at `pos` so that a matcher that leaves them alone looks like an empty match
        // there, and the loop still moves on.
        size_t so = pos, eo = pos;
        int r = m.find(buf, pos, size, pos > 0, &so, &eo);
        // A failed search ends the walk, since there is no position to continue from. `errors` is
        // therefore at most 1 in this mode.
        if (r <= 0) {
            t.errors += r < 0;
            break;
        }
        ++t.count;
        // an empty match moves the next search on by one byte
        pos = eo > so ? eo : eo + 1;
    }
    return t;
}

Tally count_lines(Matcher &m, const Subject &s)
{
    Tally t;
    const char *buf = s.text.data();
    size_t so, eo;
    for (const Line &l : s.lines) {
        // Each line is passed as a buffer that begins at the line, with `from` 0. An engine that
        // looks at the bytes before `from` then cannot see the previous line, and ^ may match,
        // hence notbol is false. The offsets are not used.
        int r = m.find(buf + l.start, 0, l.len, false, &so, &eo);
        if (r > 0)
            ++t.count;
        else if (r < 0)
            ++t.errors;
    }
    return t;
}

// ---- one measurement in a child process --------------------------------------

// How often a measurement runs: in `procs` processes, each at least `runs`
// times, then on until its runs add up to `min_time` seconds (at most
// max_runs); the best run counts.  A run longer than `limit` seconds is
// killed.
struct Budget {
    // The defaults here are repeated as text in usage(), so the two have to be changed together.
    int runs = 3;
    double min_time = 0.3;
    double limit = 30;
    int max_runs = 1000;
    int procs = 3;
};

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads one field of the process's status, such as VmRSS, in KB. The colon after the name is
// checked so that a longer name with the same beginning does not match; strtol() skips the blanks
// and stops at the unit. It returns -1 when the file or the field is not there.
long status_kb(const char *field)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            kb = strtol(line + n + 1, nullptr, 10);
            break;
        }
    fclose(f);
    return kb;
}

// Starts the peak of resident memory again from the present size.
void reset_peak_rss()
{
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        // On Linux, writing 5 to this file resets the VmHWM field to the present resident size.
        // The result is ignored because the run can go on without it.
        ssize_t ignored = write(fd, "5", 1);
        (void)ignored;
        close(fd);
    }
}

// Writes straight to the descriptor and not through stdio, so the parent sees each line at once
// and nothing is lost when the child leaves by _exit(). A line is limited to 511 bytes. The loop
// finishes partial writes and gives up when the write fails, as it does when the parent has closed
// the pipe.
void say(int fd, const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
    const char *p = line;
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w <= 0)
            return;
        p += w;
        len -= static_cast<size_t>(w);
    }
}

// The child's side: compile, run, report one line per event.
//   "fail <why>"                  the pattern did not compile
//   "run <seconds> <count> <errors>"
//   "mem <heap KB> <resident KB>"  peak growth over the whole child
[[noreturn]] void child_main(int fd, const Engine &e, const Workload &w, Mode mode, Regs regs,
                             const Subject &s, const Budget &b)
{
    // The starting points are taken before the pattern is compiled, so that the memory figures
    // include the compiled form. The peak is reset before the base is read, so both refer to the
    // same moment.
    reset_peak_rss();
    long base = status_kb("VmRSS");
    size_t heap_base = heap::live;
    heap::peak = heap::live;
    std::string why;
    MatcherPtr m = e.make(w, regs, &why);
    if (!m) {
        // The parent splits the stream at newlines, so one inside the message would cut it in two
        // and leave a line it does not know.
        for (char &c : why)
            if (c == '\n')
                c = ' ';
        say(fd, "fail %s\n", why.empty() ? "not compiled" : why.c_str());
        // _exit() skips the exit handlers and the stdio buffers inherited from the parent. The
        // status is 0 because a pattern that does not compile is an answer, not a crash.
        _exit(0);
    }
    double spent = 0;
    for (int i = 1;; ++i) {
        double t0 = now_seconds();
        Tally t = mode == Mode::all ? count_all(*m, s) : count_lines(*m, s);
        double dt = now_seconds() - t0;
        spent += dt;
        // Sent after each run and not at the end, so that the runs already finished still count if
        // the parent has to kill a later one.
        say(fd, "run %.9f %llu %llu\n", dt, static_cast<unsigned long long>(t.count),
            static_cast<unsigned long long>(t.errors));
        // Both the number of runs and the total time must be reached. With 3 runs and 0.3 s, runs
        // of 0.04 s go on until the eighth, at 0.32 s, while runs of 2 s stop after the third.
        // max_runs bounds the number for very short searches.
        if (i >= b.max_runs || (i >= b.runs && spent >= b.min_time))
            break;
        // another run would pass the limit: the best so far stands
        if (spent + dt > b.limit)
            break;
    }
    long peak = status_kb("VmHWM");
    // The difference cannot be negative, since the peak was set to the base at the start and does
    // not fall. Adding 1023 rounds up, so a single byte shows as 1 KB and not as 0.
    long heap_kb =
        ZQ_BENCH_COUNT_HEAP ? static_cast<long>((heap::peak - heap_base + 1023) / 1024) : -1L;
    say(fd, "mem %ld %ld\n", heap_kb, base >= 0 && peak >= 0 ? std::max(0L, peak - base) : -1L);
    _exit(0);
}

// `skipped` is the state of a Result before anything was measured; scaling() relies on it to see
// that there is no earlier size to compare with.
enum class Status { ok, timeout, unsupported, missing, crashed, skipped };

// What the parent learned about one measurement. The times and the count are meaningful when
// `status` is ok; -1 in the memory fields means not known; `note` holds a reason or a remark and
// may be set with any status.
struct Result {
    Status status = Status::skipped;
    double best = 0;  // seconds
    double spent = 0; // seconds, all runs
    uint64_t count = 0;
    uint64_t errors = 0;
    long heap_kb = -1; // peak of the heap in use, over the child's start
    long rss_kb = -1;  // peak of the resident size, likewise
    std::string note;
};

// Declared here because the measuring functions use them before their definitions. The attribute
// lets the compiler check the arguments against the format string.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string status_text(const Result &r);

// Forks a child that runs child_main() and reads its lines from a pipe until the child is done,
// dies or lets the deadline pass. The status is worked out at the end from what arrived and how
// the child ended.
Result measure_once(const Engine &e, const Workload &w, Mode mode, Regs regs, const Subject &s,
                    const Budget &b)
{
    Result res;
    // Asked before the fork: an absent engine costs no process, and a library loaded by this call
    // is already in place in the children.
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
    // The buffers are emptied first, or the child would start with a copy of text that the parent
    // still has to print.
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
        // child_main() does not return, so the parent's code below is not run by the child.
        close(fds[0]);
        child_main(fds[1], e, w, mode, regs, s, b);
    }
    // The parent must close its copy of the write end. A pipe reports its end when no writer is
    // left, so with this copy open the read() below would not notice that the child has finished.
    close(fds[1]);

    std::string pending;
    int nruns = 0;
    bool timed_out = false;
    bool failed = false;
    // compilation gets the same allowance as one run
    double deadline = now_seconds() + b.limit;
    for (;;) {
        double left = deadline - now_seconds();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Rounded up, because a remainder below a millisecond would otherwise become a timeout of
        // 0: with 0.0004 s left it waits 1 ms.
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
            break; // the child is done (or died)
        // A read can end anywhere within a line, so the bytes are collected and only complete
        // lines are taken out. An unfinished line waits for the next read, and is dropped if the
        // child ends there.
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.compare(0, 5, "fail ") == 0) {
                failed = true;
                res.note = line.substr(5);
            } else if (line.compare(0, 4, "run ") == 0) {
                double secs = 0;
                unsigned long long count = 0, errors = 0;
                if (sscanf(line.c_str() + 4, "%lf %llu %llu", &secs, &count, &errors) == 3) {
                    // The first run has to be taken as it is, because `best` starts at 0 and
                    // nothing would be smaller.
                    if (nruns == 0 || secs < res.best)
                        res.best = secs;
                    res.spent += secs;
                    res.count = count;
                    res.errors = errors;
                    ++nruns;
                    // Each finished run starts the allowance again, so the limit applies to one
                    // run and not to their sum. With a limit of 30 s, a first line after 12 s
                    // moves the deadline to 42 s. The first allowance runs from the fork to the
                    // first of these lines.
                    deadline = now_seconds() + b.limit;
                }
            } else if (line.compare(0, 4, "mem ") == 0) {
                if (sscanf(line.c_str() + 4, "%ld %ld", &res.heap_kb, &res.rss_kb) != 2)
                    res.heap_kb = res.rss_kb = -1;
            }
        }
    }
    if (timed_out)
        kill(pid, SIGKILL);
    close(fds[0]);
    int wstatus = 0;
    // Waits for the child in every case, killed or not, so that no zombie is left behind and its
    // exit status can be read. An interrupted wait is repeated.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }

    // A child killed above for passing the limit also ends by a signal, so the timeout is excluded
    // here and is not taken for a crash.
    bool died = !timed_out && !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    // The order of the cases decides. A reported compile failure comes first; a crash counts as
    // one even when some runs had finished; a timeout after finished runs is still ok. With a
    // limit of 30 s and a third run that is killed, the best of the first two stands, with the
    // note "run 3 passed the limit".
    if (failed) {
        res.status = Status::unsupported;
    } else if (died) {
        res.status = Status::crashed;
        char what[64];
        if (WIFSIGNALED(wstatus))
            snprintf(what, sizeof what, "killed by signal %d after %d runs", WTERMSIG(wstatus),
                     nruns);
        else
            snprintf(what, sizeof what, "exited with %d after %d runs", WEXITSTATUS(wstatus),
                     nruns);
        res.note = what;
    } else if (nruns > 0) {
        // a later run that passed the limit leaves the earlier best standing
        res.status = Status::ok;
        if (timed_out)
            res.note = fmt("run %d passed the limit", nruns + 1);
    } else {
        res.status = Status::timeout;
    }
    return res;
}

// The same measurement in up to b.procs processes, one after another, while
// their runs stay within the limit: the speed of one process can differ from
// the next (where its pages fall in the caches), so the best process counts.
Result measure(const Engine &e, const Workload &w, Mode mode, Regs regs, const Subject &s,
               const Budget &b)
{
    Result best = measure_once(e, w, mode, regs, s, b);
    double spent = best.spent;
    // Another process is started only if the time spent plus one more best run stays within the
    // limit. With 3 runs of 6 s each and a limit of 30 s, the first process spends 18 s, and 18 +
    // 6 allows a second; after 36 s there is no third. A first result that is not ok is returned
    // at once.
    for (int p = 1; p < b.procs && best.status == Status::ok && spent + best.best <= b.limit; ++p) {
        Result r = measure_once(e, w, mode, regs, s, b);
        spent += r.spent;
        // A later process that fails does not spoil the result of the earlier ones; it is
        // mentioned in the note and ends the repetition.
        if (r.status != Status::ok) {
            best.note = fmt("process %d of %d: %s", p + 1, b.procs, status_text(r).c_str());
            if (!r.note.empty())
                best.note += ", " + r.note;
            break;
        }
        if (r.count != best.count)
            best.note =
                fmt("count %llu in another process", static_cast<unsigned long long>(r.count));
        // Memory takes the largest figure of the processes while the time takes the smallest: a
        // peak is to be an upper bound, whereas a slower run shows mostly disturbance.
        best.heap_kb = std::max(best.heap_kb, r.heap_kb);
        best.rss_kb = std::max(best.rss_kb, r.rss_kb);
        best.spent = spent;
        if (r.best < best.best)
            best.best = r.best;
    }
    return best;
}

// ---- options ------------------------------------------------------------------

struct Options {
    // The defaults of the list members are not set here but at the start of parse_options(). The
    // pointers in the lists refer to the static tables kEngines and kWorkloads.
    std::string corpus = ZQ_BENCH_CORPUS;
    double mb = 0; // 0: the whole corpus
    Budget budget;
    std::vector<const Engine *> engines;
    std::vector<const Workload *> workloads;
    // `own` uses the mode given in each workload. `both` makes two rows for each workload in the
    // side-by-side table; the scaling run treats it like `own`.
    enum { own, all, lines, both } mode = own;
    bool every_register = true;
    bool scale = true;
    double scale_mb = 1;
    std::vector<const Workload *> scale_workloads;
    std::vector<const Engine *> scale_engines;
};

void usage(FILE *out)
{
    // Apart from the corpus path and the scaling workloads, the defaults in this text are typed in
    // by hand and have to follow those in Budget, Options and parse_options().
    fprintf(out,
            "usage: bench_peers [options]\n"
            "  --corpus PATH        text to search (default %s)\n"
            "  --mb X               use X megabytes: whole copies of the corpus, then whole\n"
            "                       lines taken evenly across it (default: the corpus once)\n"
            "  --runs N             best of at least N runs (default 3)\n"
            "  --min-time S         more runs, up to 1000, until they add up to S seconds\n"
            "                       (default 0.3), so that short workloads are timed well\n"
            "  --procs P            repeat in P processes, the best counts (default 3)\n"
            "  --limit S            seconds one run may take before it is killed (default 30)\n"
            "  --engines LIST       comma-separated, from: zqlib,libc,tre,pcre2-jit,re2,\n"
            "                       zqlib-utf8,libc-utf8,pcre2-utf,re2-utf8\n"
            "  --utf8               the engines in UTF-8 mode, with zqlib beside them\n"
            "  --workloads LIST     comma-separated workload names (see --list)\n"
            "  --mode M             own (each workload's own mode, default), all, lines, both\n"
            "  --registers R        every: whole match and every group (default);\n"
            "                       match: whole match only in \"all\" mode, none (and REG_NOSUB)\n"
            "                       in \"lines\" mode\n"
            "  --scale-mb B         scaling run over B MB of the corpus repeated 1, 2, 4, 8\n"
            "                       and 16 times (default 1)\n"
            "  --scale-workloads L  workloads of the scaling run (default %s)\n"
            "  --scale-engines L    engines of the scaling run (default zqlib,re2)\n"
            "  --no-scale           no scaling run\n"
            "  --scale-only         only the scaling run\n"
            "  --list               list the workloads and engines\n",
            ZQ_BENCH_CORPUS, kDefaultScaleWorkloads);
}

// Splits at commas and drops empty parts, so "a,,b" gives a and b, and an empty string gives an
// empty list. The loop goes on while `at` equals the size and ends because the last part sets `at`
// to one past it.
std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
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

// Replaces the list by the engines named, in the order given, which is the order of the columns.
// "pcre2" is accepted as a short form of "pcre2-jit". At an unknown name it prints a message and
// returns false, with the names before it already in the list.
bool pick_engines(const std::string &list, std::vector<const Engine *> *out)
{
    out->clear();
    for (const std::string &name : split(list)) {
        const Engine *hit = nullptr;
        for (const Engine &e : kEngines)
            if (name == e.name || (name == "pcre2" && strcmp(e.name, "pcre2-jit") == 0))
                hit = &e;
        if (!hit) {
            fprintf(stderr, "bench_peers: no engine named %s\n", name.c_str());
            return false;
        }
        out->push_back(hit);
    }
    return true;
}

bool pick_workloads(const std::string &list, std::vector<const Workload *> *out)
{
    out->clear();
    for (const std::string &name : split(list)) {
        const Workload *hit = nullptr;
        for (const Workload &w : kWorkloads)
            if (name == w.name)
                hit = &w;
        if (!hit) {
            fprintf(stderr, "bench_peers: no workload named %s\n", name.c_str());
            return false;
        }
        out->push_back(hit);
    }
    return true;
}

// Accepts a number above zero with nothing after it. "3x" fails because *end is not the
// terminating zero, an empty string because its value is 0, and a NaN because the test is written
// as !(v > 0). *out is written on success alone.
bool positive(const char *text, double *out)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    if (!end || *end || !(v > 0))
        return false;
    *out = v;
    return true;
}

void list_all()
{
    printf("workloads (extended syntax unless marked basic):\n");
    // This runs from within parse_options(), before the corpus is read, so the patterns made from
    // it are still null and a description is printed in their place.
    for (const Workload &w : kWorkloads)
        printf("  %-12s %-5s %s%s%s%s\n", w.name, mode_name(w.mode), (w.flags & kBasic) ? "basic " : "",
               (w.flags & kIcase) ? "REG_ICASE " : "", (w.flags & kNewline) ? "REG_NEWLINE " : "",
               w.pattern ? w.pattern : w.made == Made::stretch ? "(a stretch of the corpus)"
                                                               : "(the corpus's frequent words)");
    printf("engines:\n");
    for (const Engine &e : kEngines) {
        const char *why = e.missing();
        printf("  %-10s %s\n", e.name, why ? why : "available");
    }
}

// 0: go on, 1: stop with success, 2: stop with a usage error
int parse_options(int argc, char **argv, Options *o)
{
    // The defaults go in first; an option that names a list clears it and puts its own in. --utf8
    // sets lists too, so between it and --engines the later one on the command line wins.
    pick_engines("zqlib,libc,tre,pcre2-jit,re2", &o->engines);
    pick_engines("zqlib,re2", &o->scale_engines);
    for (const Workload &w : kWorkloads)
        o->workloads.push_back(&w);
    pick_workloads(kDefaultScaleWorkloads, &o->scale_workloads);
    bool scale_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string v;
        size_t eq = a.find('=');
        bool has_value = false;
        // Splits "--runs=5" at the first equals sign; the form "--runs 5" is handled by value()
        // below. A value may itself contain further equals signs.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            v = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        // Puts the option's value into `v`, taking the next argument and moving `i` past it when
        // there was no equals sign. It must be called once per option at most, or it would swallow
        // another argument.
        auto value = [&]() -> bool {
            if (has_value)
                return true;
            if (i + 1 >= argc) {
                fprintf(stderr, "bench_peers: %s needs a value\n", a.c_str());
                return false;
            }
            v = argv[++i];
            return true;
        };
        double d = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 1;
        } else if (a == "--list") {
            list_all();
            return 1;
        } else if (a == "--utf8") {
            pick_engines("zqlib,zqlib-utf8,libc-utf8,pcre2-utf,re2-utf8", &o->engines);
            pick_engines("zqlib,zqlib-utf8", &o->scale_engines);
        } else if (a == "--no-scale") {
            o->scale = false;
        } else if (a == "--scale-only") {
            // Kept in a local and applied after the loop, so that a --workloads later on the
            // command line does not bring the side-by-side run back.
            scale_only = true;
        } else if (!value()) {
            // The call to value() sits in the middle of the chain: the options above it take no
            // value, all below it do. A new option without a value has to be added above this
            // point. When a value fails its check, as in "--mb 0", the later branches do not fit
            // either and the last one reports a bad option.
            return 2;
        } else if (a == "--corpus") {
            o->corpus = v;
        } else if (a == "--mb" && positive(v.c_str(), &d)) {
            o->mb = d;
        } else if (a == "--runs" && positive(v.c_str(), &d)) {
            // The number is read as a double and cut to an integer, so 2.9 gives 2; 0.5 would give
            // 0 and is raised to 1.
            o->budget.runs = std::max(1, static_cast<int>(d));
        } else if (a == "--min-time" && (v == "0" || positive(v.c_str(), &d))) {
            // positive() refuses zero, but here it makes sense: it turns the time condition off
            // and leaves the number of runs to decide.
            o->budget.min_time = v == "0" ? 0 : d;
        } else if (a == "--procs" && positive(v.c_str(), &d)) {
            o->budget.procs = std::max(1, static_cast<int>(d));
        } else if (a == "--limit" && positive(v.c_str(), &d)) {
            o->budget.limit = d;
        } else if (a == "--scale-mb" && positive(v.c_str(), &d)) {
            o->scale_mb = d;
        } else if (a == "--engines") {
            if (!pick_engines(v, &o->engines))
                return 2;
        } else if (a == "--workloads") {
            if (!pick_workloads(v, &o->workloads))
                return 2;
        } else if (a == "--scale-engines") {
            if (!pick_engines(v, &o->scale_engines))
                return 2;
        } else if (a == "--scale-workloads") {
            if (!pick_workloads(v, &o->scale_workloads))
                return 2;
        } else if (a == "--mode" && (v == "own" || v == "all" || v == "lines" || v == "both")) {
            o->mode = v == "own"     ? Options::own
                      : v == "all"   ? Options::all
                      : v == "lines" ? Options::lines
                                     : Options::both;
        } else if (a == "--registers" && (v == "every" || v == "match")) {
            o->every_register = v == "every";
        } else {
            fprintf(stderr, "bench_peers: bad option %s %s\n", a.c_str(), v.c_str());
            usage(stderr);
            return 2;
        }
    }
    // main() leaves out the side-by-side run when there are no workloads.
    if (scale_only)
        o->workloads.clear();
    return 0;
}

// ---- the tables ------------------------------------------------------------------

// Plain text columns: the first `left` columns flush left, the rest flush
// right, two spaces apart.
void print_table(const std::vector<std::vector<std::string>> &rows, size_t left)
{
    // The first pass finds the widest cell of each column and the second prints. Rows may differ
    // in length, so the list of widths grows as longer ones appear. Widths are counted in bytes.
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
        // Padding after the last cells is removed, so that lines do not end in blanks.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        printf("%s\n", line.c_str());
    }
}

std::string fmt(const char *f, ...)
{
    // The result is cut at 127 bytes. Callers with text of unknown length, such as the notes, join
    // it on with + rather than pass it through here.
    char buf[128];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string ms_text(double secs)
{
    // Keeps about three significant digits: 0.1234 s is printed as 123, 0.01234 s as 12.3 and
    // 0.001234 s as 1.23.
    double ms = secs * 1000;
    if (ms >= 100)
        return fmt("%.0f", ms);
    if (ms >= 10)
        return fmt("%.1f", ms);
    return fmt("%.2f", ms);
}

std::string status_text(const Result &r)
{
    switch (r.status) {
    case Status::ok:
        return ms_text(r.best);
    case Status::timeout:
        return "timeout";
    case Status::unsupported:
        return "n/a";
    case Status::missing:
        return "missing";
    case Status::crashed:
        return "crashed";
    case Status::skipped:
        break;
    }
    return "-";
}

std::string mb_text(size_t bytes)
{
    return fmt("%.2f MB", static_cast<double>(bytes) / 1048576);
}

void progress(const char *what, const char *engine, const Result &r)
{
    // Progress goes to stderr, so the tables on stdout can be redirected into a file by
    // themselves.
    fprintf(stderr, "  %-24s %-10s %s", what, engine, status_text(r).c_str());
    if (r.status == Status::ok)
        fprintf(stderr, " ms, %llu found", static_cast<unsigned long long>(r.count));
    if (!r.note.empty())
        fprintf(stderr, " (%s)", r.note.c_str());
    fprintf(stderr, "\n");
}

// ---- the side-by-side run ------------------------------------------------------------

struct Row {
    const Workload *w;
    Mode mode;
    // In the order of Options::engines; the code below uses one index for both lists.
    std::vector<Result> results; // one per engine
};

void side_by_side(const Options &o, const Subject &s)
{
    Regs every = o.every_register ? Regs::every : Regs::whole;
    std::vector<Row> rows;
    for (const Workload *w : o.workloads) {
        std::vector<Mode> modes;
        if (o.mode == Options::own)
            modes = {w->mode};
        else if (o.mode == Options::all)
            modes = {Mode::all};
        else if (o.mode == Options::lines)
            modes = {Mode::lines};
        else
            modes = {Mode::all, Mode::lines};
        for (Mode mode : modes) {
            Row row{w, mode, {}};
            // Regs::none is chosen for the per-line mode alone. count_all() needs the end of each
            // match, and without it would advance by one byte at a time and count something else.
            Regs regs = mode == Mode::lines && !o.every_register ? Regs::none : every;
            std::string what = std::string(w->name) + " (" + mode_name(mode) + ")";
            for (const Engine *e : o.engines) {
                row.results.push_back(measure(*e, *w, mode, regs, s, o.budget));
                progress(what.c_str(), e->name, row.results.back());
            }
            rows.push_back(std::move(row));
        }
    }

    // zqlib's column is the reference of the ratios when it is there
    size_t ref = o.engines.size();
    // A `ref` equal to the number of engines means that zqlib is not among them; the tests of ref
    // against the size below then leave out every ratio.
    for (size_t i = 0; i < o.engines.size(); ++i)
        if (strcmp(o.engines[i]->name, "zqlib") == 0)
            ref = i;

    printf("\nmilliseconds, best of at least %d runs", o.budget.runs);
    if (ref < o.engines.size())
        printf("; in parentheses zqlib's time divided by the engine's (below 1: zqlib is faster)");
    printf("\n\n");
    std::vector<std::vector<std::string>> t;
    std::vector<std::string> head{"workload", "mode", "count"};
    for (const Engine *e : o.engines)
        head.push_back(e->name);
    t.push_back(head);
    std::vector<std::string> warnings;
    for (const Row &r : rows) {
        std::vector<std::string> line{r.w->name, mode_name(r.mode)};
        // the count shown is zqlib's, or the first engine's that finished
        const Result *shown = nullptr;
        if (ref < r.results.size() && r.results[ref].status == Status::ok)
            shown = &r.results[ref];
        for (const Result &x : r.results)
            if (!shown && x.status == Status::ok)
                shown = &x;
        bool differ = false;
        std::string counts;
        for (size_t i = 0; i < r.results.size(); ++i) {
            const Result &x = r.results[i];
            if (x.status != Status::ok)
                continue;
            // Only engines that finished are compared. One that timed out or could not compile the
            // pattern has no count and must not cause a warning.
            if (shown && x.count != shown->count)
                differ = true;
            counts += fmt("%s%s %llu", counts.empty() ? "" : ", ", o.engines[i]->name,
                          static_cast<unsigned long long>(x.count));
            if (x.errors)
                warnings.push_back(fmt("%s (%s): %s failed on %llu searches", r.w->name,
                                       mode_name(r.mode), o.engines[i]->name,
                                       static_cast<unsigned long long>(x.errors)));
        }
        if (differ)
            warnings.push_back(std::string(r.w->name) + " (" + mode_name(r.mode) +
                               "): counts differ: " + counts);
        line.push_back(
            shown ? fmt("%llu%s", static_cast<unsigned long long>(shown->count), differ ? "*" : "")
                  : "-");
        for (size_t i = 0; i < r.results.size(); ++i) {
            const Result &x = r.results[i];
            std::string cell = status_text(x);
            // The ratio is zqlib's time over the engine's: 5 ms against 10 ms prints (0.50). It
            // needs both results to be ok and a time above zero to divide by.
            if (ref < r.results.size() && i != ref && x.status == Status::ok &&
                r.results[ref].status == Status::ok && x.best > 0)
                cell += fmt(" (%.2f)", r.results[ref].best / x.best);
            line.push_back(cell);
        }
        t.push_back(line);
    }
    print_table(t, 2);
    if (!warnings.empty()) {
        printf("\n");
        for (const std::string &w : warnings)
            printf("warning: %s\n", w.c_str());
    }

    // memory: growth of each measuring process over its start, compiling
    // included
    printf("\npeak memory, KB: heap in use per workload, then the largest heap and the "
           "largest resident growth over the workloads\n\n");
    std::vector<std::vector<std::string>> m;
    m.push_back({"workload", "mode"});
    for (const Engine *e : o.engines)
        m[0].push_back(e->name);
    // -1 stands for an engine without a finished run, or without a known figure, and is printed as
    // "-".
    std::vector<long> heap_peak(o.engines.size(), -1), rss_peak(o.engines.size(), -1);
    for (const Row &r : rows) {
        std::vector<std::string> line{r.w->name, mode_name(r.mode)};
        for (size_t i = 0; i < r.results.size(); ++i) {
            const Result &x = r.results[i];
            line.push_back(x.status != Status::ok ? status_text(x)
                           : x.heap_kb >= 0       ? fmt("%ld", x.heap_kb)
                                                  : "-");
            if (x.status == Status::ok) {
                heap_peak[i] = std::max(heap_peak[i], x.heap_kb);
                rss_peak[i] = std::max(rss_peak[i], x.rss_kb);
            }
        }
        m.push_back(line);
    }
    // Adds one closing row to the memory table from the peaks gathered above. With 300 KB for
    // zqlib and 600 KB for an engine the cell reads "600 (0.50)". A peak of 0 gets no ratio, as it
    // would be the divisor.
    auto summary = [&](const char *title, const std::vector<long> &peak) {
        std::vector<std::string> line{title, ""};
        for (size_t i = 0; i < peak.size(); ++i) {
            std::string cell = peak[i] >= 0 ? fmt("%ld", peak[i]) : "-";
            if (ref < peak.size() && i != ref && peak[i] > 0 && peak[ref] >= 0)
                cell +=
                    fmt(" (%.2f)", static_cast<double>(peak[ref]) / static_cast<double>(peak[i]));
            line.push_back(cell);
        }
        m.push_back(line);
    };
    summary("largest heap", heap_peak);
    summary("largest resident", rss_peak);
    print_table(m, 2);
    if (ref < o.engines.size())
        printf("(in parentheses zqlib's peak divided by the engine's)\n");

    std::vector<std::string> notes;
    for (const Row &r : rows)
        for (size_t i = 0; i < r.results.size(); ++i) {
            const Result &x = r.results[i];
            // An absent engine has the same note on every workload, so it is passed over here and
            // mentioned once in the loop that follows.
            if (x.status != Status::missing && !x.note.empty())
                notes.push_back(fmt("%s on %s: ", o.engines[i]->name, r.w->name) + x.note);
        }
    for (size_t i = 0; i < o.engines.size(); ++i)
        if (const char *why = o.engines[i]->missing())
            notes.push_back(std::string(o.engines[i]->name) + " skipped: " + why);
    if (!notes.empty()) {
        printf("\n");
        for (const std::string &n : notes)
            printf("note: %s\n", n.c_str());
    }
}

// ---- the scaling run ------------------------------------------------------------------

void scaling(const Options &o, const std::string &corpus)
{
    const int factors[] = {1, 2, 4, 8, 16};
    // the same text over and over, so that only the length changes
    Subject unit = make_subject(corpus, static_cast<size_t>(o.scale_mb * 1048576.0 + 0.5));
    std::vector<Subject> subjects;
    for (int f : factors) {
        // Each subject repeats the same unit, and its lines are indexed anew because the offsets
        // differ in every copy. All five are held in memory at once, 31 times the size of the
        // unit.
        Subject s;
        s.text.reserve(unit.text.size() * static_cast<size_t>(f));
        for (int i = 0; i < f; ++i)
            s.text += unit.text;
        index_lines(s);
        subjects.push_back(std::move(s));
    }

    Regs every = o.every_register ? Regs::every : Regs::whole;
    std::vector<std::vector<std::string>> t;
    std::vector<std::string> head{"workload", "engine"};
    for (const Subject &s : subjects)
        head.push_back(mb_text(s.text.size()));
    t.push_back(head);
    for (const Workload *w : o.scale_workloads) {
        Mode mode = o.mode == Options::all     ? Mode::all
                    : o.mode == Options::lines ? Mode::lines
                                               : w->mode;
        Regs regs = mode == Mode::lines && !o.every_register ? Regs::none : every;
        for (const Engine *e : o.scale_engines) {
            std::vector<std::string> line{w->name, e->name};
            // Starts with the status `skipped`, so the first size gets no ratio.
            Result prev;
            bool stop = false;
            for (const Subject &s : subjects) {
                // The remaining sizes are not tried after a failure, since a longer text would
                // take longer still; they get a "-" so that the row keeps its columns.
                if (stop) {
                    line.push_back("-");
                    continue;
                }
                Result r = measure(*e, *w, mode, regs, s, o.budget);
                std::string what = std::string(w->name) + " @ " + mb_text(s.text.size());
                progress(what.c_str(), e->name, r);
                std::string cell = status_text(r);
                // Each size is twice the one before. Going from 10 ms to 20 ms prints (2.00); a
                // search whose cost grows with the square of the length would show about 4.
                if (r.status == Status::ok && prev.status == Status::ok && prev.best > 0)
                    cell += fmt(" (%.2f)", r.best / prev.best);
                line.push_back(cell);
                if (r.status != Status::ok)
                    stop = true;
                prev = r;
            }
            t.push_back(line);
        }
    }
    printf("\nscaling: milliseconds, best of at least %d runs; in parentheses the growth over "
           "the size before (2.00 is linear)\n\n",
           o.budget.runs);
    print_table(t, 2);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    // The options come first: they say which corpus to read, and --help and --list then work
    // without one.
    int p = parse_options(argc, argv, &o);
    if (p != 0)
        return p == 1 ? 0 : 2;

    std::string corpus;
    // An empty corpus is refused along with an unreadable one, because make_subject() fills the
    // subject with copies of it and would not come to an end.
    if (!read_file(o.corpus.c_str(), &corpus) || corpus.empty()) {
        fprintf(stderr, "bench_peers: cannot read the corpus %s (bench/make_corpus.sh builds it)\n",
                o.corpus.c_str());
        return 1;
    }
    // Must come before any measurement: until then the patterns made from the corpus are null. The
    // children get them through the fork.
    make_patterns(corpus);
    // a killed child must not take the parent with it through a broken pipe
    signal(SIGPIPE, SIG_IGN);

    // Adding 0.5 rounds to the nearest byte instead of cutting off. Without --mb the size asked
    // for equals that of the corpus, so make_subject() takes exactly one copy and no slices.
    Subject s = make_subject(corpus, o.mb > 0 ? static_cast<size_t>(o.mb * 1048576.0 + 0.5)
                                              : corpus.size());
    printf("corpus %s: %zu bytes (%s), %zu lines\n", o.corpus.c_str(), s.text.size(),
           mb_text(s.text.size()).c_str(), s.lines.size());
    printf("timing: the best run of %d process%s, each making at least %d runs and %.2g s;"
           " a run is killed after %.0f s\n",
           o.budget.procs, o.budget.procs == 1 ? "" : "es", o.budget.runs, o.budget.min_time,
           o.budget.limit);
    printf("registers asked for: %s\n",
           o.every_register ? "the whole match and every group"
                            : "the whole match (\"all\" mode), none with REG_NOSUB (\"lines\")");
    fflush(stdout);

    // Either part is left out when it has nothing to do, as after --scale-only, or when a list
    // given on the command line was empty.
    if (!o.workloads.empty() && !o.engines.empty())
        side_by_side(o, s);
    if (o.scale && !o.scale_workloads.empty() && !o.scale_engines.empty())
        scaling(o, corpus);
    return 0;
}
