// SPDX-License-Identifier: MIT
// An oracle that decides every stretch of a short subject by every way a
// short pattern can match it, against regexec.
//
// Random patterns of a few atoms (a, b, the dot, groups, alternation, the
// repetition operators, counts, and the contexts ^ $ \< \> \b \B) are
// written in basic or extended syntax and read back by a small parser of
// this file's own, which follows the dialect: in basic syntax ^ and $ are
// anchors only at the ends of an alternative, and an operator after an
// operand that spans nothing by itself is an ordinary character; a run of
// operators makes one.  The oracle then finds, for every stretch of the
// subject, whether any way of matching covers it (contexts judged at the
// stretch's real position, under REG_NOTBOL, REG_NOTEOL and REG_NEWLINE),
// and takes the leftmost start and its longest end.  The groups are those
// of the first way in the library's order (earlier operands take the
// longest share, left alternatives first, a repetition's first iteration
// takes the longest share, a group in a repetition shows the last
// iteration that passed through it).
//
// Every case is run with nmatch 0, 1 and every register, and now and then
// with the execution shortcuts off as well.  ZQ_ORACLE_CASES sets the
// number of cases (pattern and subject pairs), ZQ_ORACLE_SEED the seed.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "answers.hpp"
#include "speed_compare.hpp"
#include "zqint.h"

namespace
{

using zqtest::Rng;

// ---- patterns written at random ---------------------------------------------

struct Writer {
    Rng &rng;
    bool ere;
    int atoms = 0;

    std::string open() const { return ere ? "(" : "\\("; }
    std::string close() const { return ere ? ")" : "\\)"; }
    std::string bar() const { return ere ? "|" : "\\|"; }

    std::string count()
    {
        static const char *const bounds[] = {"0",   "1",   "2",  "3",  "0,1", "0,2",
                                             "1,2", "2,3", "0,", "1,", "2,",  "1,3"};
        const std::string b = bounds[rng.below(sizeof bounds / sizeof bounds[0])];
        return ere ? "{" + b + "}" : "\\{" + b + "\\}";
    }

    std::string op()
    {
        switch (rng.below(8)) {
        case 0:
        case 1:
        case 2:
            return "*";
        case 3:
            return ere ? "+" : "\\+";
        case 4:
            return ere ? "?" : "\\?";
        default:
            return count();
        }
    }

    std::string atom(int depth)
    {
        ++atoms;
        const size_t pick = rng.below(20);
        if (pick < 6)
            return pick < 3 ? "a" : pick < 5 ? "b" : ".";
        if (pick < 13) {
            static const char *const contexts[] = {"^", "^", "$", "$", "\\<", "\\>", "\\b", "\\B"};
            return contexts[rng.below(8)];
        }
        if (depth >= 2 || pick == 19)
            return pick == 19 ? open() + close() : "a";
        return open() + alternation(depth + 1) + close();
    }

    std::string piece(int depth)
    {
        std::string s = atom(depth);
        if (rng.below(100) < 40)
            s += op();
        if (rng.below(100) < 5)
            s += op();
        return s;
    }

    std::string branch(int depth)
    {
        std::string s;
        for (size_t n = rng.below(100) < 4 ? 0 : 1 + rng.below(3); n > 0 && atoms < 6; --n)
            s += piece(depth);
        return s;
    }

    std::string alternation(int depth)
    {
        std::string s = branch(depth);
        while (rng.below(100) < (depth ? 30 : 20) && atoms < 6)
            s += bar() + branch(depth);
        return s;
    }
};

std::string random_subject(Rng &rng)
{
    static const char letters[] = "aaabbb \n\n*";
    std::string s;
    for (size_t n = rng.below(7); n > 0; --n)
        s += letters[rng.below(sizeof letters - 1)];
    return s;
}

// ---- the dialect, read back ---------------------------------------------------

enum class Op { Set, Context, Group, Seq, Alt, Opt, Star, Plus, Count };

struct Node {
    explicit Node(Op o) : op(o) {}
    Op op;
    std::bitset<256> set; // Set
    int context = 0;      // Context
    int group = 0;        // Group
    int lo = 0, hi = 0;   // Count
    std::vector<int> kids;
};

struct Tree {
    std::vector<Node> nodes;
    int root = -1;
    int groups = 0;
    bool ok = true; // false: the pattern is outside what this parser reads

    int add(Node n)
    {
        nodes.push_back(std::move(n));
        return static_cast<int>(nodes.size()) - 1;
    }
};

class Reader
{
  public:
    Reader(const std::string &p, bool ere, bool newline, Tree &t)
        : p_(p), ere_(ere), newline_(newline), t_(t)
    {
    }

    void read()
    {
        t_.root = alternation();
        if (at_ < p_.size())
            t_.ok = false; // a close with no open group
    }

  private:
    const std::string &p_;
    bool ere_, newline_;
    Tree &t_;
    size_t at_ = 0;
    int depth_ = 0;

    bool ahead(const char *s) const { return p_.compare(at_, strlen(s), s) == 0; }
    bool at_bar() const { return ere_ ? ahead("|") : ahead("\\|"); }
    bool at_close() const { return depth_ > 0 && (ere_ ? ahead(")") : ahead("\\)")); }

    int literal(unsigned char c)
    {
        Node n{Op::Set};
        n.set.set(c);
        return t_.add(n);
    }

    int alternation()
    {
        Node alt{Op::Alt};
        alt.kids.push_back(branch());
        while (at_ < p_.size() && at_bar()) {
            at_ += ere_ ? 1 : 2;
            alt.kids.push_back(branch());
        }
        return alt.kids.size() == 1 ? alt.kids[0] : t_.add(alt);
    }

    // What a repetition operator would repeat nothing of.
    bool empty_operand(int x) const
    {
        if (x < 0)
            return true;
        const Node &n = t_.nodes[static_cast<size_t>(x)];
        switch (n.op) {
        case Op::Set:
        case Op::Plus:
        case Op::Group:
            return false;
        case Op::Context:
            return n.context != '$' && n.context != '>';
        case Op::Seq:
        case Op::Alt:
            for (int k : n.kids)
                if (!empty_operand(k))
                    return false;
            return true;
        default:
            return n.kids.empty() || empty_operand(n.kids[0]);
        }
    }

    int branch()
    {
        Node seq{Op::Seq};
        while (at_ < p_.size() && !at_bar() && !at_close()) {
            const size_t here = at_;
            const unsigned char c = static_cast<unsigned char>(p_[at_++]);
            if (c == '\\') {
                const unsigned char e = static_cast<unsigned char>(p_[at_++]);
                if (!ere_ && e == '(') {
                    seq.kids.push_back(group());
                } else if (!ere_ && (e == '+' || e == '?')) {
                    if (!repeat(seq, e))
                        seq.kids.push_back(literal(e));
                } else if (!ere_ && e == '{') {
                    if (!count(seq, here))
                        seq.kids.push_back(literal('{'));
                } else if (strchr("<>bB", e)) {
                    Node n{Op::Context};
                    n.context = e;
                    seq.kids.push_back(t_.add(n));
                } else {
                    seq.kids.push_back(literal(e));
                }
            } else if (ere_ && c == '(') {
                seq.kids.push_back(group());
            } else if (c == '*' || (ere_ && (c == '+' || c == '?'))) {
                if (!repeat(seq, c))
                    seq.kids.push_back(literal(c));
            } else if (ere_ && c == '{') {
                if (!count(seq, here))
                    t_.ok = false;
            } else if (c == '^' &&
                       (ere_ || here == 0 ||
                        (here >= 2 && p_[here - 2] == '\\' && strchr("(|", p_[here - 1])))) {
                Node n{Op::Context};
                n.context = '^';
                seq.kids.push_back(t_.add(n));
            } else if (c == '$' && (ere_ || at_ == p_.size() || ahead("\\)") || ahead("\\|"))) {
                Node n{Op::Context};
                n.context = '$';
                seq.kids.push_back(t_.add(n));
            } else if (c == '.') {
                Node n{Op::Set};
                n.set.set();
                if (newline_)
                    n.set.reset('\n');
                seq.kids.push_back(t_.add(n));
            } else {
                seq.kids.push_back(literal(c));
            }
        }
        return seq.kids.size() == 1 ? seq.kids[0] : t_.add(seq);
    }

    int group()
    {
        Node g{Op::Group};
        g.group = ++t_.groups;
        ++depth_;
        const int inside = alternation();
        --depth_;
        if (at_ >= p_.size()) {
            t_.ok = false;
            return inside;
        }
        at_ += ere_ ? 1 : 2;
        const Node &in = t_.nodes[static_cast<size_t>(inside)];
        if (!(in.op == Op::Seq && in.kids.empty()))
            g.kids.push_back(inside);
        return t_.add(g);
    }

    // A run of * + ? (the first already read) over the last piece; false
    // when the operator is an ordinary character instead.
    bool repeat(Node &seq, unsigned char first)
    {
        const int operand = seq.kids.empty() ? -1 : seq.kids.back();
        if (!ere_ && empty_operand(operand))
            return false;
        bool zero = false, many = false;
        for (unsigned char op = first;;) {
            zero = zero || op != '+';
            many = many || op != '?';
            if (ahead("*")) {
                op = '*';
                at_ += 1;
            } else if (ere_ && (ahead("+") || ahead("?"))) {
                op = static_cast<unsigned char>(p_[at_++]);
            } else if (!ere_ && (ahead("\\+") || ahead("\\?"))) {
                op = static_cast<unsigned char>(p_[at_ + 1]);
                at_ += 2;
            } else {
                break;
            }
        }
        Node r{!many ? Op::Opt : !zero ? Op::Plus : Op::Star};
        if (operand >= 0)
            r.kids.push_back(operand);
        put_last(seq, t_.add(r));
        return true;
    }

    // An interval whose { stands at brace; false when it falls back to
    // text (the cursor is then just past the {).
    bool count(Node &seq, size_t brace)
    {
        auto number = [&](int *v) {
            while (at_ < p_.size() && isdigit(static_cast<unsigned char>(p_[at_])))
                *v = (*v < 0 ? 0 : *v) * 10 + (p_[at_++] - '0');
        };
        int lo = -1, hi = -1;
        number(&lo);
        if (ahead(",")) {
            ++at_;
            number(&hi);
            if (hi < 0)
                hi = 32767;
        } else {
            hi = lo;
        }
        const char *closing = ere_ ? "}" : "\\}";
        const int operand = seq.kids.empty() ? -1 : seq.kids.back();
        if (lo < 0 || !ahead(closing) || (!ere_ && empty_operand(operand))) {
            at_ = brace + (ere_ ? 1 : 2);
            return false;
        }
        at_ += strlen(closing);
        Node r{Op::Count};
        r.lo = lo;
        r.hi = hi;
        if (operand >= 0)
            r.kids.push_back(operand);
        put_last(seq, t_.add(r));
        return true;
    }

    static void put_last(Node &seq, int x)
    {
        if (seq.kids.empty())
            seq.kids.push_back(x);
        else
            seq.kids.back() = x;
    }
};

// ---- the oracle -----------------------------------------------------------------

using Ends = uint32_t; // a set of positions 0..31

struct Oracle {
    const Tree &t;
    const std::string &s;
    bool newline, notbol, noteol;
    int n;
    std::map<long, Ends> ends_memo;
    std::map<long, bool> fits_memo;
    // Set when the library's way of counting finds no way of matching a
    // repetition's stretch that another way covers: then there is no first
    // way to take the groups from.
    bool unordered = false;

    Oracle(const Tree &tree, const std::string &subject, bool nl, bool nb, bool ne)
        : t(tree), s(subject), newline(nl), notbol(nb), noteol(ne),
          n(static_cast<int>(subject.size()))
    {
    }

    const Node &node(int x) const { return t.nodes[static_cast<size_t>(x)]; }

    static bool word(unsigned char c) { return isalnum(c) || c == '_'; }

    bool holds(int context, int p) const
    {
        const bool before =
            p > 0 && word(static_cast<unsigned char>(s[static_cast<size_t>(p - 1)]));
        const bool after = p < n && word(static_cast<unsigned char>(s[static_cast<size_t>(p)]));
        switch (context) {
        case '^':
            return (p == 0 && !notbol) ||
                   (p > 0 && newline && s[static_cast<size_t>(p - 1)] == '\n');
        case '$':
            return (p == n && !noteol) || (p < n && newline && s[static_cast<size_t>(p)] == '\n');
        case '<':
            return after && !before;
        case '>':
            return before && !after;
        case 'b':
            return before != after;
        default:
            return before == after; // B
        }
    }

    // Every q such that some way of matching x covers p..q.
    Ends ends(int x, int p)
    {
        if (x < 0)
            return Ends{1} << p;
        const long key = (long)x * 64 + p;
        auto it = ends_memo.find(key);
        if (it != ends_memo.end())
            return it->second;
        const Node &nd = node(x);
        auto step = [&](Ends from) { return through(nd.kids.empty() ? -1 : nd.kids[0], from); };
        auto closure = [&](Ends e) {
            for (Ends more = step(e) | e; more != e; more = step(e) | e)
                e = more;
            return e;
        };
        Ends out = 0;
        const Ends here = Ends{1} << p;
        switch (nd.op) {
        case Op::Set:
            if (p < n && nd.set.test(static_cast<unsigned char>(s[static_cast<size_t>(p)])))
                out = Ends{1} << (p + 1);
            break;
        case Op::Context:
            out = holds(nd.context, p) ? here : 0;
            break;
        case Op::Group:
        case Op::Opt:
            out = step(here) | (nd.op == Op::Opt || nd.kids.empty() ? here : 0);
            break;
        case Op::Seq:
            out = here;
            for (int k : nd.kids)
                out = through(k, out);
            break;
        case Op::Alt:
            for (int k : nd.kids)
                out |= ends(k, p);
            break;
        case Op::Star:
            out = closure(here);
            break;
        case Op::Plus:
            out = closure(step(here));
            break;
        case Op::Count: {
            // Beyond lo + n iterations a way of matching has empty ones it
            // can drop.
            Ends e = here;
            for (int k = 0; k <= nd.hi && k <= nd.lo + n; ++k) {
                if (k >= nd.lo)
                    out |= e;
                e = step(e);
            }
            break;
        }
        }
        ends_memo[key] = out;
        return out;
    }

    // Every q that x reaches from some position of from.
    Ends through(int x, Ends from)
    {
        Ends to = 0;
        for (int m = 0; m <= n; ++m)
            if (from >> m & 1)
                to |= ends(x, m);
        return to;
    }

    bool covers(int x, int p, int q) { return ends(x, p) >> q & 1; }

    // ---- the library's order, for the groups ----

    // Whether repetition x, r iterations made, matches p..v in the
    // library's way of counting: iterations of a byte or more, empty ones
    // where the stretch left is empty and, for a count, while two or more
    // short of the minimum (the library takes those only where the operand
    // needs a context to match the empty text, which leaves the first way
    // the same); a rest of the repetition has an iteration.
    bool rest_fits(int x, int r, int p, int v, bool rest)
    {
        const long key = (((long)x * 64 + r) * 64 + p) * 64 * 2 + v * 2 + rest;
        auto it = fits_memo.find(key);
        if (it != fits_memo.end())
            return it->second;
        const Node &nd = node(x);
        const int c = nd.kids.empty() ? -1 : nd.kids[0];
        const bool counted = nd.op == Op::Count;
        bool fits = false;
        if (counted && r >= nd.hi) {
            fits = p == v && !rest;
        } else {
            const bool completes = !counted || r + 1 >= nd.lo;
            const int lowest = p == v || !completes ? p : p + 1;
            for (int m = v; m >= lowest && !fits; --m)
                fits = covers(c, p, m) &&
                       ((m == v && completes) || rest_fits(x, counted ? r + 1 : 0, m, v, true));
            if (!fits && p == v && !rest)
                fits = nd.op == Op::Star || (counted && r >= nd.lo);
        }
        fits_memo[key] = fits;
        return fits;
    }

    // The first split m of repetition x over p..v in the library's order,
    // -1 for zero iterations.
    int first_iteration(int x, int r, int p, int v)
    {
        const Node &nd = node(x);
        const int c = nd.kids.empty() ? -1 : nd.kids[0];
        const bool counted = nd.op == Op::Count;
        if (counted && r >= nd.hi)
            return -1;
        const bool completes = !counted || r + 1 >= nd.lo;
        const int lowest = p == v || !completes ? p : p + 1;
        for (int m = v; m >= lowest; --m)
            if (covers(c, p, m) &&
                ((m == v && completes) || rest_fits(x, counted ? r + 1 : 0, m, v, true)))
                return m;
        return -1;
    }

    // Writes the groups of the first way x matches p..v (which it does).
    void solve(int x, int p, int v, std::vector<int> &so, std::vector<int> &eo, int r = 0,
               bool rest = false)
    {
        if (x < 0)
            return;
        const Node &nd = node(x);
        switch (nd.op) {
        case Op::Set:
        case Op::Context:
            return;
        case Op::Group:
            if (!nd.kids.empty())
                solve(nd.kids[0], p, v, so, eo);
            so[static_cast<size_t>(nd.group)] = p;
            eo[static_cast<size_t>(nd.group)] = v;
            return;
        case Op::Alt:
            for (int k : nd.kids)
                if (covers(k, p, v)) {
                    solve(k, p, v, so, eo);
                    return;
                }
            return;
        case Op::Opt:
            if (covers(nd.kids[0], p, v))
                solve(nd.kids[0], p, v, so, eo);
            return;
        case Op::Seq: {
            int from = p;
            for (size_t i = 0; i < nd.kids.size(); ++i) {
                int m = v;
                for (; m > from; --m)
                    if (covers(nd.kids[i], from, m) && seq_covers(nd, i + 1, m, v))
                        break;
                solve(nd.kids[i], from, m, so, eo);
                from = m;
            }
            return;
        }
        default: {
            if (!rest_fits(x, r, p, v, rest)) {
                unordered = true;
                return;
            }
            const int m = first_iteration(x, r, p, v);
            if (m < 0)
                return; /* zero iterations */
            const int c = nd.kids.empty() ? -1 : nd.kids[0];
            solve(c, p, m, so, eo);
            const bool completes = nd.op != Op::Count || r + 1 >= nd.lo;
            if (!(m == v && completes))
                solve(x, m, v, so, eo, nd.op == Op::Count ? r + 1 : 0, true);
            return;
        }
        }
    }

    bool seq_covers(const Node &seq, size_t from, int p, int v)
    {
        Ends e = Ends{1} << p;
        for (size_t i = from; i < seq.kids.size(); ++i)
            e = through(seq.kids[i], e);
        return e >> v & 1;
    }
};

// ---- the comparison -------------------------------------------------------------

std::string quoted(const std::string &s)
{
    std::string q = "\"";
    for (char c : s)
        q += c == '\n'               ? std::string("\\n")
             : c == '"' || c == '\\' ? std::string("\\") + c
                                     : std::string(1, c);
    return q + "\"";
}

std::string flag_names(int cflags, int eflags)
{
    std::string f = cflags & ZQ_REG_EXTENDED ? "REG_EXTENDED" : "basic";
    if (cflags & ZQ_REG_NEWLINE)
        f += "|REG_NEWLINE";
    if (eflags & ZQ_REG_NOTBOL)
        f += ", REG_NOTBOL";
    if (eflags & ZQ_REG_NOTEOL)
        f += ", REG_NOTEOL";
    return f;
}

std::string show(int rc, const std::vector<int> &so, const std::vector<int> &eo, size_t count)
{
    if (rc != 0)
        return "no match";
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += "(" + std::to_string(so[i]) + "," + std::to_string(eo[i]) + ")";
    return out;
}

long env_long(const char *name, long fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 0) : fallback;
}

TEST(Oracle, EveryWayOfMatchingAgreesWithRegexec)
{
    const long cases = env_long("ZQ_ORACLE_CASES", 40000);
    Rng rng(static_cast<uint64_t>(env_long("ZQ_ORACLE_SEED", 20270103)));
    long done = 0, matched = 0, failures = 0, unknown = 0;
    while (done < cases) {
        const bool ere = rng.below(2) == 0;
        Writer w{rng, ere};
        const std::string pattern = w.alternation(0);
        const int cflags = (ere ? ZQ_REG_EXTENDED : 0) | (rng.below(4) == 0 ? ZQ_REG_NEWLINE : 0);
        const bool newline = (cflags & ZQ_REG_NEWLINE) != 0;
        Tree tree;
        Reader(pattern, ere, newline, tree).read();
        if (!tree.ok)
            continue;
        zqtest::Compiled re(pattern, cflags);
        ASSERT_EQ(re.rc, 0) << quoted(pattern) << " " << flag_names(cflags, 0);
        ASSERT_EQ(re.re.re_nsub, static_cast<size_t>(tree.groups) + 1) << quoted(pattern);
        const size_t regs = re.re.re_nsub;
        for (int k = 0; k < 4 && done < cases; ++k, ++done) {
            const std::string subject = random_subject(rng);
            const int eflags =
                (rng.below(5) == 0 ? ZQ_REG_NOTBOL : 0) | (rng.below(5) == 0 ? ZQ_REG_NOTEOL : 0);
            Oracle o(tree, subject, newline, eflags & ZQ_REG_NOTBOL, eflags & ZQ_REG_NOTEOL);
            const int n = static_cast<int>(subject.size());
            std::vector<int> so(regs, -1), eo(regs, -1);
            int want = 1;
            for (int p = 0; p <= n && want; ++p)
                for (int q = n; q >= p && want; --q)
                    if (o.covers(tree.root, p, q)) {
                        want = 0;
                        so[0] = p;
                        eo[0] = q;
                    }
            bool groups_known = true;
            if (want == 0) {
                ++matched;
                o.solve(tree.root, so[0], eo[0], so, eo);
                groups_known = !o.unordered;
                unknown += !groups_known;
            }
            auto report = [&](const std::string &how, const std::string &got,
                              const std::string &expected) {
                if (++failures <= 20)
                    ADD_FAILURE() << quoted(pattern) << " on " << quoted(subject) << ", "
                                  << flag_names(cflags, eflags) << ", " << how << ": regexec gives "
                                  << got << ", every way of matching gives " << expected;
            };
            for (int speed = 1; speed >= 0; --speed) {
                if (speed == 0 && done % 4 != 0)
                    break;
                zqtest::SpeedPaths mode(speed);
                const std::string path = speed ? "" : " without the shortcuts";
                const int rc0 = zq_posix_regnexec(&re.re, n, subject.data(), 0, nullptr, eflags);
                if ((rc0 == 0) != (want == 0))
                    report("nmatch 0" + path, rc0 == 0 ? "a match" : "no match",
                           want == 0 ? "a match" : "no match");
                zqtest::Register one{-7, -7};
                const int rc1 = zq_posix_regnexec(&re.re, n, subject.data(), 1, &one, eflags);
                std::vector<int> got_so(regs, -1), got_eo(regs, -1);
                got_so[0] = one.rm_so;
                got_eo[0] = one.rm_eo;
                if (show(rc1, got_so, got_eo, 1) != show(want, so, eo, 1))
                    report("nmatch 1" + path, show(rc1, got_so, got_eo, 1), show(want, so, eo, 1));
                std::vector<zqtest::Register> all(regs, zqtest::Register{-7, -7});
                const int rcn =
                    zq_posix_regnexec(&re.re, n, subject.data(), regs, all.data(), eflags);
                for (size_t i = 0; i < regs; ++i) {
                    got_so[i] = all[i].rm_so;
                    got_eo[i] = all[i].rm_eo;
                }
                const size_t shown = groups_known ? regs : 1;
                if (show(rcn, got_so, got_eo, shown) != show(want, so, eo, shown))
                    report("every register" + path, show(rcn, got_so, got_eo, regs),
                           show(want, so, eo, shown));
            }
        }
    }
    EXPECT_EQ(failures, 0) << "of " << done << " cases (" << matched << " matching)";
    // The library's way of counting empty iterations reaches every stretch
    // that some way of matching covers.
    EXPECT_EQ(unknown, 0);
    EXPECT_GT(matched, done / 10);
}

} // namespace
