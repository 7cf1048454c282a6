// SPDX-License-Identifier: MIT
// Runs a program as a shell would for a test: its own environment, working
// directory and standard input, its output and status collected.
//
//   zqtest::program_result r = zqtest::run_program({{"/bin/prog", "-x"}, {"A=1"}, dir, "in.txt"});
//
// `rest` is what the program left unread of a standard input file (the
// offset is shared with it, as `{ prog; cat; } < file` shares it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zqtest {

struct program_run {
    std::vector<std::string> args; // args[0] is the path; argv[0] is its last part
    std::vector<std::string> env;  // NAME=value, the whole environment
    std::string dir;               // working directory; empty: this one
    std::string input;             // standard input, relative to dir; empty: /dev/null
};

struct program_result {
    int status = -1; // exit status; -1 when killed by a signal
    int signal = 0;  // the signal that killed it
    std::string out, err, rest;
    bool started = false;
};

inline std::string read_all(int fd)
{
    std::string text;
    char block[65536];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(block, static_cast<std::size_t>(got));
    }
}

inline program_result run_program(const program_run &run)
{
    program_result result;
    std::string input = run.input.empty() ? "/dev/null"
                        : run.input[0] == '/' || run.dir.empty() ? run.input
                                                                 : run.dir + "/" + run.input;
    int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    int out[2], err[2];
    if (in < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;
    // Everything the child needs is made before it exists.
    std::string name = run.args[0].substr(run.args[0].rfind('/') + 1);
    std::vector<char *> argv, envp;
    argv.push_back(name.data());
    for (std::size_t i = 1; i < run.args.size(); ++i)
        argv.push_back(const_cast<char *>(run.args[i].c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : run.env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if ((!run.dir.empty() && chdir(run.dir.c_str()) != 0) || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 ||
            dup2(err[1], 2) < 0)
            _exit(126);
        execve(run.args[0].c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid > 0) {
        result.started = true;
        // Both pipes at once: a program that fills one while the other is
        // read would wait for ever.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string *to[2] = {&result.out, &result.err};
        int open_pipes = 2;
        while (open_pipes > 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char block[65536];
                ssize_t got = read(fds[i].fd, block, sizeof block);
                if (got > 0) {
                    to[i]->append(block, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open_pipes;
                }
            }
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.signal = WTERMSIG(status);
        if (!run.input.empty())
            result.rest = read_all(in);
    }
    close(out[0]);
    close(err[0]);
    close(in);
    return result;
}

} // namespace zqtest
