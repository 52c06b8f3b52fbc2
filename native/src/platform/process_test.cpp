#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "error_matchers.h"
#include "polling.h"
#include "test_files.h"

namespace vexlora::platform {
namespace {

using vexlora::testing::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The state letter of a process from /proc ('Z' for a zombie), or nothing once it is gone.
std::optional<char> process_state(ProcessId pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    // The command name in parentheses may contain spaces; the state follows the last ')'.
    return line.at(line.rfind(')') + 2);
}

// A signal set line of /proc/PID/status ("SigBlk:", "SigIgn:") as a bit mask.
std::uint64_t signal_mask(const fs::path& status_file, std::string_view field) {
    std::ifstream status(status_file);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return std::stoull(line.substr(field.size()), nullptr, 16);
        }
    }
    ADD_FAILURE() << field << " missing from " << status_file;
    return ~std::uint64_t{0};
}

std::uint64_t signal_bit(int signal_number) {
    return std::uint64_t{1} << (signal_number - 1);
}

TEST(SpawnDetached, ReapsTheProcessWhenItEnds) {
    const auto pid = spawn_detached({"/bin/true", {"/bin/true"}});
    ASSERT_TRUE(pid.has_value()) << pid.error().text();
    EXPECT_TRUE(eventually([&] { return !process_state(*pid).has_value(); }))
        << "process " << *pid << " is still there in state " << process_state(*pid).value_or('?');
}

// A relative program is found from the caller's folder, then runs in the folder given.
TEST(SpawnDetached, RunsInTheGivenFolder) {
    const testing::TempFolder temp;
    const auto root = fs::canonical(temp.path());
    fs::create_directories(root / "caller");
    fs::create_directories(root / "program's folder");
    {
        std::ofstream script(root / "caller" / "where.sh");
        script << "#!/bin/sh\npwd -P > where.txt\n";
    }
    fs::permissions(root / "caller" / "where.sh", fs::perms::owner_all);
    const fs::path previous = fs::current_path();
    fs::current_path(root / "caller");
    const auto pid = spawn_detached({"./where.sh", {"./where.sh"}, (root / "program's folder").string()});
    fs::current_path(previous);
    ASSERT_TRUE(pid.has_value()) << pid.error().text();
    const auto written = root / "program's folder" / "where.txt";
    ASSERT_TRUE(eventually([&] { return fs::exists(written) && fs::file_size(written) > 0; }));
    EXPECT_EQ(vexlora::testing::read_file(written), (root / "program's folder").string() + "\n");

    const auto missing = spawn_detached({"/bin/true", {"/bin/true"}, (root / "none").string()});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(SpawnDetached, RefusesTextWithNul) {
    const SpawnOptions cases[] = {
        {std::string("/bin/true\0-x", 12), {"/bin/true"}},
        {"/bin/echo", {"/bin/echo", std::string("a\0b", 3)}},
    };
    for (const auto& options : cases) {
        const auto pid = spawn_detached(options);
        EXPECT_SYSTEM_ERROR_CODE(pid, EINVAL);
    }
}

TEST(SpawnDetached, StartsWithADefaultSignalState) {
    const testing::TempFolder folder;
    const auto report = folder.path() / "status";
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const auto previous_pipe = signal(SIGPIPE, SIG_IGN);

    // cp copies its own status; a shell would not do, it clears its signal mask on start.
    const auto pid = spawn_detached({"/bin/cp", {"cp", "/proc/self/status", report.string()}});

    signal(SIGPIPE, previous_pipe);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(pid.has_value()) << pid.error().text();
    ASSERT_TRUE(eventually([&] { return !process_state(*pid).has_value(); }));
    EXPECT_EQ(signal_mask(report, "SigBlk:") & signal_bit(SIGUSR1), 0u);
    EXPECT_EQ(signal_mask(report, "SigIgn:") & signal_bit(SIGPIPE), 0u);
}

}  // namespace
}  // namespace vexlora::platform
