#include <gtest/gtest.h>

#include <cerrno>

#include "platform/paths.h"
#include "platform/system_error.h"

namespace vexlora::platform {
namespace {

TEST(PathJoin, NativeJoinUsesTheSlash) {
    const struct {
        const char* folder;
        const char* relative;
        const char* joined;
    } cases[] = {
        {"C:\\Vexlora", "bin/run.dll", "C:\\Vexlora/bin/run.dll"},
        {"", "a.txt", "a.txt"},
        // Here a backslash or a drive letter is an ordinary character of a folder's name.
        {"C:\\Vexlora\\", "a.txt", "C:\\Vexlora\\/a.txt"},
        {"/opt/app/", "a.txt", "/opt/app/a.txt"},
        {"C:", "a.txt", "C:/a.txt"},
        {"X:", "bin/run.dll", "X:/bin/run.dll"},
        {"/home/user/Vexlora", "sub/dir/f", "/home/user/Vexlora/sub/dir/f"},
        {"CC:", "a", "CC:/a"},
        {"1:", "a", "1:/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.relative);
        EXPECT_EQ(join_path(c.folder, c.relative), c.joined);
    }
}

TEST(PathJoin, ParentFolderSplitsOnTheNativeSeparator) {
    EXPECT_EQ(parent_folder("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(parent_folder("c.txt"), std::nullopt);
    EXPECT_EQ(parent_folder("/c.txt"), "");
    EXPECT_EQ(parent_folder("dir/a\\b.txt"), "dir");
}

TEST(SystemErrorText, AppendsTheCode) {
    EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(system_error_text(ENOSPC), "No space left on device (os error 28)");
    errno = EACCES;
    const auto error = last_system_error("open");
    EXPECT_EQ(error.code, EACCES);
    EXPECT_EQ(error.call, "open");
    EXPECT_EQ(error.text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vexlora::platform
