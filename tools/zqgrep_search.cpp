// SPDX-License-Identifier: MIT
/*
 * zqgrep_search.cpp - the files zqgrep reads and what it prints of them.
 *
 * A file is read in large blocks and each block's whole lines are searched
 * at once (block_searcher); line boundaries are looked for only around the
 * matches.  The files of -r, or of several operands, are searched by a pool
 * of threads, each file's output kept apart and written in the order of a
 * single-threaded run.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "zqgrep.h"

namespace zqgrep
{

namespace
{

/* ------------------------------------------------------------------ */
/* Output                                                              */
/* ------------------------------------------------------------------ */

/* What the run as a whole has seen, in the order files are reported. */
struct run_state {
    bool any_selected = false;
    bool had_error = false;
    bool used = false; // some line printed: a later group gets a separator
    struct stat out_stat;
    bool out_is_file = false;
    bool out_is_tty = false; // lines go out one by one, as with --line-buffered
};
run_state run;

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (fd == STDOUT_FILENO) {
                std::string msg = std::string(program) + ": write error: " + strerror(errno) + "\n";
                write_all(STDERR_FILENO, msg);
            }
            std::_Exit(2);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

/* Standard output, gathered into large writes: one a file would cost a
 * call for each of thousands of small files.  Written to by one thread
 * at a time, the one reporting results in order. */
std::string output;

void flush_output()
{
    write_all(STDOUT_FILENO, output);
    output.clear();
}

void put_output(std::string_view text)
{
    if (output.size() + text.size() > 65536)
        flush_output();
    if (text.size() >= 65536)
        write_all(STDOUT_FILENO, text);
    else
        output.append(text);
}

/* A message to standard error, after the output before it. */
void put_message(std::string_view text)
{
    flush_output();
    write_all(STDERR_FILENO, text);
}

/* A file's output.  Written through as it grows (direct) or kept whole
 * for the pool's writer, messages to standard error and the separator
 * before the file's first group held as notes at their place. */
class sink
{
  public:
    explicit sink(bool direct) : direct_(direct) {}

    void put(std::string_view s)
    {
        data_.append(s);
        if (direct_ && data_.size() >= 65536)
            flush();
    }
    void put(char c) { data_.push_back(c); }

    void message(const std::string &text)
    {
        std::string line = std::string(program) + ": " + text + "\n";
        if (direct_) {
            flush();
            put_message(line);
            return;
        }
        notes_.push_back({data_.size(), line, false});
    }

    /* The group separator before the file's first group: wanted when an
     * earlier file printed lines, which only the writer knows in order. */
    void first_separator(const std::string &line)
    {
        if (direct_) {
            if (run.used)
                put(line);
            return;
        }
        notes_.push_back({data_.size(), line, true});
    }

    void line_done()
    {
        if (direct_ && (opt.line_buffered || run.out_is_tty)) {
            flush();
            flush_output();
        }
    }

    void flush()
    {
        put_output(data_);
        data_.clear();
    }

    /* The writer's end: everything, in order (used is the run's, before). */
    void emit(bool used)
    {
        std::size_t at = 0;
        for (const note &n : notes_) {
            put_output(std::string_view(data_).substr(at, n.at - at));
            at = n.at;
            if (!n.separator)
                put_message(n.text);
            else if (used)
                put_output(n.text);
        }
        put_output(std::string_view(data_).substr(at));
        data_.clear();
        notes_.clear();
    }

  private:
    struct note {
        std::size_t at;
        std::string text;
        bool separator;
    };
    std::string data_;
    std::vector<note> notes_;
    bool direct_;
};

/* What searching one file (or reporting one error) leaves for the run. */
struct file_result {
    explicit file_result(bool direct) : out(direct) {}
    sink out;
    bool selected = false;
    bool error = false;
    bool quit = false;    // -q: the run ends here with status 0
    bool printed = false; // lines went out (for the next group separator)
};

void put_colored(sink &out, const std::string &cap, std::string_view text)
{
    if (!opt.color || cap.empty()) {
        out.put(text);
        return;
    }
    const char *erase = colors.erase ? "\33[K" : "";
    out.put("\33[");
    out.put(cap);
    out.put("m");
    out.put(erase);
    out.put(text);
    out.put("\33[m");
    out.put(erase);
}

void start_color(sink &out, const std::string &cap)
{
    if (!opt.color || cap.empty())
        return;
    out.put("\33[");
    out.put(cap);
    out.put("m");
    if (colors.erase)
        out.put("\33[K");
}

void end_color(sink &out, const std::string &cap)
{
    if (!opt.color || cap.empty())
        return;
    out.put(colors.erase ? "\33[m\33[K" : "\33[m");
}

void put_number(sink &out, const std::string &cap, uintmax_t n, int width)
{
    char text[48];
    int len = snprintf(text, sizeof text, "%*" PRIuMAX, width, n);
    put_colored(out, cap, std::string_view(text, static_cast<std::size_t>(len)));
}

void put_separator(sink &out, char sep)
{
    put_colored(out, colors.separator, std::string_view(&sep, 1));
}

std::string group_separator_line()
{
    std::string line;
    if (opt.color && !colors.separator.empty()) {
        const char *erase = colors.erase ? "\33[K" : "";
        line = "\33[" + colors.separator + "m" + erase + opt.separator + "\33[m" + erase;
    } else {
        line = opt.separator;
    }
    return line + "\n";
}

void put_file_name(sink &out, const std::string &name)
{
    put_colored(out, colors.file, name);
}

/* ------------------------------------------------------------------ */
/* Searching one file                                                  */
/* ------------------------------------------------------------------ */

/* The number of bytes c in p[0, n), many at a time: -n and -c count
 * every line end of the files they read. */
std::size_t count_byte(const char *p, std::size_t n, char c)
{
    std::size_t k = 0;
    std::size_t i = 0;
#ifdef __SSE2__
    // Each match subtracts -1 from its lane; the lanes are summed before
    // one could overflow.
    const __m128i want = _mm_set1_epi8(c);
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        __m128i lanes = zero;
        const std::size_t end = std::min(n - 15, i + 255 * 16);
        for (; i < end; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(x, want));
        }
        __m128i sums = _mm_sad_epu8(lanes, zero);
        k += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
    const uint64_t spread = 0x0101010101010101ull * static_cast<unsigned char>(c);
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        x ^= spread; // a zero byte where c was
        // The high bit of each byte that is zero, and of no other.
        uint64_t t = ~(((x & low7) + low7) | x | low7);
        k += static_cast<std::size_t>(((t >> 7) * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; ++i)
        k += p[i] == c;
    return k;
}

/* The buffer of the last file this thread searched, kept for the next:
 * a fresh one would cost its pages anew for each of thousands of small
 * files.  One of more than a few blocks (a long line's) is let go. */
struct spare_buffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
};
thread_local spare_buffer spare;
constexpr std::size_t spare_most = 4 << 20;

class file_search
{
  public:
    file_search(int fd, const std::string &name, bool show_name, const struct stat *st,
                file_result &result)
        : fd_(fd), name_(name), show_name_(show_name), result_(result), out_(result.out),
          eol_(opt.eol())
    {
        if (opt.initial_tab) {
            uintmax_t size = INTMAX_MAX;
            if (st != nullptr && S_ISREG(st->st_mode))
                size = static_cast<uintmax_t>(st->st_size) + (opt.line_number ? 1 : 0);
            width_ = 0;
            do
                ++width_;
            while ((size /= 10) != 0);
        }
        // A regular file is read whole at first if it is small: many files
        // are, and a large buffer for each would cost more than the search.
        if (st != nullptr && S_ISREG(st->st_mode))
            chunk_ = static_cast<std::size_t>(
                std::clamp<off_t>(st->st_size + 1, 4096, static_cast<off_t>(chunk_)));
        output_lines_ = !opt.quiet && opt.list == listing::none && !opt.count;
        context_ = opt.before >= 0 || opt.after >= 0;
        before_ = opt.before > 0 ? static_cast<std::size_t>(opt.before) : 0;
        after_ = opt.after > 0 ? static_cast<std::size_t>(opt.after) : 0;
        detect_binary_ = opt.binary != binary_mode::text && !opt.null_data;
        if (opt.max_count > 0 && fd_ == STDIN_FILENO)
            start_ = lseek(fd_, 0, SEEK_CUR);
        check_text_ = opt.utf8 && opt.binary != binary_mode::text;
        if (st != nullptr)
            find_holes(*st);
        if (spare.capacity >= chunk_) {
            buf_ = std::move(spare.data);
            capacity_ = spare.capacity;
            spare.capacity = 0;
        }
    }
    file_search(const file_search &) = delete;
    file_search &operator=(const file_search &) = delete;
    ~file_search()
    {
        if (capacity_ <= spare_most && capacity_ > spare.capacity) {
            spare.data = std::move(buf_);
            spare.capacity = capacity_;
        }
    }

    void run();

  private:
    /* File offset of an absolute buffer offset: a hole stands in the
     * buffer as one end of line. */
    off_t file_offset(uintmax_t abs) const
    {
        return start_ + static_cast<off_t>(abs) + (abs > hole_at_ ? skew_ : skew_before_);
    }
    /* After -m NUM lines standard input is left just after the last of
     * them (when it can seek), so that what reads it next goes on there. */
    bool leaves_input() const { return start_ >= 0 && opt.list == listing::none && !opt.quiet; }
    void leave_input()
    {
        if (resume_at_ >= 0 && leaves_input())
            lseek(fd_, resume_at_, SEEK_SET);
    }
    // Offsets are into buf_ unless named absolute; base_ is buf_[0]'s
    // offset in the file.
    bool fill();
    void become_binary();
    void zap_nuls(char *p, std::size_t n);
    void find_holes(const struct stat &st);
    uintmax_t skip_hole();
    void select_empty_lines(uintmax_t n);
    bool in_pieces() const;
    bool empty_selected();
    std::size_t empty_run(std::size_t at, std::size_t limit);
    // -c alone: lines are counted, no need to visit them.
    bool counting_only() const
    {
        return opt.count && !opt.quiet && opt.list == listing::none && opt.max_count < 0;
    }
    void search_piece();
    void end_long_line(std::size_t end);
    void search_lines(std::size_t from, std::size_t limit);
    void select_run(std::size_t from, std::size_t to);
    void select_line(std::size_t start, std::size_t end);
    void print_pending(std::size_t limit);
    bool print_line(std::size_t start, std::size_t end, char sep);
    void print_head(std::size_t at, std::size_t length, char sep);
    void print_matches_only(std::string_view line, std::size_t start, char sep);
    void print_registers(const zq::match &m);
    uintmax_t line_number_at(std::size_t at);
    std::size_t line_start(std::size_t at, std::size_t floor) const;
    std::size_t line_end(std::size_t at, std::size_t limit) const;
    bool wants_more() const { return !done_ && !(stop_selecting_ && pending_ == 0); }

    int fd_;
    const std::string &name_;
    bool show_name_;
    file_result &result_;
    sink &out_;
    char eol_;
    int width_ = 0;
    bool output_lines_;
    bool context_;
    std::size_t before_;
    std::size_t after_;

    std::unique_ptr<char[]> buf_; // not cleared: every byte used is read first
    std::size_t capacity_ = 0;
    std::size_t chunk_ = 1 << 20; // bytes asked of one read
    std::size_t filled_ = 0;
    std::size_t fresh_ = 0;       // where the bytes of the last read begin
    std::size_t search_from_ = 0; // the first line not searched yet
    uintmax_t base_ = 0;
    bool eof_ = false;
    bool binary_ = false;
    bool detect_binary_;
    bool check_text_;       // UTF-8 mode: a line with an encoding error is not printed
    bool left_out_ = false; // such a line was to be printed
    uintmax_t selected_as_text_ = 0; // lines selected before the file proved binary
    bool holes_ = false;             // a regular file with holes, skipped
    off_t offset_ = 0;               // the file offset of the next read
    off_t data_end_ = 0;             // with holes_: where the next hole starts
    uintmax_t hole_lines_ = 0;       // empty lines of the hole just skipped
    int empty_selected_ = -1;        // whether an empty line is selected; -1 unknown
    // A line longer than a block, searched in pieces: from search_from_ on
    // the buffer holds its part still to search, after one byte of context
    // unless it starts the line.
    bool long_ = false;
    bool long_at_start_ = false;
    bool long_matched_ = false;

    uintmax_t selected_ = 0;
    bool done_ = false;           // nothing more to do in this file
    bool stop_selecting_ = false; // -m reached: only trailing context left
    bool group_open_ = false;     // some line of this file printed
    uintmax_t last_out_ = 0;      // absolute end of the last line printed
    std::size_t pending_ = 0;     // trailing context lines still to print
    uintmax_t counted_to_ = 0;    // absolute offset up to which lines are counted
    uintmax_t lines_before_ = 0;  // line ends before counted_to_
    off_t start_ = -1;            // the file offset reading began at; -1: no seeking
    off_t resume_at_ = -1;        // -m: the file offset after the last selected line
    off_t skew_ = 0;              // bytes of holes not in the buffer, before and
    off_t skew_before_ = 0;       // after the last hole (at hole_at_)
    uintmax_t hole_at_ = UINTMAX_MAX;
    block_searcher searcher_;
};

/* Reads more into the buffer, keeping what later output may need; false at
 * the end of the file or on an error. */
bool file_search::fill()
{
    // Keep the lines before-context may still want, and those not searched.
    std::size_t keep = filled_;
    if (search_from_ < filled_)
        keep = search_from_;
    std::size_t floor = last_out_ > base_ ? static_cast<std::size_t>(last_out_ - base_) : 0;
    for (std::size_t i = 0; i < before_ && keep > floor && !long_; ++i)
        keep = line_start(keep - 1, floor);
    if (keep > 0) {
        if (opt.line_number) // count the lines about to go
            line_number_at(keep);
        std::memmove(buf_.get(), buf_.get() + keep, filled_ - keep);
        filled_ -= keep;
        base_ += keep;
        search_from_ -= keep;
    }
    if (capacity_ - filled_ < chunk_ / 2 + 1) {
        std::size_t grown = std::max(capacity_ * 2, filled_ + chunk_);
        std::unique_ptr<char[]> more(new char[grown]);
        if (filled_ > 0)
            std::memcpy(more.get(), buf_.get(), filled_);
        buf_.swap(more);
        capacity_ = grown;
    }
    fresh_ = filled_;
    if (uintmax_t hole = skip_hole()) {
        buf_[filled_++] = eol_;
        hole_lines_ = hole - 1;
        return true;
    }
    std::size_t want = std::min(chunk_, capacity_ - filled_);
    if (holes_ && data_end_ > offset_)
        want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(want), data_end_ - offset_));
    ssize_t got;
    do
        got = read(fd_, buf_.get() + filled_, want);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        result_.error = true;
        if (!opt.no_messages)
            out_.message(name_ + ": " + error_text(errno));
        return false;
    }
    if (got == 0) {
        eof_ = true;
        return false;
    }
    if (!binary_ && detect_binary_ &&
        std::memchr(buf_.get() + filled_, '\0', static_cast<std::size_t>(got)) != nullptr)
        become_binary();
    if (binary_)
        zap_nuls(buf_.get() + filled_, static_cast<std::size_t>(got));
    filled_ += static_cast<std::size_t>(got);
    offset_ += got;
    return true;
}

void file_search::become_binary()
{
    binary_ = true;
    selected_as_text_ = selected_;
}

/* In a binary file a NUL ends a line as the end of line does: runs of NULs
 * are then runs of empty lines, searched as fast as any text. */
void file_search::zap_nuls(char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        p[i] = p[i] == '\0' ? eol_ : p[i];
}

/* A file with a hole holds NULs, and is binary from its start.  The hole
 * is not read: its first NUL ends the line before it, the others are as
 * many empty lines. */
void file_search::find_holes(const struct stat &st)
{
    // Blocks for every byte: no hole, and no seeks to look for one.
    if (!detect_binary_ || !S_ISREG(st.st_mode) || st.st_blocks >= (st.st_size + 511) / 512)
        return;
    off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at < 0)
        return;
    off_t hole = lseek(fd_, at, SEEK_HOLE);
    if (hole < 0 || lseek(fd_, at, SEEK_SET) != at)
        return;
    offset_ = at;
    if (hole >= st.st_size)
        return;
    become_binary();
    holes_ = true;
    data_end_ = hole;
}

/* At a hole: reads past it and leaves one end of line for it in the
 * buffer.  Returns the hole's length, 0 when no hole starts here. */
uintmax_t file_search::skip_hole()
{
    if (!holes_ || offset_ < data_end_)
        return 0;
    off_t data = lseek(fd_, offset_, SEEK_DATA);
    off_t hole = -1;
    if (data < 0 && errno == ENXIO) {
        data = lseek(fd_, 0, SEEK_END); // the hole runs to the end
        hole = data;
    } else if (data >= 0) {
        hole = lseek(fd_, data, SEEK_HOLE);
    }
    if (data < offset_ || hole < data || lseek(fd_, data, SEEK_SET) != data) {
        // Read on as any file is read: the holes give their NULs.
        holes_ = false;
        lseek(fd_, offset_, SEEK_SET);
        return 0;
    }
    uintmax_t length = static_cast<uintmax_t>(data - offset_);
    hole_at_ = base_ + filled_;
    skew_before_ = skew_;
    skew_ += static_cast<off_t>(length) - 1;
    offset_ = data;
    data_end_ = hole;
    return length;
}

uintmax_t file_search::line_number_at(std::size_t at)
{
    uintmax_t abs = base_ + at;
    if (abs > counted_to_) {
        std::size_t from = static_cast<std::size_t>(counted_to_ - base_);
        lines_before_ += count_byte(buf_.get() + from, at - from, eol_);
        counted_to_ = abs;
    }
    return lines_before_ + 1;
}

/* Start of the line holding buffer offset at, not before floor. */
std::size_t file_search::line_start(std::size_t at, std::size_t floor) const
{
    if (at <= floor)
        return floor;
    const void *p = memrchr(buf_.get() + floor, eol_, at - floor);
    return p == nullptr ? floor : static_cast<std::size_t>(static_cast<const char *>(p) - buf_.get()) + 1;
}

/* End (the end-of-line byte's offset, or limit) of the line holding at. */
std::size_t file_search::line_end(std::size_t at, std::size_t limit) const
{
    const void *p = std::memchr(buf_.get() + at, eol_, limit - at);
    return p == nullptr ? limit : static_cast<std::size_t>(static_cast<const char *>(p) - buf_.get());
}

void file_search::print_head(std::size_t at, std::size_t length, char sep)
{
    if (show_name_) {
        put_file_name(out_, name_);
        if (opt.null_after_name)
            out_.put('\0');
        else
            put_separator(out_, sep);
    }
    if (opt.line_number) {
        put_number(out_, colors.line, line_number_at(line_start(at, 0)), width_);
        put_separator(out_, sep);
    }
    if (opt.byte_offset) {
        put_number(out_, colors.byte, base_ + at, width_);
        put_separator(out_, sep);
    }
    if (opt.initial_tab && (show_name_ || opt.line_number || opt.byte_offset) && length != 0)
        out_.put('\t');
}

void file_search::print_registers(const zq::match &m)
{
    for (std::size_t i = 0; i < m.size(); ++i) {
        char text[80];
        if (m.position(i) < 0) {
            snprintf(text, sizeof text, "  %zu: unset\n", i);
            out_.put(text);
            continue;
        }
        snprintf(text, sizeof text, "  %zu: (%td,%td) \"", i, m.position(i),
                 m.position(i) + m.length(i));
        out_.put(text);
        out_.put(*m[i]);
        out_.put("\"\n");
    }
}

void file_search::print_matches_only(std::string_view line, std::size_t start, char sep)
{
    const std::string &cap = sep == ':' ? colors.selected_match : colors.context_match;
    each_match(line, [&](const zq::match &m) {
        if (m.length() > 0 && check_text_ && !valid_text(*m[0])) {
            left_out_ = true;
        } else if (m.length() > 0) {
            std::size_t at = start + static_cast<std::size_t>(m.position());
            print_head(at, static_cast<std::size_t>(m.length()), opt.invert ? '-' : ':');
            put_colored(out_, cap, *m[0]);
            out_.put(eol_);
            if (opt.groups)
                print_registers(m);
        }
        return true;
    });
}

/* One line, selected (sep ':') or of context ('-'): the line's colour
 * around the matches' colour, which only lines that match get.  False when
 * the line holds an encoding error, and is left out: the file is binary,
 * and the context after it ends. */
bool file_search::print_line(std::size_t start, std::size_t end, char sep)
{
    std::string_view line(buf_.get() + start, end - start);
    bool selected = sep == ':';
    bool matching = selected != opt.invert;
    if (check_text_ && !opt.only_matching && !valid_text(line)) {
        left_out_ = true;
        return false;
    }
    last_out_ = base_ + end + 1;
    result_.printed = true;
    if (opt.only_matching) {
        if (matching)
            print_matches_only(line, start, sep);
        out_.line_done();
        return true;
    }
    print_head(start, line.size(), sep);
    std::size_t cur = 0;
    if (opt.color) {
        const std::string &line_color =
            selected != (opt.invert && colors.reverse) ? colors.selected_line : colors.context_line;
        const std::string &match_color = selected ? colors.selected_match : colors.context_match;
        if (matching && !match_color.empty()) {
            each_match(line, [&](const zq::match &m) {
                if (m.length() > 0) {
                    std::size_t b = static_cast<std::size_t>(m.position());
                    start_color(out_, line_color);
                    out_.put(line.substr(cur, b - cur));
                    put_colored(out_, match_color, *m[0]);
                    cur = b + static_cast<std::size_t>(m.length());
                }
                return true;
            });
        }
        if (!line_color.empty()) {
            std::size_t tail = line.size();
            if (tail > cur && line[tail - 1] == '\r')
                --tail;
            if (tail > cur) {
                start_color(out_, line_color);
                out_.put(line.substr(cur, tail - cur));
                end_color(out_, line_color);
                cur = tail;
            }
        }
    }
    out_.put(line.substr(cur));
    out_.put(eol_);
    if (opt.groups && matching) {
        zq::match first;
        if (first_match(line, first))
            print_registers(first);
    }
    out_.line_done();
    return true;
}

/* Trailing context: pending lines up to limit (a line start). */
void file_search::print_pending(std::size_t limit)
{
    uintmax_t from_abs = std::max(last_out_, base_);
    if (from_abs < base_)
        return;
    std::size_t at = static_cast<std::size_t>(from_abs - base_);
    while (pending_ > 0 && at < limit) {
        std::size_t end = line_end(at, limit);
        if (!print_line(at, end, '-')) {
            pending_ = 0;
            break;
        }
        --pending_;
        at = end + 1;
    }
}

void file_search::select_line(std::size_t start, std::size_t end)
{
    ++selected_;
    result_.selected = true;
    if (opt.max_count >= 0 && selected_ >= static_cast<uintmax_t>(opt.max_count)) {
        stop_selecting_ = true;
        bool ended = end < filled_ && buf_[end] == eol_;
        resume_at_ = file_offset(base_ + end + (ended ? 1 : 0));
    }
    if (opt.quiet) {
        result_.quit = true;
        done_ = true;
        return;
    }
    if (opt.list != listing::none) {
        done_ = true;
        return;
    }
    if (opt.count)
        return;
    if (binary_) {
        done_ = true;
        return;
    }
    print_pending(start);
    // Leading context: up to `before` lines, none printed already.
    std::size_t floor = last_out_ > base_ ? static_cast<std::size_t>(last_out_ - base_) : 0;
    std::size_t first = start;
    for (std::size_t i = 0; i < before_ && first > floor; ++i)
        first = line_start(first - 1, floor);
    if (context_ && opt.group_separator) {
        if (!group_open_)
            out_.first_separator(group_separator_line());
        else if (base_ + first != last_out_)
            out_.put(group_separator_line());
    }
    group_open_ = true;
    for (std::size_t at = first; at < start;) {
        std::size_t e = line_end(at, start);
        print_line(at, e, '-');
        at = e + 1;
    }
    pending_ = print_line(start, end, ':') ? after_ : 0;
}

/* Lines [from, to) are selected (-v between matches). */
void file_search::select_run(std::size_t from, std::size_t to)
{
    if (counting_only()) {
        // -c alone: count the lines, no need to visit them.
        std::size_t n = count_byte(buf_.get() + from, to - from, eol_);
        if (to > from && buf_[to - 1] != eol_)
            ++n;
        if (n > 0) {
            selected_ += n;
            result_.selected = true;
        }
        return;
    }
    for (std::size_t at = from; at < to && !done_ && !stop_selecting_;) {
        std::size_t e = line_end(at, to);
        select_line(at, e);
        at = e + 1;
    }
}

bool file_search::empty_selected()
{
    if (empty_selected_ < 0)
        empty_selected_ = (!patterns.none && line_matches(std::string_view("", 0))) != opt.invert;
    return empty_selected_ != 0;
}

/* Empty lines from at on, when an empty line has a match (runs of NULs
 * in a binary file or under -z), taken without a search each.  Returns
 * the offset after them. */
std::size_t file_search::empty_run(std::size_t at, std::size_t limit)
{
    std::size_t end = at;
    while (end < limit && buf_[end] == eol_)
        ++end;
    if (end == at || opt.invert)
        return end; // -v: none of them is selected
    if (counting_only()) {
        selected_ += end - at;
        result_.selected = true;
        return end;
    }
    for (; at < end && !done_ && !stop_selecting_; ++at)
        select_line(at, at);
    return at;
}

/* The n empty lines of a hole, after every line before it. */
void file_search::select_empty_lines(uintmax_t n)
{
    if (n == 0 || done_ || stop_selecting_ || !empty_selected())
        return;
    if (opt.max_count >= 0)
        n = std::min(n, static_cast<uintmax_t>(opt.max_count) - selected_);
    if (n == 0)
        return;
    // A file with holes is binary: none of its lines is printed.
    selected_ += n - 1;
    select_line(filled_, filled_);
    if (stop_selecting_) // the nth empty line of the hole ends n bytes into it
        resume_at_ = file_offset(base_ + filled_ - 1) + static_cast<off_t>(n) + 1;
}

/* Whether a line longer than a block is searched in pieces: when none of
 * it is printed, and a match spans so few bytes that a piece can hold it
 * whole with more to spare, or can be cut short by a byte it cannot hold;
 * not when -m must know where a selected line ends. */
bool file_search::in_pieces() const
{
    if (line_mode() || (output_lines_ && !binary_) ||
        (patterns.longest > piece_reach && !patterns.can_cut) || leaves_input())
        return false;
    return long_ || filled_ - search_from_ >= chunk_;
}

/* The line's part in the buffer, without its end: until a match is met,
 * the part a later match can start in is kept, and the rest let go. */
void file_search::search_piece()
{
    std::size_t fresh = fresh_ > search_from_ ? fresh_ - search_from_ : 0;
    if (!long_) {
        long_ = true;
        long_at_start_ = true;
        long_matched_ = false;
        fresh = 0;
    }
    if (long_matched_) {
        search_from_ = filled_;
        long_at_start_ = false;
        return;
    }
    std::size_t from = long_at_start_ ? 0 : 1;
    std::size_t resume;
    std::string_view piece(buf_.get() + search_from_, filled_ - search_from_);
    if (piece_has_match(piece, from, fresh, false, resume)) {
        long_matched_ = true;
        if (!opt.invert)
            select_line(search_from_, search_from_);
        search_from_ = filled_;
        long_at_start_ = false;
        return;
    }
    if (resume > from) {
        search_from_ += resume - 1;
        long_at_start_ = false;
    }
}

/* The long line ends at end (its end of line, or the end of the file). */
void file_search::end_long_line(std::size_t end)
{
    long_ = false;
    if (!long_matched_ && !done_ && !stop_selecting_) {
        std::size_t resume;
        std::string_view piece(buf_.get() + search_from_, end - search_from_);
        bool matched = piece_has_match(piece, long_at_start_ ? 0 : 1, 0, true, resume) != 0;
        if (matched != opt.invert)
            select_line(search_from_, end);
    }
    search_from_ = std::min(end + 1, filled_);
}

/* Searches the whole lines [from, limit) of the buffer; the last one
 * ends the file or in an end-of-line byte. */
void file_search::search_lines(std::size_t from, std::size_t limit)
{
    if (stop_selecting_) {
        print_pending(limit);
        if (pending_ == 0)
            done_ = true;
        return;
    }
    // The text searched leaves out the last end of line, so that no empty
    // line seems to follow it.
    std::size_t size = limit > from && buf_[limit - 1] == eol_ ? limit - 1 : limit;
    const char *data = buf_.get();
    if (!line_mode()) {
        searcher_.reset();
        std::size_t at = from;
        while (at < limit && !done_ && !stop_selecting_) {
            std::size_t hit = patterns.none ? block_searcher::npos : searcher_.find(data, size, at);
            if (hit == block_searcher::npos) {
                if (opt.invert)
                    select_run(at, limit);
                break;
            }
            std::size_t start = line_start(hit, at);
            std::size_t end = line_end(hit, size);
            if (opt.invert)
                select_run(at, start);
            else
                select_line(start, end);
            at = end + 1;
            if (start == end)
                at = empty_run(at, limit);
        }
    } else {
        for (std::size_t at = from; at < limit && !done_ && !stop_selecting_;) {
            std::size_t end = line_end(at, size);
            if (end == at && empty_selected() != opt.invert) {
                at = empty_run(at, limit);
                continue;
            }
            std::string_view line(data + at, end - at);
            bool matched = !patterns.none && line_matches(line);
            if (matched != opt.invert)
                select_line(at, end);
            at = end + 1;
        }
    }
    if (!done_)
        print_pending(limit);
    if (stop_selecting_ && pending_ == 0)
        done_ = true;
}

void file_search::run()
{
    search_from_ = 0;
    bool first = true;
    done_ = opt.max_count == 0;
    while (wants_more()) {
        if (!fill()) {
            if (!eof_)
                break; // an error, reported
            if (long_)
                end_long_line(filled_);
            else if (search_from_ < filled_)
                search_lines(search_from_, filled_);
            break;
        }
        if (first) {
            first = false;
            if (binary_ && opt.binary == binary_mode::without_match)
                break;
        }
        // Whole lines only; the rest waits for more.  Only the bytes just
        // read can end one: the rest of the last line had no end before.
        std::size_t fresh = std::max(search_from_, fresh_);
        const void *last = memrchr(buf_.get() + fresh, eol_, filled_ - fresh);
        if (last == nullptr) {
            if (in_pieces())
                search_piece();
            continue;
        }
        std::size_t limit = static_cast<std::size_t>(static_cast<const char *>(last) - buf_.get()) + 1;
        if (long_)
            end_long_line(line_end(search_from_, limit));
        if (search_from_ < limit)
            search_lines(search_from_, limit);
        search_from_ = limit;
        select_empty_lines(hole_lines_);
        hole_lines_ = 0;
    }
    // Under -I the lines with an encoding error are left out unsaid.
    if (output_lines_ && ((binary_ && selected_ > selected_as_text_) ||
                          (left_out_ && opt.binary == binary_mode::binary)))
        out_.message(name_ + ": binary file matches");
    leave_input();
    if (opt.quiet)
        return;
    if (opt.count && opt.list == listing::none) {
        if (show_name_) {
            put_file_name(out_, name_);
            if (opt.null_after_name)
                out_.put('\0');
            else
                put_separator(out_, ':');
        }
        char text[32];
        snprintf(text, sizeof text, "%" PRIuMAX "\n", selected_);
        out_.put(text);
    }
    if ((opt.list == listing::matching && selected_ > 0) ||
        (opt.list == listing::nonmatching && selected_ == 0)) {
        put_file_name(out_, name_);
        out_.put(opt.null_after_name ? '\0' : '\n');
    }
}

/* ------------------------------------------------------------------ */
/* Files, directories and the order of the output                      */
/* ------------------------------------------------------------------ */

bool glob_matches(const std::string &pattern, const std::string &name, bool anchored)
{
    if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
        return true;
    if (anchored)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (name[i] == '/' && i + 1 < name.size() && name[i + 1] != '/' &&
            fnmatch(pattern.c_str(), name.c_str() + i + 1, 0) == 0)
            return true;
    return false;
}

/* --include and --exclude: the last option whose pattern matches decides;
 * when none matches, a file is left out only if the first was --include.
 * Files met in directories are judged by their base name, operands by the
 * whole name or any part after a slash. */
bool file_excluded(const std::string &name, bool command_line)
{
    const std::vector<options::glob> &globs = opt.file_globs;
    if (globs.empty())
        return false;
    for (std::size_t i = globs.size(); i-- > 0;)
        if (glob_matches(globs[i].pattern, name, !command_line))
            return !globs[i].include;
    return globs.front().include;
}

bool dir_excluded(const std::string &name, bool command_line)
{
    for (const std::string &g : opt.dir_globs)
        if (glob_matches(g, name, !command_line))
            return true;
    return false;
}

bool is_device(mode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode) || S_ISFIFO(mode);
}

std::string join(const std::string &dir, const std::string &entry)
{
    if (dir.empty())
        return entry;
    if (dir.back() == '/')
        return dir + entry;
    return dir + "/" + entry;
}

/* A directory of the walk, open while it is walked or a file in it waits
 * to be searched: its files and subdirectories are opened relative to it,
 * so no path the system sees outgrows PATH_MAX. */
struct dir_fd {
    explicit dir_fd(int f) : fd(f) {}
    dir_fd(const dir_fd &) = delete;
    dir_fd &operator=(const dir_fd &) = delete;
    ~dir_fd() { close(fd); }
    int fd;
};
using dir_ref = std::shared_ptr<const dir_fd>;

/* One thing to report, in order: a file to search or a message. */
struct task {
    dir_ref dir;         // what path is relative to; null: the working directory
    std::string path;    // what to open; "-" is standard input
    std::string name;    // as shown
    bool show_name = false;
    bool command_line = false;
    std::string message; // set: report this error instead
    bool warning = false; // the message is no error
};

/* Walks the operands and hands each task over as it is met, in the order
 * of the output: a directory's entries in name order, depth first.  The
 * walk keeps its own stack, so a deep tree costs no stack of calls. */
class walker
{
  public:
    // Takes a task; false ends the walk (-q has its line).
    using deliver_fn = std::function<bool(task &&)>;
    // Called before the walk reads a directory: the tasks handed over so
    // far should not wait for it.
    using pause_fn = std::function<void()>;
    walker(deliver_fn deliver, pause_fn pause) : deliver_(std::move(deliver)), pause_(std::move(pause))
    {
    }

    bool show_names = false;

    /* Returns false when the run ends early. */
    bool operand(const std::string &operand)
    {
        if (operand == "-")
            return file(nullptr, "-", opt.label, true);
        struct stat st;
        if (operand.empty()) // -r without operands: the working directory, names without ./
            return walk(".", "");
        bool known = stat(operand.c_str(), &st) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            if (opt.directories == dir_mode::skip || dir_excluded(operand, true))
                return true;
            if (opt.recursive())
                return walk(operand, operand);
        } else if (known && file_excluded(operand, true)) {
            return true;
        } else if (known && is_device(st.st_mode) && opt.devices == device_mode::skip) {
            return true;
        }
        return file(nullptr, operand, operand, true);
    }

  private:
    struct entry {
        std::string name;
        unsigned char type; // as readdir gives it
    };
    struct level {
        dir_ref dir;
        std::string name; // as shown
        dev_t dev;
        ino_t ino;
        std::vector<entry> entries;
        std::size_t next = 0;
        bool linked = false; // entered by a link: its .. is not the level above
    };

    static constexpr std::size_t open_levels = 32;

    deliver_fn deliver_;
    pause_fn pause_;
    std::vector<level> stack_;
    alignas(struct dirent64) char entry_buffer_[32768];

    bool error(const std::string &name, int err)
    {
        task t;
        t.name = name;
        t.message = name + ": " + error_text(err);
        return deliver_(std::move(t));
    }

    bool warning(const std::string &name, const std::string &text)
    {
        task t;
        t.name = name;
        t.message = name + ": warning: " + text;
        t.warning = true;
        return deliver_(std::move(t));
    }

    bool file(const dir_ref &dir, const std::string &path, const std::string &name, bool command_line)
    {
        task t;
        t.dir = dir;
        t.path = path;
        t.name = name;
        t.show_name = show_names;
        t.command_line = command_line;
        return deliver_(std::move(t));
    }

    /* Opens directory path (relative to the innermost level, or as given)
     * and reads its entries in name order onto the stack, unless it is one
     * of those being walked already (-R can meet a link to one).  Returns
     * false when the run ends early. */
    bool enter(const std::string &path, const std::string &name, bool linked)
    {
        const std::string &shown = name.empty() ? path : name;
        pause_();
        int at = stack_.empty() ? AT_FDCWD : stack_.back().dir->fd;
        int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC;
        if (!stack_.empty() && !opt.dereference)
            flags |= O_NOFOLLOW;
        int fd = openat(at, path.c_str(), flags);
        if (fd < 0)
            return error(shown, errno);
        auto dir = std::make_shared<const dir_fd>(fd);
        struct stat st;
        if (fstat(fd, &st) != 0)
            return error(shown, errno);
        for (const level &l : stack_)
            if (l.dev == st.st_dev && l.ino == st.st_ino)
                return warning(name, "recursive directory loop");
        level l{dir, name, st.st_dev, st.st_ino, {}, 0, linked};
        if (int err = read_entries(fd, l.entries))
            return error(shown, err);
        std::sort(l.entries.begin(), l.entries.end(),
                  [](const entry &a, const entry &b) { return a.name < b.name; });
        stack_.push_back(std::move(l));
        // Only the innermost levels keep their directories open, so that
        // no depth runs out of descriptors; one that files waiting to be
        // searched still need stays open until it is left.
        if (stack_.size() > open_levels) {
            std::size_t i = stack_.size() - 1 - open_levels;
            dir_ref &far = stack_[i].dir;
            if (far && far.use_count() == 1 && !stack_[i + 1].linked)
                far.reset();
        }
        return true;
    }

    /* Back in the level above a finished one, whose directory was closed:
     * reopened as the finished one's parent, if it is still the same. */
    bool back_up(const level &finished)
    {
        level &up = stack_.back();
        if (up.dir)
            return true;
        int fd = -1;
        if (finished.dir)
            fd = openat(finished.dir->fd, "..", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == up.dev && st.st_ino == up.ino) {
            up.dir = std::make_shared<const dir_fd>(fd);
            return true;
        }
        // The rest of the level is left out, and each level above.
        up.next = up.entries.size();
        if (!finished.dir)
            return true; // told already
        int err = fd < 0 ? errno : ESTALE; // the tree moved
        if (fd >= 0)
            close(fd);
        return error(up.name.empty() ? "." : up.name, err);
    }

    /* The entries of an open directory but . and .., read through its own
     * descriptor (no second one and no stream for each directory, which
     * cost the walk three calls more); an errno value on an error. */
    int read_entries(int fd, std::vector<entry> &out)
    {
        for (;;) {
            ssize_t n = getdents64(fd, entry_buffer_, sizeof entry_buffer_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            if (n == 0)
                return 0;
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const struct dirent64 *>(entry_buffer_ + at);
                at += e->d_reclen;
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    out.push_back({e->d_name, e->d_type});
            }
        }
    }

    /* The type of an entry as a stat would give it: symbolic links are
     * followed only with -R.  DT_UNKNOWN on an error, reported. */
    unsigned char type_of(const level &l, const entry &e, bool &go_on)
    {
        if (e.type != DT_UNKNOWN && (e.type != DT_LNK || !opt.dereference))
            return e.type;
        struct stat st;
        if (fstatat(l.dir->fd, e.name.c_str(), &st, opt.dereference ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            go_on = error(join(l.name, e.name), errno);
            return DT_UNKNOWN;
        }
        if (S_ISDIR(st.st_mode))
            return DT_DIR;
        if (S_ISREG(st.st_mode))
            return DT_REG;
        return is_device(st.st_mode) ? DT_CHR : DT_LNK;
    }

    /* A directory met by -r and all below it; devices read only with
     * -D read. */
    bool walk(const std::string &path, const std::string &name)
    {
        bool go_on = enter(path, name, false);
        while (go_on && !stack_.empty()) {
            level &top = stack_.back();
            if (top.next == top.entries.size()) {
                level finished = std::move(top);
                stack_.pop_back();
                if (!stack_.empty())
                    go_on = back_up(finished);
                continue;
            }
            const entry &e = top.entries[top.next++];
            switch (type_of(top, e, go_on)) {
            case DT_DIR:
                if (!dir_excluded(e.name, false))
                    go_on = enter(e.name, join(top.name, e.name), e.type == DT_LNK);
                break;
            case DT_REG:
                if (!file_excluded(e.name, false))
                    go_on = file(top.dir, e.name, join(top.name, e.name), false);
                break;
            case DT_CHR:
            case DT_BLK:
            case DT_FIFO:
            case DT_SOCK:
                if (opt.devices == device_mode::read && !file_excluded(e.name, false))
                    go_on = file(top.dir, e.name, join(top.name, e.name), false);
                break;
            default:
                break;
            }
        }
        stack_.clear();
        return go_on;
    }
};

/* Opens and searches one task into its result. */
void search_task(const task &t, file_result &r)
{
    if (!t.message.empty()) {
        r.error = !t.warning;
        if (!opt.no_messages)
            r.out.message(t.message);
        return;
    }
    bool is_stdin = t.path == "-" && t.command_line;
    int fd = is_stdin ? STDIN_FILENO
                      : openat(t.dir ? t.dir->fd : AT_FDCWD, t.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        r.error = true;
        if (!opt.no_messages)
            r.out.message(t.name + ": " + error_text(errno));
        return;
    }
    struct stat st;
    bool have_stat = fstat(fd, &st) == 0;
    // Reading the file being written would feed the output back to itself.
    if (have_stat && run.out_is_file && S_ISREG(st.st_mode) && st.st_dev == run.out_stat.st_dev &&
        st.st_ino == run.out_stat.st_ino && !opt.quiet && opt.list == listing::none &&
        !opt.count && (opt.max_count < 0 || opt.max_count > 1)) {
        r.error = true;
        if (!opt.no_messages)
            r.out.message(t.name + ": input file is also the output");
    } else {
        file_search(fd, t.name, t.show_name, have_stat ? &st : nullptr, r).run();
    }
    if (!is_stdin)
        close(fd);
}

/* The run's view of a finished result, in order.  Returns false when the
 * run ends here (-q). */
bool account(file_result &r, bool direct)
{
    if (!direct)
        r.out.emit(run.used);
    else
        r.out.flush();
    run.used = run.used || r.printed;
    run.any_selected = run.any_selected || r.selected;
    run.had_error = run.had_error || r.error;
    return !r.quit;
}

int exit_status()
{
    if (run.had_error && !(opt.quiet && run.any_selected))
        return 2;
    return run.any_selected ? 0 : 1;
}

/* Threads searching the tasks as the walk hands them over, never more
 * than a window ahead of the output.  The one that finishes the oldest
 * task writes it and every finished task after it, so the output keeps
 * the walk's order with no writer thread.  The walk hands tasks over a
 * few at a time, and a thread takes a few at a time when there are many:
 * a lock and a wake-up a file would cost more than many small files. */
class pool
{
  public:
    explicit pool(unsigned jobs) : window_(std::min<std::size_t>(32 * std::size_t{jobs}, 1024))
    {
        // Fewer threads when no more can start: the caller's own thread
        // searches too once the walk is done.
        try {
            for (unsigned k = 0; k < jobs; ++k)
                threads_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
        }
        jobs_ = threads_.size() + 1;
    }
    pool(const pool &) = delete;
    pool &operator=(const pool &) = delete;

    bool push(task &&t)
    {
        handed_.push_back(std::move(t));
        if (handed_.size() >= batch)
            hand_over();
        return true;
    }

    /* Before the walk reads a directory: what it has is given to threads
     * that wait for work, if any do. */
    void pause()
    {
        if (idle_.load(std::memory_order_relaxed) > 0)
            hand_over();
    }

    /* After the last push: searches with the others until all is written. */
    void finish()
    {
        hand_over();
        {
            std::lock_guard<std::mutex> hold(lock_);
            closed_ = true;
            work_.notify_all();
        }
        work();
        for (std::thread &t : threads_)
            t.join();
    }

  private:
    struct slot {
        task t;
        std::unique_ptr<file_result> result;
        bool ready;
    };

    /* Lets the threads have the tasks handed over so far.  A full window
     * is waited on until half of it is written, not a slot at a time. */
    void hand_over()
    {
        if (handed_.empty())
            return;
        std::unique_lock<std::mutex> hold(lock_);
        if (slots_.size() >= window_) {
            walk_waits_ = true;
            space_.wait(hold, [&] { return slots_.size() <= window_ / 2; });
            walk_waits_ = false;
        }
        for (task &t : handed_)
            slots_.push_back({std::move(t), nullptr, false});
        pushed_ += handed_.size();
        // As many threads as have a share to take: more would only meet
        // at the lock.
        std::size_t wake = std::min(idle_.load(std::memory_order_relaxed), (handed_.size() + 3) / 4);
        handed_.clear();
        for (std::size_t k = 0; k < wake; ++k)
            work_.notify_one();
    }

    void work()
    {
        try {
            work_on();
        } catch (const std::bad_alloc &) {
            out_of_memory();
        }
    }

    void work_on()
    {
        std::vector<std::unique_ptr<file_result>> results;
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            ++idle_;
            work_.wait(hold, [&] { return taken_ < pushed_ || closed_; });
            --idle_;
            if (taken_ == pushed_)
                return;
            // A share of what waits, so that all threads have some.
            const std::size_t first = taken_;
            const std::size_t count = std::clamp<std::size_t>((pushed_ - taken_) / jobs_, 1, batch);
            taken_ += count;
            // The deque keeps these slots in place while others come and go.
            std::vector<slot *> mine;
            for (std::size_t i = first; i < first + count; ++i)
                mine.push_back(&slots_[i - first_]);
            hold.unlock();
            for (slot *s : mine) {
                results.push_back(std::make_unique<file_result>(false));
                search_task(s->t, *results.back());
                s->t.dir.reset();
            }
            hold.lock();
            for (std::size_t k = 0; k < mine.size(); ++k) {
                mine[k]->result = std::move(results[k]);
                mine[k]->ready = true;
            }
            results.clear();
            if (!writing_)
                write_ready(hold);
        }
    }

    /* Writes the finished tasks at the front, in order, the lock let go
     * while they are written. */
    void write_ready(std::unique_lock<std::mutex> &hold)
    {
        writing_ = true;
        std::vector<std::unique_ptr<file_result>> done;
        while (!slots_.empty() && slots_.front().ready) {
            while (!slots_.empty() && slots_.front().ready) {
                done.push_back(std::move(slots_.front().result));
                slots_.pop_front();
                ++first_;
            }
            hold.unlock();
            for (std::unique_ptr<file_result> &r : done) {
                if (!account(*r, false)) {
                    // -q found its line: nothing else is read or written.
                    flush_output();
                    std::_Exit(0);
                }
                r.reset();
            }
            done.clear();
            hold.lock();
        }
        writing_ = false;
        if (walk_waits_ && slots_.size() <= window_ / 2)
            space_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable work_, space_;
    std::deque<slot> slots_; // from the oldest not written on
    std::size_t first_ = 0;  // the number of slots_.front()
    std::size_t taken_ = 0;  // the next one to search
    std::size_t pushed_ = 0;
    bool closed_ = false;
    bool writing_ = false;
    bool walk_waits_ = false;  // for space in the window
    std::atomic<std::size_t> idle_{0}; // threads waiting for work
    std::vector<task> handed_; // the walk's, not yet in slots_
    const std::size_t window_;
    std::size_t jobs_ = 1;
    static constexpr std::size_t batch = 16;
    std::vector<std::thread> threads_;
};

/* Threads for -j 0: one for each core this process may run on, but no
 * more than one walk of the tree keeps busy. */
unsigned default_jobs()
{
    constexpr unsigned most = 8;
    cpu_set_t set;
    unsigned n = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        n = static_cast<unsigned>(CPU_COUNT(&set));
    return std::clamp(n, 1u, most);
}

} // namespace

int search_all(std::vector<std::string> operands)
{
    run.out_is_file = fstat(STDOUT_FILENO, &run.out_stat) == 0 && S_ISREG(run.out_stat.st_mode);
    run.out_is_tty = isatty(STDOUT_FILENO) != 0;
    if (operands.empty())
        operands.push_back(opt.recursive() ? "" : "-");
    unsigned jobs = opt.jobs > 0 ? static_cast<unsigned>(opt.jobs) : default_jobs();
    // One file needs no pool; nor does output that goes out line by line.
    bool many = operands.size() > 1 || opt.recursive();
    // Standard input named twice is read on where the first search left it.
    bool stdin_again = std::count(operands.begin(), operands.end(), std::string("-")) > 1;
    std::unique_ptr<pool> threads;
    if (jobs > 1 && many && !opt.line_buffered && !stdin_again)
        threads = std::make_unique<pool>(jobs);
    // A lone file operand shows no name even with -r.
    bool lone = operands.size() == 1 && opt.with_filename < 0;
    walker w(
        [&](task &&t) {
            if (lone && t.command_line)
                t.show_name = false;
            if (threads)
                return threads->push(std::move(t));
            file_result r(true);
            search_task(t, r);
            return account(r, true);
        },
        [&] {
            if (threads)
                threads->pause();
        });
    w.show_names = opt.with_filename == 1 || (opt.with_filename < 0 && many);
    bool go_on = true;
    try {
        for (const std::string &operand : operands)
            if (!(go_on = w.operand(operand)))
                break;
    } catch (const std::bad_alloc &) {
        // Here, not in the caller: the pool's threads cannot be unwound.
        out_of_memory();
    }
    if (threads)
        threads->finish();
    flush_output();
    return go_on ? exit_status() : 0;
}

} // namespace zqgrep
