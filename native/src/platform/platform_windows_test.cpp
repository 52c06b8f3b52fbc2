#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"
#include "test_files.h"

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

TEST(WindowsCreateFolders, CreatesNestedCyrillicFoldersAndReportsWindowsCodes) {
    TempFolder root;
    const std::string base = utf8(root.path());
    std::ofstream(root.path() / "obstacle") << "x";
    const struct {
        std::string path;
        int code;  // 0: created, or there already
    } cases[] = {
        {base + "\\Папка\\Вложенная\\Глубже", 0},
        {base + "\\Папка\\Вложенная\\Глубже", 0},     // all of it exists
        {base + "\\Папка/Смешанные/разделители", 0},  // both separators
        {base + "\\a\\b\\", 0},                       // trailing separator
        {base + "\\obstacle", ERROR_ALREADY_EXISTS},
        // The climb stops at the file in the way and reports it.
        {base + "\\obstacle\\sub", ERROR_ALREADY_EXISTS},
        {base + "\\obstacle\\sub\\deeper", ERROR_ALREADY_EXISTS},
        {base + "\\bad\xff", ERROR_NO_UNICODE_TRANSLATION},
        {base + std::string("\\nul\0x", 6), ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto created = create_folders(c.path);
        if (c.code == 0) {
            ASSERT_TRUE(created.has_value()) << created.error().text();
            EXPECT_TRUE(fs::is_directory(from_utf8(c.path)));
        } else {
            ASSERT_FALSE(created.has_value());
            EXPECT_EQ(created.error().code, c.code) << created.error().text();
        }
    }
    // A drive that does not exist ends the climb instead of looping on "Q:".
    const auto missing_drive = create_folders("Q:\\Vexlora\\bin");
    ASSERT_FALSE(missing_drive.has_value());
    EXPECT_NE(missing_drive.error().code, 0);
}

TEST(WindowsOutputFile, WritesBytesUnchangedUnderACyrillicName) {
    TempFolder root;
    const std::string path = utf8(root.path() / u8"файл.bin");
    const std::string bytes = std::string("line\nnext\r\nend\x1a", 16) + std::string(100000, '\n');
    {
        auto file = OutputFile::create(path);
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->write_all(bytes).has_value());
    }
    EXPECT_EQ(read_file(from_utf8(path)), bytes);
    EXPECT_EQ(file_size(path), bytes.size());

    {  // an existing file is cut to length 0
        auto file = OutputFile::create(path);
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->write_all("ok").has_value());
    }
    EXPECT_EQ(read_file(from_utf8(path)), "ok");

    const auto in_missing_folder = OutputFile::create(utf8(root.path() / u8"нет" / "f"));
    ASSERT_FALSE(in_missing_folder.has_value());
    EXPECT_EQ(in_missing_folder.error().code, ERROR_PATH_NOT_FOUND);
}

TEST(WindowsOutputFile, AppendAddsToTheEnd) {
    TempFolder root;
    const std::string path = utf8(root.path() / u8"события.jsonl");
    for (const char* line : {"first\n", "second\n"}) {
        auto file = OutputFile::append(path);
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->write_all(line).has_value());
    }
    EXPECT_EQ(read_file(from_utf8(path)), "first\nsecond\n");
    const auto refused = OutputFile::append(utf8(root.path() / u8"нет" / "f"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ERROR_PATH_NOT_FOUND);
}

// A partial body grows across runs and then takes the place of the installed file in one step.
TEST(WindowsOutputFile, AppendsThenReplacesAndRemovesUnderCyrillicNames) {
    TempFolder root;
    const std::string target = utf8(root.path() / u8"программа.exe");
    const std::string partial = target + ".part";
    std::ofstream(from_utf8(target), std::ios::binary) << "old";
    for (const char* piece : {"new ", "content"}) {
        auto file = OutputFile::append(partial);  // created when missing
        ASSERT_TRUE(file.has_value()) << file.error().text();
        ASSERT_TRUE(file->write_all(piece).has_value());
        ASSERT_TRUE(std::move(*file).close().has_value());
    }
    {
        // While the old file is open (a running program), it stays in place, and so does the new.
        const UniqueHandle reader(CreateFileW(from_utf8(target).c_str(), GENERIC_READ,
                                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(reader.is_open());
        const auto refused = replace_file(partial, target);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ERROR_ACCESS_DENIED);
        EXPECT_EQ(read_file(from_utf8(target)), "old");
        EXPECT_EQ(read_file(from_utf8(partial)), "new content");
    }
    const auto replaced = replace_file(partial, target);
    EXPECT_TRUE(replaced.has_value()) << replaced.error().text();
    EXPECT_EQ(read_file(from_utf8(target)), "new content");
    EXPECT_FALSE(fs::exists(from_utf8(partial)));

    const auto missing = replace_file(partial, target);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(read_file(from_utf8(target)), "new content");

    EXPECT_TRUE(remove_file(target).has_value());
    EXPECT_TRUE(remove_file(target).has_value());  // already gone
    EXPECT_TRUE(remove_file(utf8(root.path() / u8"нет" / "f")).has_value());
    EXPECT_FALSE(fs::exists(from_utf8(target)));
}

TEST(WindowsFileLock, HasOneHolderAtATimeAndLeavesNoFileBehind) {
    TempFolder root;
    const std::string path = utf8(root.path() / u8"Папка.lock");
    {
        auto first = FileLock::try_acquire(path);
        ASSERT_TRUE(first.has_value()) << first.error().text();
        ASSERT_TRUE(first->has_value());
        auto second = FileLock::try_acquire(path);
        ASSERT_TRUE(second.has_value()) << second.error().text();
        EXPECT_FALSE(second->has_value());
        EXPECT_TRUE(fs::exists(from_utf8(path)));
    }
    EXPECT_FALSE(fs::exists(from_utf8(path)));
    auto again = FileLock::try_acquire(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->has_value());

    const auto nowhere = FileLock::try_acquire(utf8(root.path() / u8"нет" / ".lock"));
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().code, ERROR_PATH_NOT_FOUND);
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    EXPECT_TRUE(for_each_entry(folder, [&](const std::string& name) { names.push_back(name); }));
    std::ranges::sort(names);
    return names;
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
