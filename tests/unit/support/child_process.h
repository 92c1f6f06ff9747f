// A program run by a test as a child process, ended (SIGTERM) and waited for when dropped.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace korvel::test {

class ChildProcess {
public:
    /// Starts `argv` (argv[0] a path) with this process's environment plus `extra_env`
    /// ("NAME=value" entries), each pair of `fd_moves` duplicated onto its second descriptor
    /// in the child (which also keeps it across exec).
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 const std::vector<std::pair<int, int>>& fd_moves) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
        for (const auto& entry : extra_env) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (const auto& [from, to] : fd_moves) {
            posix_spawn_file_actions_adddup2(&actions, from, to);
        }
        const int failed = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

private:
    pid_t pid_ = -1;
};

}  // namespace korvel::test
