// SPDX-License-Identifier: MIT
/*
 * zqgrep under LC_ALL=C.UTF-8 on the cases of tests/data/grep_utf8: the
 * output of each must be what GNU grep 3.8 printed (expected.txt, recorded
 * by record.py there), or, for the cases where this dialect differs on
 * purpose, what dialect.txt says.  When GNU grep 3.8 is installed, the
 * record is checked against it as well.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace
{

const std::string data_dir = ZQ_TEST_DATA_DIR "/grep_utf8";
const std::string zqgrep_path = ZQ_BINARY_DIR "/tools/zqgrep";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/* A case's arguments: its fields between tabs, with \xNN a byte. */
std::vector<std::string> arguments(const std::string &line)
{
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t') {
            args.emplace_back();
        } else if (line.compare(i, 2, "\\x") == 0 && i + 3 < line.size() &&
                   std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(line[i + 3]))) {
            args.back() += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            args.back() += line[i];
        }
    }
    return args;
}

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string drain(FILE *f)
{
    std::string text;
    std::rewind(f);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    std::fclose(f);
    return text;
}

/* Runs the program in the data directory under C.UTF-8, with no setting of
 * the environment that changes what grep prints. */
outcome run(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> env_text{"LC_ALL=C.UTF-8"};
    for (char **e = environ; *e != nullptr; ++e) {
        std::string_view v(*e);
        if (v.starts_with("GREP_") || v.starts_with("LC_") || v.starts_with("LANG") ||
            v.starts_with("POSIXLY_CORRECT="))
            continue;
        env_text.emplace_back(v);
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    outcome result;
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    if (out == nullptr || err == nullptr) {
        ADD_FAILURE() << "no temporary file: " << std::strerror(errno);
        return result;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0 ||
            chdir(data_dir.c_str()) != 0)
            _exit(126);
        // The path when it has a slash, else looked for as the shell would.
        environ = envp.data();
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "could not run " << program;
        return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = drain(out);
    result.err = drain(err);
    return result;
}

/* Length of the UTF-8 character at p (RFC 3629), 0 for an encoding error:
 * the record shows bytes as record.py does. */
std::size_t utf8_length(const unsigned char *p, std::size_t n)
{
    if (p[0] < 0x80)
        return 1;
    std::size_t len = p[0] >= 0xc2 && p[0] < 0xe0   ? 2
                      : p[0] >= 0xe0 && p[0] < 0xf0 ? 3
                      : p[0] >= 0xf0 && p[0] < 0xf5 ? 4
                                                    : 0;
    if (len == 0 || len > n)
        return 0;
    unsigned value = p[0] & (0x7f >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3f);
    }
    static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[len] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return len;
}

std::string escaped(const std::string &line)
{
    std::string text;
    const auto *p = reinterpret_cast<const unsigned char *>(line.data());
    for (std::size_t i = 0; i < line.size();) {
        unsigned char c = p[i];
        std::size_t n = utf8_length(p + i, line.size() - i);
        if (n == 0 || c == '\\' || c == 0x7f || (c < 0x20 && c != '\t')) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
            ++i;
        } else {
            text.append(line, i, n);
            i += n;
        }
    }
    return text;
}

void add_block(std::string &record, char mark, const std::string &data)
{
    if (data.empty())
        return;
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t end = data.find('\n', at);
        if (end == std::string::npos) {
            record += std::string(1, mark) + " " + escaped(data.substr(at)) + "\nnoeol\n";
            return;
        }
        record += std::string(1, mark) + " " + escaped(data.substr(at, end - at)) + "\n";
        at = end + 1;
    }
}

/* The record of one run, as record.py writes it; the messages' program
 * name is zqgrep. */
std::string record_of(const std::string &line, const outcome &r)
{
    std::string err;
    for (const std::string &l : lines_of(r.err))
        err += (l.starts_with("grep:") ? "zq" + l : l) + "\n";
    std::string record = "case " + line + "\nstatus " + std::to_string(r.status) + "\n";
    add_block(record, '>', r.out);
    add_block(record, '!', err);
    return record + "end\n";
}

/* The records of a file, by case; lines outside them (comments) skipped. */
std::map<std::string, std::string> records_in(const std::string &path)
{
    std::map<std::string, std::string> records;
    std::string key, text;
    for (const std::string &line : lines_of(read_file(path))) {
        if (key.empty() && line.starts_with("case ")) {
            key = line.substr(5);
            text.clear();
        }
        if (key.empty())
            continue;
        text += line + "\n";
        if (line == "end") {
            records[key] = text;
            key.clear();
        }
    }
    return records;
}

struct test_case {
    std::string line; // as in cases.txt, without the mark
    bool dialect;     // differs from GNU grep on purpose
};

std::vector<test_case> cases()
{
    std::vector<test_case> all;
    for (const std::string &line : lines_of(read_file(data_dir + "/cases.txt"))) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.starts_with("~\t"))
            all.push_back({line.substr(2), true});
        else
            all.push_back({line, false});
    }
    return all;
}

bool have_utf8_locale()
{
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0))
        return false;
    freelocale(l);
    return true;
}

TEST(ZqgrepUtf8, PrintsWhatGnuGrepPrinted)
{
    if (!have_utf8_locale())
        GTEST_SKIP() << "no C.UTF-8 locale on this system";
    if (access(zqgrep_path.c_str(), X_OK) != 0)
        GTEST_SKIP() << "zqgrep is not built: " << zqgrep_path;
    std::map<std::string, std::string> expected = records_in(data_dir + "/expected.txt");
    std::map<std::string, std::string> dialect = records_in(data_dir + "/dialect.txt");
    std::vector<test_case> all = cases();
    ASSERT_FALSE(all.empty());
    for (const test_case &c : all) {
        const auto &records = c.dialect ? dialect : expected;
        auto it = records.find(c.line);
        if (it == records.end()) {
            ADD_FAILURE() << "no recorded result for: " << c.line;
            continue;
        }
        EXPECT_EQ(it->second, record_of(c.line, run(zqgrep_path, arguments(c.line))));
    }
}

/* The record stays GNU grep's own (when this machine has the version it
 * was made with), and the cases left to the dialect do differ. */
TEST(ZqgrepUtf8, RecordIsGnuGrepsOutput)
{
    if (!have_utf8_locale())
        GTEST_SKIP() << "no C.UTF-8 locale on this system";
    outcome version = run("grep", {"--version"});
    if (version.status != 0 || !version.out.starts_with("grep (GNU grep) 3.8\n"))
        GTEST_SKIP() << "GNU grep 3.8 is not installed: the record is not checked";
    std::map<std::string, std::string> expected = records_in(data_dir + "/expected.txt");
    std::map<std::string, std::string> dialect = records_in(data_dir + "/dialect.txt");
    for (const test_case &c : cases()) {
        std::string got = record_of(c.line, run("grep", arguments(c.line)));
        if (c.dialect)
            EXPECT_NE(dialect[c.line], got) << "GNU grep now agrees: " << c.line;
        else
            EXPECT_EQ(expected[c.line], got);
    }
}

} // namespace
