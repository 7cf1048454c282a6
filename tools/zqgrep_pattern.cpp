// SPDX-License-Identifier: MIT
/*
 * zqgrep_pattern.cpp - the patterns of zqgrep: compiled one by one (so
 * that each keeps its own meaning and error), then joined at the level of
 * the syntax tree into as few searches as possible, with -x and -w folded
 * in; and the tests of lines and the matches shown.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <zq.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "zqgrep.h"

namespace zqgrep
{

pattern_set patterns;

namespace
{

bool word_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/* A fixed string as a basic pattern: only these bytes are special there. */
std::string quote_fixed(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c != '\0' && std::strchr("\\.[*^$", c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

/* Lines are searched many at a time: newline ends them.  NUL-ended lines
 * hold newlines as ordinary bytes, and the dumps show patterns as written. */
bool many_lines()
{
    return !opt.null_data && !opt.dump_tree && !opt.dump_nfa && !opt.dump_plan;
}

zq::compile_flags compile_flags()
{
    zq::compile_flags flags = zq::basic;
    if (opt.extended && !opt.fixed)
        flags |= zq::extended;
    if (opt.icase)
        flags |= zq::icase;
    if (many_lines())
        flags |= zq::newline;
    if (opt.utf8)
        flags |= zq::utf8;
    return flags;
}

/* Visits every node of a tree once per reference, with a heap stack
 * (trees can be long chains). */
template <class Visit> void walk(zq_rexp_node_t *root, Visit visit)
{
    std::vector<zq_rexp_node_t *> todo;
    if (root != nullptr)
        todo.push_back(root);
    while (!todo.empty()) {
        zq_rexp_node_t *n = todo.back();
        todo.pop_back();
        visit(n);
        if (n->left != nullptr)
            todo.push_back(n->left);
        if (n->right != nullptr)
            todo.push_back(n->right);
    }
}

bool has_back_reference(zq_rexp_node_t *root)
{
    bool found = false;
    walk(root, [&](zq_rexp_node_t *n) {
        if (n->type == r_conext && n->iv >= '1' && n->iv <= '9')
            found = true;
    });
    return found;
}

/* Makes a freshly parsed tree mean on a stretch of many lines what it
 * means on one line alone: no set holds the end of line (a match never
 * runs into the next line), and the buffer edges \` and \' are the line's
 * edges.  Changing every set is safe: each node owns its set. */
void fit_to_lines(zq_rexp_node_t *root)
{
    walk(root, [](zq_rexp_node_t *n) {
        if (n->type == r_cset && n->cset != nullptr && many_lines())
            n->cset['\n' / 32] &= ~(zq_subset_t{1} << ('\n' % 32));
        if (n->type == r_conext && n->iv == '`')
            n->iv = '^';
        if (n->type == r_conext && n->iv == '\'')
            n->iv = '$';
    });
}

zq_rexp_node_t *checked(zq_rexp_node_t *n)
{
    if (n == nullptr)
        out_of_memory();
    return n;
}

zq_rexp_node_t *join(zq_rexp_node_type_t type, zq_rexp_node_t *a, zq_rexp_node_t *b)
{
    return checked(zq_mk_r_binop(type, a, b));
}

zq_rexp_node_t *context(int c)
{
    return checked(zq_mk_r_int(r_conext, c));
}

/* A non-word byte that can stand beside a word match: any but the word
 * bytes and the end of line.  In UTF-8 mode every byte above ASCII is
 * taken: the wrapped pattern then finds the lines that may hold a word
 * match, and the characters beside the match decide. */
zq_rexp_node_t *non_word()
{
    zq_bitset_t set = zq_cset(256);
    if (set == nullptr)
        out_of_memory();
    zq_bitset_universe(256, set);
    for (int c = 0; c < 256; ++c)
        if (word_byte(static_cast<unsigned char>(c)) || (c == '\n' && many_lines()))
            set[c / 32] &= ~(zq_subset_t{1} << (c % 32));
    zq_rexp_node_t *n = zq_mk_r_cset(r_cset, 256, set);
    if (n == nullptr) {
        zq_free_cset(set);
        out_of_memory();
    }
    return n;
}

/* -x: ^T$.  -w: (^|W)T(W|$) with W a non-word byte; the bytes beside the
 * match are part of it, which only tells whether a line holds one (the
 * matches shown are found on the bare patterns).  No group is added, so
 * back references keep their numbers. */
zq_rexp_node_t *wrap_for_lines(zq_rexp_node_t *tree)
{
    if (opt.whole_line)
        return join(r_concat, context('^'), join(r_concat, tree, context('$')));
    if (opt.whole_word) {
        zq_rexp_node_t *before = join(r_alternate, context('^'), non_word());
        zq_rexp_node_t *after = join(r_alternate, non_word(), context('$'));
        return join(r_concat, before, join(r_concat, tree, after));
    }
    return tree;
}

/* One alternation of the trees, balanced so that its depth grows with the
 * logarithm of the count. */
zq_rexp_node_t *alternation(std::vector<zq_rexp_node_t *> trees)
{
    if (trees.empty())
        return nullptr;
    while (trees.size() > 1) {
        std::vector<zq_rexp_node_t *> pairs;
        for (std::size_t i = 0; i + 1 < trees.size(); i += 2)
            pairs.push_back(join(r_alternate, trees[i], trees[i + 1]));
        if (trees.size() % 2 != 0)
            pairs.push_back(trees.back());
        trees.swap(pairs);
    }
    return trees.front();
}

/* A byte after which a long line is cut: one that no match holds, and
 * neither a word byte (the contexts after it are then those after the
 * start of a text) nor the end of line. */
bool cuts_after(unsigned char c)
{
    // (In UTF-8 mode a byte above ASCII may be in the middle of a character.)
    return !patterns.holds[c] && !word_byte(c) && c != '\n' && !(opt.utf8 && c >= 0x80);
}

std::size_t sum(std::size_t a, std::size_t b)
{
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

/* The most bytes a match of the tree spans, SIZE_MAX without a bound;
 * walked after the children with a heap stack. */
std::size_t longest_match(zq_rexp_node_t *root)
{
    std::vector<std::pair<zq_rexp_node_t *, bool>> todo{{root, false}};
    std::vector<std::size_t> done;
    while (!todo.empty()) {
        auto [n, children_done] = todo.back();
        todo.pop_back();
        if (n == nullptr || n->type == r_cset || n->type == r_conext) {
            bool back_reference = n != nullptr && n->type == r_conext && n->iv >= '1' && n->iv <= '9';
            done.push_back(n == nullptr ? 0 : n->type == r_cset ? 1 : back_reference ? SIZE_MAX : 0);
            continue;
        }
        bool binary = n->type == r_concat || n->type == r_alternate;
        if (!children_done) {
            todo.push_back({n, true});
            if (binary)
                todo.push_back({n->right, false});
            todo.push_back({n->left, false});
            continue;
        }
        std::size_t right = 0;
        if (binary) {
            right = done.back();
            done.pop_back();
        }
        std::size_t &left = done.back();
        switch (n->type) {
        case r_concat: left = sum(left, right); break;
        case r_alternate: left = std::max(left, right); break;
        case r_star:
        case r_plus: left = left == 0 ? 0 : SIZE_MAX; break;
        case r_interval:
            if (n->iv2 <= 0)
                left = 0;
            else if (n->iv2 >= 32767 || left > SIZE_MAX / static_cast<std::size_t>(n->iv2))
                left = left == 0 ? 0 : SIZE_MAX;
            else
                left *= static_cast<std::size_t>(n->iv2);
            break;
        default: break; // r_opt, r_parens: as the child
        }
    }
    return done.back();
}

/* Rebuilds every run of concatenations as one chain nested to the right,
 * as a parse in byte mode leaves it: in UTF-8 mode each character is a
 * chain of its own inside the sequence, and the library finds the literals
 * of the flat chain faster.  Nodes held twice are read, never changed.
 * Takes the tree's reference and gives back the new tree's. */
zq_rexp_node_t *rechain(zq_rexp_node_t *root)
{
    std::vector<zq_rexp_node_t **> slots{&root};
    std::vector<zq_rexp_node_t *> items, todo;
    while (!slots.empty()) {
        zq_rexp_node_t **slot = slots.back();
        slots.pop_back();
        zq_rexp_node_t *n = *slot;
        if (n == nullptr || n->refs > 1)
            continue;
        if (n->type == r_concat) {
            items.clear();
            todo.assign(1, n);
            bool nested = false;
            while (!todo.empty()) {
                zq_rexp_node_t *m = todo.back();
                todo.pop_back();
                if (m->type != r_concat || m->left == nullptr || m->right == nullptr) {
                    items.push_back(m);
                    continue;
                }
                nested = nested || m->left->type == r_concat;
                todo.push_back(m->right);
                todo.push_back(m->left);
            }
            if (nested) {
                zq_rexp_node_t *chain = zq_save_rexp(items.back());
                for (std::size_t i = items.size() - 1; i-- > 0;)
                    chain = join(r_concat, zq_save_rexp(items[i]), chain);
                zq_free_rexp(n);
                *slot = n = chain;
            }
        }
        if (n->left != nullptr)
            slots.push_back(&n->left);
        if (n->right != nullptr)
            slots.push_back(&n->right);
    }
    return root;
}

/* A record around a tree of ours (the reference is taken over), made as
 * regcomp makes one, handed to a zq::regex. */
zq::regex make_regex(zq_rexp_node_t *root)
{
    if (opt.utf8)
        root = rechain(root);
    zq::compile_flags flags = compile_flags();
    regex_t re;
    // The empty pattern under the same flags gives the record (case
    // folding is the parser's alone, and it is done; but in UTF-8 mode
    // back references compare folded characters under it).
    int record_flags = static_cast<int>(flags);
    if (!opt.utf8)
        record_flags &= ~static_cast<int>(zq::icase);
    if (regcomp(&re, "", record_flags) != 0) {
        zq_free_rexp(root);
        out_of_memory();
    }
    zq_free_rexp(re.tree);
    re.tree = root;
    re.re_nsub = 1;
    if (zq_posix_analyze_rexp(&re.group_nodes, &re.re_nsub, root, 0) < 0) {
        regfree(&re);
        out_of_memory();
    }
    zq_fill_in_fastmap(256, re.fastmap, root);
    re.anchored = zq_is_anchored_p(root) ? 1 : 0;
    zq::regex out = zq::regex::adopt(re, flags);
    if (!out.valid())
        out_of_memory();
    return out;
}

zq_rexp_node_t *copy(zq_rexp_node_t *tree)
{
    if (tree == nullptr)
        return nullptr;
    return checked(zq_copy_rexp(256, tree));
}

/* ------------------------------------------------------------------ */
/* -w on the matches shown                                             */
/* ------------------------------------------------------------------ */

bool word_edges(std::string_view line, std::size_t start, std::size_t length)
{
    return !word_before(line, start) && !word_at(line, start + length);
}

int search(const zq::regex &re, std::string_view line, std::size_t from, zq::match &m,
           zq::match_flags flags = zq::match_default)
{
    int rc = re.search(line, from, m, flags);
    if (rc != 0 && rc != REG_NOMATCH)
        out_of_memory();
    return rc;
}

/* The first match at or after `from` that has no word byte beside it: at
 * each start the longest match first, then shorter ones at the same start
 * (found with the line cut short before the longer one's end, and not
 * ending a line there), then the later starts. */
bool next_word_match(const zq::regex &re, std::string_view line, std::size_t from, zq::match &out)
{
    zq::match m;
    if (search(re, line, from, m) != 0)
        return false;
    std::size_t start = static_cast<std::size_t>(m.position());
    std::size_t length = static_cast<std::size_t>(m.length());
    for (;;) {
        if (word_edges(line, start, length)) {
            out = m;
            return true;
        }
        if (length > 0) {
            zq::match shorter;
            if (search(re, line.substr(0, start + length - 1), start, shorter, zq::noteol) == 0 &&
                shorter.position() == static_cast<std::ptrdiff_t>(start) && shorter.length() > 0) {
                length = static_cast<std::size_t>(shorter.length());
                m = shorter;
                continue;
            }
        }
        if (start + 1 > line.size() || search(re, line, next_char(line, start), m) != 0)
            return false;
        start = static_cast<std::size_t>(m.position());
        length = static_cast<std::size_t>(m.length());
    }
}

} // namespace

/* ------------------------------------------------------------------ */
/* Compiling                                                           */
/* ------------------------------------------------------------------ */

/* The shapes of block_searcher's own searches, from the patterns as
 * written: "^$" means the empty line in both dialects, as the empty
 * pattern does under -x; a plain string is one without a special byte. */
void find_shapes(const std::vector<std::string> &texts)
{
    if (texts.empty() || opt.whole_word || !many_lines())
        return;
    patterns.empty_lines = std::all_of(texts.begin(), texts.end(), [](const std::string &t) {
        return (!opt.fixed && t == "^$") || (opt.whole_line && t.empty());
    });
    // A plain string found by its first two bytes is found faster than
    // by the library's search, which also works out where each match
    // ends: files dense with matches gain most.
    const std::string &t = texts.front();
    const char *special = opt.fixed ? "" : opt.extended ? "\\.[*^$+?{}()|" : "\\.[*^$";
    if (texts.size() == 1 && !t.empty() && !opt.icase && !opt.whole_line &&
        t.find_first_of(special, 0, std::strlen(special) + 1) == std::string::npos &&
        t.find('\n') == std::string::npos)
        patterns.plain = t;
}

bool compile_patterns(const std::vector<std::string> &texts,
                      const std::function<std::string(std::size_t)> &origin)
{
    zq::compile_flags flags = compile_flags();
    // Only the trees are kept: a record for each of many thousand words
    // would cost more than the words.  Null where a tree has been taken.
    std::vector<zq_rexp_node_t *> parsed;
    auto release = [&] {
        for (zq_rexp_node_t *tree : parsed)
            zq_free_rexp(tree);
    };
    // Many fixed strings are parsed as one alternation: one parse, and the
    // parser shares the node of each byte among all the words.  Not under
    // -x or -w, whose wrapped list the set of literals does not take: the
    // automaton of shared nodes is slower there.
    std::vector<std::string> one;
    bool quoted = false;
    if (opt.fixed && texts.size() > 1 && !opt.groups && !opt.dump_tree && !opt.dump_nfa &&
        !opt.whole_line && !opt.whole_word &&
        std::none_of(texts.begin(), texts.end(), [](const std::string &t) {
            return t.empty() || t.find('\0') != std::string::npos;
        })) {
        one.emplace_back();
        for (const std::string &t : texts)
            one.back() += (one.back().empty() ? "" : "\\|") + quote_fixed(t);
        quoted = true;
    }
    const std::vector<std::string> &list = quoted ? one : texts;
    parsed.reserve(list.size());
    for (const std::string &given : list) {
        std::string text = opt.fixed && !quoted ? quote_fixed(given) : given;
        regex_t re;
        int rc = REG_BADPAT; // a NUL cannot reach regcomp
        if (text.find('\0') == std::string::npos) {
            rc = regcomp(&re, text.c_str(), static_cast<int>(flags));
            if (rc != 0)
                regfree(&re);
        }
        if (rc != 0) {
            release();
            if (rc == REG_ESPACE)
                out_of_memory();
            warn(origin(parsed.size()) + zq::error_message(rc));
            return false;
        }
        zq_rexp_node_t *tree = re.tree;
        re.tree = nullptr;
        regfree(&re);
        // A fixed string holds no end of line, edge nor back reference.
        if (!opt.fixed)
            fit_to_lines(tree);
        parsed.push_back(tree);
    }
    patterns.none = parsed.empty();
    find_shapes(texts);
    zq_subset_t holds[256 / 32] = {};
    for (zq_rexp_node_t *tree : parsed) {
        patterns.longest = std::max(patterns.longest, longest_match(tree));
        walk(tree, [&](zq_rexp_node_t *n) {
            if (n->type == r_cset && n->cset != nullptr)
                for (int w = 0; w < 256 / 32; ++w)
                    holds[w] |= n->cset[w];
        });
    }
    for (int c = 0; c < 256; ++c)
        patterns.holds[c] = (holds[c / 32] >> (c % 32)) & 1;
    if (opt.whole_word && !opt.whole_line) {
        patterns.longest = sum(patterns.longest, 2); // the bytes beside the word
        // In UTF-8 mode lines are tested whole, by character.
        if (opt.utf8)
            patterns.longest = SIZE_MAX;
        for (int c = 0; c < 256; ++c)
            if (!word_byte(static_cast<unsigned char>(c)))
                patterns.holds[c] = true;
    }
    for (int c = 0; c < 256; ++c)
        if (cuts_after(static_cast<unsigned char>(c)))
            patterns.can_cut = true;

    if (opt.dump_tree || opt.dump_nfa || opt.dump_plan) {
        for (zq_rexp_node_t *tree : parsed)
            patterns.dump.push_back(make_regex(wrap_for_lines(copy(tree))));
        release();
        return true;
    }

    // Patterns with back references are searched each on its own; the
    // others share one search, unless --groups wants each one's registers.
    std::vector<zq_rexp_node_t *> shared;
    for (zq_rexp_node_t *&tree : parsed) {
        if (opt.groups || (!opt.fixed && has_back_reference(tree))) {
            patterns.select.push_back(make_regex(wrap_for_lines(copy(tree))));
            if (opt.whole_word && !opt.whole_line)
                patterns.show.push_back(make_regex(copy(tree)));
        } else {
            shared.push_back(tree);
            tree = nullptr;
        }
    }
    release();
    // All in one search.
    if (!shared.empty()) {
        std::vector<zq_rexp_node_t *> more;
        if (opt.whole_word && !opt.whole_line)
            for (zq_rexp_node_t *tree : shared)
                more.push_back(copy(tree));
        zq::regex select_shared = make_regex(wrap_for_lines(alternation(std::move(shared))));
        // The shared searches go first: they are the ones most lines meet.
        patterns.select.insert(patterns.select.begin(), std::move(select_shared));
        if (!more.empty())
            patterns.show.insert(patterns.show.begin(), make_regex(alternation(std::move(more))));
    }
    return true;
}

/* ------------------------------------------------------------------ */
/* Matching                                                            */
/* ------------------------------------------------------------------ */

bool line_mode()
{
    return opt.null_data;
}

namespace
{

/* Leftmost match of one record in bytes [from, size) of data, from being
 * the start of a line; -1 when there is none. */
std::ptrdiff_t first_in(const zq::regex &re, const char *data, std::size_t size, std::size_t from)
{
    if (size - from > static_cast<std::size_t>(INT32_MAX))
        out_of_memory();
    regmatch_t m;
    int rc = regnexec(re.native_handle(), static_cast<int>(size - from), data + from, 1, &m, 0);
    if (rc == REG_NOMATCH)
        return -1;
    if (rc != 0)
        out_of_memory();
    return static_cast<std::ptrdiff_t>(from) + m.rm_so;
}

/* The first match of select record i at or after from, as a position on
 * the line it selects.  Under -w the bare pattern is searched first: its
 * leftmost match, when no word byte stands beside it, is on the first line
 * the wrapped pattern selects (a match of that on an earlier line would
 * hold an earlier match of the bare one).  Only when it fails the test
 * does the wrapped pattern, whose contexts cost more to judge, go on from
 * that line. */
std::ptrdiff_t first_selected(std::size_t i, const char *data, std::size_t size, std::size_t from)
{
    const bool words = opt.whole_word && !opt.whole_line && many_lines() &&
                       patterns.show.size() == patterns.select.size();
    if (!words)
        return first_in(patterns.select[i], data, size, from);
    if (size - from > static_cast<std::size_t>(INT32_MAX))
        out_of_memory();
    regmatch_t m;
    int rc = regnexec(patterns.show[i].native_handle(), static_cast<int>(size - from), data + from,
                      1, &m, 0);
    if (rc == REG_NOMATCH)
        return -1;
    if (rc != 0)
        out_of_memory();
    const std::size_t start = from + static_cast<std::size_t>(m.rm_so);
    const std::size_t end = from + static_cast<std::size_t>(m.rm_eo);
    if (word_edges(std::string_view(data + from, size - from), start - from, end - start))
        return static_cast<std::ptrdiff_t>(start);
    std::size_t line = start;
    while (line > from && data[line - 1] != '\n')
        --line;
    for (;;) {
        std::ptrdiff_t at = first_in(patterns.select[i], data, size, line);
        if (at < 0 || !opt.utf8)
            return at;
        // The wrapped pattern takes any byte above ASCII for a non-word
        // character: its line is searched again, by character.
        line = static_cast<std::size_t>(at);
        while (line > from && data[line - 1] != '\n')
            --line;
        const void *nl = std::memchr(data + at, '\n', size - static_cast<std::size_t>(at));
        std::size_t line_end =
            nl == nullptr ? size : static_cast<std::size_t>(static_cast<const char *>(nl) - data);
        zq::match wm;
        std::string_view text(data + line, line_end - line);
        if (next_word_match(patterns.show[i], text, 0, wm))
            return at;
        if (line_end >= size)
            return -1;
        line = line_end + 1;
    }
}

} // namespace

void block_searcher::reset()
{
    next.assign(patterns.select.size(), unknown);
}

namespace
{

/* The first place in [p, end) where bytes a and b stand in a row, or
 * null: sixteen places at a time, which memmem does not do for so short
 * a needle. */
const char *find_pair(const char *p, const char *end, char a, char b)
{
#ifdef __SSE2__
    const __m128i first = _mm_set1_epi8(a);
    const __m128i second = _mm_set1_epi8(b);
    for (; end - p >= 17; p += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        int hits = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, first), _mm_cmpeq_epi8(y, second)));
        if (hits != 0)
            return p + __builtin_ctz(static_cast<unsigned>(hits));
    }
#endif
    for (; end - p >= 2; ++p)
        if (p[0] == a && p[1] == b)
            return p;
    return nullptr;
}

/* The first place of the plain string s in [p, end), or null. */
const char *find_plain(const char *p, const char *end, const std::string &s)
{
    if (s.size() == 1)
        return static_cast<const char *>(std::memchr(p, s[0], static_cast<std::size_t>(end - p)));
    while ((p = find_pair(p, end, s[0], s[1])) != nullptr) {
        if (static_cast<std::size_t>(end - p) < s.size())
            return nullptr;
        if (std::memcmp(p + 2, s.data() + 2, s.size() - 2) == 0)
            return p;
        ++p;
    }
    return nullptr;
}

} // namespace

std::size_t block_searcher::find(const char *data, std::size_t size, std::size_t from)
{
    if (!patterns.plain.empty()) {
        const char *at = find_plain(data + from, data + size, patterns.plain);
        return at == nullptr ? npos : static_cast<std::size_t>(at - data);
    }
    if (patterns.empty_lines) {
        // The line at from, one after two line ends in a row, or the last.
        if (from == size || data[from] == '\n')
            return from;
        const char *at = find_pair(data + from, data + size, '\n', '\n');
        if (at != nullptr)
            return static_cast<std::size_t>(at - data) + 1;
        return data[size - 1] == '\n' ? size : npos;
    }
    if (patterns.select.size() == 1) {
        std::ptrdiff_t at = first_selected(0, data, size, from);
        return at < 0 ? npos : static_cast<std::size_t>(at);
    }
    // A record's next match stays its leftmost while the search starts at
    // a line that does not come after the match's own line.
    std::size_t best = npos;
    for (std::size_t i = 0; i < patterns.select.size(); ++i) {
        std::ptrdiff_t &at = next[i];
        if (at == none)
            continue;
        if (at == unknown || static_cast<std::size_t>(at) < from)
            at = first_selected(i, data, size, from);
        if (at < 0) {
            at = none;
            continue;
        }
        best = std::min(best, static_cast<std::size_t>(at));
    }
    return best;
}

bool line_matches(std::string_view line)
{
    const bool by_char = opt.utf8 && opt.whole_word && !opt.whole_line;
    for (std::size_t i = 0; i < patterns.select.size(); ++i) {
        if (first_in(patterns.select[i], line.data(), line.size(), 0) < 0)
            continue;
        // In UTF-8 mode the wrapped pattern only finds the candidates of -w.
        zq::match m;
        if (!by_char || next_word_match(patterns.show[i], line, 0, m))
            return true;
    }
    return false;
}

int piece_has_match(std::string_view piece, std::size_t from, std::size_t fresh, bool ends_line,
                    std::size_t &resume)
{
    resume = piece.size();
    if (patterns.none)
        return 0;
    zq::match_flags flags = ends_line ? zq::match_default : zq::noteol;
    const bool cut = patterns.longest > piece_reach;
    std::size_t skip = 0;
    if (cut) {
        if (!ends_line) {
            // Cut after the last byte no match holds; none was in the
            // bytes kept from the last piece.
            std::size_t end = piece.size();
            fresh = std::max(fresh, from);
            while (end > fresh && !cuts_after(static_cast<unsigned char>(piece[end - 1])))
                --end;
            if (end == fresh) {
                resume = from;
                return 0;
            }
            piece = piece.substr(0, end);
            resume = end;
        }
        // A piece after a cut starts as a text does after a byte that is
        // not a word byte (one the search needs not be shown).
        if (from > 0) {
            skip = from;
            from = 0;
            flags |= zq::notbol;
        }
    }
    std::string_view view = piece.substr(skip);
    for (const zq::regex &re : patterns.select) {
        zq::match m;
        int rc = search(re, view, from, m, flags);
        std::size_t start;
        if (rc == 0) {
            start = skip + static_cast<std::size_t>(m.position());
            // At the piece's end the contexts are not known: the next piece
            // judges a match that reaches it.
            if (ends_line || start + static_cast<std::size_t>(m.length()) < piece.size())
                return 1;
        } else {
            if (ends_line || cut)
                continue;
            start = piece.size() - std::min(piece.size() - from, patterns.longest);
        }
        resume = std::min(resume, start);
    }
    return 0;
}

bool next_shown(std::string_view line, std::size_t from, zq::match &out)
{
    bool words = opt.whole_word && !opt.whole_line;
    const std::vector<zq::regex> &records = words ? patterns.show : patterns.select;
    bool found = false;
    zq::match m;
    for (const zq::regex &re : records) {
        bool hit = words ? next_word_match(re, line, from, m) : search(re, line, from, m) == 0;
        if (!hit)
            continue;
        if (!found || m.position() < out.position() ||
            (m.position() == out.position() && m.length() > out.length()))
            out = m;
        found = true;
    }
    return found;
}

bool first_match(std::string_view line, zq::match &out)
{
    return next_shown(line, 0, out);
}

} // namespace zqgrep
