// SPDX-License-Identifier: MIT
/*
 * zq.hpp - a C++ interface over zqlib's POSIX functions (header only).
 *
 *   auto re = zq::regex::compile("(foo|bar)baz", zq::extended);
 *   if (!re) { std::cerr << re.message() << '\n'; return 2; }
 *   if (auto m = re->search(text))
 *       std::cout << m->position(1) << ' ' << *(*m)[1] << '\n';
 *   for (const zq::match &m : re->all(text))
 *       std::cout << *m[0] << '\n';
 *   std::string swapped = re->replace_all(text, "\\1-\\0");
 *   for (std::string_view piece : re->split(text))
 *       std::cout << piece << '\n';
 *
 * zq::regex owns one compiled pattern (a struct zq_regex, regex_t in
 * zqposix.h) and releases it with regfree; it can be moved, not copied.
 * Searches run regnexec on the bytes of a std::string_view, so texts may
 * hold NUL bytes and need no terminator.  Offsets are byte offsets into the
 * text given to search() or all().
 *
 * Errors: compile() and the search() and replace() that return a code
 * never throw.  The constructor that takes a pattern throws zq::error on a
 * bad pattern, and the search(), full_match(), replace() and replace_all()
 * that return a value throw zq::error when the library runs out of memory
 * (REG_ESPACE), the one answer their values cannot carry.  Built without
 * exceptions, those leave an empty regex, give no match and give the text
 * unchanged instead.  A compile error carries, besides its code and
 * message, the offset in the pattern where parsing stopped (offset()).
 *
 * Threads: a regex may be searched from many threads at once, its own or
 * one shared; compiling, assigning, swapping and destroying one are the
 * owner's alone, as for any object.
 *
 * The C library's <regex.h>: this header calls the POSIX functions by the
 * library's own names (zq.h) and needs none of zqposix.h, which cannot
 * share a translation unit with <regex.h>.  It still includes zqposix.h,
 * for code that takes regex_t and the REG_ codes from here, unless a
 * <regex.h> came first or ZQ_HPP_NO_POSIX is defined (for one that comes
 * later).  Error codes are those of zqposix.h either way.
 */
#ifndef ZQ_HPP
#define ZQ_HPP

/* std::optional and std::string_view are C++17.  One clear message, not
 * pages of errors from the code below. */
#if !defined(__cplusplus) || (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "zq.hpp needs C++17 or later (e.g. -std=c++17); from C, include zqposix.h or zq.h"
#else

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zq.h"

#if !defined(ZQ_HPP_NO_POSIX) && !(defined(REG_EXTENDED) && !defined(ZQPOSIX_H))
#include "zqposix.h"
#endif

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define ZQ_HPP_EXCEPTIONS 1
#else
#define ZQ_HPP_EXCEPTIONS 0
#endif

namespace zq
{

namespace detail
{
/* zqposix.h's values, under names no <regex.h> can meet. */
inline constexpr int reg_extended = 1;
inline constexpr int reg_icase = 2;
inline constexpr int reg_newline = 4;
inline constexpr int reg_nosub = 8;
inline constexpr int reg_utf8 = 0x100;
inline constexpr int reg_notbol = 1;
inline constexpr int reg_noteol = 2;
inline constexpr int reg_nomatch = 1;
inline constexpr int reg_badpat = 2;
inline constexpr int reg_espace = 12;

/* What the input iterators of the ranges below share.  Derived gives
 * current() (the element), step() (on to the next, or to the end) and
 * same_place(other), and befriends this. */
template <class Derived, class Value> class input_iterator
{
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = const Value *;
    using reference = const Value &;

    reference operator*() const noexcept { return self().current(); }
    pointer operator->() const noexcept { return &self().current(); }

    Derived &operator++() noexcept
    {
        self().step();
        return self();
    }
    Derived operator++(int)
    {
        Derived before = self();
        self().step();
        return before;
    }

    friend bool operator==(const Derived &a, const Derived &b) noexcept { return same(a, b); }
    friend bool operator!=(const Derived &a, const Derived &b) noexcept { return !(a == b); }

  private:
    // Derived befriends this class, not its friends.
    static bool same(const Derived &a, const Derived &b) noexcept { return a.same_place(b); }
    const Derived &self() const noexcept { return static_cast<const Derived &>(*this); }
    Derived &self() noexcept { return static_cast<Derived &>(*this); }
};
} // namespace detail

/* ------------------------------------------------------------------ */
/* Flags                                                               */
/* ------------------------------------------------------------------ */

/* Compile options; combine with |. */
enum class compile_flags : int {};

constexpr compile_flags operator|(compile_flags a, compile_flags b) noexcept
{
    return compile_flags{static_cast<int>(a) | static_cast<int>(b)};
}
constexpr compile_flags operator&(compile_flags a, compile_flags b) noexcept
{
    return compile_flags{static_cast<int>(a) & static_cast<int>(b)};
}
constexpr compile_flags &operator|=(compile_flags &a, compile_flags b) noexcept
{
    return a = a | b;
}

inline constexpr compile_flags basic{0};                       /* basic syntax (the default) */
inline constexpr compile_flags extended{detail::reg_extended}; /* extended syntax */
inline constexpr compile_flags icase{detail::reg_icase};       /* letters match either case */
inline constexpr compile_flags newline{detail::reg_newline};   /* lines inside one text */
inline constexpr compile_flags nosub{detail::reg_nosub};       /* report only whether it matches */
/* Pattern and texts are UTF-8: . and bracket lists match one whole
 * character (never an invalid byte, which only matches itself written
 * literally), ranges go by code point, the classes, \w, \W and the word
 * contexts \< \> \b \B follow Unicode as the C library's C.UTF-8 locale
 * does, and icase folds by Unicode's simple case folding (é and É, σ, ς and
 * Σ, k and the Kelvin sign).  Back references repeat the group's bytes, or
 * under icase its characters folded.  Offsets stay byte offsets. */
inline constexpr compile_flags utf8{detail::reg_utf8};

/* Search options; combine with |. */
enum class match_flags : int {};

constexpr match_flags operator|(match_flags a, match_flags b) noexcept
{
    return match_flags{static_cast<int>(a) | static_cast<int>(b)};
}
constexpr match_flags operator&(match_flags a, match_flags b) noexcept
{
    return match_flags{static_cast<int>(a) & static_cast<int>(b)};
}
constexpr match_flags &operator|=(match_flags &a, match_flags b) noexcept
{
    return a = a | b;
}

inline constexpr match_flags match_default{0};
inline constexpr match_flags notbol{detail::reg_notbol}; /* the text does not begin a line */
inline constexpr match_flags noteol{detail::reg_noteol}; /* the text does not end a line */

/* ------------------------------------------------------------------ */
/* Errors                                                              */
/* ------------------------------------------------------------------ */

/* The library's message for an error code, as regerror gives it. */
inline std::string error_message(int code)
{
    char small[128];
    std::size_t need = zq_posix_regerror(code, nullptr, small, sizeof small);
    if (need <= sizeof small)
        return std::string(small);
    std::string text(need, '\0');
    zq_posix_regerror(code, nullptr, text.data(), need);
    text.resize(need - 1);
    return text;
}

/* A compile error code, or REG_ESPACE, with the library's message and,
 * for a compile error, where in the pattern parsing stopped. */
class error : public std::runtime_error
{
  public:
    error(int code, const std::string &message, std::ptrdiff_t offset = -1)
        : std::runtime_error(message), code_(code), offset_(offset)
    {
    }
    int code() const noexcept { return code_; }

    /* The offset in the pattern just past the last byte the parser read
     * (the pattern's length when it ended too soon); -1 when not known,
     * as for REG_ESPACE. */
    std::ptrdiff_t offset() const noexcept { return offset_; }

  private:
    int code_;
    std::ptrdiff_t offset_;
};

/* ------------------------------------------------------------------ */
/* Matches                                                             */
/* ------------------------------------------------------------------ */

/* One match: the text searched and one register per group, register 0
 * being the whole match.  A pattern compiled with nosub gives matches with
 * no registers. */
class match
{
  public:
    match() = default;

    /* Number of registers: the pattern's groups plus one (0 under nosub). */
    std::size_t size() const noexcept { return regs_.size(); }

    /* The text of register i; empty when the group took no part in the
     * match or i is out of range.  A group that matched the empty text
     * gives an empty view, not an empty optional. */
    std::optional<std::string_view> operator[](std::size_t i) const noexcept
    {
        if (!set(i))
            return std::nullopt;
        return text_.substr(static_cast<std::size_t>(regs_[i].rm_so),
                            static_cast<std::size_t>(regs_[i].rm_eo - regs_[i].rm_so));
    }

    /* Offset of register i in the text, -1 when it is not set. */
    std::ptrdiff_t position(std::size_t i = 0) const noexcept
    {
        return set(i) ? regs_[i].rm_so : -1;
    }

    /* Length of register i, -1 when it is not set. */
    std::ptrdiff_t length(std::size_t i = 0) const noexcept
    {
        return set(i) ? regs_[i].rm_eo - regs_[i].rm_so : -1;
    }

    /* The whole text that was searched. */
    std::string_view subject() const noexcept { return text_; }

    /* The raw registers, size() of them. */
    const struct zq_regmatch *data() const noexcept { return regs_.data(); }

  private:
    friend class regex;

    bool set(std::size_t i) const noexcept { return i < regs_.size() && regs_[i].rm_so >= 0; }

    std::string_view text_;
    std::vector<struct zq_regmatch> regs_;
};

class compile_result;
class match_range;
class split_range;

/* ------------------------------------------------------------------ */
/* Compiled patterns                                                   */
/* ------------------------------------------------------------------ */

class regex
{
  public:
    /* A regex that holds no pattern: searches find nothing. */
    regex() noexcept
    {
        std::memset(&re_, 0, sizeof re_);
        std::memset(behind_, 0, sizeof behind_);
    }

    /* Compiles a pattern; throws zq::error on failure. */
    explicit regex(std::string_view pattern, compile_flags flags = basic);

    /* Compiles a pattern; never throws.  The result is true on success and
     * then holds the regex; otherwise it gives the error code and message. */
    static compile_result compile(std::string_view pattern, compile_flags flags = basic) noexcept;

    /* Takes over a record compiled by regcomp (with the given flags); the
     * caller's record is cleared, so a later regfree of it does nothing.
     * A client may change the record's tree before handing it over (the
     * lower-level interface of zq.h), never after. */
    static regex adopt(struct zq_regex &compiled, compile_flags flags) noexcept
    {
        regex r;
        r.re_ = compiled;
        r.flags_ = flags;
        r.owned_ = true;
        std::memset(&compiled, 0, sizeof compiled);
        // Made here, while the regex is its owner's alone: searches from
        // other threads only read it.
        r.prepare_behind();
        return r;
    }

    regex(regex &&other) noexcept : regex() { swap(other); }
    regex &operator=(regex &&other) noexcept
    {
        if (this != &other) {
            regex gone(std::move(other));
            swap(gone);
        }
        return *this;
    }
    regex(const regex &) = delete;
    regex &operator=(const regex &) = delete;
    ~regex()
    {
        release_behind();
        if (owned_)
            zq_posix_regfree(&re_);
    }

    void swap(regex &other) noexcept
    {
        std::swap(re_, other.re_);
        std::swap(behind_, other.behind_);
        std::swap(behind_count_, other.behind_count_);
        std::swap(behind_state_, other.behind_state_);
        std::swap(flags_, other.flags_);
        std::swap(owned_, other.owned_);
    }

    /* True when the regex holds a compiled pattern. */
    bool valid() const noexcept { return owned_; }

    /* Number of parenthesised groups. */
    std::size_t groups() const noexcept { return owned_ && re_.re_nsub > 0 ? re_.re_nsub - 1 : 0; }

    compile_flags flags() const noexcept { return flags_; }

    /* Leftmost-longest match in text.  Returns 0 with out filled,
     * REG_NOMATCH, or REG_ESPACE when memory ran out (out is then left as
     * it was).  Texts longer than INT_MAX bytes give REG_ESPACE. */
    int search(std::string_view text, match &out, match_flags flags = match_default) const noexcept
    {
        return search_from(text, 0, out, flags);
    }

    /* Searches text from offset `from` on, as all() does after its first
     * match: no match starts before `from`, the text there does not begin
     * a line (unless newline mode is on and text[from - 1] is a newline),
     * the word contexts see text[from - 1], and the registers are offsets
     * into text.  Returns 0, REG_NOMATCH (also when from is past the end)
     * or REG_ESPACE. */
    int search(std::string_view text, std::size_t from, match &out,
               match_flags flags = match_default) const noexcept
    {
        return search_from(text, from, out, flags);
    }

    /* The same as an optional; throws zq::error on REG_ESPACE. */
    std::optional<match> search(std::string_view text, match_flags flags = match_default) const
    {
        std::optional<match> found(std::in_place);
        int rc = search(text, *found, flags);
        if (rc == 0)
            return found;
#if ZQ_HPP_EXCEPTIONS
        if (rc != detail::reg_nomatch)
            throw error(rc, error_message(rc));
#endif
        return std::nullopt;
    }

    /* Every non-overlapping match of text, left to right.  After an empty
     * match the next search starts one byte further on.  Later searches
     * are made with notbol (in newline mode a newline still begins a
     * line), and the word contexts see the byte before them, so
     * \<[a-z] finds the first letter of every word.  The range must
     * outlive its iterators. */
    match_range all(std::string_view text, match_flags flags = match_default) const noexcept;

    /* The match of the whole text, if there is one: the leftmost-longest
     * match, when it starts at 0 and ends at the end (a longer one cannot
     * exist, and one that starts later is not the whole text).  The flags
     * apply as to search(): with notbol, ^ cannot hold at the start.
     * Under nosub the answer is right but the match has no registers.
     * Throws zq::error on REG_ESPACE. */
    std::optional<match> full_match(std::string_view text, match_flags flags = match_default) const
    {
        std::optional<match> found(std::in_place);
        int rc = search_from(text, 0, *found, flags, true);
        if (rc == 0 && found->position() == 0 &&
            static_cast<std::size_t>(found->length()) == text.size()) {
            if (re_.match_only)
                found->regs_.clear();
            return found;
        }
#if ZQ_HPP_EXCEPTIONS
        if (rc != 0 && rc != detail::reg_nomatch)
            throw error(rc, error_message(rc));
#endif
        return std::nullopt;
    }

    /* The text with its first match (replace) or every match that all()
     * finds (replace_all, empty matches included) replaced by `with`, in
     * which \0 to \9 stand for the registers (an unset group, or one the
     * pattern does not have, for nothing) and \\ for a backslash; a
     * backslash before any other byte stands for that byte, and a lone
     * backslash at the end for itself.  Under nosub only \0 has a value.
     * These throw zq::error on REG_ESPACE; the forms that take `out`
     * return 0 or REG_ESPACE instead (out is then left as it was). */
    std::string replace(std::string_view text, std::string_view with,
                        match_flags flags = match_default) const
    {
        return rewritten(text, with, flags, false);
    }
    std::string replace_all(std::string_view text, std::string_view with,
                            match_flags flags = match_default) const
    {
        return rewritten(text, with, flags, true);
    }
    int replace(std::string_view text, std::string_view with, std::string &out,
                match_flags flags = match_default) const noexcept
    {
        return rewrite(text, with, out, flags, false);
    }
    int replace_all(std::string_view text, std::string_view with, std::string &out,
                    match_flags flags = match_default) const noexcept
    {
        return rewrite(text, with, out, flags, true);
    }

    /* The pieces of text between the matches that all() finds, in order,
     * empty pieces included: n matches give n + 1 pieces, the first before
     * the first match and the last after the last one (a text without a
     * match is one piece, the empty text one empty piece).  So ,+ splits
     * "a,b,,c" into a, b and c, and x* splits "axb" into "", "a", "", "b"
     * and "".  Under nosub too.  The regex and the range must outlive the
     * iterators, so a temporary regex cannot be split with. */
    split_range split(std::string_view text, match_flags flags = match_default) const &noexcept;
    split_range split(std::string_view text, match_flags flags = match_default) const && = delete;

    /* The compiled record, for the C interfaces (a const regex_t * to
     * zqposix.h); it must not be changed. */
    const struct zq_regex *native_handle() const noexcept
    {
        return &re_;
    }

  private:
    friend class compile_result;
    friend class match_range;

    /* Searches text[from..] and reports registers as offsets into text.
     * With `positions`, a pattern compiled with nosub still reports
     * register 0, for the calls that need to know where matches are. */
    int search_from(std::string_view text, std::size_t from, match &out, match_flags flags,
                    bool positions = false) const noexcept
    {
        if (!owned_ || from > text.size())
            return detail::reg_nomatch;
        if (text.size() > static_cast<std::size_t>(INT_MAX))
            return detail::reg_espace;
        const struct zq_regex *record = &re_;
        std::size_t base = from; // offset of the searched view in text
        int eflags = static_cast<int>(flags);
        if (from > 0) {
            bool line_start = re_.newline_mode && text[from - 1] == '\n';
            eflags = (eflags & ~detail::reg_notbol) | (line_start ? 0 : detail::reg_notbol);
            // The word and buffer contexts look at the byte before a
            // position (in UTF-8 the character, up to four), which a view
            // starting at `from` hides: such patterns search from that
            // many bytes earlier with as many bytes in front of them.
            if (behind_state_ == behind_unknown)
                return detail::reg_espace; // it could not be made for want of memory
            if (behind_state_ == behind_built) {
                const std::size_t k = from < behind_count_ ? from : behind_count_;
                record = &behind_[k - 1];
                base = from - k;
            }
        }
        const std::size_t ahead = from - base; // the bytes in front
        std::size_t count = record->match_only ? 0 : record->re_nsub;
        // Under nosub the library hands back no register at all; a copy of
        // the record without the flag is the same pattern and gives them.
        struct zq_regex unmuted;
        if (record->match_only && positions) {
            unmuted = *record;
            unmuted.match_only = 0;
            record = &unmuted;
            count = 1;
        }
        std::vector<struct zq_regmatch> regs;
#if ZQ_HPP_EXCEPTIONS
        try {
            regs.resize(count);
        } catch (const std::bad_alloc &) {
            return detail::reg_espace;
        }
#else
        regs.resize(count);
#endif
        static const char nothing[1] = "";
        const char *bytes = text.data() ? text.data() + base : nothing;
        int rc = zq_posix_regnexec(record, static_cast<int>(text.size() - base), bytes, count,
                                   count ? regs.data() : nullptr, eflags);
        if (rc != 0)
            return rc;
        for (struct zq_regmatch &r : regs) {
            if (r.rm_so >= 0) {
                r.rm_so += static_cast<std::int32_t>(base);
                r.rm_eo += static_cast<std::int32_t>(base);
            }
        }
        if (ahead > 0 && count > 0)
            regs[0].rm_so += static_cast<std::int32_t>(ahead); // not part of the match
        out.text_ = text;
        out.regs_.swap(regs);
        return 0;
    }

    /* Appends `with` for match m, its escapes expanded. */
    static void expand(std::string &out, std::string_view with, const match &m)
    {
        for (std::size_t i = 0; i < with.size();) {
            std::size_t slash = with.find('\\', i);
            if (slash == std::string_view::npos || slash + 1 == with.size()) {
                out.append(with.substr(i));
                return;
            }
            out.append(with.substr(i, slash - i));
            const char c = with[slash + 1];
            if (c >= '0' && c <= '9') {
                if (std::optional<std::string_view> group = m[static_cast<std::size_t>(c - '0')])
                    out.append(*group);
            } else {
                out += c;
            }
            i = slash + 2;
        }
    }

    /* The body of replace and replace_all; may throw std::bad_alloc. */
    int rewrite_unguarded(std::string_view text, std::string_view with, std::string &out,
                          match_flags flags, bool every) const;

    int rewrite(std::string_view text, std::string_view with, std::string &out, match_flags flags,
                bool every) const noexcept
    {
#if ZQ_HPP_EXCEPTIONS
        try {
            return rewrite_unguarded(text, with, out, flags, every);
        } catch (const std::bad_alloc &) {
            return detail::reg_espace;
        }
#else
        return rewrite_unguarded(text, with, out, flags, every);
#endif
    }

    std::string rewritten(std::string_view text, std::string_view with, match_flags flags,
                          bool every) const
    {
        std::string out;
        int rc = rewrite(text, with, out, flags, every);
        if (rc != 0) {
#if ZQ_HPP_EXCEPTIONS
            throw error(rc, error_message(rc));
#else
            return std::string(text);
#endif
        }
        return out;
    }

    /* Decides whether the tree holds a word or buffer context and, if so,
     * compiles behind_: any one byte followed by the whole tree (shared, not
     * copied; no group is added, so the registers keep their numbers), and
     * in UTF-8 mode any two, three and four bytes as well.  The records
     * come from regcomp, so that the library keeps what it learns of them
     * as for any pattern.  Returns 0 or REG_ESPACE (behind_state_ then
     * stays unknown). */
    int prepare_behind() noexcept
    {
        if (behind_state_ != behind_unknown)
            return 0;
        if (!has_position_context(re_.tree)) {
            behind_state_ = behind_unneeded;
            return 0;
        }
        const std::size_t most = re_.utf8 ? 4 : 1;
        for (behind_count_ = 0; behind_count_ < most; ++behind_count_) {
            if (make_behind(behind_count_ + 1, behind_[behind_count_]) != 0) {
                release_behind();
                return detail::reg_espace;
            }
        }
        behind_state_ = behind_built;
        return 0;
    }

    void release_behind() noexcept
    {
        for (std::size_t k = 0; k < behind_count_; ++k)
            zq_posix_regfree(&behind_[k]);
        behind_count_ = 0;
    }

    /* behind_'s record with `bytes` bytes of any value in front. */
    int make_behind(std::size_t bytes, struct zq_regex &out) noexcept
    {
        zq_rexp_node_t *root = zq_save_rexp(re_.tree);
        for (std::size_t i = 0; i < bytes; ++i) {
            zq_bitset_t any = zq_cset(256);
            zq_rexp_node_t *first = any != nullptr ? zq_mk_r_cset(r_cset, 256, any) : nullptr;
            if (first == nullptr) {
                zq_free_cset(any);
                zq_free_rexp(root);
                return detail::reg_espace;
            }
            zq_bitset_universe(256, any);
            zq_rexp_node_t *joined = zq_mk_r_binop(r_concat, first, root);
            if (joined == nullptr) {
                zq_free_rexp(first);
                zq_free_rexp(root);
                return detail::reg_espace;
            }
            root = joined;
        }
        // The empty pattern under the same flags (but case folding, which
        // only the parser used) gives the record; the tree then goes in.
        struct zq_regex record;
        if (zq_posix_regcomp(&record, "", static_cast<int>(flags_) & ~detail::reg_icase) != 0) {
            zq_posix_regfree(&record);
            zq_free_rexp(root);
            return detail::reg_espace;
        }
        record.tree = root;
        record.re_nsub = 1;
        // Numbering the shared nodes again gives them the same ids, lengths
        // and group slots: the new leading set is not observed.
        if (zq_posix_analyze_rexp(&record.group_nodes, &record.re_nsub, root, 0) < 0) {
            zq_posix_regfree(&record);
            return detail::reg_espace;
        }
        record.newline_mode = re_.newline_mode;
        record.match_only = re_.match_only;
        record.utf8 = re_.utf8;
        record.folded = re_.folded;
        zq_fill_in_fastmap(256, record.fastmap, root);
        record.anchored = zq_is_anchored_p(root) ? 1 : 0;
        out = record;
        return 0;
    }

    /* Whether the tree holds \<, \>, \b, \B or \` (walked with a heap stack:
     * trees can be long chains). */
    static bool has_position_context(zq_rexp_node_t *tree) noexcept
    {
        zq_rexp_node_t *small[64];
        zq_rexp_node_t **stack = small;
        std::size_t capacity = 64;
        std::size_t depth = 0;
        bool found = false;
        if (tree != nullptr)
            stack[depth++] = tree;
        while (depth > 0 && !found) {
            zq_rexp_node_t *n = stack[--depth];
            if (n->type == r_conext) {
                found =
                    n->iv == '<' || n->iv == '>' || n->iv == 'b' || n->iv == 'B' || n->iv == '`';
                continue;
            }
            if (depth + 2 > capacity) {
                std::size_t grown = capacity * 2;
                void *more = stack == small ? std::malloc(grown * sizeof *stack)
                                            : std::realloc(stack, grown * sizeof *stack);
                if (more == nullptr) {
                    found = true; // cannot tell: take the careful road
                    break;
                }
                if (stack == small)
                    std::memcpy(more, small, sizeof small);
                stack = static_cast<zq_rexp_node_t **>(more);
                capacity = grown;
            }
            if (n->left != nullptr)
                stack[depth++] = n->left;
            if (n->right != nullptr)
                stack[depth++] = n->right;
        }
        if (stack != small)
            std::free(stack);
        return found;
    }

    enum { behind_unknown, behind_unneeded, behind_built };

    struct zq_regex re_;
    struct zq_regex behind_[4];
    std::size_t behind_count_ = 0;
    int behind_state_ = behind_unknown;
    compile_flags flags_{};
    bool owned_ = false;
};

inline void swap(regex &a, regex &b) noexcept
{
    a.swap(b);
}

/* What regex::compile gives: true on success, then * and -> give the
 * regex; otherwise error() and message() tell why (and * gives an empty
 * regex). */
class compile_result
{
  public:
    explicit operator bool() const noexcept { return code_ == 0; }

    regex &operator*() &noexcept { return re_; }
    const regex &operator*() const &noexcept { return re_; }
    regex &&operator*() &&noexcept { return std::move(re_); }
    regex *operator->() noexcept { return &re_; }
    const regex *operator->() const noexcept { return &re_; }

    /* 0 on success, else the library's error code. */
    int error() const noexcept { return code_; }

    /* The library's message for error(): "Success" on success. */
    std::string_view message() const noexcept { return message_; }

    /* Where in the pattern parsing stopped: the offset just past the last
     * byte the parser read (the pattern's length when it ended too soon,
     * the NUL byte's own for a pattern holding one); -1 on success and
     * when not known, as for REG_ESPACE. */
    std::ptrdiff_t offset() const noexcept { return offset_; }

  private:
    friend class regex;

    compile_result() noexcept = default;

    void fail(int code, std::ptrdiff_t offset = -1) noexcept
    {
        code_ = code;
        offset_ = offset;
        zq_posix_regerror(code, nullptr, message_, sizeof message_);
    }

    regex re_;
    int code_ = 0;
    std::ptrdiff_t offset_ = -1;
    char message_[96] = "Success";
};

inline compile_result regex::compile(std::string_view pattern, compile_flags flags) noexcept
{
    compile_result result;
    // regcomp reads up to a NUL, so a pattern holding one cannot be given
    // to it whole.
    if (std::size_t nul = pattern.find('\0'); nul != std::string_view::npos) {
        result.fail(detail::reg_badpat, static_cast<std::ptrdiff_t>(nul));
        return result;
    }
    char small[256];
    char *text = small;
    if (pattern.size() >= sizeof small) {
        text = static_cast<char *>(std::malloc(pattern.size() + 1));
        if (text == nullptr) {
            result.fail(detail::reg_espace);
            return result;
        }
    }
    if (!pattern.empty())
        std::memcpy(text, pattern.data(), pattern.size());
    text[pattern.size()] = '\0';
    struct zq_regex compiled;
    int rc = zq_posix_regcomp(&compiled, text, static_cast<int>(flags));
    if (text != small)
        std::free(text);
    if (rc != 0) {
        result.fail(rc, zq_compile_error_offset()); // this thread's compile, just now
        zq_posix_regfree(&compiled); // a failed compile may still hold its case table
        return result;
    }
    result.re_ = adopt(compiled, flags);
    if (result.re_.behind_state_ == regex::behind_unknown) {
        result.re_ = regex();
        result.fail(detail::reg_espace);
    }
    return result;
}

inline regex::regex(std::string_view pattern, compile_flags flags) : regex()
{
    compile_result result = compile(pattern, flags);
#if ZQ_HPP_EXCEPTIONS
    if (!result)
        throw error(result.error(), std::string(result.message()), result.offset());
#endif
    swap(*result);
}

/* ------------------------------------------------------------------ */
/* Iterating over matches                                              */
/* ------------------------------------------------------------------ */

class match_range
{
  public:
    class iterator : public detail::input_iterator<iterator, match>
    {
      public:
        /* The end iterator. */
        iterator() noexcept = default;

      private:
        friend class match_range;
        friend class detail::input_iterator<iterator, match>;

        explicit iterator(match_range *range) noexcept : range_(range) { step(); }

        const match &current() const noexcept { return match_; }
        bool same_place(const iterator &other) const noexcept
        {
            return range_ == other.range_ && (range_ == nullptr || next_ == other.next_);
        }

        void step() noexcept
        {
            const std::string_view text = range_ ? range_->text_ : std::string_view();
            if (range_ == nullptr || next_ > text.size()) {
                range_ = nullptr;
                return;
            }
            int rc =
                range_->re_->search_from(text, next_, match_, range_->flags_, range_->positions_);
            if (rc != 0) {
                if (rc != detail::reg_nomatch)
                    range_->status_ = rc;
                range_ = nullptr;
                return;
            }
            if (match_.size() == 0) {
                // Without registers there is no end to go on from.
                next_ = text.size() + 1;
                return;
            }
            std::size_t start = static_cast<std::size_t>(match_.position(0));
            std::size_t end = start + static_cast<std::size_t>(match_.length(0));
            next_ = end > start ? end : end + 1;
        }

        match_range *range_ = nullptr;
        match match_;
        std::size_t next_ = 0;
    };

    iterator begin() noexcept { return iterator(this); }
    iterator end() noexcept { return iterator(); }

    /* 0, or REG_ESPACE when an iteration ended early for lack of memory. */
    int status() const noexcept { return status_; }

  private:
    friend class regex;
    friend class split_range;

    match_range(const regex *re, std::string_view text, match_flags flags,
                bool positions = false) noexcept
        : re_(re), text_(text), flags_(flags), positions_(positions)
    {
    }

    const regex *re_;
    std::string_view text_;
    match_flags flags_;
    bool positions_; /* register 0 even under nosub */
    int status_ = 0;
};

inline match_range regex::all(std::string_view text, match_flags flags) const noexcept
{
    return match_range(this, text, flags);
}

inline int regex::rewrite_unguarded(std::string_view text, std::string_view with, std::string &out,
                                    match_flags flags, bool every) const
{
    std::string result;
    std::size_t copied = 0;
    match_range range(this, text, flags, true);
    for (const match &m : range) {
        const std::size_t start = static_cast<std::size_t>(m.position());
        result.append(text.substr(copied, start - copied));
        expand(result, with, m);
        copied = start + static_cast<std::size_t>(m.length());
        if (!every)
            break;
    }
    if (range.status() != 0)
        return range.status();
    result.append(text.substr(copied));
    out.swap(result);
    return 0;
}

/* ------------------------------------------------------------------ */
/* Splitting                                                           */
/* ------------------------------------------------------------------ */

class split_range
{
  public:
    class iterator : public detail::input_iterator<iterator, std::string_view>
    {
      public:
        /* The end iterator. */
        iterator() noexcept = default;

      private:
        friend class split_range;
        friend class detail::input_iterator<iterator, std::string_view>;

        const std::string_view &current() const noexcept { return piece_; }
        bool same_place(const iterator &other) const noexcept
        {
            return range_ == other.range_ && (range_ == nullptr || pieces_ == other.pieces_);
        }

        explicit iterator(split_range *range) noexcept
            : range_(range), next_(range->matches_.begin())
        {
            step();
        }

        void step() noexcept
        {
            if (range_ == nullptr)
                return;
            const std::string_view text = range_->text_;
            if (next_ != match_range::iterator()) {
                const std::size_t start = static_cast<std::size_t>(next_->position());
                piece_ = text.substr(from_, start - from_);
                from_ = start + static_cast<std::size_t>(next_->length());
                ++next_;
            } else if (from_ <= text.size() && range_->matches_.status() == 0) {
                piece_ = text.substr(from_);
                from_ = text.size() + 1; // the last piece is given
            } else {
                range_ = nullptr; // done, or cut short for want of memory
                return;
            }
            ++pieces_;
        }

        split_range *range_ = nullptr;
        match_range::iterator next_;
        std::string_view piece_;
        std::size_t from_ = 0;
        std::size_t pieces_ = 0;
    };

    iterator begin() noexcept { return iterator(this); }
    iterator end() noexcept { return iterator(); }

    /* 0, or REG_ESPACE when the pieces stopped short for lack of memory
     * (the last piece, after the last match found, is then not given). */
    int status() const noexcept { return matches_.status(); }

  private:
    friend class regex;

    split_range(const regex *re, std::string_view text, match_flags flags) noexcept
        : text_(text), matches_(re, text, flags, true)
    {
    }

    std::string_view text_;
    match_range matches_;
};

inline split_range regex::split(std::string_view text, match_flags flags) const &noexcept
{
    return split_range(this, text, flags);
}

/* ------------------------------------------------------------------ */
/* Literal patterns                                                    */
/* ------------------------------------------------------------------ */

/* A pattern that matches text literally in the given syntax (basic or
 * extended; the other compile flags do not matter, but icase still lets
 * letters match either case).  The bytes that are operators get a
 * backslash: . [ \ * ^ $ in basic syntax, and ( ) + ? { | as well in
 * extended syntax; escaping others would give some of them a meaning (\(
 * is a group, \< a word start).  A NUL byte, which no pattern can hold,
 * becomes [^\x01-\xff], the list of every other byte negated; a newline
 * stands for itself.  Patterns differ between the syntaxes, so give the
 * one the result is compiled with. */
inline std::string escape(std::string_view text, compile_flags syntax)
{
    const bool ere = (syntax & extended) == extended;
    static constexpr char nul_list[] = {'[', '^', '\x01', '-', static_cast<char>(0xff), ']'};
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0') {
            out.append(nul_list, sizeof nul_list);
            continue;
        }
        bool special = c == '.' || c == '[' || c == '\\' || c == '*' || c == '^' || c == '$';
        if (ere)
            special =
                special || c == '(' || c == ')' || c == '+' || c == '?' || c == '{' || c == '|';
        if (special)
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace zq

#endif /* C++17 */
#endif /* ZQ_HPP */
