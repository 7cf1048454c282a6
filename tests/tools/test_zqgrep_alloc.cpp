// SPDX-License-Identifier: MIT
// zqgrep when an allocation fails: for a few representative runs, the
// allocation k fails for k = 1, 2, ... (by the preloaded
// fail_alloc_preload.c) until a run no longer reaches k.  Each run must end
// as the run without a failure does, or print "zqgrep: memory exhausted"
// and exit 2 having written part of its output; never by a signal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "program_run.hpp"

namespace {

#if defined(ZQGREP_PATH) && defined(ZQ_FAIL_ALLOC_PRELOAD)

struct invocation {
    std::vector<std::string> args;
    std::string input; // standard input, in data/grep
};

std::string temp_name()
{
    std::string name = testing::TempDir() + "zqgrep_alloc_" + std::to_string(getpid());
    unlink(name.c_str());
    return name;
}

zqtest::program_run make_run(const invocation &inv, long fail_at, const std::string &report)
{
    zqtest::program_run run;
    run.args.push_back(ZQGREP_PATH);
    run.args.insert(run.args.end(), inv.args.begin(), inv.args.end());
    run.env = {"LC_ALL=C", std::string("LD_PRELOAD=") + ZQ_FAIL_ALLOC_PRELOAD,
               "ZQ_FAIL_ALLOC_AT=" + std::to_string(fail_at), "ZQ_FAIL_ALLOC_REPORT=" + report};
    run.dir = std::string(ZQ_TEST_DATA_DIR) + "/grep";
    run.input = inv.input;
    return run;
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

void sweep(const invocation &inv)
{
    std::string report = temp_name();
    zqtest::program_result whole = zqtest::run_program(make_run(inv, 0, report));
    ASSERT_TRUE(whole.started);
    ASSERT_EQ(whole.signal, 0);
    const std::string exhausted = "zqgrep: memory exhausted\n";
    long k = 1;
    for (;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        unlink(report.c_str());
        zqtest::program_result r = zqtest::run_program(make_run(inv, k, report));
        bool reached = access(report.c_str(), F_OK) == 0;
        ASSERT_TRUE(r.started);
        ASSERT_EQ(r.signal, 0) << r.err;
        bool as_whole = r.status == whole.status && r.out == whole.out && r.err == whole.err;
        if (r.status == 2 && !as_whole) {
            // Earlier messages of the run may come first; nothing after.
            ASSERT_GE(r.err.size(), exhausted.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - exhausted.size()), exhausted);
            EXPECT_TRUE(starts_with(whole.out, r.out)) << r.out;
        } else {
            // The failure was met and got over (a cache that does without).
            EXPECT_TRUE(as_whole) << "status " << r.status << "\n" << r.out << r.err;
        }
        if (!reached)
            break;
        if (testing::Test::HasFailure())
            break;
    }
    unlink(report.c_str());
    EXPECT_GT(k, 1) << "no allocation was made";
}

// A table of runs that reach every part of zqgrep's own code: options and
// pattern lists, the shared and the separate records, -w, colour and -o,
// contexts and counts, standard input, the tree walk and the pool, and the
// messages of a bad pattern file, an ambiguous option and a missing file.
TEST(ZqgrepAllocationFailure, EveryFailureEndsInMemoryExhausted)
{
    const std::vector<invocation> runs = {
        {{"-n", "-e", "fox", "-e", "qu.ck", "words.txt", "numbers.txt"}, ""},
        {{"-c", "-F", "-f", "patterns.txt", "words.txt"}, ""},
        {{"-o", "-i", "-w", "--color=always", "-E", "the|f[a-z]+", "words.txt"}, ""},
        {{"-E", "-x", "-e", "([a-z]+) \\1.*", "-e", "[0-9]+", "words.txt", "numbers.txt"}, ""},
        {{"-n", "-m2", "-A1", "-B1", "foo"}, "marks.txt"},
        {{"-v", "-c", "--include=*.txt", "-r", "foo", "tree"}, ""},
        {{"-j2", "-r", "-n", "-H", "in", "tree", "words.txt"}, ""},
        {{"-e", "a", "-f", "patterns.txt", "-f", "bad_patterns.txt", "words.txt"}, ""},
        {{"--co", "foo", "words.txt"}, ""},
        {{"-A", " 1", "--include=*.txt", "--exclude-dir=sub", "-c", "fox", "words.txt", "nosuch"}, ""},
    };
    for (const invocation &inv : runs) {
        std::string text;
        for (const std::string &a : inv.args)
            text += " " + a;
        SCOPED_TRACE("zqgrep" + text);
        sweep(inv);
        if (HasFailure())
            return;
    }
}

#else

TEST(ZqgrepAllocationFailure, EveryFailureEndsInMemoryExhausted)
{
    GTEST_SKIP() << "needs zqgrep and the preloaded allocator, which builds with sanitizers "
                    "leave out (theirs must come first)";
}

#endif

} // namespace
