// SPDX-License-Identifier: MIT
/*
 * zqgrep.h - what the parts of zqgrep share: the options, the compiled
 * patterns and how lines are matched, and the search of files.
 */
#ifndef ZQGREP_H
#define ZQGREP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <zq.hpp>

namespace zqgrep
{

extern const char *const program;

enum class listing { none, matching, nonmatching };
enum class binary_mode { binary, text, without_match };
enum class dir_mode { read, skip, recurse };
enum class device_mode { read_command_line, read, skip };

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
    dir_mode directories = dir_mode::read;
    bool dereference = false;
    device_mode devices = device_mode::read_command_line;
    binary_mode binary = binary_mode::binary;
    bool null_data = false;     // -z: lines end in NUL
    bool null_after_name = false; // -Z
    bool initial_tab = false;
    bool line_buffered = false;
    long long max_count = -1; // -1: no limit
    long long before = -1;    // context lines; -1: none asked for
    long long after = -1;
    bool group_separator = true;
    std::string separator = "--";
    std::string label; // set in main, where a failed allocation is caught
    bool color = false;
    bool groups = false;
    bool dump_tree = false;
    bool dump_nfa = false;
    bool dump_plan = false;
    bool utf8 = false; // the locale's text is UTF-8: matched by character
    int jobs = 0; // 0: one per core
    // --include / --exclude / --exclude-from, in order; --exclude-dir.
    struct glob {
        std::string pattern;
        bool include;
    };
    std::vector<glob> file_globs;
    std::vector<std::string> dir_globs;

    char eol() const { return null_data ? '\0' : '\n'; }
    bool recursive() const { return directories == dir_mode::recurse; }
};

/* Colours of GREP_COLORS, with its defaults. */
struct palette {
    std::string selected_match = "01;31";
    std::string context_match = "01;31";
    std::string selected_line;
    std::string context_line;
    std::string file = "35";
    std::string line = "32";
    std::string byte = "32";
    std::string separator = "36";
    bool reverse = false; // rv: swap the line colours under -v
    bool erase = true;    // append \33[K to every sequence
};

extern options opt;
extern palette colors;

/* ------------------------------------------------------------------ */
/* Characters (zqgrep_text.cpp)                                        */
/* ------------------------------------------------------------------ */

/* Takes the locale of the environment; whether its codeset is UTF-8. */
bool utf8_locale();

/* Length of the character encoded at text (stored in *out unless null),
 * or 0 for an encoding error. */
std::size_t char_length(const char *text, std::size_t size, char32_t *out);

/* Whether the text holds no encoding error. */
bool valid_text(std::string_view text);

/* Where the character at `at` ends (an encoding error is one byte long);
 * at + 1 in byte mode. */
std::size_t next_char(std::string_view text, std::size_t at);

/* Whether the character beginning at / ending at `at` is a word character
 * (a letter, a digit or the underscore); false at the text's edges. */
bool word_at(std::string_view text, std::size_t at);
bool word_before(std::string_view text, std::size_t at);

/* ------------------------------------------------------------------ */
/* Patterns (zqgrep_pattern.cpp)                                       */
/* ------------------------------------------------------------------ */

/* The compiled patterns.  `select` decides whether a line is selected:
 * one record for all patterns that can share one search, one more for
 * each pattern with back references (their numbers would shift in the
 * shared one); -x and -w are folded into them.  `show` finds the matches
 * that -o and --color show, as the same groups of patterns, unwrapped for
 * -w (whose test then runs on each match found). */
struct pattern_set {
    std::vector<zq::regex> select;
    std::vector<zq::regex> show;
    std::vector<zq::regex> dump; // --dump-*: one a pattern, as written
    bool none = false;           // no pattern at all: nothing matches
    // The most bytes a match of a select record spans (contexts beside
    // it not counted); SIZE_MAX when there is no bound.
    std::size_t longest = 0;
    // The bytes a match can hold, and whether one but the end of line is
    // left out: a line can then be cut after such a byte with no match
    // across the cut.
    bool holds[256] = {};
    bool can_cut = false;
    // Shapes block_searcher finds with the C library's byte searches, not
    // a match each: a plain string, whose every match selects its line, and
    // patterns that select empty lines alone.
    std::string plain;
    bool empty_lines = false;
};

/* Matches no longer than this are found in a line's pieces by keeping as
 * many bytes from one piece to the next; longer ones need a cut. */
constexpr std::size_t piece_reach = 1 << 16;

extern pattern_set patterns;

/* Compiles the patterns into `patterns`; on a bad one prints the message,
 * after origin(its index), and returns false. */
bool compile_patterns(const std::vector<std::string> &texts,
                      const std::function<std::string(std::size_t)> &origin);

/* Finds the lines with a match in a stretch of newline-ended lines, with
 * one search over many lines.  One searcher serves one stretch at a time
 * (reset() before the next) and one thread. */
struct block_searcher {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    /* Offset of the leftmost match in bytes [from, size) of data, where
     * from starts a line and size ends one (its end-of-line byte left
     * out), or npos.  The match lies inside one line. */
    std::size_t find(const char *data, std::size_t size, std::size_t from);
    void reset();

  private:
    static constexpr std::ptrdiff_t unknown = -1;
    static constexpr std::ptrdiff_t none = -2;
    std::vector<std::ptrdiff_t> next; // per select record: its next match
};

/* Whether lines must be tested one by one (NUL-terminated data). */
bool line_mode();

/* Whether one line (without its end) has a match. */
bool line_matches(std::string_view line);

/* A match in a piece of a line, searched from `from` (text before it is
 * there for the contexts only): 1 when one lies inside the piece, or ends
 * it when `ends_line`; else 0, with `resume` where a match can still start
 * that reaches past the piece (the piece's size when none can).  Bytes
 * before `fresh` were in the last piece too. */
int piece_has_match(std::string_view piece, std::size_t from, std::size_t fresh, bool ends_line,
                    std::size_t &resume);

/* Calls visit(position, length, match) for each match that -o and
 * --color show in the line, left to right, until it returns false. */
template <class Visit> void each_match(std::string_view line, Visit visit);

/* The first match that --groups shows for a line (leftmost, longest). */
bool first_match(std::string_view line, zq::match &out);

/* Next match at or after `from` in the line, as each_match sees them;
 * false when there is none. */
bool next_shown(std::string_view line, std::size_t from, zq::match &out);

template <class Visit> void each_match(std::string_view line, Visit visit)
{
    std::size_t from = 0;
    zq::match m;
    while (from <= line.size() && next_shown(line, from, m)) {
        std::size_t start = static_cast<std::size_t>(m.position());
        std::size_t end = start + static_cast<std::size_t>(m.length());
        if (!visit(m))
            return;
        from = end > start ? end : next_char(line, end);
    }
}

[[noreturn]] void out_of_memory();
void warn(const std::string &text);

/* The message of a failed call; one short of memory ends the run as a
 * failed allocation does. */
const char *error_text(int err);

/* ------------------------------------------------------------------ */
/* Searching (zqgrep_search.cpp)                                       */
/* ------------------------------------------------------------------ */

/* Searches the operands (none: standard input, or . with -r) and returns
 * the exit status. */
int search_all(std::vector<std::string> operands);

} // namespace zqgrep

#endif
