#include "installer/inventory.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "test_files.h"

namespace vexlora::installer {
namespace {

namespace fs = std::filesystem;

using testing::TempFolder;

// The sizes a scan found, by path: what most cases check.
std::map<std::string, std::uint64_t> sizes_of(const LocalInventory& files) {
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& [path, file] : files) {
        sizes.emplace(path, file.size);
    }
    return sizes;
}

using Sizes = std::map<std::string, std::uint64_t>;

TEST(ScanLocalFiles, RecordsEveryFileBelowTheFolder) {
    TempFolder folder;
    folder.write("Vexlora.exe", 10);
    folder.write("bin/run.dll", 3);
    folder.write("bin/deep/Папка/файл.txt", 0);
    folder.write("sub\\file.txt", 7);  // a backslash in a name reads as a separator
    fs::create_directories(fs::path(folder.path()) / "empty");

    const Sizes expected = {{"Vexlora.exe", 10},
                                     {"bin/run.dll", 3},
                                     {"bin/deep/Папка/файл.txt", 0},
                                     {"sub/file.txt", 7}};
    const FolderScan scan = scan_local_files(folder.path());
    EXPECT_EQ(sizes_of(scan.files), expected);
    EXPECT_TRUE(scan.work_files.empty());
    EXPECT_TRUE(scan.unread.empty());
}

// A link inside the folder may lead anywhere (a neighbouring installation, the user's documents):
// it is never entered and never counts as a file, but the scan names it. The folder itself may
// be reached through a link.
TEST(ScanLocalFiles, NeverEntersALinkButNamesIt) {
    TempFolder folder;
    TempFolder outside;
    folder.write("a/file.bin", 5);
    outside.write("shared.bin", 8);
    fs::create_symlink(folder.path(), fs::path(folder.path()) / "a" / "loop");
    fs::create_symlink(outside.path(), fs::path(folder.path()) / "linked");
    fs::create_symlink(fs::path(outside.path()) / "shared.bin",
                       fs::path(folder.path()) / "file-link");
    fs::create_symlink("/nonexistent/target", fs::path(folder.path()) / "dangling");
    fs::create_symlink(fs::path(outside.path()) / "shared.bin",
                       fs::path(folder.path()) / "a" / "file.bin.0123456789abcdef.vexlora-tmp");
    const fs::path through_link = fs::path(outside.path()) / "to-folder";
    fs::create_directory_symlink(folder.path(), through_link);

    const FolderScan scan = scan_local_files(through_link.string());
    EXPECT_EQ(sizes_of(scan.files), (Sizes{{"a/file.bin", 5}}));
    auto links = scan.links;
    std::ranges::sort(links);
    EXPECT_EQ(links, (std::vector<std::string>{"a/file.bin.0123456789abcdef.vexlora-tmp", "a/loop",
                                               "dangling", "file-link", "linked"}));
    // A link named like a work file goes with the work files, which are removed, never followed.
    EXPECT_EQ(scan.work_files,
              (std::vector<std::string>{"a/file.bin.0123456789abcdef.vexlora-tmp"}));
}

TEST(ScanLocalFiles, AMissingFolderIsEmptyAndSaysSo) {
    const FolderScan scan = scan_local_files("/nonexistent/vexlora-folder");
    EXPECT_TRUE(scan.files.empty());
    ASSERT_EQ(scan.unread.size(), 1u);
    EXPECT_EQ(scan.unread[0].relative_path, "");
    EXPECT_EQ(scan.unread[0].error.code, ENOENT);
}

TEST(ScanLocalFiles, KeepsTheInstallersWorkFilesApart) {
    TempFolder folder;
    folder.write("bin/run.dll", 3);
    folder.write("bin/run.dll.abc.9.vexlora-tmp", 5);
    folder.write(".install.vexlora-tmp", 0);
    const FolderScan scan = scan_local_files(folder.path());
    EXPECT_EQ(sizes_of(scan.files), (Sizes{{"bin/run.dll", 3}}));
    auto work_files = scan.work_files;
    std::ranges::sort(work_files);
    EXPECT_EQ(work_files,
              (std::vector<std::string>{".install.vexlora-tmp", "bin/run.dll.abc.9.vexlora-tmp"}));
}

// A folder that cannot be read is named, and the walk goes on with the rest. Run in a child
// process without root's right to read every folder.
TEST(ScanLocalFiles, NamesAFolderItCannotRead) {
    TempFolder folder;
    folder.write("ok/a.bin", 1);
    folder.write("locked/b.bin", 2);
    folder.write("c.bin", 3);
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::others_read |
                                       fs::perms::others_exec | fs::perms::group_read |
                                       fs::perms::group_exec);
    fs::permissions(fs::path(folder.path()) / "locked", fs::perms::none);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(2);
        }
        const FolderScan scan = scan_local_files(folder.path());
        std::string text = std::to_string(scan.files.size());
        for (const auto& unread : scan.unread) {
            text += " " + unread.relative_path + ":" + std::to_string(unread.error.code);
        }
        static_cast<void>(write(report[1], text.data(), text.size()));
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "2 locked:" + std::to_string(EACCES));
}

TEST(SelectFiles, FetchesWhatIsMissingOrHasAnotherSize) {
    const std::string prefix = "APP_RELEASES/latest/";
    const LocalInventory local = {{"same.bin", {10}},    {"longer.bin", {11}},
                                  {"shorter.bin", {9}},  {"App.dll", {4}},
                                  {"sub/file.txt", {2}}, {"Vexlora.exe", {100}},
                                  {"local-only.txt", {1}}};
    const std::vector<ReleaseEntry> release = {
        {prefix + "same.bin", 10},     {prefix + "longer.bin", 10},  {prefix + "shorter.bin", 10},
        {prefix + "app.dll", 4},       {prefix + "sub/file.txt", 2}, {prefix + "new/thing.dat", 0},
        {prefix + "Vexlora.exe", 100}, {prefix + "bin/", 0},         {prefix, 0},
        {"elsewhere/key.txt", 5},
    };
    const Selection selection = select_files(release, local, {}, prefix, "/opt/Vexlora");

    std::vector<std::string> fetched;
    for (const auto& file : selection.downloads) {
        fetched.push_back(file.relative_path);
    }
    EXPECT_EQ(fetched, (std::vector<std::string>{"longer.bin", "shorter.bin", "app.dll",
                                                 "new/thing.dat", "elsewhere/key.txt"}));
    EXPECT_EQ(selection.downloads[0].entry.key, prefix + "longer.bin");
    // An executable that is already up to date is still the program to start.
    EXPECT_EQ(selection.app_path, "/opt/Vexlora/Vexlora.exe");
}

TEST(SelectFiles, NeverAdmitsAPathLeadingOutOfTheFolder) {
    const std::string prefix = "p/";
    const std::vector<ReleaseEntry> release = {
        {"p/../evil.dll", 1},
        {"p//x.dll", 1},
        {"p/C:/x.dll", 1},
        {"p/a\\..\\..\\x.dll", 1},
        {"p/\\x.dll", 1},
        {"p/ok/../../Vexlora.exe", 1},
        {"p/file.txt:stream", 1},
        {"p/..", 1},
        {"p/dots..dll", 1},
        {"p/..hidden/x.dll", 1},
        {"p/x.dll.e.1.vexlora-tmp", 1},
    };
    const Selection selection = select_files(release, {}, {}, prefix, "/opt/Vexlora");
    ASSERT_EQ(selection.downloads.size(), 2u);
    EXPECT_EQ(selection.downloads[0].relative_path, "dots..dll");
    EXPECT_EQ(selection.downloads[1].relative_path, "..hidden/x.dll");
    EXPECT_FALSE(selection.app_path.has_value());
}

TEST(SelectFiles, TheLastListedExecutableWins) {
    const std::vector<ReleaseEntry> release = {{"p/Vexlora.exe", 1},
                                               {"p/tools/Vexlora.exe", 1},
                                               {"p/TARNIQ Vexlora.exe", 1},
                                               {"p/readme.txt", 1}};
    EXPECT_EQ(select_files(release, {}, {}, "p/", "/opt/V").app_path, "/opt/V/TARNIQ Vexlora.exe");
    EXPECT_EQ(select_files({release[0], release[1]}, {}, {}, "p/", "/opt/V/").app_path,
              "/opt/V/tools/Vexlora.exe");
    EXPECT_EQ(select_files({{"p/vexlora.exe", 1}}, {}, {}, "p/", "/opt/V").app_path, std::nullopt);
}

// Every key has one relative path, the form the inventory records, or none when the file could
// not be installed under its name on every platform.
TEST(ReleaseRelativePath, GivesEachKeyOneFormOrNone) {
    const struct {
        const char* key;
        std::optional<std::string> relative;
    } cases[] = {
        {"p/a.txt", "a.txt"},
        {"p/sub/./x.txt", "sub/x.txt"},
        {"p/./x.txt", "x.txt"},
        {"p/sub//x.txt", "sub/x.txt"},
        {"p/sub\\x.txt", "sub/x.txt"},
        {"p/sub\\.\\deep/x.txt", "sub/deep/x.txt"},
        {"elsewhere/key.txt", "elsewhere/key.txt"},
        {"p/dots..dll", "dots..dll"},
        {"p/.config/x", ".config/x"},
        // Names close to the reserved ones are ordinary.
        {"p/COM0.txt", "COM0.txt"},
        {"p/COM10", "COM10"},
        {"p/CONSOLE.txt", "CONSOLE.txt"},
        {"p/nul-device.txt", "nul-device.txt"},
        {"p/Документы/Справка.txt", "Документы/Справка.txt"},
        // Folder markers and nothing at all.
        {"p/bin/", std::nullopt},
        {"p/bin\\", std::nullopt},
        {"p/", std::nullopt},
        {"p/.", std::nullopt},
        {"p/./", std::nullopt},
        // Out of the folder.
        {"p/../evil.dll", std::nullopt},
        {"p/a/./../../x", std::nullopt},
        {"p//x.dll", std::nullopt},
        {"p/\\x.dll", std::nullopt},
        {"p/C:/x.dll", std::nullopt},
        // Devices Windows opens instead of files, in any case, with any extension, anywhere.
        {"p/CON", std::nullopt},
        {"p/con.txt", std::nullopt},
        {"p/Aux.tar.gz", std::nullopt},
        {"p/sub/nul", std::nullopt},
        {"p/PRN/readme.txt", std::nullopt},
        {"p/COM1.log", std::nullopt},
        {"p/lpt9", std::nullopt},
        {"p/CON .txt", std::nullopt},
        // Names Windows would store under another name, and characters it refuses.
        {"p/name.", std::nullopt},
        {"p/name ", std::nullopt},
        {"p/dir./x", std::nullopt},
        {"p/a<b", std::nullopt},
        {"p/a>b", std::nullopt},
        {"p/a\"b", std::nullopt},
        {"p/a|b", std::nullopt},
        {"p/a?b", std::nullopt},
        {"p/a*b", std::nullopt},
        {"p/a\tb", std::nullopt},
        {"p/file.txt:stream", std::nullopt},
        // The installer's own work files, and its install record at the top of the folder
        // (by any spelling of its path); a file of that name further down is the release's.
        {"p/x.dll.e.1.vexlora-tmp", std::nullopt},
        {"p/.vexlora-record", std::nullopt},
        {"p/./.vexlora-record", std::nullopt},
        {"p/sub/.vexlora-record", "sub/.vexlora-record"},
        // Folders of those names, which would stand where the installer keeps its own files.
        {"p/.vexlora-record/x.txt", std::nullopt},
        {"p/.commit.vexlora-tmp/x.txt", std::nullopt},
        {"p/.install.vexlora-tmp/x.txt", std::nullopt},
        {"p/sub/data.vexlora-tmp/x.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(release_relative_path(c.key, "p/"), c.relative) << c.key;
    }
}

// A key passed over for the installer's own names says which of them it takes.
TEST(SelectFiles, PassesOverTheInstallersOwnNamesWithTheRightReason) {
    const std::vector<ReleaseEntry> release = {
        {"p/.vexlora-record", 1},          {"p/.vexlora-record/x.txt", 1},
        {"p/.commit.vexlora-tmp/x.txt", 1}, {"p/x.dll.e.1.vexlora-tmp", 1},
    };
    const Selection selection = select_files(release, {}, {}, "p/", "/opt/Vexlora");
    EXPECT_TRUE(selection.downloads.empty());
    std::vector<PathFault::Reason> reasons;
    for (const auto& passed_over : selection.passed_over_keys) {
        reasons.push_back(passed_over.fault.reason);
    }
    using enum PathFault::Reason;
    EXPECT_EQ(reasons, (std::vector{record_name, record_name, work_file_name, work_file_name}));
}

// Paths read back from the folder's own files (its record, a journal): exactly the form a key
// installs under, or nothing is done with them.
TEST(IsInstallablePath, AdmitsOnlyTheFormAKeyInstallsUnder) {
    const struct {
        const char* path;
        bool installable;
    } cases[] = {
        {"Vexlora.exe", true},
        {"lib/Библиотека.dll", true},
        {"../victim.txt", false},
        {"data/../../victim.txt", false},
        {"..\\victim.txt", false},
        {"data\\x.txt", false},  // a key would install it as data/x.txt
        {"/etc/passwd", false},
        {"\\\\?\\C:\\x.txt", false},
        {"C:victim.txt", false},
        {"Vexlora.exe:stream", false},
        {"a//b.txt", false},
        {"./a.txt", false},
        {"", false},
        {".vexlora-record", false},
        {"lib/x.dll.0123456789abcdef.vexlora-tmp", false},
        {"CON.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_installable_path(c.path), c.installable) << c.path;
    }
}

TEST(ScanLocalFiles, RecordsWhenEachFileWasModified) {
    TempFolder folder;
    folder.write("a.bin", 1);
    const platform::FileTime time{std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} +
                                  std::chrono::milliseconds(45'296'789)};
    ASSERT_TRUE(platform::set_modification_time((folder.path() / "a.bin").string(), time));
    EXPECT_EQ(scan_local_files(folder.path()).files.at("a.bin"), (LocalFile{1, time}));
}

// An installed file has its object's modification time; one installed before that rule, or
// changed here since, is newer than its object.
TEST(SelectFiles, FetchesAnObjectModifiedAfterItsInstalledCopy) {
    using std::chrono::hours;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const std::chrono::sys_time<milliseconds> published{
        std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
    struct Case {
        const char* name;
        std::int64_t local_size;
        platform::FileTime local_time;
        std::optional<std::chrono::sys_time<milliseconds>> object_time;
        bool fetched;
    };
    const Case cases[] = {
        {"installed with the object's time", 8, published, published, false},
        {"time rounded down by the file system", 8, published - seconds(2), published, false},
        {"same size, published later", 8, published, published + hours(1), true},
        {"same size, published 3 s later", 8, published, published + seconds(3), true},
        {"installed before times were set", 8, published + hours(5), published, false},
        {"listed without a time", 8, published - hours(1), std::nullopt, false},
        {"another size, older object", 9, published + hours(5), published, true},
    };
    for (const auto& c : cases) {
        const LocalInventory local = {
            {"a.bin", {static_cast<std::uint64_t>(c.local_size), c.local_time}}};
        const std::vector<ReleaseEntry> release = {{"p/a.bin", 8, "\"e\"", c.object_time}};
        EXPECT_EQ(select_files(release, local, {}, "p/", "/opt/V").downloads.size(),
                  c.fetched ? 1U : 0U)
            << c.name;
    }
}

// A file of the object's size is hashed against the object's MD5 ETag before it is fetched,
// unless the record shows which bytes it holds.
TEST(SelectFiles, HashesAnInstalledFileOnlyWhenItMayHoldTheObject) {
    using std::chrono::hours;
    const platform::FileTime installed{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
    const std::string old_md5 = "\"0123456789abcdef0123456789abcdef\"";
    const std::string new_md5 = "\"fedcba9876543210fedcba9876543210\"";
    enum class Outcome { restamped, hashed_first, fetched };
    struct Case {
        const char* name;
        std::optional<std::string> recorded_etag;  // no line in the record without one
        platform::FileTime recorded_given;
        std::uint64_t local_size;
        Outcome outcome;
    };
    const Case cases[] = {
        {"no record", std::nullopt, installed, 8, Outcome::hashed_first},
        {"recorded from the same object", new_md5, installed, 8, Outcome::restamped},
        {"recorded from another MD5", old_md5, installed, 8, Outcome::fetched},
        {"recorded from a multipart upload", "\"abc-2\"", installed, 8, Outcome::hashed_first},
        {"changed since it was recorded", old_md5, installed - hours(1), 8,
         Outcome::hashed_first},
        {"another size", std::nullopt, installed, 9, Outcome::fetched},
    };
    for (const auto& c : cases) {
        const LocalInventory local = {{"a.bin", {c.local_size, installed}}};
        InstallRecord record;
        if (c.recorded_etag) {
            record.files.push_back({"a.bin", c.local_size, *c.recorded_etag, {}, c.recorded_given});
            record.by_identity.emplace("a.bin", 0);
        }
        const std::vector<ReleaseEntry> release = {
            {"p/a.bin", 8, new_md5,
             std::chrono::time_point_cast<std::chrono::milliseconds>(installed + hours(2))}};
        const Selection selection = select_files(release, local, record, "p/", "/opt/V");
        const Outcome outcome = !selection.restamps.empty() ? Outcome::restamped
                                : selection.downloads.at(0).may_be_identical
                                    ? Outcome::hashed_first
                                    : Outcome::fetched;
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

TEST(SelectFiles, InstallsTheFirstOfKeysNamingTheSameFile) {
    const std::vector<ReleaseEntry> release = {
        {"p/a/b.txt", 1}, {"p/c.txt", 2}, {"p/a/./b.txt", 3}, {"p/a\\b.txt", 4}};
    const Selection selection = select_files(release, {{"c.txt", {2}}}, {}, "p/", "/opt/V");
    ASSERT_EQ(selection.downloads.size(), 1u);
    EXPECT_EQ(selection.downloads[0].entry.key, "p/a/b.txt");
    ASSERT_EQ(selection.same_file_keys.size(), 2u);
    EXPECT_EQ(selection.same_file_keys[0].installed_key, "p/a/b.txt");
    EXPECT_EQ(selection.same_file_keys[0].passed_over_key, "p/a/./b.txt");
    EXPECT_EQ(selection.same_file_keys[1].passed_over_key, "p/a\\b.txt");
}

}  // namespace
}  // namespace vexlora::installer
