// Differential testing against the C library's own regcomp/regexec.
//
// Random patterns in the part of the dialect both libraries read the same
// way are compiled and run by both over random short subjects.  Match or
// no match and register 0 must agree for every case.  Group registers
// follow different rules once a group sits inside a repetition, so there
// only the agreement rate is reported; for every other pattern the groups
// must agree exactly as well.
//
// The C library's functions come from dlopen("libc.so.6"): this test links
// a copy of our library whose POSIX names are local, and calls ours through
// the internal zq_posix_* names with struct zq_regex.
//
// ZQ_DIFF_CASES overrides the number of random cases (default 100000);
// ZQ_DIFF_SEED the seed.
#include <dlfcn.h>
#include <regex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zqint.h"

namespace {

// The record's tag is shared with the internal function zq_regmatch.
using Register = struct zq_regmatch;

// ---- the C library ------------------------------------------------------------

struct CLibrary {
    int (*comp)(::regex_t *, const char *, int) = nullptr;
    int (*exec)(const ::regex_t *, const char *, size_t, ::regmatch_t *, int) = nullptr;
    void (*release)(::regex_t *) = nullptr;

    static const CLibrary &get()
    {
        static CLibrary lib = [] {
            CLibrary l;
            void *handle = dlopen("libc.so.6", RTLD_NOW);
            if (!handle)
                return l;
            l.comp = reinterpret_cast<decltype(l.comp)>(dlsym(handle, "regcomp"));
            l.exec = reinterpret_cast<decltype(l.exec)>(dlsym(handle, "regexec"));
            l.release = reinterpret_cast<decltype(l.release)>(dlsym(handle, "regfree"));
            return l;
        }();
        return lib;
    }
    bool ok() const { return comp && exec && release; }
};

constexpr int kRegs = 10;

struct Outcome {
    int compile = 0; // 0, or nonzero when the pattern did not compile
    int exec = 0;    // 0 match, 1 no match
    int so[kRegs];
    int eo[kRegs];
};

Outcome run_clib(const std::string &pattern, int cflags, const std::string &subject, int eflags)
{
    const CLibrary &lib = CLibrary::get();
    Outcome out{};
    ::regex_t re;
    out.compile = lib.comp(&re, pattern.c_str(), cflags);
    if (out.compile != 0)
        return out;
    ::regmatch_t m[kRegs];
    out.exec = lib.exec(&re, subject.c_str(), kRegs, m, eflags) == 0 ? 0 : 1;
    for (int i = 0; i < kRegs; ++i) {
        out.so[i] = out.exec == 0 ? static_cast<int>(m[i].rm_so) : -1;
        out.eo[i] = out.exec == 0 ? static_cast<int>(m[i].rm_eo) : -1;
    }
    lib.release(&re);
    return out;
}

Outcome run_ours(const std::string &pattern, int cflags, const std::string &subject, int eflags)
{
    Outcome out{};
    zq_regex re;
    out.compile = zq_posix_regcomp(&re, pattern.c_str(), cflags);
    if (out.compile != 0) {
        zq_posix_regfree(&re);
        return out;
    }
    Register m[kRegs];
    out.exec = zq_posix_regexec(&re, subject.c_str(), kRegs, m, eflags) == 0 ? 0 : 1;
    for (int i = 0; i < kRegs; ++i) {
        out.so[i] = out.exec == 0 ? m[i].rm_so : -1;
        out.eo[i] = out.exec == 0 ? m[i].rm_eo : -1;
    }
    zq_posix_regfree(&re);
    return out;
}

std::string registers(const Outcome &o, int count)
{
    if (o.compile != 0)
        return "compile error " + std::to_string(o.compile);
    if (o.exec != 0)
        return "no match";
    std::string s;
    for (int i = 0; i < count; ++i)
        s += "(" + std::to_string(o.so[i]) + "," + std::to_string(o.eo[i]) + ")";
    return s;
}

std::string quoted(const std::string &s)
{
    std::string q = "\"";
    for (char c : s) {
        if (c == '\n')
            q += "\\n";
        else if (c == '\\' || c == '"')
            q += std::string("\\") + c;
        else
            q += c;
    }
    return q + "\"";
}

// ---- the generator --------------------------------------------------------------

// splitmix64: the same sequence on every platform and standard library.
struct Rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    bool percent(int p) { return below(100) < p; }
};

enum class Kind { Lit, Dot, Bracket, Group, Backref, Seq, Alt, Repeat, Bol, Eol };

struct Node {
    Kind kind;
    std::string text;  // Lit, Bracket: the text; Repeat: the operator (* + ? or {m,n})
    int number = 0;    // Group, Backref
    std::vector<Node> kids;
};

// What the generator produces, and what it stays away from:
// - every operand of a repetition is a single atom that can match text, so
//   no repetition ever applies to an anchor, to nothing or to another
//   repetition (the two dialects treat `^*`, `a**` and a leading `*`
//   differently: here `*` at the start of an extended pattern repeats the
//   empty expression, and `a{,3}` is ordinary text);
// - no empty group and no empty alternative;
// - intervals {m} and {m,n} with 0 <= m <= n <= 3;
// - `^` only at the start and `$` only at the end of an alternative (in a
//   basic pattern anchors elsewhere are ordinary characters, and where they
//   count as anchors depends on the dialect);
// - back references only to groups already closed, never under REG_ICASE
//   (here a back reference compares the very bytes, case included; the C
//   library compares them folded);
// - bracket ranges inside one case (a-c, b-c), so case folding cannot
//   reorder their ends.
struct Gen {
    Gen(Rng &r, bool fold) : rng(r), icase(fold) {}
    Rng &rng;
    bool icase;
    int groups = 0;
    std::vector<int> closed;
    bool in_repetition = false;
    bool group_in_repetition = false;

    static constexpr const char *kBrackets[] = {
        "[ab]", "[^a]", "[a-c]", "[^b-c]", "[[:alpha:]]", "[[:digit:]b]", "[^[:upper:]]",
        "[ca]", "[b]",  "[^ab]", "[a[:digit:]]",
    };

    Node atom(int depth)
    {
        int r = rng.below(100);
        if (r < 14 && depth > 0 && groups < kRegs - 1) {
            Node g{Kind::Group, "", ++groups, {}};
            if (in_repetition)
                group_in_repetition = true;
            g.kids.push_back(alternation(depth - 1));
            closed.push_back(g.number);
            return g;
        }
        if (r < 20 && !closed.empty() && !icase)
            return Node{Kind::Backref, "", closed[rng.below(static_cast<int>(closed.size()))], {}};
        if (r < 28)
            return Node{Kind::Dot, ".", 0, {}};
        if (r < 38) {
            int n = static_cast<int>(sizeof kBrackets / sizeof kBrackets[0]);
            return Node{Kind::Bracket, kBrackets[rng.below(n)], 0, {}};
        }
        return Node{Kind::Lit, std::string(1, "abc"[rng.below(3)]), 0, {}};
    }

    Node piece(int depth)
    {
        if (!rng.percent(32))
            return atom(depth);
        bool saved = in_repetition;
        in_repetition = true;
        Node operand = atom(depth);
        in_repetition = saved;
        std::string op;
        switch (rng.below(5)) {
        case 0:
        case 1: op = "*"; break;
        case 2: op = "+"; break;
        case 3: op = "?"; break;
        default: {
            int lo = rng.below(4);
            int hi = lo + rng.below(4 - lo);
            op = rng.percent(30) ? "{" + std::to_string(lo) + "}"
                                 : "{" + std::to_string(lo) + "," + std::to_string(hi) + "}";
        }
        }
        Node rep{Kind::Repeat, op, 0, {}};
        rep.kids.push_back(std::move(operand));
        return rep;
    }

    Node sequence(int depth)
    {
        Node seq{Kind::Seq, "", 0, {}};
        if (rng.percent(8))
            seq.kids.push_back(Node{Kind::Bol, "^", 0, {}});
        int n = 1 + rng.below(3);
        for (int i = 0; i < n; ++i)
            seq.kids.push_back(piece(depth));
        if (rng.percent(8))
            seq.kids.push_back(Node{Kind::Eol, "$", 0, {}});
        return seq;
    }

    Node alternation(int depth)
    {
        int n = rng.percent(25) ? 2 + rng.below(2) : 1;
        if (n == 1)
            return sequence(depth);
        Node alt{Kind::Alt, "", 0, {}};
        for (int i = 0; i < n; ++i)
            alt.kids.push_back(sequence(depth));
        return alt;
    }
};

std::string render(const Node &n, bool extended)
{
    const char *bs = extended ? "" : "\\";
    switch (n.kind) {
    case Kind::Lit:
    case Kind::Dot:
    case Kind::Bracket:
    case Kind::Bol:
    case Kind::Eol: return n.text;
    case Kind::Backref: return "\\" + std::to_string(n.number);
    case Kind::Group: return std::string(bs) + "(" + render(n.kids[0], extended) + bs + ")";
    case Kind::Seq: {
        std::string s;
        for (const Node &k : n.kids)
            s += render(k, extended);
        return s;
    }
    case Kind::Alt: {
        std::string s;
        for (size_t i = 0; i < n.kids.size(); ++i)
            s += (i ? std::string(bs) + "|" : std::string()) + render(n.kids[i], extended);
        return s;
    }
    case Kind::Repeat: {
        std::string op = n.text;
        if (!extended && op != "*") {
            if (op[0] == '{')
                op = "\\{" + op.substr(1, op.size() - 2) + "\\}";
            else
                op = "\\" + op;
        }
        return render(n.kids[0], extended) + op;
    }
    }
    return "";
}

struct Case {
    std::string pattern;
    int cflags;
    std::string subject;
    int eflags;
    bool exact_groups; // no group inside a repetition
    int groups;
};

Case make_case(Rng &rng)
{
    Case c;
    bool extended = rng.percent(60);
    c.cflags = extended ? ZQ_REG_EXTENDED : 0;
    if (rng.percent(15))
        c.cflags |= ZQ_REG_ICASE;
    if (rng.percent(20))
        c.cflags |= ZQ_REG_NEWLINE;
    Gen g(rng, (c.cflags & ZQ_REG_ICASE) != 0);
    Node tree = g.alternation(2);
    c.pattern = render(tree, extended);
    c.exact_groups = !g.group_in_repetition;
    c.groups = g.groups;

    std::string alphabet = "aabbc";
    if (c.cflags & ZQ_REG_ICASE)
        alphabet += "AB";
    if (c.cflags & ZQ_REG_NEWLINE)
        alphabet += "\n";
    if (rng.percent(10))
        alphabet += "1";
    int len = rng.percent(10) ? rng.below(13) : rng.below(9);
    for (int i = 0; i < len; ++i)
        c.subject += alphabet[static_cast<size_t>(rng.below(static_cast<int>(alphabet.size())))];
    c.eflags = 0;
    if (rng.percent(8))
        c.eflags |= ZQ_REG_NOTBOL;
    if (rng.percent(8))
        c.eflags |= ZQ_REG_NOTEOL;
    return c;
}

std::string describe(const Case &c)
{
    std::string f;
    f += (c.cflags & ZQ_REG_EXTENDED) ? "E" : "B";
    if (c.cflags & ZQ_REG_ICASE)
        f += "i";
    if (c.cflags & ZQ_REG_NEWLINE)
        f += "n";
    if (c.eflags & ZQ_REG_NOTBOL)
        f += "b";
    if (c.eflags & ZQ_REG_NOTEOL)
        f += "e";
    return f + " " + quoted(c.pattern) + " on " + quoted(c.subject);
}

long env_long(const char *name, long fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 0) : fallback;
}

// ---- the random comparison -------------------------------------------------------

TEST(Differential, RandomPatternsAgreeWithTheCLibrary)
{
    ASSERT_TRUE(CLibrary::get().ok()) << "could not load regcomp/regexec from libc.so.6";
    const long cases = env_long("ZQ_DIFF_CASES", 100000);
    Rng rng{static_cast<uint64_t>(env_long("ZQ_DIFF_SEED", 20240607))};

    long compiled = 0, matched = 0, exact_cases = 0, group_cases = 0, group_agree = 0;
    long compile_disagree = 0, match_disagree = 0, exact_disagree = 0;
    std::vector<std::string> examples;
    auto note = [&](const std::string &what, const Case &c, const Outcome &z, const Outcome &g) {
        if (examples.size() < 40)
            examples.push_back(what + ": " + describe(c) + "\n    ours " +
                               registers(z, c.groups + 1) + "\n    libc " +
                               registers(g, c.groups + 1));
    };

    for (long i = 0; i < cases; ++i) {
        Case c = make_case(rng);
        Outcome z = run_ours(c.pattern, c.cflags, c.subject, c.eflags);
        Outcome g = run_clib(c.pattern, c.cflags, c.subject, c.eflags);
        if ((z.compile == 0) != (g.compile == 0)) {
            ++compile_disagree;
            note("compile", c, z, g);
            continue;
        }
        if (z.compile != 0)
            continue;
        ++compiled;
        if (z.exec != g.exec || (z.exec == 0 && (z.so[0] != g.so[0] || z.eo[0] != g.eo[0]))) {
            ++match_disagree;
            note("match", c, z, g);
            continue;
        }
        if (z.exec != 0 || c.groups == 0)
            continue;
        ++matched;
        ++group_cases;
        bool same = true;
        for (int r = 1; r <= c.groups; ++r)
            same = same && z.so[r] == g.so[r] && z.eo[r] == g.eo[r];
        group_agree += same;
        if (c.exact_groups) {
            ++exact_cases;
            if (!same) {
                ++exact_disagree;
                note("groups", c, z, g);
            }
        }
    }

    printf("differential: %ld cases, %ld compiled, %ld matches with groups\n", cases, compiled,
           matched);
    printf("differential: group registers agree in %ld of %ld matches (%.2f%%)\n", group_agree,
           group_cases, group_cases ? 100.0 * group_agree / group_cases : 100.0);
    printf("differential: %ld matches without a group inside a repetition, %ld disagree\n",
           exact_cases, exact_disagree);
    printf("differential: compile disagreements %ld, match/register 0 disagreements %ld\n",
           compile_disagree, match_disagree);
    for (const std::string &e : examples)
        printf("  %s\n", e.c_str());
    EXPECT_EQ(compile_disagree, 0);
    EXPECT_EQ(match_disagree, 0);
    EXPECT_EQ(exact_disagree, 0);
}

} // namespace
