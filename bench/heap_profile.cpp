// SPDX-License-Identifier: MIT
// One bench_peers workload, zqlib only, in this process.  The patterns,
// flags and counting loops are those of bench_peers, and so is the measure:
// the peak of the heap in use (usable sizes) from just before regcomp.  At
// the end it prints that peak, what the superstate cache holds, and with
// --stacks FILE the blocks in use at the peak by call stack (module
// offsets, for bench/heap_breakdown.py to name).  Heap profilers such as
// heaptrack see through it as well, when --stacks is not given.
//
//   heap_profile WORKLOAD [CORPUS [--dump] [--budget BYTES] [--stacks FILE]]
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zqint.h"

// ---- heap accounting, as in bench_peers, with the stacks of live blocks ----

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace heap
{
size_t live = 0;
size_t peak = 0;
bool tracing = false; // blocks are traced to their stacks
bool inside = false;  // in the tracer itself: its own calls are not traced

constexpr int kFrames = 10;
constexpr int kStacks = 4096;
struct Stack {
    void *frames[kFrames];
    int depth;
    size_t live;
    size_t at_peak;
};
Stack stacks[kStacks];
int stack_count = 0;

// Open addressing from block to stack; blocks of before the tracing began
// are not in it.
constexpr size_t kSlots = size_t{1} << 21;
struct Slot {
    void *block; // null: free; kGone: deleted
    int stack;
};
Slot slots[kSlots];
void *const kGone = reinterpret_cast<void *>(1);

size_t slot_of(void *p)
{
    uintptr_t x = reinterpret_cast<uintptr_t>(p);
    x ^= x >> 17;
    x *= 0x9E3779B97F4A7C15u;
    return static_cast<size_t>(x >> 40) & (kSlots - 1);
}

int stack_here()
{
    void *frames[kFrames + 2];
    int n = backtrace(frames, kFrames + 2) - 2; // not took() and malloc()
    if (n < 0)
        n = 0;
    for (int i = 0; i < stack_count; ++i)
        if (stacks[i].depth == n && memcmp(stacks[i].frames, frames + 2, n * sizeof(void *)) == 0)
            return i;
    if (stack_count == kStacks)
        return kStacks - 1;
    Stack &s = stacks[stack_count];
    memcpy(s.frames, frames + 2, n * sizeof(void *));
    s.depth = n;
    return stack_count++;
}

void trace(void *p, size_t size)
{
    inside = true;
    int at = stack_here();
    stacks[at].live += size;
    size_t i = slot_of(p);
    while (slots[i].block && slots[i].block != kGone)
        i = (i + 1) & (kSlots - 1);
    slots[i] = {p, at};
    inside = false;
}

void untrace(void *p, size_t size)
{
    for (size_t i = slot_of(p); slots[i].block; i = (i + 1) & (kSlots - 1))
        if (slots[i].block == p) {
            stacks[slots[i].stack].live -= size;
            slots[i].block = kGone;
            return;
        }
}

__attribute__((noinline)) void *took(void *p)
{
    if (p) {
        size_t size = malloc_usable_size(p);
        live += size;
        if (tracing && !inside)
            trace(p, size);
        if (live > peak) {
            peak = live;
            if (tracing)
                for (int i = 0; i < stack_count; ++i)
                    stacks[i].at_peak = stacks[i].live;
        }
    }
    return p;
}

void gives(void *p)
{
    if (p) {
        size_t size = malloc_usable_size(p);
        live -= size;
        if (tracing && !inside)
            untrace(p, size);
    }
}

// The stacks of the peak, one line each: bytes, then each frame as
// module+offset.
void write_stacks(const char *path)
{
    FILE *f = fopen(path, "w");
    if (!f)
        return;
    for (int i = 0; i < stack_count; ++i) {
        if (!stacks[i].at_peak)
            continue;
        fprintf(f, "%zu", stacks[i].at_peak);
        for (int k = 0; k < stacks[i].depth; ++k) {
            Dl_info info;
            if (dladdr(stacks[i].frames[k], &info) && info.dli_fname)
                fprintf(f, " %s+0x%lx", info.dli_fname,
                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(stacks[i].frames[k]) -
                                                   reinterpret_cast<uintptr_t>(info.dli_fbase) - 1));
        }
        fputc('\n', f);
    }
    fclose(f);
}
} // namespace heap

extern "C" {
void *malloc(size_t n) noexcept
{
    return heap::took(__libc_malloc(n));
}

void *calloc(size_t n, size_t size) noexcept
{
    return heap::took(__libc_calloc(n, size));
}

void free(void *p) noexcept
{
    heap::gives(p);
    __libc_free(p);
}

void *realloc(void *p, size_t n) noexcept
{
    if (p)
        heap::gives(p);
    void *q = __libc_realloc(p, n);
    if (q)
        heap::took(q);
    else if (p && n != 0)
        heap::took(p); // left as it was
    return q;
}
}

namespace
{

struct Workload {
    const char *name;
    const char *pattern;
    int cflags;
    bool lines;
};

const Workload kWorkloads[] = {
    {"literal", "computer", ZQ_REG_EXTENDED, false},
    {"names", "Einstein|Shakespeare|Lincoln|Twain|Franklin", ZQ_REG_EXTENDED, false},
    {"icase", "the [a-z]+ of", ZQ_REG_EXTENDED | ZQ_REG_ICASE, false},
    {"mail", "[[:alnum:]_.+-]+@[[:alnum:]_.-]+\\.[[:alnum:]_.-]+", ZQ_REG_EXTENDED, false},
    {"uri", "[[:alnum:]_]+://[^/[:space:]?#]+[^[:space:]?#]+(\\?[^[:space:]#]*)?(#[^[:space:]]*)?",
     ZQ_REG_EXTENDED, false},
    {"ipv4", "((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)",
     ZQ_REG_EXTENDED, false},
    {"three-words", "([[:alpha:]]+) ([[:alpha:]]+) ([[:alpha:]]+)$", ZQ_REG_EXTENDED, true},
    {"heading", "^[A-Z][a-z]+:", ZQ_REG_EXTENDED | ZQ_REG_NEWLINE, false},
    {"love-line", "^.*love.*$", ZQ_REG_EXTENDED, true},
    {"backref", "([a-z]+) \\1", ZQ_REG_EXTENDED, true},
};

// The text is read into a block of its own size, in place, so that the heap's
// peak is the library's and not that of a growing string.
bool read_file(const char *path, std::string *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    out->reserve(size > 0 ? static_cast<size_t>(size) : 0);
    char buf[1 << 12];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// One line per superstate of a ring: machine, members, classes, DFA edges,
// entries no longer a miss marker.
void dump_ring(zq_superstate_t *head, const char *ring)
{
    if (!head)
        return;
    zq_superstate_t *s = head;
    do {
        int members = 0;
        for (zq_superset_t *m = s->superset; m && m->state; m = m->rest)
            ++members;
        int classes = 0, edges = 0;
        for (zq_char_class_t *c = s->classes; c; c = c->next) {
            ++classes;
            zq_dfa_edge_t *e = c->dfa_edges;
            do {
                ++edges;
                e = e->next;
            } while (e != c->dfa_edges);
        }
        int filled = 0;
        for (int c = 0; c < 256; ++c)
            filled += s->table[c].next_table || s->table[c].instruction != ZQ_INSTR_MISS;
        printf("  %-9s machine %3d  members %3d  classes %3d  edges %3d  filled %3d%s\n", ring,
               s->machine_id, members, classes, edges, filled,
               s->superset->is_final ? "  final" : "");
        s = s->ring_next;
    } while (s != head);
}

// How many of the superstates of a ring stand for sets that differ only in
// states that neither read a character nor are final (states such a set
// reaches through epsilon edges only): the superstates a set identity
// without those states would merge.  Also the mean of used table entries.
void census(zq_cache_t *cache)
{
    std::vector<std::vector<uintptr_t>> keys;
    std::vector<std::vector<int>> up, down; // every tail of every chain, both orders
    long filled = 0;
    for (zq_superstate_t *head : {cache->live, cache->probation}) {
        if (!head)
            continue;
        zq_superstate_t *s = head;
        do {
            std::vector<uintptr_t> key{static_cast<uintptr_t>(s->machine_id)};
            for (zq_superset_t *m = s->superset; m && m->state; m = m->rest) {
                bool reads = false;
                for (zq_nfa_edge_t *e = m->state->edges; e; e = e->next)
                    reads |= e->kind == zq_edge_cset;
                if (reads || (m->state->flags & ZQ_STATE_IS_FINAL))
                    key.push_back(reinterpret_cast<uintptr_t>(m->state));
            }
            keys.push_back(key);
            std::vector<int> ids{s->machine_id};
            for (zq_superset_t *m = s->superset; m && m->state; m = m->rest)
                ids.push_back(m->state->id);
            std::vector<int> reversed{ids[0]};
            reversed.insert(reversed.end(), ids.rbegin(), ids.rend() - 1);
            for (size_t i = 1; i < ids.size(); ++i) {
                std::vector<int> tail{ids[0]};
                tail.insert(tail.end(), ids.begin() + static_cast<long>(i), ids.end());
                up.push_back(tail);
                tail.assign(1, ids[0]);
                tail.insert(tail.end(), reversed.begin() + static_cast<long>(i), reversed.end());
                down.push_back(tail);
            }
            for (int c = 0; c < 256; ++c)
                filled += s->table[c].next_table || s->table[c].instruction != ZQ_INSTR_MISS;
            s = s->ring_next;
        } while (s != head);
    }
    size_t all = keys.size();
    std::sort(keys.begin(), keys.end());
    size_t distinct = static_cast<size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
    printf("superstates %zu, %zu after merging sets equal but for epsilon-only states; "
           "%.1f of 256 entries used on average\n",
           all, distinct, all ? static_cast<double>(filled) / static_cast<double>(all) : 0.0);
    for (auto *v : {&up, &down}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    printf("superset cells the superstates' chains need: %zu (ascending ids), "
           "%zu (descending ids)\n",
           up.size(), down.size());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: heap_profile WORKLOAD [CORPUS [--dump] [--budget BYTES] [--stacks FILE]]\n");
        return 2;
    }
    const Workload *w = nullptr;
    for (const Workload &k : kWorkloads)
        if (strcmp(k.name, argv[1]) == 0)
            w = &k;
    if (!w) {
        fprintf(stderr, "heap_profile: no workload named %s\n", argv[1]);
        return 2;
    }
    std::string text;
    if (!read_file(argc > 2 ? argv[2] : ZQ_BENCH_CORPUS, &text)) {
        fprintf(stderr, "heap_profile: cannot read the corpus\n");
        return 2;
    }

    // --budget N: the default cache's budget, to see how many superstates a
    // workload builds when nothing is reclaimed.
    bool dump = false;
    const char *stacks = nullptr;
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--dump") == 0)
            dump = true;
        else if (strcmp(argv[i], "--stacks") == 0 && i + 1 < argc)
            stacks = argv[++i];
        else if (strcmp(argv[i], "--budget") == 0 && i + 1 < argc)
            zq_default_cache->budget = atoi(argv[++i]);
    }

    if (stacks) {
        void *warm[4];
        backtrace(warm, 4); // loads the unwinder before the tracing starts
        heap::tracing = true;
    }
    size_t base = heap::live;
    heap::peak = heap::live;

    zq_regex re{};
    if (zq_posix_regcomp(&re, w->pattern, w->cflags) != 0) {
        fprintf(stderr, "heap_profile: pattern does not compile\n");
        return 1;
    }
    std::vector<struct zq_regmatch> regs(re.re_nsub > 0 ? re.re_nsub : 1);
    unsigned long count = 0;
    if (w->lines) {
        size_t at = 0;
        while (at < text.size()) {
            const void *nl = memchr(text.data() + at, '\n', text.size() - at);
            size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text.data())
                            : text.size();
            if (zq_posix_regnexec(&re, static_cast<int>(end - at), text.data() + at, regs.size(),
                                  regs.data(), 0) == 0)
                ++count;
            at = end + 1;
        }
    } else {
        size_t pos = 0;
        while (pos <= text.size()) {
            if (zq_posix_regnexec(&re, static_cast<int>(text.size() - pos), text.data() + pos,
                                  regs.size(), regs.data(), pos > 0 ? ZQ_REG_NOTBOL : 0) != 0)
                break;
            ++count;
            size_t so = pos + static_cast<size_t>(regs[0].rm_so);
            size_t eo = pos + static_cast<size_t>(regs[0].rm_eo);
            pos = eo > so ? eo : eo + 1;
        }
    }
    heap::tracing = false;
    printf("%s: peak heap %zu bytes (%zu KB), %zu in use at the end\n", w->name,
           heap::peak - base, (heap::peak - base + 1023) / 1024, heap::live - base);
    if (stacks)
        heap::write_stacks(stacks);
    zq_cache_t *c = zq_posix_cache(); // the cache of this thread's executions
    printf("%s: %lu matches; cache charged %d, superstates %d (%d on probation), "
           "supersets %d\n",
           w->name, count, c->charged, c->superstate_count, c->probation_count,
           c->superset_index.population);
    if (zq_basic_uv)
        printf("automata: %d cached, %d of them unused\n",
               zq_count_hash_nodes(&zq_basic_uv->by_expression), zq_basic_uv->kept);
    if (dump) {
        census(c);
        dump_ring(c->live, "live");
        dump_ring(c->probation, "probation");
    }
    zq_posix_regfree(&re);
    return 0;
}
