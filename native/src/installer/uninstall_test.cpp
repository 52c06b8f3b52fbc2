#include "installer/uninstall.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "installer/install_record.h"
#include "installer/messages.h"
#include "installer/work_files.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "scoped_variable_posix.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using vexlora::installer::ConfirmUninstall;
using vexlora::installer::RecordedFile;
using vexlora::installer::uninstall_application;
using vexlora::testing::MemoryFile;
using vexlora::testing::TempFolder;
using vexlora::testing::utf8;

using vexlora::testing::ScopedVariable;

// Every file and folder below `folder`, "/"-separated, folders ending with "/".
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> entries;
    if (!fs::exists(folder)) {
        return entries;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries.insert(entry.path().lexically_relative(folder).generic_string() +
                       (entry.is_directory() ? "/" : ""));
    }
    return entries;
}

void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

ConfirmUninstall agree(int* asked = nullptr) {
    return [asked]() -> std::expected<void, std::string> {
        if (asked) {
            ++*asked;
        }
        return {};
    };
}

class Uninstall : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = temp_.path() / "app";
        fs::create_directories(temp_.path() / "home" / "Desktop");
    }

    // Writes the files as an installation leaves them, each with its line in the record.
    void install(const std::map<std::string, std::string>& files) const {
        std::vector<RecordedFile> recorded;
        for (const auto& [path, content] : files) {
            write(folder_ / path, content);
            const auto status = vexlora::platform::entry_status(utf8(folder_ / path));
            ASSERT_TRUE(status);
            recorded.push_back({path, status->size, "\"etag\"", std::nullopt, status->modified});
        }
        ASSERT_TRUE(vexlora::installer::write_install_record(
            utf8(folder_), vexlora::installer::format_install_record(recorded)));
    }

    std::expected<vexlora::installer::UninstallOutcome, std::string> uninstall(
        const ConfirmUninstall& confirm = agree()) {
        return uninstall_application(utf8(folder_), confirm, warnings_.get());
    }

    TempFolder temp_;
    fs::path folder_;
    MemoryFile warnings_;
    // The Desktop the shortcut goes to.
    ScopedVariable profile_{"USERPROFILE", std::nullopt};
    ScopedVariable home_{"HOME", utf8(temp_.path() / "home")};
};

TEST_F(Uninstall, RemovesWhatTheRecordVouchesForAndKeepsWhatTheUserAddedOrChanged) {
    enum class After { unchanged, rewritten, retimed, deleted, user_added };
    struct Case {
        std::string path;
        After after;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"Vexlora.exe", After::unchanged, false},
        {"bin/run.dll", After::unchanged, false},        // and bin/ goes with it
        {"data/deep/a.txt", After::unchanged, false},    // data/deep/ too
        {"data/config.ini", After::rewritten, true},     // another size
        {"same-size.txt", After::retimed, true},         // same size, another time
        {"docs/gone.txt", After::deleted, false},        // missing already: no trouble
        {"shared/installed.txt", After::unchanged, false},
        {"shared/mine.txt", After::user_added, true},    // keeps shared/
        {"my-notes.txt", After::user_added, true},
    };
    std::map<std::string, std::string> installed;
    for (const auto& c : cases) {
        if (c.after != After::user_added) {
            installed.emplace(c.path, "installed bytes of " + c.path);
        }
    }
    install(installed);
    for (const auto& c : cases) {
        const fs::path file = folder_ / c.path;
        switch (c.after) {
        case After::rewritten:
            write(file, "the user's own settings, longer than before");
            break;
        case After::retimed:
            write(file, std::string(installed.at(c.path).size(), 'u'));
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
            break;
        case After::deleted:
            fs::remove(file);
            break;
        case After::user_added:
            write(file, "mine");
            break;
        case After::unchanged:
            break;
        }
    }
    // Work files of an earlier run: a partial download and one in a subfolder.
    write(folder_ / "Vexlora.exe.0123456789abcdef.vexlora-tmp", "partial");
    write(folder_ / "data" / "config.ini.fedcba9876543210.vexlora-tmp", "partial");

    int asked = 0;
    const auto outcome = uninstall(agree(&asked));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(outcome->removed_files, 4u);
    EXPECT_EQ(outcome->kept_files, 4u);
    EXPECT_EQ(vexlora::installer::uninstall_result(*outcome),
              fmt::format(fmt::runtime(vexlora::installer::messages::kUninstallResult), 4, 4));
    EXPECT_EQ(tree(folder_), (std::set<std::string>{"data/", "data/config.ini", "same-size.txt",
                                                    "shared/", "shared/mine.txt",
                                                    "my-notes.txt"}));
    EXPECT_EQ(warnings_.text(), "");
}

TEST_F(Uninstall, AnInstallationLeftAsInstalledGoesWithItsFolder) {
    install({{"Vexlora.exe", "program"}, {"lib/a/b.dll", "library"}});
    const auto outcome = uninstall();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->removed_files, 2u);
    EXPECT_EQ(outcome->kept_files, 0u);
    EXPECT_FALSE(fs::exists(folder_));
}

// Nothing is removed when the folder is no installation, another installer holds it, or the user
// says no; the question comes only once the folder is known to be one.
TEST_F(Uninstall, RefusalsRemoveNothing) {
    struct Case {
        std::string name;
        std::optional<std::string> record_text;  // nothing: the record as installed
        bool lock_held;
        bool declines;
        std::string expected_error;
        bool asked;
    };
    const std::string folder = utf8(temp_.path() / "app");
    const std::string no_record = fmt::format(
        fmt::runtime(vexlora::installer::messages::kNoInstallRecord), folder);
    const std::vector<Case> cases = {
        {"no record", "", false, false, no_record, false},
        {"a foreign record", "some other tool's list\nVexlora.exe\n", false, false, no_record,
         false},
        {"another installer runs",
         std::nullopt, true, false,
         fmt::format(fmt::runtime(vexlora::installer::messages::kInstallationRunning), folder),
         false},
        {"the user says no", std::nullopt, false, true, "declined", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        install({{"Vexlora.exe", "program"}, {"bin/run.dll", "library"}});
        if (c.record_text) {
            fs::remove(vexlora::installer::install_record_path(folder));
            if (!c.record_text->empty()) {
                write(vexlora::installer::install_record_path(folder), *c.record_text);
            }
        }
        const auto before = tree(folder_);
        std::optional<vexlora::platform::FileLock> other_installer;
        if (c.lock_held) {
            auto lock = vexlora::platform::FileLock::try_acquire(
                vexlora::installer::lock_file_path(folder));
            ASSERT_TRUE(lock && *lock);
            other_installer.emplace(std::move(**lock));
        }
        bool asked = false;
        const auto outcome = uninstall([&]() -> std::expected<void, std::string> {
            asked = true;
            if (c.declines) {
                return std::unexpected("declined");
            }
            return {};
        });
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.expected_error);
        EXPECT_EQ(asked, c.asked);
        other_installer.reset();
        EXPECT_EQ(tree(folder_), before);
    }
}

TEST_F(Uninstall, AFolderThatIsNoInstallationIsNotCreated) {
    const auto outcome = uninstall();
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(Uninstall, TheDesktopShortcutGoesOnlyWhenItStartsInTheFolder) {
    struct Case {
        std::string name;
        fs::path target;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"the installed program", folder_ / "Vexlora.exe", true},
        {"a program in a subfolder", folder_ / "bin" / "run", true},
        {"a program elsewhere", temp_.path() / "other" / "Vexlora.exe", false},
        {"a folder beside it with the same start", temp_.path() / "app2" / "Vexlora.exe", false},
    };
    const fs::path shortcut = temp_.path() / "home" / "Desktop" / "Vexlora.lnk";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        install({{"Vexlora.exe", "program"}, {"bin/run", "program"}});
        write(temp_.path() / "other" / "Vexlora.exe", "another program");
        write(temp_.path() / "app2" / "Vexlora.exe", "another program");
        MemoryFile trace;
        ASSERT_TRUE(vexlora::desktop::create_desktop_shortcut(utf8(c.target), "Vexlora",
                                                              trace.get()));
        ASSERT_TRUE(fs::exists(shortcut));
        const auto outcome = uninstall();
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(fs::exists(shortcut), !c.removed);
        fs::remove(shortcut);
    }
}

TEST_F(Uninstall, RefusesWhileTheInstalledProgramRunsAndRemovesNothing) {
    // A program that runs until it is ended: a copy of sleep installed as the app.
    install({{"Vexlora", vexlora::testing::read_file("/bin/sleep")}, {"bin/run.dll", "library"}});
    fs::permissions(folder_ / "Vexlora", fs::perms::owner_all);
    const std::string program = utf8(folder_ / "Vexlora");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(program.c_str(), "Vexlora", "60", nullptr);
        _exit(127);
    }
    // Until the child runs the program, /proc names the test instead.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (fs::exists(fs::path("/proc") / std::to_string(child) / "exe") &&
            fs::read_symlink(fs::path("/proc") / std::to_string(child) / "exe") == folder_ / "Vexlora") {
            break;
        }
        usleep(10'000);
    }
    const auto before = tree(folder_);
    int asked = 0;
    const auto refused = uninstall(agree(&asked));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format(fmt::runtime(vexlora::installer::messages::kProgramRunning), program));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(tree(folder_), before);

    const auto ended = uninstall();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_FALSE(fs::exists(folder_));
}

// Sets or clears the immutable flag, which keeps even root from removing a file; false where the
// file system or the process's rights have no such flag.
bool set_immutable(const fs::path& file, bool immutable) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(descriptor);
    return done;
}

// A file that cannot be removed keeps the installation: its record (with what is left) and its
// entry stay, the uninstall fails naming the file, and a second uninstall finishes the job.
TEST_F(Uninstall, AFileThatCannotBeRemovedLeavesAnInstallationASecondUninstallFinishes) {
    install({{"Vexlora.exe", "program"}, {"lib/stuck.dll", "library"}, {"data/a.txt", "data"}});
    write(folder_ / "my-notes.txt", "mine");
    const fs::path stuck = folder_ / "lib" / "stuck.dll";
    if (!set_immutable(stuck, true)) {
        GTEST_SKIP() << "no immutable files here";
    }
    const auto first = uninstall();
    set_immutable(stuck, false);
    ASSERT_FALSE(first.has_value());
    EXPECT_NE(first.error().find(utf8(stuck)), std::string::npos) << first.error();
    EXPECT_NE(first.error().find("повторите удаление"), std::string::npos) << first.error();
    EXPECT_EQ(tree(folder_), (std::set<std::string>{".vexlora-record", "lib/", "lib/stuck.dll",
                                                    "my-notes.txt"}));
    const auto left = vexlora::installer::parse_install_record(
        vexlora::installer::read_install_record_text(utf8(folder_)));
    ASSERT_TRUE(left.has_value());
    ASSERT_EQ(left->files.size(), 1u);
    EXPECT_EQ(left->files[0].path, "lib/stuck.dll");

    const auto second = uninstall();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->removed_files, 1u);
    EXPECT_EQ(second->kept_files, 1u);  // the user's notes
    EXPECT_EQ(tree(folder_), (std::set<std::string>{"my-notes.txt"}));
}

}  // namespace
