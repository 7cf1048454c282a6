// SPDX-License-Identifier: MIT
// zq.hpp when the library runs out of memory: compiling, replacing,
// splitting and whole-text matches give REG_ESPACE (or throw zq::error
// with it), never a wrong answer, and leave what they were given alone.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <zq.hpp>

#include "alloc_fail.hpp"
#include "posix_cases.hpp"

namespace
{

// Runs the C++ interface with one library allocation failing at a time and checks that the outcome
// is either the normal answer or the memory error. sweep_alloc_failures calls its lambda
// repeatedly, with a later allocation failing each time, until a run meets no failure. The
// counters outside the lambda then show that errors did surface. Reference results are computed
// before a sweep starts, as a failure could otherwise hit them too.
struct rewriting {
    std::string_view pattern;
    zq::compile_flags flags;
    std::string_view text;
    std::string_view with;
};

const zq::compile_flags utf8 = zq::extended | zq::utf8;

// Groups, back references, empty matches and the word contexts (which
// search later matches through a second record, in UTF-8 mode one that
// takes a whole character in front).
const rewriting cases[] = {
    {"(a|ab)(c|bcd)", zq::extended, "xabcd abc", "<\\2>"},
    {"\\<\\(a*\\)b\\1", zq::basic, "aba aabaa", "#\\1"},
    {"x*", zq::extended, "axxb", "-"},
    {"b+", zq::extended | zq::nosub, "abbcb", "[\\0]"},
    {"\\<.", utf8, "\xc3\x89lan \xc3\xa9 x", "[\\0]"},
};

// The status is read after the loop, because the loop ends in the same way whether the text is
// used up or memory ran out, and status() tells the two apart. Pieces are copied into strings, so
// the result does not refer to the range.
std::vector<std::string> pieces_of(zq::split_range &&range, int *status)
{
    std::vector<std::string> out;
    for (std::string_view piece : range)
        out.emplace_back(piece);
    *status = range.status();
    return out;
}

TEST(CxxAllocFailures, ReplaceGivesTheTextOrExhaustedMemory)
{
    zqtest::FreshAutomata fresh;
    for (const rewriting &c : cases) {
        zq::regex re(c.pattern, c.flags);
        const std::string want = re.replace_all(c.text, c.with);
        const std::string first = re.replace(c.text, c.with);
        long espace = 0;
        zqtest::sweep_alloc_failures([&](long at) {
            // A marker that no case produces, so a failed call that had already written part of
            // its output would be noticed.
            std::string out = "kept";
            int rc = re.replace_all(c.text, c.with, out);
            if (rc == 0) {
                EXPECT_EQ(out, want) << c.pattern << " at " << at;
            } else {
                EXPECT_EQ(rc, ZQ_REG_ESPACE) << c.pattern << " at " << at;
                EXPECT_EQ(out, "kept") << c.pattern << " at " << at;
                ++espace;
            }
            return true;
        });
        // Without this the sweep would also pass if no failure came back as an error, since
        // successful runs satisfy the checks above.
        EXPECT_GT(espace, 0) << c.pattern;
        long thrown = 0;
        zqtest::sweep_alloc_failures([&](long at) {
            try {
                EXPECT_EQ(re.replace(c.text, c.with), first) << c.pattern << " at " << at;
            } catch (const zq::error &e) {
                EXPECT_EQ(e.code(), ZQ_REG_ESPACE) << c.pattern << " at " << at;
                EXPECT_EQ(e.offset(), -1);
                ++thrown;
            }
            return true;
        });
        EXPECT_GT(thrown, 0) << c.pattern;
    }
}

TEST(CxxAllocFailures, SplitStopsShortAndSaysSo)
{
    zqtest::FreshAutomata fresh;
    for (const rewriting &c : cases) {
        zq::regex re(c.pattern, c.flags);
        // Starts at a value that is not success, so the assertion below shows that pieces_of
        // stored a status.
        int status = -1;
        const std::vector<std::string> want = pieces_of(re.split(c.text), &status);
        ASSERT_EQ(status, 0);
        long espace = 0;
        zqtest::sweep_alloc_failures([&](long at) {
            std::vector<std::string> got = pieces_of(re.split(c.text), &status);
            if (status == 0) {
                EXPECT_EQ(got, want) << c.pattern << " at " << at;
            } else {
                // The pieces found before the failure, without the last.
                EXPECT_EQ(status, ZQ_REG_ESPACE);
                EXPECT_LT(got.size(), want.size()) << c.pattern << " at " << at;
                // EXPECT_LT does not end the run, and with more pieces than the reference,
                // want.begin() + got.size() would lie past the end.
                if (got.size() < want.size()) {
                    EXPECT_EQ(got,
                              std::vector<std::string>(want.begin(), want.begin() + got.size()))
                        << c.pattern << " at " << at;
                }
                ++espace;
            }
            return true;
        });
        EXPECT_GT(espace, 0) << c.pattern;
    }
}

TEST(CxxAllocFailures, FullMatchAnswersOrThrows)
{
    zqtest::FreshAutomata fresh;
    // On "aaaa" three rounds share four characters, so one round takes two. The expected answer
    // gives them to the first round, which puts group 2 at 0, and the later rounds of one
    // character do not clear it.
    zq::regex re("((aa)|a){3}", zq::extended);
    long thrown = 0;
    zqtest::sweep_alloc_failures([&](long at) {
        try {
            auto m = re.full_match("aaaa");
            EXPECT_TRUE(m) << at;
            if (m) {
                EXPECT_EQ(m->position(2), 0) << at;
            }
            // Skipped when the first match throws; it can meet the failure in later runs, once the
            // first match gets all its memory.
            EXPECT_FALSE(re.full_match("aaaab")) << at;
        } catch (const zq::error &e) {
            EXPECT_EQ(e.code(), ZQ_REG_ESPACE) << at;
            ++thrown;
        }
        return true;
    });
    EXPECT_GT(thrown, 0);
}

TEST(CxxAllocFailures, CompileGivesExhaustedMemoryWithoutAnOffset)
{
    const struct {
        std::string_view pattern;
        zq::compile_flags flags;
    } patterns[] = {
        {"\\<(a|b)[c-d]*\\1", zq::extended | zq::icase},
        {"\\<[[:alpha:]]\\>", utf8}, // its record for later searches too
    };
    for (const auto &p : patterns) {
        long espace = 0;
        zqtest::sweep_alloc_failures([&](long at) {
            zq::compile_result r = zq::regex::compile(p.pattern, p.flags);
            if (!r) {
                EXPECT_EQ(r.error(), ZQ_REG_ESPACE) << p.pattern << " at " << at;
                // Running out of memory belongs to no place in the pattern, so the result object
                // and the separate query both give -1.
                EXPECT_EQ(r.offset(), -1) << p.pattern << " at " << at;
                EXPECT_EQ(zq_compile_error_offset(), -1) << p.pattern << " at " << at;
                ++espace;
            }
            return true;
        });
        // More than two reports are required, so the error has to come back from several different
        // allocations of one compile.
        EXPECT_GT(espace, 2) << p.pattern;
    }
    // The next compile error has its offset again.
    EXPECT_EQ(zq::regex::compile("(a", zq::extended).offset(), 2);
}

} // namespace
