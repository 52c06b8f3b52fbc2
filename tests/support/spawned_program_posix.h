#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace vexlora::testing {

// Starts `argv` (the program's path first) with exactly `environment`, standard input from
// /dev/null and standard output and error to files of their own; on a pseudo-terminal, through
// script(1), when `on_a_terminal` is set (both streams then go to `out_path`). Nothing is waited
// for. -1 when it cannot be started.
inline pid_t spawn_program(std::vector<std::string> argv, std::vector<std::string> environment,
                           const std::string& out_path, const std::string& err_path,
                           bool on_a_terminal = false) {
    if (on_a_terminal) {
        std::string command;
        for (const auto& argument : argv) {
            command += "'" + argument + "' ";
        }
        argv = {"/usr/bin/script", "-qec", command, "/dev/null"};
    }
    std::vector<char*> arguments;
    for (auto& argument : argv) {
        arguments.push_back(argument.data());
    }
    arguments.push_back(nullptr);
    std::vector<char*> variables;
    for (auto& variable : environment) {
        variables.push_back(variable.data());
    }
    variables.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), variables.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for a started program to end: its exit status, or minus the signal that ended it.
inline int wait_for_program(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace vexlora::testing
