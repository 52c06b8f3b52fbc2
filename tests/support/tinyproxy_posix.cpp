#include "tinyproxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "polling.h"
#include "ports.h"
#include "test_files.h"

extern char** environ;

namespace vexlora::testing {

struct Tinyproxy::Process {
    TempFolder folder;  // its configuration and log
    pid_t pid = -1;
};

Tinyproxy::Tinyproxy(const std::string& config)
    : process_(std::make_unique<Process>()), port_(free_loopback_port()) {
    const auto& folder = process_->folder.path();
    const std::string config_path = (folder / "tinyproxy.conf").string();
    std::ofstream(config_path) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                               << "LogFile \"" << (folder / "tinyproxy.log").string()
                               << "\"\nLogLevel Connect\n"
                               << config << "\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"tinyproxy", "-d", "-c", config_path.c_str(), nullptr};
    posix_spawnp(&process_->pid, "tinyproxy", &actions, nullptr, const_cast<char**>(argv),
                 environ);
    posix_spawn_file_actions_destroy(&actions);
    if (!eventually([&] { return accepts_connections(port_); })) {
        std::fprintf(stderr, "tinyproxy did not start\n");
        std::abort();
    }
}

Tinyproxy::~Tinyproxy() {
    kill(process_->pid, SIGTERM);
    waitpid(process_->pid, nullptr, 0);
}

std::vector<std::string> Tinyproxy::requests() const {
    std::vector<std::string> requests;
    std::istringstream lines(read_file(process_->folder.path() / "tinyproxy.log"));
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("): "); line.find("Request (") != std::string::npos) {
            const std::string request = line.substr(at + 3);
            requests.push_back(request.substr(0, request.rfind(' ')));
        }
    }
    return requests;
}

}  // namespace vexlora::testing
