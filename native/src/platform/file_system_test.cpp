// The file calls as the installer uses them, on every platform: one table of cases, with the code
// each platform's system reports for a failure.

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
#include "platform/paths.h"
#include "test_files.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace vexlora::platform {
namespace {

namespace fs = std::filesystem;
using testing::from_utf8;
using testing::read_file;
using testing::TempFolder;
using testing::utf8;

// Windows' codes by name, so that the tables read alike on every platform.
namespace windows {
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kAccessDenied = 5;
constexpr int kInvalidName = 123;
constexpr int kAlreadyExists = 183;
constexpr int kNoUnicodeTranslation = 1113;
#ifdef _WIN32
static_assert(kFileNotFound == ERROR_FILE_NOT_FOUND && kPathNotFound == ERROR_PATH_NOT_FOUND &&
              kAccessDenied == ERROR_ACCESS_DENIED && kInvalidName == ERROR_INVALID_NAME &&
              kAlreadyExists == ERROR_ALREADY_EXISTS &&
              kNoUnicodeTranslation == ERROR_NO_UNICODE_TRANSLATION);
#endif
}  // namespace windows

// What a call gives on each platform: 0 for success, else the system's code.
struct Outcome {
    int posix;
    int windows;

    [[nodiscard]] int here() const {
#ifdef _WIN32
        return windows;
#else
        return posix;
#endif
    }
};

TEST(CreateFolders, CreatesEveryMissingLevelOrSaysWhatStandsInTheWay) {
    TempFolder root;
    std::ofstream(root.path() / "file") << "x";
    std::error_code no_link;  // Wine reports success and makes none
    fs::create_symlink(root.path() / "missing", root.path() / "dangling", no_link);
    const struct {
        std::string path;     // below the test folder
        const char* created;  // the folder that must exist afterwards
        Outcome outcome;
    } cases[] = {
        {"a/b/c", "a/b/c", {0, 0}},
        {"a/b/c", "a/b/c", {0, 0}},    // all of it exists
        {"a/b/d", "a/b/d", {0, 0}},    // only the last level is missing
        {"a/b/e/", "a/b/e", {0, 0}},   // trailing separator
        {"a//f//g", "a/f/g", {0, 0}},  // doubled separators
        {"x/y/../z", "x/z", {0, 0}},   // ".." under levels that do not exist yet
        {"a/./h/i", "a/h/i", {0, 0}},  // "." as a level
        {"Папка/Вложенная", "Папка/Вложенная", {0, 0}},
        {"", "", {0, 0}},  // the test folder itself
        {"file", "", {EEXIST, windows::kAlreadyExists}},
        // The climb stops at the file in the way and reports it.
        {"file/sub", "", {ENOTDIR, windows::kAlreadyExists}},
        {"file/sub/deeper", "", {ENOTDIR, windows::kAlreadyExists}},
        // A link to nowhere is not followed into existence; where there is no link, the folders
        // are simply made.
        {"dangling/sub", "dangling/sub", {ENOENT, 0}},
        // Linux takes any bytes as a name; Windows' names are UTF-16.
        {"bad\xff", "bad\xff", {0, windows::kNoUnicodeTranslation}},
        // The system would create the part before the NUL.
        {std::string("nul\0x", 5), "", {EINVAL, windows::kInvalidName}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto created = create_folders(utf8(root.path()) + "/" + c.path);
        if (c.outcome.here() == 0) {
            ASSERT_TRUE(created.has_value()) << created.error().text();
            EXPECT_TRUE(fs::is_directory(root.path() / from_utf8(c.created)));
        } else {
            EXPECT_SYSTEM_ERROR_CODE(created, c.outcome.here());
        }
    }
    EXPECT_FALSE(fs::exists(root.path() / "nul"));
    EXPECT_FALSE(fs::exists(root.path() / "missing"));
    EXPECT_TRUE(create_folders("/").has_value());
    EXPECT_TRUE(create_folders("").has_value());
}

// An install creates each file's folder while the downloads already running create theirs.
TEST(CreateFolders, ThreadsCreatingTheSameTreeAllSucceed) {
    TempFolder root;
    std::vector<std::string> paths;
    for (int top = 0; top < 3; ++top) {
        for (int leaf = 0; leaf < 20; ++leaf) {
            paths.push_back(fmt::format("{}/t{}/m{}/l{}/leaf{}", utf8(root.path()), top, leaf % 4,
                                        leaf % 7, leaf));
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
        EXPECT_TRUE(fs::is_directory(from_utf8(path))) << path;
    }
}

#ifdef _WIN32
// The access list as SDDL, its entries in order.
std::wstring access_list_of(const fs::path& folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL access_list = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(folder.wstring().c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, &access_list,
                                    nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t* text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    std::wstring sddl = text == nullptr ? L"" : text;
    LocalFree(text);
    LocalFree(descriptor);
    return sddl;
}

// Grants write to Everyone, as folders made under C:\ do for Authenticated Users.
void let_everyone_write(const fs::path& folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL access_list = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &access_list, &defaulted);
    EXPECT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.wstring().c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, access_list,
                                    nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(descriptor);
}
#else
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 0777;
}
#endif

// The folders made for an installation let no other account change them: on Windows the topmost
// one made gets an access list of its own that the rest inherit (Wine keeps it but does not
// enforce it: only the list as read back is checked); on POSIX none of them is writable by group
// or others, whatever the umask.
TEST(ProtectedFolders, LetNoOtherAccountWriteAndAnOpenFolderIsTold) {
    TempFolder root;
    const fs::path top = root.path() / "made";
#ifndef _WIN32
    const mode_t umask_before = ::umask(0);
#endif
    ASSERT_TRUE(create_protected_folders(utf8(top / "below" / "deepest")));
    ASSERT_TRUE(create_protected_folders(utf8(top / "below")));  // there already
#ifdef _WIN32
    // Wine keeps no access list: it makes one up from the folder's Unix permissions when asked,
    // so only Windows shows this one.
    const bool under_wine =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!under_wine) {
        const std::wstring list = access_list_of(top);
        EXPECT_TRUE(list.starts_with(L"D:P")) << list;  // nothing inherited from above
        for (const wchar_t* entry :
             {L"(A;OICI;FA;;;SY)", L"(A;OICI;FA;;;BA)", L"(A;OICI;0x1200a9;;;BU)"}) {
            EXPECT_NE(list.find(entry), std::wstring::npos) << list;
        }
        EXPECT_EQ(list.find(L";WD)"), std::wstring::npos) << list;
        EXPECT_EQ(list.find(L";AU)"), std::wstring::npos) << list;
        // Below, the same entries, inherited.
        EXPECT_NE(access_list_of(top / "below" / "deepest").find(L"(A;OICIID;FA;;;SY)"),
                  std::wstring::npos);
    }
#else
    ::umask(umask_before);
    for (const auto& folder : {top, top / "below", top / "below" / "deepest"}) {
        EXPECT_EQ(mode_of(folder) & 022, 0u) << folder;
    }
#endif
    EXPECT_FALSE(others_may_write(utf8(top)));
    const fs::path open = root.path() / "open";
    fs::create_directory(open);
#ifdef _WIN32
    let_everyone_write(open);
#else
    fs::permissions(open, fs::perms::others_write, fs::perm_options::add);
#endif
    EXPECT_TRUE(others_may_write(utf8(open)));
}

// A link is reported as itself, never as what it leads to; the folders above it are followed.
TEST(LinkStatus, TellsALinkFromWhatItLeadsTo) {
    TempFolder root;
    root.write("folder/file.bin", 3);
    std::error_code no_link;  // Wine makes none; its host's links are tested with the installer
    fs::create_directory_symlink(root.path() / "folder", root.path() / "folder-link", no_link);
    fs::create_symlink(root.path() / "folder" / "file.bin", root.path() / "file-link", no_link);
    fs::create_symlink(root.path() / "missing", root.path() / "dangling", no_link);
    const struct {
        const char* path;
        const char* link;  // the link the case needs, which Wine does not make
        std::optional<EntryKind> kind;
        std::optional<EntryKind> followed;
    } cases[] = {
        {"folder", nullptr, EntryKind::folder, EntryKind::folder},
        {"folder/file.bin", nullptr, EntryKind::file, EntryKind::file},
        {"folder-link", "folder-link", EntryKind::link, EntryKind::folder},
        {"folder-link/file.bin", "folder-link", EntryKind::file, EntryKind::file},
        {"file-link", "file-link", EntryKind::link, EntryKind::file},
        {"dangling", "dangling", EntryKind::link, std::nullopt},
        {"missing", nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.link != nullptr && !fs::is_symlink(root.path() / c.link)) {
            continue;
        }
        SCOPED_TRACE(c.path);
        const auto status = link_status(utf8(root.path() / c.path));
        EXPECT_EQ(status ? std::optional(status->kind) : std::nullopt, c.kind);
        const auto followed = entry_status(utf8(root.path() / c.path));
        EXPECT_EQ(followed ? std::optional(followed->kind) : std::nullopt, c.followed);
    }
}

// A folder given relative to where the process is, so that it still names the same folder
// elsewhere; long-path ("\\?\") folders work with paths joined to them.
TEST(AbsolutePath, TakesARelativeFolderFromTheCurrentOne) {
    const std::string current = utf8(fs::current_path());
    EXPECT_EQ(absolute_path("Vexlora"), join_path(current, "Vexlora"));
    EXPECT_EQ(absolute_path(current), current);
    EXPECT_EQ(absolute_path(""), "");
#ifdef _WIN32
    EXPECT_EQ(absolute_path("a\\..\\Vexlora"), join_path(current, "Vexlora"));
    EXPECT_EQ(absolute_path("\\\\?\\C:\\x"), "\\\\?\\C:\\x");
    TempFolder root;
    const std::string long_form = "\\\\?\\" + utf8(root.path());
    const std::string file = join_path(long_form, "sub/deeper/file.txt");
    ASSERT_TRUE(create_folders(join_path(long_form, "sub/deeper")));
    auto output = OutputFile::create(file);
    ASSERT_TRUE(output) << output.error().text();
    ASSERT_TRUE(output->write_all("long"));
    ASSERT_TRUE(std::move(*output).close());
    EXPECT_EQ(read_file(root.path() / "sub" / "deeper" / "file.txt"), "long");
#endif
}

TEST(OutputFile, WritesBytesUnchangedAndCutsAnOlderContent) {
    TempFolder root;
    const std::string path = utf8(root.path() / u8"файл.bin");
    std::ofstream(from_utf8(path), std::ios::binary) << std::string(200000, 'o');
    // No line ending is translated, and no end-of-file byte ends anything.
    const std::string bytes = std::string("line\nnext\r\nend\x1a", 16) + std::string(100000, '\n');
    auto file = OutputFile::create(path);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_TRUE(file->write_all(bytes).has_value());
    const auto closed = std::move(*file).close();
    EXPECT_TRUE(closed.has_value()) << closed.error().text();
    EXPECT_EQ(read_file(from_utf8(path)), bytes);
    EXPECT_EQ(file_size(path), bytes.size());
}

TEST(OutputFile, AppendsToWhatTheFileHoldsOrStartsItAgain) {
    TempFolder root;
    const std::string path = utf8(root.path() / u8"события.jsonl");
    for (const char* piece : {"abc", "def"}) {
        auto file = OutputFile::append(path);  // created when missing
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->write_all(piece).has_value());
    }
    EXPECT_EQ(read_file(from_utf8(path)), "abcdef");
    {
        auto file = OutputFile::create(path);
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->write_all("x").has_value());
    }
    EXPECT_EQ(read_file(from_utf8(path)), "x");
}

TEST(OutputFile, RefusesWhatCannotBeOpened) {
    TempFolder root;
    const struct {
        std::string path;
        Outcome outcome;
    } cases[] = {
        {utf8(root.path() / u8"нет" / "file"), {ENOENT, windows::kPathNotFound}},
        {utf8(root.path()), {EISDIR, windows::kAccessDenied}},
        // The system would open the part before the NUL.
        {utf8(root.path() / "a") + std::string("\0b", 2), {EINVAL, windows::kInvalidName}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_SYSTEM_ERROR_CODE(OutputFile::create(c.path), c.outcome.here());
        EXPECT_SYSTEM_ERROR_CODE(OutputFile::append(c.path), c.outcome.here());
    }
    EXPECT_FALSE(fs::exists(root.path() / "a"));
}

// A download's kept bytes are read back from the start of its partial file, in pieces.
TEST(ReadFileStart, HandsOverTheFirstBytesInOrderOrSaysTheFileIsShorter) {
    TempFolder root;
    const std::string path = utf8(root.path() / u8"часть.bin");
    std::string bytes;
    for (int i = 0; i < 300000; ++i) {
        bytes += static_cast<char>(i * 13 + (i >> 8));
    }
    std::ofstream(from_utf8(path), std::ios::binary) << bytes;
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{131072},
                                     std::size_t{131073}, bytes.size()}) {
        std::string read;
        const auto outcome =
            read_file_start(path, length, [&](std::string_view piece) { read += piece; });
        EXPECT_TRUE(outcome.has_value()) << length;
        EXPECT_EQ(read, bytes.substr(0, length)) << length;
    }
    EXPECT_FALSE(read_file_start(path, bytes.size() + 1, [](std::string_view) {}).has_value());
    const auto missing = read_file_start(utf8(root.path() / "missing.bin"), 1, [](std::string_view) {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, (Outcome{ENOENT, windows::kFileNotFound}.here()));
}

// An installed file is given its object's modification time, read back to the 100 ns that NTFS
// keeps (to the nanosecond here).
TEST(ModificationTime, IsReadBackAsItWasSet) {
    TempFolder root;
    const std::string path = utf8(root.path() / u8"время.bin");
    std::ofstream(from_utf8(path), std::ios::binary) << "x";
    const FileTime times[] = {
        FileTime(std::chrono::sys_days{std::chrono::year{2031} / 5 / 4} +
                 std::chrono::milliseconds(10'921'250)),
        FileTime(std::chrono::sys_days{std::chrono::year{1999} / 12 / 31}),
    };
    for (const FileTime time : times) {
        ASSERT_TRUE(set_modification_time(path, time).has_value());
        const auto status = entry_status(path);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->modified, time);
        EXPECT_EQ(status->size, 1u);
    }
    EXPECT_FALSE(set_modification_time(utf8(root.path() / "missing.bin"), times[0]).has_value());
}

// The two steps of a commit: the installed file is kept aside, then the new content takes its
// place in one step; the kept copy is the old content whichever way the platform keeps it.
TEST(FileReplacement, KeepsTheOldAsideThenMovesTheNewContentOverItInOneStep) {
    TempFolder root;
    const std::string target = utf8(root.path() / u8"программа.exe");
    const std::string partial = target + ".part";
    const std::string aside = target + ".old";
    std::ofstream(from_utf8(target)) << "old";
    std::ofstream(from_utf8(partial)) << "new";
    ASSERT_TRUE(keep_aside(target, aside).has_value());
    EXPECT_EQ(read_file(from_utf8(aside)), "old");
#ifndef _WIN32
    EXPECT_EQ(read_file(from_utf8(target)), "old");  // a hard link: the target never goes
#endif
    ASSERT_TRUE(replace_file(partial, target).has_value());
    EXPECT_EQ(read_file(from_utf8(target)), "new");
    EXPECT_EQ(read_file(from_utf8(aside)), "old");
    EXPECT_FALSE(fs::exists(from_utf8(partial)));

    EXPECT_SYSTEM_ERROR_CODE(replace_file(partial, target),
                             (Outcome{ENOENT, windows::kFileNotFound}.here()));
    EXPECT_SYSTEM_ERROR_CODE(keep_aside(partial, aside + "2"),
                             (Outcome{ENOENT, windows::kFileNotFound}.here()));
    EXPECT_EQ(read_file(from_utf8(target)), "new");

    EXPECT_TRUE(remove_file(target).has_value());
    EXPECT_TRUE(remove_file(target).has_value());  // already gone
    EXPECT_TRUE(remove_file(utf8(root.path() / u8"нет" / "f")).has_value());
    EXPECT_FALSE(fs::exists(from_utf8(target)));

    // Only an empty folder goes.
    fs::create_directories(root.path() / "full" / "empty");
    std::ofstream(root.path() / "full" / "file") << "x";
    remove_folder_if_empty(utf8(root.path() / "full"));
    remove_folder_if_empty(utf8(root.path() / "full" / "empty"));
    EXPECT_TRUE(fs::exists(root.path() / "full" / "file"));
    EXPECT_FALSE(fs::exists(root.path() / "full" / "empty"));
}

TEST(FileLock, HasOneHolderAtATimeAndLeavesNoFileBehind) {
    TempFolder root;
    const std::string path = utf8(root.path() / u8"Папка.lock");
    {
        auto first = FileLock::try_acquire(path);
        ASSERT_TRUE(first.has_value()) << first.error().text();
        ASSERT_TRUE(first->has_value());
        // Another open of the same file is another holder, in this process as in any other.
        auto second = FileLock::try_acquire(path);
        ASSERT_TRUE(second.has_value());
        EXPECT_FALSE(second->has_value());
        EXPECT_TRUE(fs::exists(from_utf8(path)));
    }
    EXPECT_FALSE(fs::exists(from_utf8(path)));
    auto again = FileLock::try_acquire(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value());

    EXPECT_SYSTEM_ERROR_CODE(FileLock::try_acquire(utf8(root.path() / u8"нет" / ".lock")),
                             (Outcome{ENOENT, windows::kPathNotFound}.here()));
}

}  // namespace
}  // namespace vexlora::platform
