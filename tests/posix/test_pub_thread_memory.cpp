// SPDX-License-Identifier: MIT
// A thread's first calls when memory runs out: thread_alloc_probe fails
// allocation k of a new thread that compiles and runs three patterns, for
// every k in turn.  Each run must give the right answers or REG_ESPACE,
// and give back at the thread's end what the thread took; none may abort
// (registering a C++ thread_local destructor once did, when its own
// allocation failed).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

struct ProbeRun {
    int status = -1;
    std::string output;
};

ProbeRun probe(long k)
{
    ProbeRun run;
    const std::string command =
        std::string(ZQ_THREAD_ALLOC_PROBE) + " " + std::to_string(k) + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buf[256];
    while (fgets(buf, sizeof buf, pipe))
        run.output += buf;
    run.status = pclose(pipe);
    return run;
}

TEST(ThreadMemory, EveryAllocationOfAThreadsFirstCallsMayFail)
{
    long k = 1;
    for (;; ++k) {
        const ProbeRun run = probe(k);
        ASSERT_NE(run.status, -1) << "the probe could not be run";
        ASSERT_TRUE(WIFEXITED(run.status))
            << "allocation " << k << " failing killed the program with signal "
            << WTERMSIG(run.status) << ": " << run.output;
        const int code = WEXITSTATUS(run.status);
        if (code == 77)
            GTEST_SKIP() << "the probe cannot replace a sanitizer's allocator";
        if (code == 3)
            break; // the thread makes fewer than k allocations
        ASSERT_EQ(code, 0) << run.output;
    }
    // The thread allocates: the sweep made runs that failed.
    EXPECT_GT(k, 1);
}

} // namespace
