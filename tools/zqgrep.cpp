// SPDX-License-Identifier: MIT
/*
 * zqgrep - print the lines of files that match a pattern, with zqlib.
 *
 * The usual grep options, on the library's public interfaces only.  This
 * file reads the command line and prints the --dump-tree, --dump-nfa and
 * --dump-plan views of the patterns the way the library's debug printers do;
 * zqgrep_pattern.cpp compiles the patterns and zqgrep_search.cpp reads the
 * files.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zq.h>
#include <zqversion.h>

#include "zqgrep.h"

namespace zqgrep
{

// Prefix of the messages this program writes to stderr, and the name shown in the usage lines and
// the version line.
const char *const program = "zqgrep";
// Filled in by apply and run while the command line is read. Its settings have to be final before
// compile_patterns, dump_patterns and search_all are called.
options opt;
// Changed from its defaults only by set_colors and parse_colors, which run calls when colour
// output is on.
palette colors;

// Flushing stdout first keeps a message after the output that was printed before it when both
// streams go to the same place. It does not look at opt.no_messages, so a caller that honours -s
// has to test that first.
void warn(const std::string &text)
{
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", program, text.c_str());
}

/* Allocates nothing: it is what a failed allocation comes to. */
[[noreturn]] void out_of_memory()
{
    // _Exit does not flush stdio buffers or run destructors and exit handlers, so output printed
    // so far has to be flushed here or it is lost.
    fflush(stdout);
    fprintf(stderr, "%s: memory exhausted\n", program);
    std::_Exit(2);
}

// Does not return for ENOMEM: running out of memory ends the run with status 2 rather than
// becoming a message about one file.
const char *error_text(int err)
{
    if (err == ENOMEM)
        out_of_memory();
    return strerror(err);
}

} // namespace zqgrep

using namespace zqgrep;

namespace
{

// The normal way out once output may have been printed. A write to stdout can fail long after the
// printf that produced it, so the stream is checked here before the status is trusted; --help onto
// a full disk ends with 2, not 0.
[[noreturn]] void finish(int status)
{
    // fflush reports a failure of the data still buffered, ferror one from an earlier write whose
    // data has already left the buffer. Both tests are needed.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: write error: %s\n", program, strerror(errno));
        std::_Exit(2);
    }
    std::exit(status);
}

/* ------------------------------------------------------------------ */
/* Dumps of a pattern                                                  */
/* ------------------------------------------------------------------ */

bool member(zq_bitset_t set, int i)
{
    // The set is an array of 32-bit words, lowest bit first. For i = 97 ('a') this tests bit 1 of
    // word 3, since 97 = 3 * 32 + 1. The caller keeps i below the size of the set.
    return (set[i / 32] & (zq_subset_t{1} << (i % 32))) != 0;
}

// i has to lie in 0 to 255, the range isprint accepts here. A character that does not print comes
// out as a backslash, a 0, its octal digits and a space: newline (10) gives \012 and 27 gives
// \033. The space ends the number, so a digit that follows is not read as part of it.
void print_member(int i)
{
    if (std::isprint(i))
        putchar(i);
    else
        printf("\\0%o ", static_cast<unsigned>(i));
}

// Members are listed one by one in code order, without ranges, so the set of [a-c] prints as
// [abc]. A null set prints as nil, which keeps it apart from an empty one, printed as [].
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
    // One piece of pending output: either a subtree still to be written or a fixed piece of text
    // such as an operator.
    struct item {
        zq_rexp_node_t *node;
        std::string text; // printed as is when node is null
    };
    // Last in, first out, so each case pushes its parts in the reverse of the order they are to
    // appear in. For (a|b)* the star pushes "*" and then the group, the group pushes ")", its body
    // and "(", and the body pushes b, "|" and a; popping them writes (a|b)*.
    std::vector<item> todo;
    todo.push_back({root, ""});
    while (!todo.empty()) {
        // The item is moved out before pop_back because the cases below push onto the same vector,
        // which may reallocate and would leave a reference into it dangling.
        item it = std::move(todo.back());
        todo.pop_back();
        zq_rexp_node_t *n = it.node;
        // A missing child is pushed as a null node with empty text, so it lands here and writes
        // nothing. The cases below therefore push their children without testing them.
        if (n == nullptr) {
            fputs(it.text.c_str(), stdout);
            continue;
        }
        switch (n->type) {
        case r_cset:
            // A set of exactly one character is written bare, so the pattern a comes back as a and
            // not [a]. Null, empty and larger sets go to print_set.
            if (n->cset != nullptr && zq_bitset_population(n->cset_size, n->cset) == 1) {
                for (int i = 0; i < n->cset_size; ++i)
                    if (member(n->cset, i))
                        print_member(i);
            } else {
                print_set(n->cset_size, n->cset);
            }
            break;
        case r_concat:
            // Right goes in first so that left is popped, and fully written, before it.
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
            // The operator goes below its operand on the stack, so it is written after the whole
            // subtree.
            todo.push_back({nullptr, n->type == r_opt ? "?" : n->type == r_star ? "*" : "+"});
            todo.push_back({n->left, ""});
            break;
        case r_interval:
        {
            // Built by appends: GCC 12 at -O3 warns falsely on a literal
            // added to a temporary string.
            std::string bounds = "{";
            // Both bounds are written even when they are equal, so an interval of exactly three
            // comes out as {3,3}.
            bounds += std::to_string(n->iv);
            bounds += ',';
            bounds += std::to_string(n->iv2);
            bounds += '}';
            todo.push_back({nullptr, bounds});
        }
            todo.push_back({n->left, ""});
            break;
        case r_parens:
            todo.push_back({nullptr, ")"});
            todo.push_back({n->left, ""});
            todo.push_back({nullptr, "("});
            break;
        case r_conext:
            putchar('\\');
            // iv is written as a character code here, unlike in r_interval, where it is a number
            // to be spelled out in digits.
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
    // 256 is the size of the character set, one entry for each byte value; dump_patterns passes
    // the same size to print_rexp.
    zq_t *machine = zq_make_zq(256);
    if (machine == nullptr)
        return false;
    zq_nfa_state_t *start = nullptr;
    zq_nfa_state_t *end = nullptr;
    // A failed build still leaves the machine to be freed. The false returned here and above makes
    // dump_patterns end the run as out of memory.
    if (!zq_build_nfa(machine, tree, &start, &end)) {
        zq_free_zq(machine);
        return false;
    }
    machine->start_state = start;
    end->flags |= ZQ_STATE_IS_FINAL;
    start->flags |= ZQ_STATE_IS_START;
    // Every state needs its number before the first one is printed, because an edge may lead to a
    // state further down the list and prints that state's id. Numbers follow list order from 0, so
    // the start state need not be state 0.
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
            // What label holds depends on the kind of edge: a pointer to a character set for a
            // cset edge, a number for a side effect. An epsilon edge prints 0 without its label
            // being read.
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

// Runs after compile_patterns has filled patterns.dump. Each pattern gets the views asked for in
// the fixed order tree, automaton, plan, whatever the order of the options, with a blank line
// between patterns.
void dump_patterns()
{
    for (std::size_t i = 0; i < patterns.dump.size(); ++i) {
        if (i > 0)
            putchar('\n');
        zq_rexp_node_t *tree = patterns.dump[i].native_handle()->tree; // read only
        if (opt.dump_tree) {
            print_rexp(256, 0, tree);
            print_unparsed(tree);
            putchar('\n');
        }
        if (opt.dump_nfa && !print_automaton(tree))
            out_of_memory();
        if (opt.dump_plan && zq_print_plan(patterns.dump[i].native_handle()) != 0)
            out_of_memory();
    }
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

// Writes to stdout and leaves the exit to its caller, which goes through finish so that a failed
// write is noticed. The text is kept by hand: an option added to long_options, apply or the letter
// lists in parse_arguments has to be added here too. A few accepted spellings, such as -y and
// --fixed-regexp, are not listed.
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
          "      --no-ignore-case      do not ignore case distinctions (default)\n"
          "  -w, --word-regexp         match only whole words\n"
          "  -x, --line-regexp         match only whole lines\n"
          "  -z, --null-data           a data line ends in 0 byte, not newline\n"
          "\n"
          "Miscellaneous:\n"
          "  -s, --no-messages         suppress error messages\n"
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
          "      --line-buffered       flush output on every line\n"
          "      --label=LABEL         use LABEL as the standard input file name prefix\n"
          "  -o, --only-matching       show only nonempty parts of lines that match\n"
          "  -q, --quiet, --silent     suppress all normal output\n"
          "      --binary-files=TYPE   assume that binary files are TYPE;\n"
          "                            TYPE is 'binary', 'text', or 'without-match'\n"
          "  -a, --text                equivalent to --binary-files=text\n"
          "  -I                        equivalent to --binary-files=without-match\n"
          "  -d, --directories=ACTION  how to handle directories;\n"
          "                            ACTION is 'read', 'recurse', or 'skip'\n"
          "  -D, --devices=ACTION      how to handle devices, FIFOs and sockets;\n"
          "                            ACTION is 'read' or 'skip'\n"
          "  -r, --recursive           like --directories=recurse\n"
          "  -R, --dereference-recursive  likewise, but follow all symlinks\n"
          "      --include=GLOB        search only files that match GLOB (a file pattern)\n"
          "      --exclude=GLOB        skip files that match GLOB\n"
          "      --exclude-from=FILE   skip files that match any file pattern from FILE\n"
          "      --exclude-dir=GLOB    skip directories that match GLOB\n"
          "  -j, --jobs=N              search up to N files at once (default: one a core)\n"
          "  -L, --files-without-match  print only names of FILEs with no selected lines\n"
          "  -l, --files-with-matches  print only names of FILEs with selected lines\n"
          "  -c, --count               print only a count of selected lines per FILE\n"
          "  -T, --initial-tab         make tabs line up (if needed)\n"
          "  -Z, --null                print 0 byte after FILE name\n"
          "\n"
          "Context control:\n"
          "  -B, --before-context=NUM  print NUM lines of leading context\n"
          "  -A, --after-context=NUM   print NUM lines of trailing context\n"
          "  -C, --context=NUM         print NUM lines of output context\n"
          "  -NUM                      same as --context=NUM\n"
          "      --group-separator=SEP  print SEP on line between matches with context\n"
          "      --no-group-separator  do not print separator for matches with context\n"
          "      --color[=WHEN],\n"
          "      --colour[=WHEN]       highlight matches; WHEN is 'always', 'never',\n"
          "                            or 'auto'\n"
          "  -U, --binary              do not strip CR characters at EOL (no effect here)\n"
          "\n"
          "Pattern debugging:\n"
          "      --groups              after each selected line, print every register\n"
          "      --dump-tree           print each pattern's syntax tree and the\n"
          "                            pattern written back from it, then exit\n"
          "      --dump-nfa            print each pattern's automaton, then exit\n"
          "      --dump-plan           print what a search does for each pattern,\n"
          "                            then exit\n"
          "\n"
          "When FILE is '-', read standard input.  With no FILE, read '.' if\n"
          "recursive, '-' otherwise.  With fewer than two FILEs, assume -h.\n"
          "Exit status is 0 if any line is selected, 1 otherwise;\n"
          "if any error occurs and -q is not given, the exit status is 2.\n",
          stdout);
}

// Accepts digits and semicolons only, so 01;31 passes and red does not. An empty value passes as
// well, which is what lets items without a value, such as ne, through parse_colors.
bool color_value(std::string_view value)
{
    return value.find_first_not_of("0123456789;") == std::string_view::npos;
}

/* Which of the match colours GREP_COLORS set. */
struct colors_set {
    // Set by mt and ms; context below is set by mt and mc. set_colors uses the pair to tell
    // whether GREP_COLOR still decides either colour.
    bool selected = false;
    bool context = false;
};

/* GREP_COLORS: the items up to the first value that is no colour. */
colors_set parse_colors(const char *setting)
{
    colors_set set;
    if (setting == nullptr)
        return set;
    std::string_view rest(setting);
    while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view item = rest.substr(0, colon);
        // After the last item there is no colon and rest becomes empty, which ends the loop.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        std::size_t eq = item.find('=');
        std::string_view key = item.substr(0, eq);
        std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        // Items before the bad one keep their effect and everything after it is ignored: in
        // ms=01;32:ln=red:fn=35 only ms is applied. A key that is not known, by contrast, is
        // passed over and reading goes on.
        if (!color_value(value))
            break;
        if (key == "mt") {
            colors.selected_match = value;
            colors.context_match = value;
            set.selected = set.context = true;
        } else if (key == "ms") {
            colors.selected_match = value;
            set.selected = true;
        } else if (key == "mc") {
            colors.context_match = value;
            set.context = true;
        } else if (key == "sl")
            colors.selected_line = value;
        else if (key == "cx")
            colors.context_line = value;
        else if (key == "rv")
            colors.reverse = true;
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
    return set;
}

/* The match colours: GREP_COLOR, older, under what GREP_COLORS says;
 * still in use, it is warned of. */
void set_colors()
{
    const char *old = std::getenv("GREP_COLOR");
    bool use_old = old != nullptr && *old != '\0' && color_value(old);
    // The older variable has to be applied before GREP_COLORS is parsed, so that ms, mc and mt
    // there overwrite it.
    if (use_old)
        colors.selected_match = colors.context_match = old;
    colors_set set = parse_colors(std::getenv("GREP_COLORS"));
    // Warns only while GREP_COLOR still supplies at least one of the two match colours. With mt,
    // or with both ms and mc, in GREP_COLORS it has no effect left and nothing is said; with ms
    // alone the context colour still comes from it.
    if (use_old && !(set.selected && set.context))
        fprintf(stderr, "%s: warning: GREP_COLOR='%s' is deprecated; use GREP_COLORS='mt=%s'\n",
                program, old, old);
}

bool parse_count(const std::string &text, long long &out)
{
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    char *end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // Anything left after the number refuses the whole text, as with 5k. Text with no number at
    // all is caught here too, since end then stays at its start.
    if (*end != '\0')
        return false;
    // A count too large to hold becomes the largest one instead of an error; one too far below
    // zero becomes -1 like other negative counts.
    if (errno == ERANGE)
        n = n < 0 ? -1 : INT64_MAX;
    out = n < 0 ? -1 : n; // a negative count means no limit
    return true;
}

// Adds one pattern more than there are newlines: a newline b gives a and b, and empty text gives
// one empty pattern. A final newline would add an empty pattern at the end, which is why
// read_pattern_file removes it first.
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

bool read_whole(const std::string &name, std::string &text);

bool read_pattern_file(const std::string &name, std::vector<std::string> &list)
{
    std::string text;
    if (!read_whole(name, text))
        return false;
    // An empty file adds no pattern at all, whereas a file holding just a newline goes on to add
    // one empty pattern. run treats the two differently: without -v, no patterns means that no
    // line can be selected.
    if (text.empty())
        return true;
    // Only one newline is removed. It ends the last line; any before it stand for empty patterns
    // the file really contains.
    if (text.back() == '\n')
        text.pop_back();
    add_patterns(list, text);
    return true;
}

/* Reads a whole file (- is standard input); false with a message. */
bool read_whole(const std::string &name, std::string &text)
{
    int fd = name == "-" ? STDIN_FILENO : open(name.c_str(), O_RDONLY);
    if (fd < 0) {
        warn(name + ": " + error_text(errno));
        return false;
    }
    char block[65536];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        // A read interrupted by a signal has transferred nothing and is simply tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            warn(name + ": " + error_text(errno));
            // Standard input is not opened here, so it is not closed here either.
            if (fd != STDIN_FILENO)
                close(fd);
            return false;
        }
        if (got == 0)
            break;
        // read may return fewer bytes than asked for without being at the end, so blocks are
        // appended until it returns 0. Appending with an explicit length keeps zero bytes in the
        // text.
        text.append(block, static_cast<std::size_t>(got));
    }
    if (fd != STDIN_FILENO)
        close(fd);
    return true;
}

/* A context length: white space, a sign and decimal digits, none after;
 * too large ones capped, negative ones refused. */
long long context_length(const std::string &text)
{
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    // False when nothing follows the white space and sign, so an empty text, + and - are all
    // refused.
    bool ok = at < text.size();
    long long n = 0;
    for (; at < text.size() && ok; ++at) {
        ok = text[at] >= '0' && text[at] <= '9';
        int digit = ok ? text[at] - '0' : 0;
        // The test comes before the multiplication so that it cannot overflow. With
        // 922337203685477580 read so far, a 7 still fits and gives exactly INT64_MAX, while an 8
        // makes the limit one smaller and the value is capped. Once capped it stays so, but later
        // characters are still checked to be digits.
        n = n > (INT64_MAX - digit) / 10 ? INT64_MAX : n * 10 + digit;
    }
    // The sign is judged only after the number is known, so -0 is accepted as 0 while -1 is
    // refused.
    if (!ok || (negative && n != 0)) {
        fprintf(stderr, "%s: %s: invalid context length argument\n", program, text.c_str());
        std::exit(2);
    }
    return n;
}

[[noreturn]] void invalid_choice(const std::string &arg, const char *option,
                                 std::initializer_list<const char *> valid)
{
    std::string text = "invalid argument '" + arg + "' for '--" + option + "'\nValid arguments are:";
    for (const char *v : valid)
        text += std::string("\n  - '") + v + "'";
    fprintf(stderr, "%s: %s\n", program, text.c_str());
    fprintf(stderr,
            "Usage: %s [OPTION]... PATTERNS [FILE]...\n"
            "Try '%s --help' for more information.\n",
            program, program);
    std::exit(1);
}

// One row of the long option table. The key of an option that also has a letter is that letter, so
// both spellings reach the same case in apply; options with only a long name use the key_ values
// below.
struct long_option {
    const char *name;
    int arg; // 0 none, 1 required, 2 optional
    int key;
};

// Numbered from 1000 so that these keys cannot equal the code of an option letter; both kinds
// share one switch in apply.
enum : int {
    key_color = 1000,
    key_help,
    key_groups,
    key_dump_tree,
    key_dump_nfa,
    key_dump_plan,
    key_group_separator,
    key_no_group_separator,
    key_include,
    key_exclude,
    key_exclude_dir,
    key_exclude_from,
    key_binary_files,
    key_label,
    key_line_buffered,
    key_no_ignore_case,
};

/* Where two names share a prefix, their order here is the order a list
 * of ambiguous names shows them in. */
const long_option long_options[] = {
    {"after-context", 1, 'A'},
    {"basic-regexp", 0, 'G'},
    {"before-context", 1, 'B'},
    {"binary-files", 1, key_binary_files},
    {"byte-offset", 0, 'b'},
    {"binary", 0, 'U'},
    {"context", 1, 'C'},
    {"color", 2, key_color},
    {"colour", 2, key_color},
    {"count", 0, 'c'},
    {"devices", 1, 'D'},
    {"directories", 1, 'd'},
    {"dereference-recursive", 0, 'R'},
    {"dump-nfa", 0, key_dump_nfa},
    {"dump-plan", 0, key_dump_plan},
    {"dump-tree", 0, key_dump_tree},
    {"extended-regexp", 0, 'E'},
    {"exclude", 1, key_exclude},
    {"exclude-from", 1, key_exclude_from},
    {"exclude-dir", 1, key_exclude_dir},
    {"fixed-regexp", 0, 'F'},
    {"fixed-strings", 0, 'F'},
    {"file", 1, 'f'},
    {"files-with-matches", 0, 'l'},
    {"files-without-match", 0, 'L'},
    {"group-separator", 1, key_group_separator},
    {"groups", 0, key_groups},
    {"help", 0, key_help},
    {"include", 1, key_include},
    {"ignore-case", 0, 'i'},
    {"initial-tab", 0, 'T'},
    {"invert-match", 0, 'v'},
    {"jobs", 1, 'j'},
    {"label", 1, key_label},
    {"line-buffered", 0, key_line_buffered},
    {"line-number", 0, 'n'},
    {"line-regexp", 0, 'x'},
    {"max-count", 1, 'm'},
    {"no-ignore-case", 0, key_no_ignore_case},
    {"no-filename", 0, 'h'},
    {"no-group-separator", 0, key_no_group_separator},
    {"no-messages", 0, 's'},
    {"null", 0, 'Z'},
    {"null-data", 0, 'z'},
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

// Finds an option by its full name or by an unambiguous beginning of it: --inv gives invert-match.
// It does not return when nothing fits or when several different options do, so the result is not
// null.
const long_option *find_long(const std::string &name)
{
    const long_option *found = nullptr;
    std::vector<std::string> candidates;
    for (const long_option &o : long_options) {
        // An exact name wins at once, even where longer names begin with it: --exclude is not
        // ambiguous with --exclude-from and --exclude-dir. This holds wherever it stands in the
        // table, because ambiguity is judged only after the loop.
        if (name == o.name)
            return &o;
        if (std::strncmp(o.name, name.c_str(), name.size()) == 0) {
            // Names with the same key as the first one found are synonyms and do not count as a
            // conflict. So --colo is accepted for color and colour, but --files is ambiguous
            // between files-with-matches and files-without-match.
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

// Returns 1 for on, 0 for off and 2 for a choice that run settles once the whole command line has
// been read. Other words end the run through bad_usage.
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

/* Patterns from cl.patterns[first] on came from the file (empty: from
 * -e or the operand), one a line. */
struct pattern_source {
    // Index in command_line::patterns of the first pattern this source added. Sources are appended
    // as options are read, so these values do not decrease, which the binary search in
    // pattern_origin relies on.
    std::size_t first;
    std::string file;
};

// What can be settled only after the last argument has been seen; the other options are stored
// directly in opt.
struct command_line {
    std::vector<std::string> patterns;
    std::vector<pattern_source> sources;
    char matcher = 0; // E, F or G once one is given
    // Not the same as patterns being non-empty: -f with an empty file adds no pattern but still
    // sets this, and the first operand is then a file and not the pattern.
    bool have_patterns = false;
    std::vector<std::string> operands;
    // 0 off, 1 on, 2 to be decided by run from the terminal.
    int color = 0;
    long long context = -1; // -C and -NUM; -A and -B come first
};

// Carries out one option, for its short and long spelling alike. Options are applied in the order
// given, so of those that write the same setting, such as -l and -L, -H and -h, or -r and -R, the
// last one decides. The matchers are the exception. arg is empty for an option that takes none.
void apply(command_line &cl, int key, const std::string &arg)
{
    switch (key) {
    case 'E':
    case 'F':
    case 'G':
        // Repeating the same matcher is fine; -E followed by -F is an error rather than a change
        // of mind.
        if (cl.matcher != 0 && cl.matcher != key) {
            fprintf(stderr, "%s: conflicting matchers specified\n", program);
            std::exit(2);
        }
        cl.matcher = static_cast<char>(key);
        opt.extended = key == 'E';
        opt.fixed = key == 'F';
        break;
    case 'e':
        // Recorded before the patterns are added, while the size of the list is still the index
        // the first of them will get. The -f case depends on the same order.
        cl.sources.push_back({cl.patterns.size(), std::string()});
        add_patterns(cl.patterns, arg);
        cl.have_patterns = true;
        break;
    case 'f':
        cl.sources.push_back({cl.patterns.size(), arg});
        if (!read_pattern_file(arg, cl.patterns))
            std::exit(2);
        cl.have_patterns = true;
        break;
    case 'i':
    case 'y':
        opt.icase = true;
        break;
    case key_no_ignore_case:
        opt.icase = false;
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
        opt.directories = dir_mode::recurse;
        opt.dereference = false;
        break;
    case 'R':
        opt.directories = dir_mode::recurse;
        opt.dereference = true;
        break;
    case 'd':
        if (arg == "read")
            opt.directories = dir_mode::read;
        else if (arg == "skip")
            opt.directories = dir_mode::skip;
        else if (arg == "recurse")
            opt.directories = dir_mode::recurse;
        else
            invalid_choice(arg, "directories", {"read", "recurse", "skip"});
        break;
    case 'D':
        if (arg == "read")
            opt.devices = device_mode::read;
        else if (arg == "skip")
            opt.devices = device_mode::skip;
        else {
            fprintf(stderr, "%s: unknown devices method\n", program);
            std::exit(2);
        }
        break;
    case 'a':
        opt.binary = binary_mode::text;
        break;
    case 'I':
        opt.binary = binary_mode::without_match;
        break;
    case key_binary_files:
        if (arg == "binary")
            opt.binary = binary_mode::binary;
        else if (arg == "text")
            opt.binary = binary_mode::text;
        else if (arg == "without-match")
            opt.binary = binary_mode::without_match;
        else {
            fprintf(stderr, "%s: unknown binary-files type\n", program);
            std::exit(2);
        }
        break;
    case 'A':
        opt.after = context_length(arg);
        break;
    case 'B':
        opt.before = context_length(arg);
        break;
    case 'C':
        cl.context = context_length(arg);
        break;
    case key_group_separator:
        opt.group_separator = true;
        opt.separator = arg;
        break;
    case key_no_group_separator:
        opt.group_separator = false;
        break;
    case key_include:
    case key_exclude:
        // Include and exclude globs share one list, in command line order, with the flag telling
        // them apart; --exclude-from adds its lines to the same list.
        opt.file_globs.push_back({arg, key == key_include});
        break;
    case key_exclude_from: {
        std::string text;
        if (!read_whole(arg, text))
            std::exit(2);
        std::size_t at = 0;
        // One glob a line, with empty lines dropped and no final newline needed. For the lines
        // *.o, an empty one and *.a, the value of at goes 0, 4, 5 and then 8, the size of the
        // text, and two globs are added.
        while (at < text.size()) {
            std::size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (!line.empty())
                opt.file_globs.push_back({line, false});
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
        break;
    }
    case key_exclude_dir: {
        std::string dir = arg;
        // Trailing slashes are dropped, so build// is stored as build. The size test keeps a lone
        // / from becoming empty.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        opt.dir_globs.push_back(dir);
        break;
    }
    case 'z':
        opt.null_data = true;
        break;
    case 'Z':
        opt.null_after_name = true;
        break;
    case 'T':
        opt.initial_tab = true;
        break;
    case 'U':
        // Accepted so that command lines using it work; it changes nothing.
        break;
    case key_label:
        opt.label = arg;
        break;
    case key_line_buffered:
        opt.line_buffered = true;
        break;
    case 'j': {
        char *end = nullptr;
        errno = 0;
        long n = std::strtol(arg.c_str(), &end, 10);
        // The whole argument has to be a number of at least 1 that fits a long. Larger numbers
        // within that range are accepted and cut to 1024 below.
        if (arg.empty() || *end != '\0' || n < 1 || errno == ERANGE) {
            fprintf(stderr, "%s: %s: invalid number of jobs\n", program, arg.c_str());
            std::exit(2);
        }
        opt.jobs = n > 1024 ? 1024 : static_cast<int>(n);
        break;
    }
    case 'm':
        if (!parse_count(arg, opt.max_count)) {
            fprintf(stderr, "%s: invalid max count\n", program);
            std::exit(2);
        }
        break;
    case 'V':
        printf("%s (zqlib) %s\n", program, ZQ_VERSION_STRING);
        // finish does not return, so there is no fall through into the next case. The option acts
        // as soon as it is reached: arguments after it are not looked at, while an error before it
        // has already ended the run.
        finish(0);
    case key_help:
        help();
        finish(0);
    case key_color:
        // Both --color and --color= arrive with an empty argument and mean auto.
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
    case key_dump_plan:
        opt.dump_plan = true;
        break;
    default:
        break;
    }
}

// Reads the arguments from left to right and hands each option to apply. Operands may stand
// between options and are collected in order, unless POSIXLY_CORRECT is set, in which case the
// first operand ends the options.
command_line parse_arguments(int argc, char **argv)
{
    command_line cl;
    // Letters that take an argument; the next string holds those that do not. A letter in neither
    // is refused before apply sees it, so a new short option needs an entry here as well as a case
    // there.
    const char *with_arg = "efmABCdDj";
    const char *flags = "EFGiyvxwclLnbHhqsrRaoVIzZTU";
    std::string digits;   // -NUM, its digits gathered within one argument
    int digits_arg = -1;
    bool in_order = std::getenv("POSIXLY_CORRECT") != nullptr;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A single - is shorter than two characters and so counts as an operand, which stands for
        // standard input when it names a file.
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
            // For --color=always the = is at 7, so five characters from position 2 give color.
            std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const long_option *o = find_long(name);
            std::string arg;
            // A value after = is refused only for options that take none. An option with an
            // optional value takes it only in this form: in --color always the second word is an
            // operand.
            if (eq != std::string::npos) {
                if (o->arg == 0)
                    bad_usage(std::string("option '--") + o->name + "' doesn't allow an argument");
                arg = a.substr(eq + 1);
            } else if (o->arg == 1) {
                if (i + 1 >= argc)
                    bad_usage(std::string("option '--") + o->name + "' requires an argument");
                // The next argument is taken as it stands, even when it begins with a dash, and
                // the loop then goes on after it.
                arg = argv[++i];
            }
            apply(cl, o->key, arg);
            continue;
        }
        for (std::size_t k = 1; k < a.size(); ++k) {
            char c = a[k];
            if (c >= '0' && c <= '9') {
                // Digits add up only while they are adjacent in one argument. -12 gives a context
                // of 12, -1 -2 gives 2, and so does -1n2, where the n starts a new number.
                if (digits_arg != i || k == 1 || !(a[k - 1] >= '0' && a[k - 1] <= '9'))
                    digits.clear();
                digits_arg = i;
                digits += c;
                // Applied after every digit, so the value is right wherever the number ends: -12
                // sets 1 and then 12.
                cl.context = context_length(digits);
                continue;
            }
            if (std::strchr(with_arg, c) != nullptr) {
                std::string arg;
                // The rest of the cluster is the argument when there is one, otherwise the next
                // argument is: -nA3 and -nA 3 are the same. Either way nothing of this argument is
                // left to read, hence the break below.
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

/* "FILE:LINE: " for a pattern read from a file, else nothing. */
std::string pattern_origin(const command_line &cl, std::size_t index)
{
    auto after = std::upper_bound(cl.sources.begin(), cl.sources.end(), index,
                                  [](std::size_t i, const pattern_source &s) { return i < s.first; });
    // Sources are empty when the patterns came from the operand, and a source with no file name
    // came from -e; neither has a line to name.
    if (after == cl.sources.begin() || after[-1].file.empty())
        return std::string();
    return after[-1].file + ":" + std::to_string(index - after[-1].first + 1) + ": ";
}

// The order matters: patterns are settled first, since without -e or -f the first operand has to
// leave the file list; then the defaults that depend on several options; then compiling, which
// needs opt complete; and the search last.
int run(int argc, char **argv)
{
    opt.label = "(standard input)";
    // Text is UTF-8 when the locale says so, bytes otherwise (as under C).
    opt.utf8 = utf8_locale();
    command_line cl = parse_arguments(argc, argv);
    if (!cl.have_patterns) {
        if (cl.operands.empty())
            usage_hint();
        add_patterns(cl.patterns, cl.operands.front());
        cl.operands.erase(cl.operands.begin());
    }
    // -A and -B win over -C and -NUM wherever they stand on the command line, because the common
    // value is filled in only here and only where no own one was given. With none of them the
    // value stays negative.
    if (opt.after < 0)
        opt.after = cl.context;
    if (opt.before < 0)
        opt.before = cl.context;
    if (cl.color == 2) {
        const char *term = std::getenv("TERM");
        // Auto means colour only when stdout is a terminal and TERM is set to something other than
        // dumb. The result is 0 or 1, so the value 2 does not outlive this block.
        cl.color = isatty(STDOUT_FILENO) && term != nullptr && std::strcmp(term, "dumb") != 0;
    }
    opt.color = cl.color == 1;
    if (opt.color)
        set_colors();

    // The callback turns the index of a pattern into the file and line it came from; it is given
    // the same indices as cl.patterns, so that list must not be reordered before this call.
    if (!compile_patterns(cl.patterns, [&](std::size_t i) { return pattern_origin(cl, i); }))
        return 2;
    // A dump ends the run with status 0 and the file operands are not opened.
    if (opt.dump_tree || opt.dump_nfa || opt.dump_plan) {
        dump_patterns();
        finish(0);
    }
    // When no line can be selected (-m 0; no pattern at all; -v with the
    // one empty pattern), no file is read (the usual grep behaviour); -L still
    // lists them.
    bool lone_empty = cl.patterns.size() == 1 && cl.patterns[0].empty() && !opt.whole_line &&
                      !opt.whole_word;
    // Only a count of exactly 0 qualifies, since a negative one means no limit. With no patterns
    // and -v every line is selected, so the files do have to be read.
    bool nothing = opt.max_count == 0 || (cl.patterns.empty() && !opt.invert) ||
                   (lone_empty && opt.invert);
    // Status 1 is the usual one for no line selected. The files are not even opened, so one that
    // does not exist goes unreported in this case.
    if (nothing && opt.list != listing::nonmatching)
        finish(1);
    fflush(stdout);
    int status = search_all(cl.operands);
    patterns = pattern_set();
    finish(status);
}

} // namespace

int main(int argc, char **argv)
{
    // Every allocation that fails ends the run here, on any thread.
    std::set_new_handler(out_of_memory);
    // The handler set above does not return, so an ordinary failed new ends the run before
    // anything is thrown. The catch is for a bad_alloc raised without the handler, as for an array
    // size that is too large, and gives it the same message and status.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}
