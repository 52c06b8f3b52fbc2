#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "error_matchers.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "test_files.h"

namespace vexlora::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

struct CreateCase {
    const char* path;     // below the test folder
    const char* created;  // the folder that must exist afterwards
};

TEST(CreateFolders, CreatesEveryMissingLevelAndAcceptsWhatExists) {
    TempFolder root;
    const CreateCase cases[] = {
        {"a/b/c", "a/b/c"},
        {"a/b/c", "a/b/c"},    // all of it exists
        {"a/b/d", "a/b/d"},    // only the last level is missing
        {"a/b/e/", "a/b/e"},   // trailing separator
        {"a//f//g", "a/f/g"},  // doubled separators
        {"x/y/../z", "x/z"},   // ".." under levels that do not exist yet
        {"a/./h/i", "a/h/i"},  // "." as a level
        {"", ""},              // the test folder itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto created = create_folders((root.path() / c.path).string());
        ASSERT_TRUE(created.has_value()) << created.error().text();
        EXPECT_TRUE(fs::is_directory(root.path() / c.created));
    }
    EXPECT_TRUE(create_folders("/").has_value());
    EXPECT_TRUE(create_folders("").has_value());
}

TEST(CreateFolders, ReportsWhatStandsInTheWay) {
    TempFolder root;
    std::ofstream(root.path() / "file") << "x";
    fs::create_symlink(root.path() / "missing", root.path() / "dangling");
    const struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"file", "File exists (os error 17)"},
        {"file/sub", "Not a directory (os error 20)"},
        {"file/sub/deeper", "Not a directory (os error 20)"},
        {"dangling/sub", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto created = create_folders((root.path() / c.path).string());
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().text(), c.error);
    }
    EXPECT_FALSE(fs::exists(root.path() / "missing"));
}

TEST(OutputFile, ReplacesTheContentAndClosesCleanly) {
    TempFolder root;
    const auto path = (root.path() / "file").string();
    std::ofstream(path) << "an older, longer content";
    auto file = OutputFile::create(path);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write_all("new").has_value());
    const auto closed = std::move(*file).close();
    EXPECT_TRUE(closed.has_value()) << closed.error().text();
    EXPECT_EQ(testing::read_file(path), "new");
}

TEST(OutputFile, RefusesWhatCannotBeOpened) {
    TempFolder root;
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {(root.path() / "missing" / "file").string(), ENOENT},
        {root.path().string(), EISDIR},
        // The system would open the part before the NUL.
        {(root.path() / "a").string() + std::string("\0b", 2), EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_SYSTEM_ERROR_CODE(OutputFile::create(c.path), c.code);
    }
    EXPECT_FALSE(fs::exists(root.path() / "a"));
}

// An install creates each file's folder while the downloads already running create theirs.
TEST(CreateFolders, ThreadsCreatingTheSameTreeAllSucceed) {
    TempFolder root;
    std::vector<std::string> paths;
    for (int top = 0; top < 3; ++top) {
        for (int leaf = 0; leaf < 20; ++leaf) {
            paths.push_back(fmt::format("{}/t{}/m{}/l{}/leaf{}", root.path().string(), top,
                                        leaf % 4, leaf % 7, leaf));
        }
    }
    constexpr int kThreads = 6;
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto order = paths;
            std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
            for (const auto& path : order) {
                if (const auto created = create_folders(path); !created) {
                    failures[t].push_back(path + ": " + created.error().text());
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& failed : failures) {
        EXPECT_TRUE(failed.empty()) << failed.front();
    }
    for (const auto& path : paths) {
        EXPECT_TRUE(fs::is_directory(path)) << path;
    }
}

TEST(OutputFile, AppendsToWhatTheFileHoldsOrStartsItAgain) {
    TempFolder root;
    const std::string path = (root.path() / "part").string();
    {
        auto file = OutputFile::append(path);  // created when missing
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->write_all("abc").has_value());
    }
    {
        auto file = OutputFile::append(path);
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->write_all("def").has_value());
    }
    EXPECT_EQ(testing::read_file(path), "abcdef");
    {
        auto file = OutputFile::create(path);
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->write_all("x").has_value());
    }
    EXPECT_EQ(testing::read_file(path), "x");
}

TEST(ReplaceFile, MovesTheNewContentOverTheOldInOneStep) {
    TempFolder root;
    const std::string target = (root.path() / "program").string();
    const std::string partial = target + ".part";
    const std::string aside = target + ".old";
    std::ofstream(target) << "old";
    std::ofstream(partial) << "new";
    ASSERT_TRUE(replace_file(partial, target, aside).has_value());
    EXPECT_EQ(testing::read_file(target), "new");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(aside));

    const auto missing = replace_file(partial, target, aside);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(testing::read_file(target), "new");

    EXPECT_TRUE(remove_file(target).has_value());
    EXPECT_TRUE(remove_file(target).has_value());  // already gone
    EXPECT_FALSE(fs::exists(target));
}

TEST(FileLock, HasOneHolderAtATimeAndLeavesNoFileBehind) {
    TempFolder root;
    const std::string path = (root.path() / ".lock").string();
    {
        auto first = FileLock::try_acquire(path);
        ASSERT_TRUE(first.has_value()) << first.error().text();
        ASSERT_TRUE(first->has_value());
        // Another open of the same file is another holder, in this process as in any other.
        auto second = FileLock::try_acquire(path);
        ASSERT_TRUE(second.has_value());
        EXPECT_FALSE(second->has_value());
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
    auto again = FileLock::try_acquire(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value());

    const auto nowhere = FileLock::try_acquire((root.path() / "missing" / ".lock").string());
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().code, ENOENT);
}

}  // namespace
}  // namespace vexlora::platform
