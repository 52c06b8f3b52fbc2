#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"
#include "test_files.h"
#include "test_files_windows.h"

namespace vexlora::platform {
namespace {

namespace fs = std::filesystem;
using testing::from_utf8;
using testing::read_file;
using testing::TempFolder;
using testing::utf8;

TEST(WindowsPaths, JoinWithABackslashAndSplitOnBothSeparators) {
    EXPECT_EQ(join_path("C:\\Vexlora", "bin/run.dll"), "C:\\Vexlora\\bin/run.dll");
    EXPECT_EQ(join_path("C:", "a.txt"), "C:a.txt");
    EXPECT_EQ(join_path("C:\\Vexlora/", "a.txt"), "C:\\Vexlora/a.txt");
    EXPECT_EQ(parent_folder("C:\\Vexlora\\bin/run.dll"), "C:\\Vexlora\\bin");
    EXPECT_EQ(parent_folder("C:\\Vexlora\\run.dll"), "C:\\Vexlora");
    EXPECT_EQ(parent_folder("run.dll"), std::nullopt);
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    EXPECT_TRUE(for_each_entry(folder, [&](const std::string& name) { names.push_back(name); }));
    std::ranges::sort(names);
    return names;
}

// "C:\\p\\xxx...\\xxx" of exactly `length` characters, in names of at most 100.
std::string drive_path(std::size_t length) {
    std::string path = "C:\\p";
    while (path.size() < length) {
        path += '\\';
        path += std::string(
            std::min<std::size_t>(100, std::max<std::size_t>(length - path.size(), 1)), 'x');
    }
    return path;
}

std::wstring wide(const std::string& text) {
    return *to_wide(text, "");
}

// Forward slashes and "."/".." stand for what they name, resolved the way the system would; the
// long form starts where CreateDirectoryW's plain limit (MAX_PATH less an 8.3 name) ends.
TEST(WindowsLongPaths, TheHelperGivesTheFormTheWideCallsTake) {
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\windows"));
    const std::string deep = drive_path(300);
    std::string cyrillic = "C:\\";
    for (int i = 0; i < 200; ++i) {
        cyrillic += "ж";
    }
    const std::string share = "\\\\server\\share\\" + std::string(250, 's');
    const struct {
        std::string path;
        std::wstring expected;  // empty: refused with `code`
        int code = 0;
    } cases[] = {
        {"C:\\Vexlora\\bin\\run.dll", L"C:\\Vexlora\\bin\\run.dll"},
        {"C:/Vexlora/bin/run.dll", L"C:\\Vexlora\\bin\\run.dll"},
        {"C:\\Vexlora\\.\\bin\\..\\run.dll", L"C:\\Vexlora\\run.dll"},
        {"bin/run.dll", L"C:\\windows\\bin\\run.dll"},
        {"..\\run.dll", L"C:\\run.dll"},
        {"\\\\server\\share\\a/b", L"\\\\server\\share\\a\\b"},
        {drive_path(247), wide(drive_path(247))},
        {drive_path(248), L"\\\\?\\" + wide(drive_path(248))},
        {drive_path(259), L"\\\\?\\" + wide(drive_path(259))},
        {drive_path(260), L"\\\\?\\" + wide(drive_path(260))},
        {drive_path(261), L"\\\\?\\" + wide(drive_path(261))},
        {deep + "/a/./b/../c", L"\\\\?\\" + wide(deep) + L"\\a\\c"},
        {share, L"\\\\?\\UNC\\server\\share\\" + std::wstring(250, L's')},
        // Counted in UTF-16 units, not in bytes.
        {cyrillic, wide(cyrillic)},
        // Taken as given, but for "/", which the system would take as part of a name there.
        {"\\\\?\\C:\\as/given\\..", L"\\\\?\\C:\\as\\given\\.."},
        {"\\\\.\\pipe\\vexlora", L"\\\\.\\pipe\\vexlora"},
        {deep + "\\" + std::string(256, 'n'), L"", ERROR_FILENAME_EXCED_RANGE},
        {drive_path(32800), L"", ERROR_FILENAME_EXCED_RANGE},
        {"C:\\bad\xff", L"", ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80) + "... (" + std::to_string(c.path.size()) + " bytes)");
        const auto converted = to_wide_path(c.path, "CreateFileW");
        if (c.expected.empty()) {
            ASSERT_FALSE(converted.has_value());
            EXPECT_EQ(converted.error().code, c.code);
            EXPECT_EQ(converted.error().call, "CreateFileW");
        } else {
            ASSERT_TRUE(converted.has_value()) << converted.error().text();
            EXPECT_EQ(*converted, c.expected);
        }
    }
    SetCurrentDirectoryW(previous);
}

// A deep release with forward slashes in its paths: every file call takes it.
TEST(WindowsLongPaths, EveryFileCallWorksPastMaxPath) {
    TempFolder root;
    std::string folder = utf8(root.path());
    for (int level = 0; level < 4; ++level) {
        folder += "/" + std::string(70, static_cast<char>('a' + level)) + "\\уровень";
    }
    ASSERT_GT(folder.size(), 320u);
    const std::string target = folder + "/программа.exe";
    const std::string partial = target + ".0123456789abcdef.vexlora-tmp";

    ASSERT_TRUE(create_folders(folder).has_value());
    {
        auto file = OutputFile::append(partial);
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->write_all("new").has_value());
    }
    EXPECT_EQ(file_size(partial), 3u);
    ASSERT_TRUE(replace_file(partial, target).has_value());
    EXPECT_EQ(entry_status(target)->kind, EntryKind::file);
    EXPECT_EQ(entry_status(folder)->kind, EntryKind::folder);
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"программа.exe"}));
    {
        auto lock = FileLock::try_acquire(folder + "/.install.vexlora-tmp");
        ASSERT_TRUE(lock.has_value()) << lock.error().text();
        EXPECT_TRUE(lock->has_value());
    }
    ASSERT_TRUE(remove_file(target).has_value());
    EXPECT_EQ(entries(folder), std::vector<std::string>{});
    testing::remove_tree(utf8(root.path()));  // std::filesystem stops at MAX_PATH here
}

// Some file systems refuse names that Windows allows. Beneath Wine, Linux keeps names to 255 bytes,
// and Wine reports a longer one as "not found"; the failure must say that the name is too long
// instead, for a file and for a folder alike.
TEST(WindowsLongPaths, ANameTheFileSystemRefusesIsReportedAsTooLong) {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
        GTEST_SKIP() << "needs a file system with shorter names than Windows allows";
    }
    TempFolder root;
    std::string name;
    for (int i = 0; i < 200; ++i) {
        name += "ж";  // 200 characters, 400 bytes
    }
    const std::string path = utf8(root.path()) + "\\" + name;
    const auto file = OutputFile::create(path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().code, ERROR_FILENAME_EXCED_RANGE) << file.error().text();
    const auto folder = create_folders(path + "\\sub");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().code, ERROR_FILENAME_EXCED_RANGE) << folder.error().text();
    // What is missing is still reported as missing.
    const auto elsewhere = OutputFile::create(utf8(root.path()) + "\\нет\\" + name);
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().code, ERROR_PATH_NOT_FOUND);
}

TEST(WindowsSystemError, CarriesTheWin32CodeAndItsText) {
    SetLastError(ERROR_ACCESS_DENIED);
    const auto error = last_system_error("CreateFileW");
    EXPECT_EQ(error.code, 5);
    EXPECT_EQ(error.call, "CreateFileW");
    // The message is the system's own and differs between Windows and Wine; its form does not.
    const std::string text = error.text();
    EXPECT_TRUE(text.ends_with(" (os error 5)")) << text;
    EXPECT_GT(text.size(), std::string(" (os error 5)").size());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_TRUE(system_error_text(193).ends_with(" (os error 193)"));
}

TEST(WindowsEnvironment, CyrillicValuesRoundTripAsUtf8) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"VEXLORA_TEST_ПАПКА", L"C:\\Пользователи\\Иван"));
    EXPECT_EQ(environment_variable("VEXLORA_TEST_ПАПКА"), "C:\\Пользователи\\Иван");

    // Longer than the first buffer the lookup tries.
    const std::wstring long_value(5000, L'ж');
    ASSERT_TRUE(SetEnvironmentVariableW(L"VEXLORA_TEST_LONG", long_value.c_str()));
    std::string long_expected;
    for (int i = 0; i < 5000; ++i) {
        long_expected += "ж";
    }
    EXPECT_EQ(environment_variable("VEXLORA_TEST_LONG"), long_expected);

    ASSERT_TRUE(SetEnvironmentVariableW(L"VEXLORA_TEST_EMPTY", L""));
    EXPECT_EQ(environment_variable("VEXLORA_TEST_EMPTY"), "");
    EXPECT_EQ(environment_variable("VEXLORA_TEST_NEVER_SET"), std::nullopt);

    // A lone surrogate has no UTF-8 form; the value counts as unusable, not as mangled text.
    const wchar_t broken[] = {L'a', 0xD800, L'b', 0};
    ASSERT_TRUE(SetEnvironmentVariableW(L"VEXLORA_TEST_BROKEN", broken));
    EXPECT_EQ(environment_variable("VEXLORA_TEST_BROKEN"), std::nullopt);
}

// The shared table of file calls is in file_system_test.cpp; these are Windows' own cases.

// A drive that does not exist ends the climb instead of looping on "Q:".
TEST(WindowsCreateFolders, AMissingDriveEndsTheClimb) {
    const auto missing_drive = create_folders("Q:\\Vexlora\\bin");
    ASSERT_FALSE(missing_drive.has_value());
    EXPECT_NE(missing_drive.error().code, 0);
}

// Open without leave to rename or delete it, the old file stays in place past the wait, and so
// does the new; the failure says that the file is in use, when it is to be kept aside as when it
// is to be replaced.
TEST(WindowsReplaceFile, AFileThatCannotEvenBeRenamedStaysAndTheFailureSaysWhy) {
    TempFolder root;
    const std::string target = utf8(root.path() / u8"программа.exe");
    const std::string partial = target + ".part";
    const std::string aside = target + ".old";
    std::ofstream(from_utf8(target), std::ios::binary) << "old";
    std::ofstream(from_utf8(partial), std::ios::binary) << "new content";
    const UniqueHandle reader(CreateFileW(from_utf8(target).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader.is_open());
    const auto refused = keep_aside(target, aside);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ERROR_SHARING_VIOLATION);
    const auto not_replaced = replace_file(partial, target);
    ASSERT_FALSE(not_replaced.has_value());
    EXPECT_EQ(not_replaced.error().code, ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_file(from_utf8(target)), "old");
    EXPECT_EQ(read_file(from_utf8(partial)), "new content");
    EXPECT_FALSE(fs::exists(from_utf8(aside)));
}

// A virus scanner or the indexer holds a fresh file for a moment: the replacement waits for it.
TEST(WindowsReplaceFile, ReplacesAFileThatIsHeldForAMoment) {
    TempFolder root;
    const std::string target = utf8(root.path() / u8"библиотека.dll");
    const std::string partial = target + ".part";
    std::ofstream(from_utf8(target), std::ios::binary) << "old";
    std::ofstream(from_utf8(partial), std::ios::binary) << "new";
    HANDLE reader = CreateFileW(from_utf8(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread scanner([reader] {
        Sleep(500);
        CloseHandle(reader);
    });
    const auto replaced = replace_file(partial, target);
    scanner.join();
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
    EXPECT_EQ(read_file(from_utf8(target)), "new");
    EXPECT_EQ(entries(utf8(root.path())), std::vector<std::string>{"библиотека.dll"});
}

// An installed file marked read-only is kept aside and replaced, as a commit does it, and the
// kept copy, read-only as it is, is removed.
TEST(WindowsReplaceFile, AReadOnlyFileIsReplacedAndReadOnlyWorkFilesAreRemoved) {
    TempFolder root;
    const std::string target = utf8(root.path() / u8"настройки.ini");
    const std::string partial = target + ".part";
    const std::string work_file = target + ".1234.old.vexlora-tmp";
    std::ofstream(from_utf8(target), std::ios::binary) << "old";
    std::ofstream(from_utf8(partial), std::ios::binary) << "new";
    ASSERT_TRUE(SetFileAttributesW(from_utf8(target).c_str(), FILE_ATTRIBUTE_READONLY));
    const auto kept = keep_aside(target, work_file);
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    const auto replaced = replace_file(partial, target);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
    EXPECT_EQ(read_file(from_utf8(target)), "new");

    const auto removed = remove_file(work_file);
    ASSERT_TRUE(removed.has_value()) << removed.error().text();
    EXPECT_EQ(entries(utf8(root.path())), std::vector<std::string>{"настройки.ini"});
}

TEST(WindowsFolderWalk, ListsUtf8NamesAndTellsFoldersApartByIdentity) {
    TempFolder root;
    fs::create_directories(root.path() / L"Папка" / L"вложенная");
    fs::create_directories(root.path() / L"other");
    std::ofstream(root.path() / L"Папка" / L"файл.txt") << "12345";
    const std::string folder = utf8(root.path() / L"Папка");

    EXPECT_EQ(entries(folder), (std::vector<std::string>{"вложенная", "файл.txt"}));
    const auto missing = for_each_entry(folder + "\\missing", [](const std::string&) {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ERROR_PATH_NOT_FOUND);

    const auto file = entry_status(folder + "\\файл.txt");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->kind, EntryKind::file);
    EXPECT_EQ(file_size(folder + "\\файл.txt"), 5u);

    // MinGW's stat gives every folder the same inode (0); the identity must still differ.
    const auto first = entry_status(folder);
    const auto nested = entry_status(folder + "\\вложенная");
    const auto other = entry_status(utf8(root.path() / "other"));
    ASSERT_TRUE(first && nested && other);
    EXPECT_EQ(first->kind, EntryKind::folder);
    EXPECT_NE(first->identity, nested->identity);
    EXPECT_NE(first->identity, other->identity);
    // The same folder reached by another spelling is the same folder.
    const auto again = entry_status(folder + "\\вложенная\\..");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->identity, first->identity);
    EXPECT_EQ(entry_status(folder + "\\missing"), std::nullopt);
}

// Wine makes neither junctions nor folder symbolic links (it reports success for the latter and
// creates nothing), so the build made this loop on the host: walk-loop/top/sub/loop -> "..",
// which Wine follows like any folder.
TEST(WindowsFolderWalk, ALinkBackToAParentHasTheParentsIdentity) {
    const std::string top = WALK_LOOP_FOLDER "/top";
    const auto folder = entry_status(top);
    const auto loop = entry_status(top + "\\sub\\loop");
    ASSERT_TRUE(folder.has_value());
    ASSERT_TRUE(loop.has_value());
    EXPECT_EQ(loop->kind, EntryKind::folder);
    EXPECT_EQ(loop->identity, folder->identity);
    EXPECT_NE(entry_status(top + "\\sub")->identity, folder->identity);
    EXPECT_EQ(entries(top + "\\sub\\loop"), (std::vector<std::string>{"sub"}));
}

TEST(WindowsCallbackStream, HandsOverEveryLineInOrderBeforeItCloses) {
    std::string received;
    {
        CallbackStream stream([&](std::string_view text) { received += text; });
        for (int i = 0; i < 500; ++i) {
            std::fprintf(stream.get(), "строка %d\n", i);
        }
        std::fputs("no line break at the end", stream.get());
    }
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        expected += "строка " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(received, expected + "no line break at the end");
}

}  // namespace
}  // namespace vexlora::platform
