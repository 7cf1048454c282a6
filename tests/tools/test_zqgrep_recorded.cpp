// SPDX-License-Identifier: MIT
// zqgrep against what GNU grep did on the same rows: the outputs recorded
// in data/grep_recorded/recorded.txt (from its cases.txt, by
// tools/zqgrep_parity.py --record), run in data/grep.  No grep is needed,
// but where GNU grep of the recorded version is installed the recording is
// checked against it as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.hpp"

namespace {

struct recorded_case {
    std::string group, text;
    std::vector<std::string> args, env;
    std::string input;
    int status = -1;
    std::string out, err, rest;
};

std::string unescape(const std::string &s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::string data_dir() { return ZQ_TEST_DATA_DIR; }

std::string recorded_version; // the header's grep --version line

std::vector<recorded_case> load()
{
    std::ifstream in(data_dir() + "/grep_recorded/recorded.txt");
    std::vector<recorded_case> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "#" && recorded_version.empty() && value.rfind("What ", 0) == 0)
            recorded_version = value.substr(5, value.find(" does ") - 5);
        if (key == "case") {
            cases.emplace_back();
            std::size_t colon = value.find(": ");
            cases.back().group = value.substr(0, colon);
            cases.back().text = unescape(value.substr(colon + 2));
            continue;
        }
        if (cases.empty())
            continue;
        recorded_case &c = cases.back();
        if (key == "args") {
            // One space between arguments, an empty one included.
            for (std::size_t at = 0; !value.empty() && at <= value.size();) {
                std::size_t end = std::min(value.find(' ', at), value.size());
                c.args.push_back(unescape(value.substr(at, end - at)));
                at = end + 1;
            }
        } else if (key == "env")
            c.env.push_back(unescape(value));
        else if (key == "stdin")
            c.input = value;
        else if (key == "status")
            c.status = std::stoi(value);
        else if (key == "out")
            c.out = unescape(value);
        else if (key == "err")
            c.err = unescape(value);
        else if (key == "rest")
            c.rest = unescape(value);
    }
    return cases;
}

const std::vector<recorded_case> &all_cases()
{
    static const std::vector<recorded_case> cases = load();
    return cases;
}

zqtest::program_run as_run(const recorded_case &c, const std::string &program)
{
    zqtest::program_run run;
    run.args.push_back(program);
    run.args.insert(run.args.end(), c.args.begin(), c.args.end());
    run.env.push_back("LC_ALL=C");
    run.env.insert(run.env.end(), c.env.begin(), c.env.end());
    run.dir = data_dir() + "/grep";
    run.input = c.input;
    return run;
}

void expect_as_recorded(const recorded_case &c, const zqtest::program_result &r)
{
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (!c.input.empty()) {
        EXPECT_EQ(r.rest, c.rest) << "left of standard input";
    }
}

void run_group(const std::string &group)
{
#ifndef ZQGREP_PATH
    GTEST_SKIP() << "zqgrep is not built";
#else
    int seen = 0;
    for (const recorded_case &c : all_cases()) {
        if (c.group != group)
            continue;
        ++seen;
        SCOPED_TRACE("zqgrep " + c.text);
        expect_as_recorded(c, zqtest::run_program(as_run(c, ZQGREP_PATH)));
    }
    EXPECT_GT(seen, 0) << "no recorded rows in group " << group;
#endif
}

// -q prints nothing: no count, no file name, whatever else asks for them.
TEST(ZqgrepRecorded, QuietPrintsNoCountsOrNames) { run_group("quiet"); }

// After -m NUM lines a seekable standard input is left just after the last
// selected line (trailing context or not); -l, -L and -q leave it be.
TEST(ZqgrepRecorded, MaxCountLeavesInputAfterLastSelectedLine) { run_group("max-count-input"); }

// Two different matchers are an error at once; the same one twice is not.
TEST(ZqgrepRecorded, ConflictingMatchersAreAnError) { run_group("matchers"); }

// Context lengths take blanks and a sign before the digits; -m likewise.
TEST(ZqgrepRecorded, NumbersTakeBlanksAndSign) { run_group("numbers"); }

// GREP_COLOR sets the match colours GREP_COLORS leaves, with a warning.
TEST(ZqgrepRecorded, GrepColorWithItsWarning) { run_group("grep-color"); }

// An ambiguous prefix lists every option it could be, aliases too.
TEST(ZqgrepRecorded, AmbiguousOptionsListEveryName) { run_group("ambiguous"); }

// A bad pattern read from a file is named by the file and its line.
TEST(ZqgrepRecorded, PatternFileErrorsNameFileAndLine) { run_group("pattern-file"); }

// The recording is still what the installed GNU grep does.
TEST(ZqgrepRecorded, RecordingIsWhatGrepDoes)
{
    const char *grep = "/usr/bin/grep";
    if (access(grep, X_OK) != 0)
        GTEST_SKIP() << "no " << grep << " to check the recording with";
    zqtest::program_result version = zqtest::run_program({{grep, "--version"}, {"LC_ALL=C"}, "", ""});
    std::string first = version.out.substr(0, version.out.find('\n'));
    ASSERT_FALSE(all_cases().empty());
    ASSERT_FALSE(recorded_version.empty());
    if (first != recorded_version)
        GTEST_SKIP() << grep << " is \"" << first << "\", the recording is of \"" << recorded_version
                     << "\"";
    for (const recorded_case &c : all_cases()) {
        SCOPED_TRACE("grep " + c.text);
        zqtest::program_run run = as_run(c, grep);
        zqtest::program_result r = zqtest::run_program(run);
        // Its messages under zqgrep's name, as recorded.
        std::string err;
        std::istringstream lines(r.err);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("grep:", 0) == 0)
                line = "zq" + line;
            for (const char *from : {"Usage: grep ", "'grep --help'"}) {
                std::size_t at = line.find(from);
                if (at != std::string::npos)
                    line.insert(at + (from[0] == 'U' ? 7 : 1), "zq");
            }
            err += line + "\n";
        }
        r.err = err;
        expect_as_recorded(c, r);
    }
}

} // namespace
