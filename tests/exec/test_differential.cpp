// SPDX-License-Identifier: MIT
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
// The same comparison runs in UTF-8 mode too: our REG_UTF8 against the C
// library in the C.UTF-8 locale, over patterns and subjects with
// characters of two, three and four bytes.
//
// ZQ_DIFF_CASES overrides the number of random cases (default 100000);
// ZQ_DIFF_SEED the seed.
#include <dlfcn.h>
#include <locale.h>
#include <regex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// With registers > 1 the C library's regexec runs its register pass,
// which never returns on some patterns with a repetition inside a repeated
// group (x(a*|^b)+ over xb, ((a?|b)*)*c over abc; see the table at the
// end).  For those only register 0 is asked for.
Outcome run_clib(const std::string &pattern, int cflags, const std::string &subject, int eflags,
                 int registers = kRegs)
{
    const CLibrary &lib = CLibrary::get();
    Outcome out{};
    ::regex_t re;
    out.compile = lib.comp(&re, pattern.c_str(), cflags);
    if (out.compile != 0)
        return out;
    ::regmatch_t m[kRegs];
    out.exec = lib.exec(&re, subject.c_str(), static_cast<size_t>(registers), m, eflags) == 0 ? 0 : 1;
    for (int i = 0; i < kRegs; ++i) {
        out.so[i] = out.exec == 0 && i < registers ? static_cast<int>(m[i].rm_so) : -1;
        out.eo[i] = out.exec == 0 && i < registers ? static_cast<int>(m[i].rm_eo) : -1;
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

// Register 0 inside the subject, every set register inside register 0,
// unset ones -1 in both fields.
bool coherent(const Outcome &o, int count, int length)
{
    if (o.compile != 0 || o.exec != 0)
        return true;
    if (o.so[0] < 0 || o.so[0] > o.eo[0] || o.eo[0] > length)
        return false;
    for (int i = 1; i < count; ++i) {
        if (o.so[i] == -1 && o.eo[i] == -1)
            continue;
        if (o.so[i] < o.so[0] || o.so[i] > o.eo[i] || o.eo[i] > o.eo[0])
            return false;
    }
    return true;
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

bool nullable(const Node &n, const std::vector<bool> &group_nullable)
{
    switch (n.kind) {
    case Kind::Lit:
    case Kind::Dot:
    case Kind::Bracket: return false;
    case Kind::Bol:
    case Kind::Eol: return true;
    case Kind::Backref: return group_nullable[static_cast<size_t>(n.number)];
    case Kind::Group: return nullable(n.kids[0], group_nullable);
    case Kind::Seq:
        for (const Node &k : n.kids)
            if (!nullable(k, group_nullable))
                return false;
        return true;
    case Kind::Alt:
        for (const Node &k : n.kids)
            if (nullable(k, group_nullable))
                return true;
        return false;
    case Kind::Repeat:
        if (n.text == "*" || n.text == "?" || n.text.rfind("{0", 0) == 0)
            return true;
        return nullable(n.kids[0], group_nullable);
    }
    return true;
}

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
// - no `^` inside a repetition: there the C library goes wrong ((^a)+ does
//   not match aaaab, and elsewhere it lets ^ hold inside the text), see the
//   table of hand-checked cases below;
// - back references only to groups that take part in every match that gets
//   past them: groups outside every repetition and every alternation.
//   Here a back reference to a group that did not take part fails, where
//   the C library (sometimes) matches it as empty, and a repeated group
//   may end with one empty iteration that a later back reference sees,
//   (.*)+\1a matching ba at 0; both are rules of this library, and the C
//   library also misses longer matches through groups in repetitions
//   ((c)a?|aa){0,2}\2 on cc);
// - no back reference to a group holding an anchor: the C library finds no
//   match for ($|a?)\1$ on the empty subject;
// - no repeated back reference inside a repetition: the C library's
//   regexec recurses without end on (a*)(\1+)+ over b;
// - back references never under REG_ICASE (here a back reference compares
//   the very bytes, case included; the C library compares them folded);
// - bracket ranges inside one case (a-c, b-c), so case folding cannot
//   reorder their ends.
//
// In UTF-8 mode literals and subjects take characters whose case pairs
// both libraries fold alike (no final sigma, Kelvin sign or long s: the C
// library folds by its lower-case mapping, this library by Unicode's
// simple folding), and no invalid byte (the C library's treatment of them
// is its own; the unit tests cover ours).
struct Alphabet {
    std::vector<const char *> literals;
    std::vector<const char *> brackets;
    std::vector<const char *> subject;      // plain subjects draw from these
    std::vector<const char *> icase_extra;  // and under REG_ICASE from these too
    // Under REG_ICASE, when not empty, in place of brackets: in C.UTF-8 the
    // C library lets [[:lower:]] match 日 and [^[:upper:]] miss it there.
    std::vector<const char *> icase_brackets = {};
};

const Alphabet kBytes = {
    {"a", "b", "c"},
    {"[ab]", "[^a]", "[a-c]", "[^b-c]", "[[:alpha:]]", "[[:digit:]b]", "[^[:upper:]]", "[ca]", "[b]",
     "[^ab]", "[a[:digit:]]"},
    {"a", "a", "b", "b", "c"},
    {"A", "B"},
};

const Alphabet kUtf8 = {
    {"a", "b", "\xc3\xa9", "\xd0\xb6", "\xe6\x97\xa5", "\xf0\x9f\x98\x80"},
    {"[a\xc3\xa9]", "[^\xc3\xa9]", "[[:alpha:]]",
     "[^[:upper:]]", "[\xd0\xb6[:digit:]]", "[^a-z]", "[[:punct:]]", "[^[:alnum:]]",
     "[\xe6\x97\xa5\xf0\x9f\x98\x80" "b]", "[[:lower:]]"},
    {"a", "b", "\xc3\xa9", "\xc3\xa9", "\xd0\xb6", "\xe6\x97\xa5", "\xf0\x9f\x98\x80",
     "\xcf\x89", "!", "1"},
    {"\xc3\x89", "\xd0\x96", "\xce\xa9", "A"},
    {"[a\xc3\xa9]", "[^\xc3\xa9]", "[[:alpha:]]", "[\xd0\xb6[:digit:]]", "[^a-z]", "[[:punct:]]",
     "[^[:alnum:]]", "[\xe6\x97\xa5\xf0\x9f\x98\x80" "b]"},
};

struct Gen {
    Gen(Rng &r, bool fold, const Alphabet &a) : rng(r), icase(fold), alphabet(a) {}
    Rng &rng;
    bool icase;
    const Alphabet &alphabet;
    int groups = 0;
    std::vector<int> referable; // closed groups outside repetitions and alternations
    std::vector<bool> group_nullable = std::vector<bool>(kRegs, true);
    bool in_repetition = false;
    int alternatives = 0; // enclosing alternations of two or more branches
    bool group_in_repetition = false;
    bool nested_repetition = false; // a repetition inside a repeated group
    bool alternation_used = false;
    int anchors = 0; // ^ and $ made so far
    // A plain pattern has no alternation and no group under a repetition,
    // so its group registers must agree exactly.
    bool plain = false;

    Node atom(int depth, bool backref_allowed = true)
    {
        int r = rng.below(100);
        if (r < 14 && depth > 0 && groups < kRegs - 1 && !(plain && in_repetition)) {
            Node g{Kind::Group, "", ++groups, {}};
            if (in_repetition)
                group_in_repetition = true;
            const bool certain = !in_repetition && alternatives == 0;
            const int anchors_before = anchors;
            g.kids.push_back(alternation(depth - 1));
            group_nullable[static_cast<size_t>(g.number)] = nullable(g.kids[0], group_nullable);
            if (certain && anchors == anchors_before)
                referable.push_back(g.number);
            return g;
        }
        if (r < 20 && !icase && backref_allowed) {
            std::vector<int> choice;
            for (int k : referable)
                if (!in_repetition || !group_nullable[static_cast<size_t>(k)])
                    choice.push_back(k);
            if (!choice.empty()) {
                int k = choice[static_cast<size_t>(rng.below(static_cast<int>(choice.size())))];
                return Node{Kind::Backref, "", k, {}};
            }
        }
        if (r < 28)
            return Node{Kind::Dot, ".", 0, {}};
        if (r < 38)
            return Node{Kind::Bracket,
                        pick(icase && !alphabet.icase_brackets.empty() ? alphabet.icase_brackets
                                                                       : alphabet.brackets),
                        0, {}};
        return Node{Kind::Lit, pick(alphabet.literals), 0, {}};
    }

    std::string pick(const std::vector<const char *> &from)
    {
        return from[static_cast<size_t>(rng.below(static_cast<int>(from.size())))];
    }

    Node piece(int depth)
    {
        if (!rng.percent(32))
            return atom(depth);
        bool saved = in_repetition;
        if (in_repetition)
            nested_repetition = true;
        in_repetition = true;
        Node operand = atom(depth, !saved);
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
        if (!in_repetition && rng.percent(8)) {
            seq.kids.push_back(Node{Kind::Bol, "^", 0, {}});
            ++anchors;
        }
        int n = 1 + rng.below(3);
        for (int i = 0; i < n; ++i)
            seq.kids.push_back(piece(depth));
        if (rng.percent(8)) {
            seq.kids.push_back(Node{Kind::Eol, "$", 0, {}});
            ++anchors;
        }
        return seq;
    }

    Node alternation(int depth)
    {
        int n = !plain && rng.percent(25) ? 2 + rng.below(2) : 1;
        if (n == 1)
            return sequence(depth);
        Node alt{Kind::Alt, "", 0, {}};
        alternation_used = true;
        ++alternatives;
        for (int i = 0; i < n; ++i)
            alt.kids.push_back(sequence(depth));
        --alternatives;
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
    bool exact_groups; // no group inside a repetition, no alternation
    bool nested;       // a repetition inside a repeated group
    int groups;
};

Case make_case(Rng &rng, const Alphabet &alphabet = kBytes)
{
    Case c;
    bool extended = rng.percent(60);
    c.cflags = extended ? ZQ_REG_EXTENDED : 0;
    if (rng.percent(15))
        c.cflags |= ZQ_REG_ICASE;
    if (rng.percent(20))
        c.cflags |= ZQ_REG_NEWLINE;
    Gen g(rng, (c.cflags & ZQ_REG_ICASE) != 0, alphabet);
    g.plain = rng.percent(30);
    Node tree = g.alternation(2);
    c.pattern = render(tree, extended);
    c.exact_groups = !g.group_in_repetition && !g.alternation_used;
    c.nested = g.nested_repetition;
    c.groups = g.groups;

    std::vector<const char *> letters = alphabet.subject;
    if (c.cflags & ZQ_REG_ICASE)
        letters.insert(letters.end(), alphabet.icase_extra.begin(), alphabet.icase_extra.end());
    if (c.cflags & ZQ_REG_NEWLINE)
        letters.push_back("\n");
    if (rng.percent(10))
        letters.push_back("1");
    int len = rng.percent(10) ? rng.below(13) : rng.below(9);
    for (int i = 0; i < len; ++i)
        c.subject += g.pick(letters);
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

// ours_cflags go to our regcomp only.
void compare_random(const Alphabet &alphabet, int ours_cflags, uint64_t seed)
{
    ASSERT_TRUE(CLibrary::get().ok()) << "could not load regcomp/regexec from libc.so.6";
    const long cases = env_long("ZQ_DIFF_CASES", 100000);
    Rng rng{static_cast<uint64_t>(env_long("ZQ_DIFF_SEED", static_cast<long>(seed)))};

    long compiled = 0, matched = 0, exact_cases = 0, group_cases = 0, group_agree = 0;
    long nested_cases = 0, clib_incoherent = 0, ours_incoherent = 0;
    long compile_disagree = 0, match_disagree = 0, exact_disagree = 0;
    std::vector<std::string> examples;
    std::map<std::string, int> noted;
    auto note = [&](const std::string &what, const Case &c, const Outcome &z, const Outcome &g) {
        if (++noted[what] <= 40)
            examples.push_back(what + ": " + describe(c) + "\n    ours " +
                               registers(z, c.groups + 1) + "\n    libc " +
                               registers(g, c.groups + 1));
    };

    for (long i = 0; i < cases; ++i) {
        Case c = make_case(rng, alphabet);
        Outcome z = run_ours(c.pattern, c.cflags | ours_cflags, c.subject, c.eflags);
        Outcome g = run_clib(c.pattern, c.cflags, c.subject, c.eflags, c.nested ? 1 : kRegs);
        if ((z.compile == 0) != (g.compile == 0)) {
            ++compile_disagree;
            note("compile", c, z, g);
            continue;
        }
        if (z.compile != 0)
            continue;
        ++compiled;
        if (!coherent(z, c.groups + 1, static_cast<int>(c.subject.size()))) {
            ++ours_incoherent;
            note("our registers incoherent", c, z, g);
            continue;
        }
        if (z.exec != g.exec || (z.exec == 0 && (z.so[0] != g.so[0] || z.eo[0] != g.eo[0]))) {
            ++match_disagree;
            note("match", c, z, g);
            continue;
        }
        if (z.exec != 0 || c.groups == 0)
            continue;
        ++matched;
        if (c.nested) {
            ++nested_cases; // the C library gave register 0 only
            continue;
        }
        if (!coherent(g, c.groups + 1, static_cast<int>(c.subject.size()))) {
            // Never right: a register that ends before it starts, or lies
            // outside the match ((a*)a?(a\1*) over bac, see below).
            ++clib_incoherent;
            note("C library registers incoherent", c, z, g);
            continue;
        }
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
    printf("differential: group registers agree in %ld of %ld matches (%.2f%%); %ld matches of "
           "patterns with nested repetitions compared on register 0 only\n",
           group_agree, group_cases, group_cases ? 100.0 * group_agree / group_cases : 100.0,
           nested_cases);
    printf("differential: %ld matches without a group inside a repetition, %ld disagree\n",
           exact_cases, exact_disagree);
    printf("differential: compile disagreements %ld, match/register 0 disagreements %ld\n",
           compile_disagree, match_disagree);
    printf("differential: incoherent registers: ours %ld, the C library's %ld\n",
           ours_incoherent, clib_incoherent);
    for (const std::string &e : examples)
        printf("  %s\n", e.c_str());
    EXPECT_EQ(compile_disagree, 0);
    EXPECT_EQ(match_disagree, 0);
    EXPECT_EQ(exact_disagree, 0);
    EXPECT_EQ(ours_incoherent, 0);
}

TEST(Differential, RandomPatternsAgreeWithTheCLibrary)
{
    compare_random(kBytes, 0, 20240607);
}

// The C library reads patterns and subjects by the thread's locale.
TEST(Differential, RandomUtf8PatternsAgreeWithTheCLibraryInCUtf8)
{
    locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    ASSERT_NE(utf8, static_cast<locale_t>(0)) << "no C.UTF-8 locale";
    locale_t before = uselocale(utf8);
    compare_random(kUtf8, ZQ_REG_UTF8, 20270104);
    uselocale(before);
    freelocale(utf8);
}

// ---- disagreements checked by hand ------------------------------------------------

// Every kind of disagreement the random comparison has met, with the answer
// worked out by hand.  Only our answer is asserted: the C library's is
// recorded beside it (some of its calls never return).
struct Checked {
    const char *pattern;
    int cflags;
    const char *subject;
    int eflags;
    const char *ours;       // registers 0..2, or "no match"
    const char *clib;       // what the C library's regexec gives, with 10 registers
    const char *resolution; // why ours is right, or which rule of ours differs
};

const Checked kChecked[] = {
    // The C library's error: ^ inside a repetition.
    {"(^a)+", ZQ_REG_EXTENDED, "aaaab", 0, "(0,1)(0,1)(-1,-1)", "no match",
     "^ holds at 0 and a follows"},
    {"\\(^b\\)\\+", ZQ_REG_NEWLINE, "bbca", 0, "(0,1)(0,1)(-1,-1)", "no match",
     "the same in a basic pattern"},
    {"a+.|(^..)+", ZQ_REG_EXTENDED, "ccaaab", 0, "(0,2)(0,2)(-1,-1)", "no match",
     "one iteration of (^..) covers cc"},
    {"(^b*[^[:upper:]]{1,2})+b*", ZQ_REG_EXTENDED, "ababab", 0, "(0,2)(0,2)(-1,-1)",
     "no match; (0,6) with one register",
     "a second iteration would need ^ at 2; its answer depends on the register count"},
    {"b(^.+a*){0,2}", ZQ_REG_EXTENDED, "cbbaabb", 0, "(1,2)(-1,-1)(-1,-1)",
     "no match; (1,7) with one register", "b alone matches at 1, ^ never holds after it"},
    {"\\(\\(^.\\?[^[:upper:]]\\)\\)\\{2,2\\}b", 0, "bcabc", 0, "no match",
     "no match; (0,4) with one register",
     "two iterations would need ^ twice, each consuming a byte"},
    {"x(a*|^b)+", ZQ_REG_EXTENDED, "xb", 0, "(0,1)(1,1)(-1,-1)", "never returns",
     "^b cannot follow x; one empty iteration"},
    // The C library's error: no answer, or a wrong one, under nested
    // repetitions.
    {"((a?|b)*)*c", ZQ_REG_EXTENDED, "abc", 0, "(0,3)(0,2)(1,2)", "never returns",
     "the outer group takes ab, its last inner iteration is b"},
    {"(a*)(\\1+)+", ZQ_REG_EXTENDED, "b", 0, "(0,0)(0,0)(0,0)",
     "recursion without end (stack overflow)", "the empty group repeats as empty"},
    {"(a*)(\\1*)*", ZQ_REG_EXTENDED, "b", 0, "(0,0)(0,0)(0,0)", "no match",
     "every part can be empty"},
    {"(bc|b?)c{0,0}((b|a*b*\\1|.a.)\\1)+", ZQ_REG_EXTENDED, "cacbba", 0, "(0,6)(0,0)(5,6)",
     "recursion without end (stack overflow)",
     "group 1 empty; iterations cac, b, b and a, the last through a*b*"},
    {"($|a?)\\1$", ZQ_REG_EXTENDED, "", 0, "(0,0)(0,0)(-1,-1)", "no match",
     "every part matches the empty subject, and $ holds at its end"},
    // The C library's error: registers that cannot be.
    {"(a*)a?(a\\1*)", ZQ_REG_EXTENDED, "bac", 0, "(1,2)(1,1)(1,2)", "(1,2)(1,1)(1,0)",
     "group 2 ends before it starts"},
    {"\\(.\\{0,3\\}\\)b\\(\\1*\\)", 0, "b", 0, "(0,1)(0,0)(1,1)",
     "(0,1)(0,0)(1,-1)", "group 2 is half set"},
    // The C library's error: missed matches through groups in repetitions.
    {"((c)a?|aa){0,2}\\2a?", ZQ_REG_EXTENDED, "ababcc", ZQ_REG_NOTBOL, "(4,6)(4,5)(4,5)",
     "no match", "one iteration (c), then \\2 is the second c"},
    {"(c*){0,2}b+\\1", ZQ_REG_EXTENDED, "baccbabb", 0, "(0,1)(0,0)(-1,-1)", "no match",
     "one empty iteration sets group 1 to the empty string"},
    // The C library's error: a leftmost group not given its longest share.
    {"\\(a\\|a.\\|\\(ab\\)a\\+\\)[ab]*", ZQ_REG_ICASE, "bcaba", 0, "(2,5)(2,5)(2,4)",
     "(2,5)(2,3)(-1,-1)", "group 1, the leftmost subpattern, can take all of aba"},
    {"(a*|a+$|(.))b*", ZQ_REG_EXTENDED, "babc", 0, "(0,1)(0,1)(0,1)", "(0,1)(0,0)(-1,-1)",
     "group 1 can take b through (.)"},
    {".*(b|acb|b*$)a*", ZQ_REG_EXTENDED | ZQ_REG_NEWLINE, "acaba\na", 0, "(0,5)(5,5)(-1,-1)",
     "(0,5)(3,4)(-1,-1)", ".* comes first and takes acaba; b*$ then holds before the newline"},
    {"(bc+|.*b.)$|c.*", ZQ_REG_EXTENDED | ZQ_REG_NEWLINE, "\nccba", 0, "(1,5)(1,5)(-1,-1)",
     "(1,5)(-1,-1)(-1,-1)", "the left alternative matches the whole stretch and comes first"},
    // Rules of this library that differ.
    {"(.*)+\\1a", ZQ_REG_EXTENDED, "bacb", 0, "(0,2)(1,1)(-1,-1)", "(1,2)(1,1)(-1,-1)",
     "an iteration reaching a position may be followed by one empty iteration, which the "
     "back reference then sees"},
    {"(.ac)|\\1a", ZQ_REG_EXTENDED, "bac", 0, "(0,3)(0,3)(-1,-1)", "compile error 6",
     "a back reference may name any group opened before it"},
    {"\\(a\\)\\1", ZQ_REG_ICASE, "aA", 0, "no match", "(0,2)(0,1)(-1,-1)",
     "a back reference compares the very bytes, also under REG_ICASE"},
    {"(a)?\\1b", ZQ_REG_EXTENDED, "b", 0, "no match", "no match",
     "a back reference to a group that did not take part fails"},
    // UTF-8 mode against the C library in C.UTF-8.
    {"[\xce\xb1-\xcf\x89]+", ZQ_REG_EXTENDED | ZQ_REG_UTF8, "a\xce\xb2\xcf\x89", 0,
     "(1,5)(-1,-1)(-1,-1)", "compile error 3 (no ranges beyond ASCII)",
     "ranges go by code point"},
    {"[[:lower:]]", ZQ_REG_ICASE | ZQ_REG_UTF8, "\xe6\x97\xa5" "a", 0, "(3,4)(-1,-1)(-1,-1)",
     "(0,3)", "日 is in no case class, folded or not"},
    {"[^[:upper:]]", ZQ_REG_ICASE | ZQ_REG_UTF8, "\xc3\x89\xe6\x97\xa5", 0, "(2,5)(-1,-1)(-1,-1)",
     "no match", "日 is outside [:upper:] and its folds"},
    {"\\(\\(c*$\\)\\?\\2\\+\\)b", 0, "cab11ab", 0, "no match",
     "no match; (2,3) with one register",
     "group 2 can only match at the end, so \\2 names a group that did not take part"},
};

std::string first_registers(const Outcome &o)
{
    return o.compile == 0 && o.exec != 0 ? "no match" : registers(o, 3);
}

TEST(Differential, HandCheckedDisagreements)
{
    for (const Checked &c : kChecked) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + quoted(c.subject) + ": " + c.resolution);
        Outcome z = run_ours(c.pattern, c.cflags, c.subject, c.eflags);
        ASSERT_EQ(z.compile, 0);
        EXPECT_EQ(first_registers(z), c.ours) << "the C library gives " << c.clib;
    }
}

// ---- minimised findings -------------------------------------------------------------

// Crashes and slow units found by this comparison and by the fuzz targets,
// kept with their answers.  Register 0 is also compared with the C library.
struct Finding {
    const char *what;
    const char *pattern;
    int cflags;
    std::string subject;
    const char *ours; // registers 0..3, or "no match"
};

const Finding kFindings[] = {
    {"crashed in the cache-miss handler",
     "ba[ca]\\+\\|.\\(cc\\+b$\\|[[:digit:]b]*\\(a*.c\\+\\|[[:digit:]b].\\{3,3\\}b\\|c."
     "\\)\\)$\\|c\\(b\\)",
     0, "aaabbcaaabba", "no match"},
    {"slow: every division of the iterations tried for each split",
     "((..)|(.))+(..\t|(.))((..)2|(.))", ZQ_REG_EXTENDED, "x(y)z [w] {3} a|b \\ ^$ *+?",
     "(0,26)(22,24)(22,24)(-1,-1)"},
    {"slow: the same, minimised", "((a)|(aa))+x?(.)", ZQ_REG_EXTENDED, std::string(20, 'a'),
     "(0,20)(18,19)(18,19)(16,18)"},
    {"slow: nested stars before an anchor that fails", "([^a]*)*$|||.)*", ZQ_REG_EXTENDED,
     "The quick\nbrown\n\nfox", "(0,20)(0,20)(-1,-1)(-1,-1)"},
    {"slow: the same, minimised", "(b*)*$", ZQ_REG_EXTENDED, std::string(14, 'b') + "a",
     "(15,15)(15,15)(-1,-1)(-1,-1)"},
    {"slow: an anchor that never holds under an interval", "X(.?){7,}^", ZQ_REG_EXTENDED,
     "$\xbaYX\xd5\xc5\xcc\xcb\xca\xc9" + std::string(40, '\0'), "no match"},
    {"slow: an anchor inside the pattern that cannot hold after a run",
     "]*)?\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff+\xff^.+", ZQ_REG_EXTENDED,
     "!(" + std::string(16, '\xff') + "!)x", "no match"},
    // The same at lengths where trying every division would never end.
    {"long: divisions of the iterations", "((a)|(aa))+x?(.)", ZQ_REG_EXTENDED,
     std::string(3000, 'a'), "(0,3000)(2998,2999)(2998,2999)(2996,2998)"},
    {"long: nested stars before a failing anchor", "(b*)*$", ZQ_REG_EXTENDED,
     std::string(3000, 'b') + "a", "(3001,3001)(3001,3001)(-1,-1)(-1,-1)"},
    {"long: an anchor that never holds under an interval", "X(.?){7,}^", ZQ_REG_EXTENDED,
     "X" + std::string(3000, 'y'), "no match"},
};

std::string four_registers(const Outcome &o)
{
    return o.compile == 0 && o.exec != 0 ? "no match" : registers(o, 4);
}

TEST(Differential, MinimisedFindings)
{
    for (const Finding &f : kFindings) {
        SCOPED_TRACE(std::string(f.what) + ": " + f.pattern);
        Outcome z{};
        zq_regex re;
        ASSERT_EQ(zq_posix_regcomp(&re, f.pattern, f.cflags), 0);
        Register m[kRegs];
        z.exec = zq_posix_regnexec(&re, static_cast<int>(f.subject.size()), f.subject.data(),
                                   kRegs, m, 0) == 0
                     ? 0
                     : 1;
        for (int i = 0; i < kRegs; ++i) {
            z.so[i] = z.exec == 0 ? m[i].rm_so : -1;
            z.eo[i] = z.exec == 0 ? m[i].rm_eo : -1;
        }
        zq_posix_regfree(&re);
        EXPECT_EQ(four_registers(z), f.ours);
        if (f.subject.find('\0') == std::string::npos && f.subject.size() < 100) {
            Outcome g = run_clib(f.pattern, f.cflags, f.subject, 0, 1);
            EXPECT_EQ(g.exec, z.exec);
            if (g.exec == 0 && z.exec == 0) {
                EXPECT_EQ(g.so[0], z.so[0]);
                EXPECT_EQ(g.eo[0], z.eo[0]);
            }
        }
    }
}

} // namespace
