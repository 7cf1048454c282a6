// SPDX-License-Identifier: MIT
/*
 * zqgrep - print the lines of files that match a pattern, with zqlib.
 *
 * The usual grep options, on the library's public interfaces only: lines are
 * searched through zq.hpp (regnexec on the line's bytes), -w and -x wrap the
 * parsed tree in the library's own context tests, and --dump-tree and
 * --dump-nfa print the pattern the way the library's debug printers do.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zq.h>
#include <zq.hpp>
#include <zqversion.h>

namespace
{

const char *const program = "zqgrep";
const char *const stdin_name = "(standard input)";

/* ------------------------------------------------------------------ */
/* Options                                                             */
/* ------------------------------------------------------------------ */

enum class listing { none, matching, nonmatching };

struct options {
    bool extended = false;
    bool fixed = false;
    bool icase = false;
    bool invert = false;
    bool whole_line = false;
    bool whole_word = false;
    bool count = false;
    listing list = listing::none;
    bool line_number = false;
    bool byte_offset = false;
    bool only_matching = false;
    int with_filename = -1; // -1: decided by the number of files
    bool quiet = false;
    bool no_messages = false;
    bool recursive = false;
    bool dereference = false;
    bool text = false;
    long long max_count = -1; // -1: no limit
    bool color = false;
    bool groups = false;
    bool dump_tree = false;
    bool dump_nfa = false;
};

/* Colours of GREP_COLORS, with its defaults. */
struct palette {
    std::string match = "01;31";
    std::string file = "35";
    std::string line = "32";
    std::string byte = "32";
    std::string separator = "36";
    bool erase = true; // append \33[K to every sequence
};

options opt;
palette colors;
std::vector<zq::regex> patterns;
bool any_selected = false;
bool had_error = false;

/* ------------------------------------------------------------------ */
/* Output                                                              */
/* ------------------------------------------------------------------ */

void put(std::string_view text)
{
    if (!text.empty())
        fwrite(text.data(), 1, text.size(), stdout);
}

/* text in the colour cap, or plain when colour is off or cap is empty. */
void put_colored(const std::string &cap, std::string_view text)
{
    if (!opt.color || cap.empty()) {
        put(text);
        return;
    }
    const char *erase = colors.erase ? "\33[K" : "";
    fprintf(stdout, "\33[%sm%s", cap.c_str(), erase);
    put(text);
    fprintf(stdout, "\33[m%s", erase);
}

void put_number(const std::string &cap, uintmax_t n)
{
    char text[32];
    int len = snprintf(text, sizeof text, "%" PRIuMAX, n);
    put_colored(cap, std::string_view(text, static_cast<std::size_t>(len)));
}

void put_separator()
{
    put_colored(colors.separator, ":");
}

void warn(const std::string &text)
{
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", program, text.c_str());
}

void file_error(const std::string &name, int err)
{
    had_error = true;
    if (!opt.no_messages)
        warn(name + ": " + strerror(err));
}

[[noreturn]] void finish(int status)
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: write error: %s\n", program, strerror(errno));
        std::_Exit(2);
    }
    patterns.clear();
    std::exit(status);
}

[[noreturn]] void out_of_memory()
{
    warn(zq::error_message(REG_ESPACE));
    finish(2);
}

/* ------------------------------------------------------------------ */
/* Compiling the patterns                                              */
/* ------------------------------------------------------------------ */

bool word_byte(unsigned char c)
{
    return (c < 128 && std::isalnum(c)) || c == '_';
}

/* A fixed string as a basic pattern: only these bytes are special there. */
std::string quote_fixed(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::strchr("\\.[*^$", c) != nullptr && c != '\0')
            out += '\\';
        out += c;
    }
    return out;
}

/* Puts the context tests `before` and `after` around the whole compiled
 * tree, as if the pattern had been written between them, without a group
 * (so group numbers and back references stay as written).  The contexts
 * consume nothing, so a match still begins with a byte the old first-byte
 * map admits; for \< that byte must also be a word byte.  Returns 0 or
 * REG_ESPACE (the record is then unchanged). */
int wrap_in_contexts(regex_t *re, int before, int after)
{
    zq_rexp_node_t *open = zq_mk_r_int(r_conext, before);
    zq_rexp_node_t *close = zq_mk_r_int(r_conext, after);
    if (open == nullptr || close == nullptr) {
        zq_free_rexp(open);
        zq_free_rexp(close);
        return REG_ESPACE;
    }
    zq_rexp_node_t *old = re->tree;
    zq_rexp_node_t *tail = zq_mk_r_binop(r_concat, zq_save_rexp(old), close);
    if (tail == nullptr) {
        zq_free_rexp(old);
        zq_free_rexp(open);
        zq_free_rexp(close);
        return REG_ESPACE;
    }
    zq_rexp_node_t *root = zq_mk_r_binop(r_concat, open, tail);
    if (root == nullptr) {
        zq_free_rexp(open);
        zq_free_rexp(tail);
        return REG_ESPACE;
    }
    // Numbering again from 1 rewrites the same group slots in place.
    uint32_t registers = 1;
    if (zq_posix_analyze_rexp(&re->group_nodes, &registers, root, 0) < 0) {
        zq_free_rexp(root);
        return REG_ESPACE;
    }
    re->tree = root;
    zq_free_rexp(old);
    re->re_nsub = registers;
    re->anchored = re->anchored || zq_is_anchored_p(root);
    if (before == '<') {
        for (int c = 0; c < 256; ++c)
            if (!word_byte(static_cast<unsigned char>(c)))
                re->fastmap[c] = 0;
    }
    return 0;
}

bool compile_patterns(const std::vector<std::string> &texts)
{
    zq::compile_flags flags = zq::basic;
    if (opt.extended && !opt.fixed)
        flags |= zq::extended;
    if (opt.icase)
        flags |= zq::icase;
    for (const std::string &given : texts) {
        std::string text = opt.fixed ? quote_fixed(given) : given;
        if (!opt.whole_line && !opt.whole_word) {
            zq::compile_result compiled = zq::regex::compile(text, flags);
            if (!compiled) {
                warn(std::string(compiled.message()));
                return false;
            }
            patterns.push_back(std::move(*compiled));
            continue;
        }
        // -x and -w change the tree, so the record is compiled here and
        // handed to a zq::regex afterwards.
        if (text.find('\0') != std::string::npos) {
            warn(zq::error_message(REG_BADPAT));
            return false;
        }
        regex_t re;
        int rc = regcomp(&re, text.c_str(), static_cast<int>(flags));
        if (rc == 0)
            rc = opt.whole_line ? wrap_in_contexts(&re, '^', '$') : wrap_in_contexts(&re, '<', '>');
        if (rc != 0) {
            regfree(&re);
            warn(zq::error_message(rc));
            return false;
        }
        patterns.push_back(zq::regex::adopt(re, flags));
    }
    return true;
}

/* ------------------------------------------------------------------ */
/* Dumps of a pattern                                                  */
/* ------------------------------------------------------------------ */

bool member(zq_bitset_t set, int i)
{
    return (set[i / 32] & (zq_subset_t{1} << (i % 32))) != 0;
}

void print_member(int i)
{
    if (std::isprint(i))
        putchar(i);
    else
        printf("\\0%o ", static_cast<unsigned>(i));
}

void print_set(int size, zq_bitset_t set)
{
    if (set == nullptr) {
        fputs("nil", stdout);
        return;
    }
    putchar('[');
    for (int i = 0; i < size; ++i)
        if (member(set, i))
            print_member(i);
    putchar(']');
}

/* The tree written back as pattern text, with an explicit stack so that
 * long concatenation and alternation chains cost no native recursion. */
void print_unparsed(zq_rexp_node_t *root)
{
    struct item {
        zq_rexp_node_t *node;
        std::string text; // printed as is when node is null
    };
    std::vector<item> todo;
    todo.push_back({root, ""});
    while (!todo.empty()) {
        item it = std::move(todo.back());
        todo.pop_back();
        zq_rexp_node_t *n = it.node;
        if (n == nullptr) {
            fputs(it.text.c_str(), stdout);
            continue;
        }
        switch (n->type) {
        case r_cset:
            if (n->cset != nullptr && zq_bitset_population(n->cset_size, n->cset) == 1) {
                for (int i = 0; i < n->cset_size; ++i)
                    if (member(n->cset, i))
                        print_member(i);
            } else {
                print_set(n->cset_size, n->cset);
            }
            break;
        case r_concat:
            todo.push_back({n->right, ""});
            todo.push_back({n->left, ""});
            break;
        case r_alternate:
            todo.push_back({n->right, ""});
            todo.push_back({nullptr, "|"});
            todo.push_back({n->left, ""});
            break;
        case r_opt:
        case r_star:
        case r_plus:
            todo.push_back({nullptr, n->type == r_opt ? "?" : n->type == r_star ? "*" : "+"});
            todo.push_back({n->left, ""});
            break;
        case r_interval:
            todo.push_back(
                {nullptr, "{" + std::to_string(n->iv) + "," + std::to_string(n->iv2) + "}"});
            todo.push_back({n->left, ""});
            break;
        case r_parens:
            todo.push_back({nullptr, ")"});
            todo.push_back({n->left, ""});
            todo.push_back({nullptr, "("});
            break;
        case r_conext:
            putchar('\\');
            putchar(n->iv);
            break;
        default:
            break;
        }
    }
}

/* The automaton of a tree, built, numbered and marked as the library's
 * expression cache does it, printed one state after another. */
bool print_automaton(zq_rexp_node_t *tree)
{
    zq_t *machine = zq_make_zq(256);
    if (machine == nullptr)
        return false;
    zq_nfa_state_t *start = nullptr;
    zq_nfa_state_t *end = nullptr;
    if (!zq_build_nfa(machine, tree, &start, &end)) {
        zq_free_zq(machine);
        return false;
    }
    machine->start_state = start;
    end->flags |= ZQ_STATE_IS_FINAL;
    start->flags |= ZQ_STATE_IS_START;
    int id = 0;
    for (zq_nfa_state_t *s = machine->states; s != nullptr; s = s->next)
        s->id = id++;
    for (zq_nfa_state_t *s = machine->states; s != nullptr; s = s->next) {
        printf("state %d, is_final %d, is_start %d\n", s->id,
               (s->flags & ZQ_STATE_IS_FINAL) ? 1 : 0, (s->flags & ZQ_STATE_IS_START) ? 1 : 0);
        for (zq_nfa_edge_t *e = s->edges; e != nullptr; e = e->next) {
            const char *kind = e->kind == zq_edge_cset      ? "cset"
                               : e->kind == zq_edge_epsilon ? "epsilon"
                                                            : "side effect";
            printf("\tEdge %s to %d ", kind, e->dest->id);
            if (e->kind == zq_edge_cset)
                print_set(machine->charset_size, reinterpret_cast<zq_bitset_t>(e->label));
            else
                printf("%d", e->kind == zq_edge_epsilon ? 0 : static_cast<int>(e->label));
            putchar('\n');
        }
    }
    zq_free_zq(machine);
    return true;
}

void dump_patterns()
{
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i > 0)
            putchar('\n');
        zq_rexp_node_t *tree = patterns[i].native_handle()->tree; // read only
        if (opt.dump_tree) {
            print_rexp(256, 0, tree);
            print_unparsed(tree);
            putchar('\n');
        }
        if (opt.dump_nfa && !print_automaton(tree))
            out_of_memory();
    }
}

/* ------------------------------------------------------------------ */
/* Matching one line                                                   */
/* ------------------------------------------------------------------ */

/* Does some pattern match the line?  With `first`, it receives the match
 * grep -o would show first: the leftmost, the longest there, the earliest
 * pattern among equals. */
bool line_matches(std::string_view line, zq::match *first)
{
    bool found = false;
    zq::match m;
    for (const zq::regex &re : patterns) {
        int rc = re.search(line, m);
        if (rc == REG_NOMATCH)
            continue;
        if (rc != 0)
            out_of_memory();
        if (first == nullptr)
            return true;
        if (!found || m.position() < first->position() ||
            (m.position() == first->position() && m.length() > first->length()))
            *first = m;
        found = true;
    }
    return found;
}

/* Calls visit for every match of the line as grep -o sees them, left to
 * right without overlap, until it returns false. */
template <class Visit> void each_match(std::string_view line, Visit visit)
{
    if (patterns.size() == 1) {
        zq::match_range range = patterns[0].all(line);
        for (const zq::match &m : range)
            if (!visit(m))
                return;
        if (range.status() != 0)
            out_of_memory();
        return;
    }
    // Several patterns: keep each one's next match and search again only
    // for those overtaken by the match last shown.
    enum { unknown, pending, exhausted };
    std::vector<zq::match> next(patterns.size());
    std::vector<int> state(patterns.size(), unknown);
    std::size_t from = 0;
    while (from <= line.size()) {
        std::size_t best = patterns.size();
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            if (state[i] == pending && static_cast<std::size_t>(next[i].position()) < from)
                state[i] = unknown;
            if (state[i] == unknown) {
                int rc = patterns[i].search(line, from, next[i]);
                if (rc != 0 && rc != REG_NOMATCH)
                    out_of_memory();
                state[i] = rc == 0 ? pending : exhausted;
            }
            if (state[i] != pending)
                continue;
            if (best == patterns.size() || next[i].position() < next[best].position() ||
                (next[i].position() == next[best].position() &&
                 next[i].length() > next[best].length()))
                best = i;
        }
        if (best == patterns.size())
            return;
        const zq::match &m = next[best];
        std::size_t start = static_cast<std::size_t>(m.position());
        std::size_t end = start + static_cast<std::size_t>(m.length());
        if (!visit(m))
            return;
        from = end > start ? end : end + 1;
    }
}

/* ------------------------------------------------------------------ */
/* Searching one file                                                  */
/* ------------------------------------------------------------------ */

struct input {
    std::string name; // as shown
    bool show_name = false;
    uintmax_t selected = 0;
    bool binary = false;
    bool done = false;
};

void put_prefix(const input &in, uintmax_t line_number, uintmax_t offset)
{
    if (in.show_name) {
        put_colored(colors.file, in.name);
        put_separator();
    }
    if (opt.line_number) {
        put_number(colors.line, line_number);
        put_separator();
    }
    if (opt.byte_offset) {
        put_number(colors.byte, offset);
        put_separator();
    }
}

void put_registers(const zq::match &m)
{
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m.position(i) < 0) {
            printf("  %zu: unset\n", i);
            continue;
        }
        printf("  %zu: (%td,%td) \"", i, m.position(i), m.position(i) + m.length(i));
        put(*m[i]);
        put("\"\n");
    }
}

/* One line (without its newline) at the given line number and offset. */
void process_line(input &in, std::string_view line, uintmax_t line_number, uintmax_t offset)
{
    bool want_first = opt.groups && !opt.only_matching && !opt.invert;
    zq::match first;
    bool matched = line_matches(line, want_first ? &first : nullptr);
    if (matched == opt.invert)
        return;
    ++in.selected;
    any_selected = true;
    if (opt.max_count >= 0 && in.selected >= static_cast<uintmax_t>(opt.max_count))
        in.done = true;
    if (opt.quiet)
        finish(0);
    if (opt.list != listing::none) {
        in.done = true;
        return;
    }
    if (opt.count)
        return;
    if (in.binary) {
        fflush(stdout);
        fprintf(stderr, "%s: %s: binary file matches\n", program, in.name.c_str());
        in.done = true;
        return;
    }
    if (opt.only_matching) {
        if (opt.invert)
            return;
        each_match(line, [&](const zq::match &m) {
            if (m.length() > 0) {
                put_prefix(in, line_number, offset + static_cast<uintmax_t>(m.position()));
                put_colored(colors.match, *m[0]);
                putchar('\n');
                if (opt.groups)
                    put_registers(m);
            }
            return true;
        });
        return;
    }
    put_prefix(in, line_number, offset);
    if (opt.color && !opt.invert && !colors.match.empty()) {
        std::size_t shown = 0;
        each_match(line, [&](const zq::match &m) {
            if (m.length() > 0) {
                std::size_t start = static_cast<std::size_t>(m.position());
                put(line.substr(shown, start - shown));
                put_colored(colors.match, *m[0]);
                shown = start + static_cast<std::size_t>(m.length());
            }
            return true;
        });
        put(line.substr(shown));
    } else {
        put(line);
    }
    putchar('\n');
    if (want_first)
        put_registers(first);
}

/* Reads fd in large blocks and hands every line to process_line. */
void search_fd(int fd, input &in)
{
    std::vector<char> buffer(128 * 1024);
    std::size_t filled = 0; // bytes in buffer
    std::size_t begin = 0;  // first byte of the next line
    uintmax_t base = 0;     // file offset of buffer[0]
    uintmax_t line_number = 0;
    bool eof = false;
    while (!in.done) {
        const char *start = buffer.data() + begin;
        const void *nl = std::memchr(start, '\n', filled - begin);
        if (nl == nullptr && eof) {
            if (begin < filled)
                process_line(in, std::string_view(start, filled - begin), ++line_number,
                             base + begin);
            break;
        }
        if (nl != nullptr) {
            std::size_t len = static_cast<std::size_t>(static_cast<const char *>(nl) - start);
            process_line(in, std::string_view(start, len), ++line_number, base + begin);
            begin += len + 1;
            continue;
        }
        // No whole line left: keep the partial one and read more.
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, filled - begin);
            filled -= begin;
            base += begin;
            begin = 0;
        }
        if (filled == buffer.size())
            buffer.resize(buffer.size() * 2);
        ssize_t got;
        do
            got = read(fd, buffer.data() + filled, buffer.size() - filled);
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            file_error(in.name, errno);
            return;
        }
        if (got == 0) {
            eof = true;
            continue;
        }
        if (!opt.text && std::memchr(buffer.data() + filled, '\0', static_cast<std::size_t>(got)))
            in.binary = true;
        filled += static_cast<std::size_t>(got);
    }
}

void report_file(const input &in)
{
    if (opt.list == listing::matching && in.selected > 0) {
        put_colored(colors.file, in.name);
        putchar('\n');
    } else if (opt.list == listing::nonmatching && in.selected == 0) {
        put_colored(colors.file, in.name);
        putchar('\n');
    } else if (opt.list == listing::none && opt.count) {
        if (in.show_name) {
            put_colored(colors.file, in.name);
            put_separator();
        }
        printf("%" PRIuMAX "\n", in.selected);
    }
}

void search_stream(int fd, const std::string &name, bool show_name)
{
    input in;
    in.name = name;
    in.show_name = show_name;
    if (opt.max_count == 0)
        in.done = true;
    search_fd(fd, in);
    report_file(in);
}

void search_file(const std::string &path, const std::string &name, bool show_name)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        file_error(name, errno);
        return;
    }
    search_stream(fd, name, show_name);
    close(fd);
}

std::string join(const std::string &dir, const std::string &entry)
{
    if (dir.empty())
        return entry;
    if (dir.back() == '/')
        return dir + entry;
    return dir + "/" + entry;
}

/* A directory met by -r: its entries in name order; symbolic links are
 * followed only with -R, and only regular files and directories are read. */
void search_directory(const std::string &path, const std::string &name)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        file_error(name.empty() ? path : name, errno);
        return;
    }
    std::vector<std::string> entries;
    while (dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end());
    bool show = opt.with_filename != 0;
    for (const std::string &entry : entries) {
        std::string child = join(path, entry);
        std::string shown = join(name, entry);
        struct stat st;
        int rc = opt.dereference ? stat(child.c_str(), &st) : lstat(child.c_str(), &st);
        if (rc != 0) {
            file_error(shown, errno);
            continue;
        }
        if (S_ISDIR(st.st_mode))
            search_directory(child, shown);
        else if (S_ISREG(st.st_mode))
            search_file(child, shown, show);
    }
}

void search_operand(const std::string &operand, bool show_name)
{
    if (operand == "-") {
        search_stream(STDIN_FILENO, stdin_name, show_name);
        return;
    }
    struct stat st;
    if (stat(operand.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!opt.recursive) {
            file_error(operand, EISDIR);
            return;
        }
        search_directory(operand, operand);
        return;
    }
    search_file(operand, operand, show_name);
}

/* ------------------------------------------------------------------ */
/* Command line                                                        */
/* ------------------------------------------------------------------ */

[[noreturn]] void usage_hint()
{
    fprintf(stderr,
            "Usage: %s [OPTION]... PATTERNS [FILE]...\n"
            "Try '%s --help' for more information.\n",
            program, program);
    std::exit(2);
}

[[noreturn]] void bad_usage(const std::string &text)
{
    fprintf(stderr, "%s: %s\n", program, text.c_str());
    usage_hint();
}

void help()
{
    printf("Usage: %s [OPTION]... PATTERNS [FILE]...\n", program);
    fputs("Search for PATTERNS in each FILE, with zqlib's POSIX regular expressions.\n"
          "Example: zqgrep -n -E '(foo|bar)baz' notes.txt\n"
          "PATTERNS can hold several patterns separated by newlines.\n"
          "\n"
          "Pattern selection and interpretation:\n"
          "  -E, --extended-regexp     PATTERNS are extended regular expressions\n"
          "  -F, --fixed-strings       PATTERNS are strings\n"
          "  -G, --basic-regexp        PATTERNS are basic regular expressions (default)\n"
          "  -e, --regexp=PATTERNS     use PATTERNS for matching\n"
          "  -f, --file=FILE           take PATTERNS from FILE, one a line\n"
          "  -i, --ignore-case         ignore case distinctions\n"
          "  -w, --word-regexp         match only whole words (between \\< and \\>)\n"
          "  -x, --line-regexp         match only whole lines\n"
          "\n"
          "Miscellaneous:\n"
          "  -s, --no-messages         suppress messages about unreadable files\n"
          "  -v, --invert-match        select non-matching lines\n"
          "  -V, --version             display version information and exit\n"
          "      --help                display this help text and exit\n"
          "\n"
          "Output control:\n"
          "  -m, --max-count=NUM       stop after NUM selected lines\n"
          "  -b, --byte-offset         print the byte offset with output lines\n"
          "  -n, --line-number         print line number with output lines\n"
          "  -H, --with-filename       print file name with output lines\n"
          "  -h, --no-filename         suppress the file name prefix on output\n"
          "  -o, --only-matching       show only nonempty parts of lines that match\n"
          "  -q, --quiet, --silent     suppress all normal output\n"
          "  -a, --text                search binary files as if they were text\n"
          "  -r, --recursive           search directories recursively\n"
          "  -R, --dereference-recursive  likewise, following all symbolic links\n"
          "  -L, --files-without-match  print only names of FILEs with no selected lines\n"
          "  -l, --files-with-matches  print only names of FILEs with selected lines\n"
          "  -c, --count               print only a count of selected lines per FILE\n"
          "      --color[=WHEN],\n"
          "      --colour[=WHEN]       highlight matches; WHEN is 'always', 'never',\n"
          "                            or 'auto'\n"
          "\n"
          "Pattern debugging:\n"
          "      --groups              after each selected line, print every register\n"
          "      --dump-tree           print each pattern's syntax tree and the\n"
          "                            pattern written back from it, then exit\n"
          "      --dump-nfa            print each pattern's automaton, then exit\n"
          "\n"
          "When FILE is '-', read standard input.  With no FILE, read '.' if\n"
          "recursive, '-' otherwise.  With fewer than two FILEs, assume -h.\n"
          "Exit status is 0 if any line is selected, 1 otherwise;\n"
          "if any error occurs and -q is not given, the exit status is 2.\n",
          stdout);
}

void parse_colors(const char *setting)
{
    if (setting == nullptr)
        return;
    std::string_view rest(setting);
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view item = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        std::size_t eq = item.find('=');
        std::string_view key = item.substr(0, eq);
        std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        if (key == "mt" || key == "ms")
            colors.match = value;
        else if (key == "fn")
            colors.file = value;
        else if (key == "ln")
            colors.line = value;
        else if (key == "bn")
            colors.byte = value;
        else if (key == "se")
            colors.separator = value;
        else if (key == "ne")
            colors.erase = false;
    }
}

bool parse_count(const std::string &text, long long &out)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0')
        return false;
    if (errno == ERANGE)
        n = n < 0 ? -1 : INT64_MAX;
    out = n < 0 ? -1 : n; // a negative count means no limit
    return true;
}

void add_patterns(std::vector<std::string> &list, std::string_view text)
{
    for (;;) {
        std::size_t nl = text.find('\n');
        list.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos)
            return;
        text.remove_prefix(nl + 1);
    }
}

bool read_pattern_file(const std::string &name, std::vector<std::string> &list)
{
    int fd = name == "-" ? STDIN_FILENO : open(name.c_str(), O_RDONLY);
    if (fd < 0) {
        warn(name + ": " + strerror(errno));
        return false;
    }
    std::string text;
    char block[65536];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            warn(name + ": " + strerror(errno));
            if (fd != STDIN_FILENO)
                close(fd);
            return false;
        }
        if (got == 0)
            break;
        text.append(block, static_cast<std::size_t>(got));
    }
    if (fd != STDIN_FILENO)
        close(fd);
    if (text.empty())
        return true;
    if (text.back() == '\n')
        text.pop_back();
    add_patterns(list, text);
    return true;
}

struct long_option {
    const char *name;
    int arg; // 0 none, 1 required, 2 optional
    int key;
};

enum : int {
    key_color = 1000,
    key_help,
    key_groups,
    key_dump_tree,
    key_dump_nfa,
};

const long_option long_options[] = {
    {"basic-regexp", 0, 'G'},
    {"byte-offset", 0, 'b'},
    {"color", 2, key_color},
    {"colour", 2, key_color},
    {"count", 0, 'c'},
    {"dereference-recursive", 0, 'R'},
    {"dump-nfa", 0, key_dump_nfa},
    {"dump-tree", 0, key_dump_tree},
    {"extended-regexp", 0, 'E'},
    {"file", 1, 'f'},
    {"files-with-matches", 0, 'l'},
    {"files-without-match", 0, 'L'},
    {"fixed-strings", 0, 'F'},
    {"groups", 0, key_groups},
    {"help", 0, key_help},
    {"ignore-case", 0, 'i'},
    {"invert-match", 0, 'v'},
    {"line-number", 0, 'n'},
    {"line-regexp", 0, 'x'},
    {"max-count", 1, 'm'},
    {"no-filename", 0, 'h'},
    {"no-messages", 0, 's'},
    {"only-matching", 0, 'o'},
    {"quiet", 0, 'q'},
    {"recursive", 0, 'r'},
    {"regexp", 1, 'e'},
    {"silent", 0, 'q'},
    {"text", 0, 'a'},
    {"version", 0, 'V'},
    {"with-filename", 0, 'H'},
    {"word-regexp", 0, 'w'},
};

const long_option *find_long(const std::string &name)
{
    const long_option *found = nullptr;
    std::vector<std::string> candidates;
    for (const long_option &o : long_options) {
        if (name == o.name)
            return &o;
        if (std::strncmp(o.name, name.c_str(), name.size()) == 0) {
            if (found == nullptr || found->key != o.key)
                candidates.push_back(std::string("'--") + o.name + "'");
            if (found == nullptr)
                found = &o;
        }
    }
    if (candidates.size() > 1) {
        std::string text = "option '--" + name + "' is ambiguous; possibilities:";
        for (const std::string &c : candidates)
            text += " " + c;
        bad_usage(text);
    }
    if (found == nullptr)
        bad_usage("unrecognized option '--" + name + "'");
    return found;
}

int color_choice(const std::string &when)
{
    if (when == "always" || when == "yes" || when == "force")
        return 1;
    if (when == "never" || when == "no" || when == "none")
        return 0;
    if (when == "auto" || when == "tty" || when == "if-tty")
        return 2;
    bad_usage("invalid argument '" + when +
              "' for '--color'\n"
              "Valid arguments are:\n"
              "  - 'always', 'yes', 'force'\n"
              "  - 'never', 'no', 'none'\n"
              "  - 'auto', 'tty', 'if-tty'");
}

struct command_line {
    std::vector<std::string> patterns;
    bool have_patterns = false;
    std::vector<std::string> operands;
    int color = 0;
};

void apply(command_line &cl, int key, const std::string &arg)
{
    switch (key) {
    case 'E':
        opt.extended = true;
        opt.fixed = false;
        break;
    case 'F':
        opt.fixed = true;
        opt.extended = false;
        break;
    case 'G':
        opt.extended = false;
        opt.fixed = false;
        break;
    case 'e':
        add_patterns(cl.patterns, arg);
        cl.have_patterns = true;
        break;
    case 'f':
        if (!read_pattern_file(arg, cl.patterns))
            std::exit(2);
        cl.have_patterns = true;
        break;
    case 'i':
        opt.icase = true;
        break;
    case 'v':
        opt.invert = true;
        break;
    case 'x':
        opt.whole_line = true;
        break;
    case 'w':
        opt.whole_word = true;
        break;
    case 'c':
        opt.count = true;
        break;
    case 'l':
        opt.list = listing::matching;
        break;
    case 'L':
        opt.list = listing::nonmatching;
        break;
    case 'n':
        opt.line_number = true;
        break;
    case 'b':
        opt.byte_offset = true;
        break;
    case 'o':
        opt.only_matching = true;
        break;
    case 'H':
        opt.with_filename = 1;
        break;
    case 'h':
        opt.with_filename = 0;
        break;
    case 'q':
        opt.quiet = true;
        break;
    case 's':
        opt.no_messages = true;
        break;
    case 'r':
        opt.recursive = true;
        opt.dereference = false;
        break;
    case 'R':
        opt.recursive = true;
        opt.dereference = true;
        break;
    case 'a':
        opt.text = true;
        break;
    case 'm':
        if (!parse_count(arg, opt.max_count)) {
            fprintf(stderr, "%s: invalid max count\n", program);
            std::exit(2);
        }
        break;
    case 'V':
        printf("%s (zqlib) %s\n", program, ZQ_VERSION_STRING);
        finish(0);
    case key_help:
        help();
        finish(0);
    case key_color:
        cl.color = arg.empty() ? 2 : color_choice(arg);
        break;
    case key_groups:
        opt.groups = true;
        break;
    case key_dump_tree:
        opt.dump_tree = true;
        break;
    case key_dump_nfa:
        opt.dump_nfa = true;
        break;
    default:
        break;
    }
}

command_line parse_arguments(int argc, char **argv)
{
    command_line cl;
    const char *with_arg = "efm";
    const char *flags = "EFGivxwclLnbHhqsrRaoV";
    bool in_order = std::getenv("POSIXLY_CORRECT") != nullptr;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (options_done || a.size() < 2 || a[0] != '-') {
            cl.operands.push_back(a);
            if (in_order)
                options_done = true;
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        if (a[1] == '-') {
            std::size_t eq = a.find('=');
            std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const long_option *o = find_long(name);
            std::string arg;
            if (eq != std::string::npos) {
                if (o->arg == 0)
                    bad_usage(std::string("option '--") + o->name + "' doesn't allow an argument");
                arg = a.substr(eq + 1);
            } else if (o->arg == 1) {
                if (i + 1 >= argc)
                    bad_usage(std::string("option '--") + o->name + "' requires an argument");
                arg = argv[++i];
            }
            apply(cl, o->key, arg);
            continue;
        }
        for (std::size_t k = 1; k < a.size(); ++k) {
            char c = a[k];
            if (std::strchr(with_arg, c) != nullptr) {
                std::string arg;
                if (k + 1 < a.size())
                    arg = a.substr(k + 1);
                else if (i + 1 < argc)
                    arg = argv[++i];
                else
                    bad_usage(std::string("option requires an argument -- '") + c + "'");
                apply(cl, c, arg);
                break;
            }
            if (std::strchr(flags, c) == nullptr)
                bad_usage(std::string("invalid option -- '") + c + "'");
            apply(cl, c, "");
        }
    }
    return cl;
}

} // namespace

int main(int argc, char **argv)
{
    command_line cl = parse_arguments(argc, argv);
    if (!cl.have_patterns) {
        if (cl.operands.empty())
            usage_hint();
        add_patterns(cl.patterns, cl.operands.front());
        cl.operands.erase(cl.operands.begin());
    }
    if (cl.color == 2) {
        const char *term = std::getenv("TERM");
        cl.color = isatty(STDOUT_FILENO) && term != nullptr && std::strcmp(term, "dumb") != 0;
    }
    opt.color = cl.color == 1;
    if (opt.color)
        parse_colors(std::getenv("GREP_COLORS"));

    if (!compile_patterns(cl.patterns))
        return 2;
    if (opt.dump_tree || opt.dump_nfa) {
        dump_patterns();
        finish(0);
    }
    if (opt.max_count == 0 && opt.list != listing::nonmatching)
        finish(1);

    std::vector<std::string> &operands = cl.operands;
    if (operands.empty())
        operands.push_back(opt.recursive ? "" : "-");
    bool show_name = opt.with_filename == 1 || (opt.with_filename < 0 && operands.size() > 1);
    for (const std::string &operand : operands) {
        if (operand.empty()) // -r without operands: the working directory, names without ./
            search_directory(".", "");
        else
            search_operand(operand, show_name);
    }
    finish(had_error && !(opt.quiet && any_selected) ? 2 : any_selected ? 0 : 1);
}
