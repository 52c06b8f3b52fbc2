#include "desktop/desktop.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "polling.h"
#include "scoped_variable_posix.h"
#include "test_files.h"

namespace vexlora::desktop {
namespace {

using vexlora::testing::eventually;
using vexlora::testing::read_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

void write_file(const fs::path& path, std::string_view content, fs::perms permissions) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, permissions);
}

using vexlora::testing::ScopedVariable;

// What lnkinfo printed: its exit status, the "key : value" lines (first occurrence of a key)
// and the names of the shell items in order.
struct LnkInfo {
    int status = -1;
    std::string output;
    std::map<std::string, std::string> fields;
    std::vector<std::string> item_names;
};

LnkInfo run_lnkinfo(const fs::path& link) {
    std::string quoted = "'";
    for (const char c : link.string()) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    quoted += "'";
    LnkInfo info;
    std::FILE* pipe = popen(("lnkinfo " + quoted + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return info;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        info.output += buffer;
    }
    info.status = pclose(pipe);
    std::istringstream lines(info.output);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        const auto key_start = line.find_first_not_of('\t');
        const auto key_end = line.find_last_not_of("\t ", colon - 1);
        const auto key = line.substr(key_start, key_end + 1 - key_start);
        const auto value = line.substr(colon + 2);
        if (key == "Name") {
            info.item_names.push_back(value);
        }
        info.fields.emplace(key, value);
    }
    return info;
}

// A profile folder with a Desktop in a fresh temporary folder, named by USERPROFILE.
class DesktopShortcut : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = temp_.path();
        profile_ = root_ / "profile";
        fs::create_directories(desktop());
        profile_variable_.emplace("USERPROFILE", profile_.string());
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
    }
    void TearDown() override { std::fclose(log_); }

    fs::path desktop() const { return profile_ / "Desktop"; }
    fs::path shortcut() const { return desktop() / "Vexlora.lnk"; }

    fs::path make_program(const fs::path& path, std::size_t size = 1234) {
        fs::create_directories(path.parent_path());
        write_file(path, std::string(size, 'x'), fs::perms::owner_all);
        return path;
    }

    std::expected<void, ShortcutFailure> create(const fs::path& target) {
        return create_desktop_shortcut(target.string(), "Vexlora", log_);
    }

    std::string log() {
        std::rewind(log_);
        std::string text;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, log_) != nullptr) {
            text += buffer;
        }
        return text;
    }

    std::string first_line(const fs::path& target) const {
        return "Создание ярлыка: \"" + shortcut().string() + "\" -> \"" + target.string() + "\"\n";
    }

    testing::TempFolder temp_;
    fs::path root_;
    fs::path profile_;
    std::optional<ScopedVariable> profile_variable_;
    std::FILE* log_ = nullptr;
};

TEST_F(DesktopShortcut, WritesALinkThatLnkinfoReads) {
    const auto target = make_program(root_ / "Vexlora" / "Vexlora.exe");
    // An older, longer file of the same name is replaced without a trace.
    write_file(shortcut(), std::string(5000, 'z'), fs::perms::owner_read | fs::perms::owner_write);

    const auto created = create(target);

    ASSERT_TRUE(created.has_value()) << created.error().text();
    EXPECT_EQ(log(), first_line(target) + "✅ Ярлык создан: \"" + shortcut().string() + "\"\n");
    const auto info = run_lnkinfo(shortcut());
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.fields.at("Relative path"), "./Vexlora.exe");
    EXPECT_EQ(info.fields.at("Working directory"), (root_ / "Vexlora").string());
    EXPECT_EQ(info.fields.at("File size"), "1234 bytes");
    EXPECT_EQ(info.fields.at("File attribute flags"), "0x00000080");
    std::vector<std::string> names;
    for (const auto& part : target) {
        if (part != "/") {
            names.push_back(part.string());
        }
    }
    EXPECT_EQ(info.item_names, names);
    EXPECT_EQ(info.fields.at("Number of items"), std::to_string(names.size()));
    EXPECT_LT(fs::file_size(shortcut()), 5000u);
}

TEST_F(DesktopShortcut, FollowsLinksOnlyForTheFileName) {
    fs::create_directories(root_ / "real");
    make_program(root_ / "real" / "Настоящий.exe", 77);
    fs::create_symlink("Настоящий.exe", root_ / "real" / "app");
    fs::create_directory_symlink(root_ / "real", root_ / "bin");

    const auto created = create(root_ / "bin" / "app");

    ASSERT_TRUE(created.has_value()) << created.error().text();
    const auto info = run_lnkinfo(shortcut());
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.fields.at("Relative path"), "./Настоящий.exe");
    EXPECT_EQ(info.fields.at("Working directory"), (root_ / "bin").string());
    EXPECT_EQ(info.fields.at("File size"), "77 bytes");
    ASSERT_GE(info.item_names.size(), 2u);
    EXPECT_THAT(std::vector(info.item_names.end() - 2, info.item_names.end()),
                ElementsAre("bin", "app"));
}

// Paths without a drive letter: the ID list holds one file-entry item per component.
TEST_F(DesktopShortcut, RelativeTargetsGiveReadableLinks) {
    const struct Restore {
        fs::path folder;
        ~Restore() { fs::current_path(folder); }
    } restore{fs::current_path()};
    fs::current_path(root_);
    make_program(root_ / "C:\\Vexlora\\Vexlora.exe");
    make_program(root_ / "sub" / "dir" / "Vexlora.exe");
    const struct {
        std::string target;
        std::string relative_path;
        std::string working_dir;
        std::vector<std::string> items;
    } cases[] = {
        {"C:\\Vexlora\\Vexlora.exe",
         "./C:\\Vexlora\\Vexlora.exe",
         ".",
         {"C:\\Vexlora\\Vexlora.exe"}},
        {"sub/dir/Vexlora.exe", "./Vexlora.exe", "sub/dir", {"sub", "dir", "Vexlora.exe"}},
        {"./sub//dir/../dir/Vexlora.exe",
         "./Vexlora.exe",
         "./sub//dir/../dir",
         {".", "sub", "dir", "..", "dir", "Vexlora.exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto created = create_desktop_shortcut(c.target, "Vexlora", log_);
        ASSERT_TRUE(created.has_value()) << created.error().text();
        const auto info = run_lnkinfo(shortcut());
        ASSERT_EQ(info.status, 0) << info.output;
        EXPECT_EQ(info.fields.at("Relative path"), c.relative_path);
        EXPECT_EQ(info.fields.at("Working directory"), c.working_dir);
        EXPECT_EQ(info.item_names, c.items);
    }
}

TEST_F(DesktopShortcut, SizeOfFourGibibytesAndMoreWraps) {
    const auto target = root_ / "Vexlora.exe";
    write_file(target, "", fs::perms::owner_all);
    fs::resize_file(target, (std::uintmax_t{4} << 30) + 5);  // sparse, takes no space

    const auto created = create(target);

    ASSERT_TRUE(created.has_value()) << created.error().text();
    const auto info = run_lnkinfo(shortcut());
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.fields.at("File size"), "5 bytes");
}

TEST_F(DesktopShortcut, FolderTargetGetsTheHeaderOnly) {
    const auto target = root_ / "Папка";
    fs::create_directory(target);

    const auto created = create(target);

    ASSERT_TRUE(created.has_value()) << created.error().text();
    EXPECT_EQ(fs::file_size(shortcut()), 76u);
    const auto info = run_lnkinfo(shortcut());
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.fields.at("File attribute flags"), "0x00000010");
    EXPECT_EQ(info.fields.count("Relative path"), 0u);
    EXPECT_EQ(info.fields.count("Working directory"), 0u);
    EXPECT_TRUE(info.item_names.empty());
}

TEST_F(DesktopShortcut, LogsBothPathsDebugQuoted) {
    profile_ = root_ / "O'Brien\t";
    fs::create_directories(desktop());
    profile_variable_.emplace("USERPROFILE", profile_.string());
    const auto target = make_program(root_ / "it's \\ \"x\"" / "Vexlora.exe");

    const auto created = create(target);

    ASSERT_TRUE(created.has_value()) << created.error().text();
    const std::string quoted_shortcut =
        "\"" + root_.string() + "/O\\'Brien\\t/Desktop/Vexlora.lnk\"";
    EXPECT_EQ(log(), "Создание ярлыка: " + quoted_shortcut + " -> \"" + root_.string() +
                         "/it's \\\\ \\\"x\\\"/Vexlora.exe\"\n✅ Ярлык создан: " + quoted_shortcut +
                         "\n");
}

TEST_F(DesktopShortcut, ProfileFolderComesFromUserProfileThenHome) {
    const auto target = make_program(root_ / "Vexlora.exe");
    const auto home = root_ / "home";
    fs::create_directories(home / "Desktop");
    const struct {
        const char* name;
        std::optional<std::string> user_profile;
        std::optional<std::string> home;
        std::optional<fs::path> shortcut;
    } cases[] = {
        {"both set", profile_.string(), home.string(), shortcut()},
        {"profile with a trailing slash", profile_.string() + "/", std::nullopt, shortcut()},
        {"only HOME", std::nullopt, home.string(), home / "Desktop" / "Vexlora.lnk"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"profile not UTF-8", root_.string() + "/\xff", home.string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(shortcut());
        fs::remove(home / "Desktop" / "Vexlora.lnk");
        ScopedVariable user_profile("USERPROFILE", c.user_profile);
        ScopedVariable home_variable("HOME", c.home);
        const auto log_start = log().size();

        const auto created = create(target);

        if (c.shortcut) {
            ASSERT_TRUE(created.has_value()) << created.error().text();
            EXPECT_EQ(run_lnkinfo(*c.shortcut).fields["Relative path"], "./Vexlora.exe");
        } else {
            ASSERT_FALSE(created.has_value());
            EXPECT_EQ(created.error().text(), "Не удалось найти рабочий стол");
            EXPECT_FALSE(created.error().writer_error().has_value());
            EXPECT_EQ(log().size(), log_start) << "nothing is printed";
        }
    }
}

TEST_F(DesktopShortcut, ReportsIoFailuresAfterTheFirstLine) {
    const auto program = make_program(root_ / "Vexlora.exe");
    fs::create_symlink(root_ / "gone.exe", root_ / "dangling.exe");
    const struct {
        const char* name;
        std::string target;
        bool remove_desktop;
        int code;
        const char* text;
    } cases[] = {
        {"missing target", (root_ / "missing.exe").string(), false, ENOENT,
         "io:No such file or directory (os error 2)"},
        {"link to nothing", (root_ / "dangling.exe").string(), false, ENOENT,
         "io:No such file or directory (os error 2)"},
        {"file used as a folder", (root_ / "Vexlora.exe" / "x.exe").string(), false, ENOTDIR,
         "io:Not a directory (os error 20)"},
        {"NUL in the target", program.string() + std::string("\0.txt", 5), false, EINVAL,
         "io:Invalid argument (os error 22)"},
        {"missing Desktop", program.string(), true, ENOENT,
         "io:No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remove_desktop) {
            fs::remove_all(desktop());
        }
        const auto log_start = log().size();

        const auto created = create_desktop_shortcut(c.target, "Vexlora", log_);

        ASSERT_FALSE(created.has_value());
        ASSERT_TRUE(created.error().writer_error().has_value());
        EXPECT_EQ(created.error().writer_error()->kind, ShortcutError::Kind::io);
        EXPECT_EQ(created.error().writer_error()->cause.code, c.code);
        EXPECT_EQ(created.error().text(), c.text);
        EXPECT_EQ(log().substr(log_start).find("Создание ярлыка: "), 0u);
        EXPECT_EQ(log().find("✅"), std::string::npos);
        EXPECT_FALSE(fs::exists(shortcut()));
    }
}

TEST(LaunchApplication, ReportsWhyTheProgramCouldNotStart) {
    const testing::TempFolder temp;
    const auto& folder = temp.path();
    write_file(folder / "plain.exe", "#!/bin/sh\nexit 0\n",
               fs::perms::owner_read | fs::perms::owner_write);
    write_file(folder / "garbage.exe", std::string("\x7f\x01\x02 not a program"),
               fs::perms::owner_all);
    write_file(folder / "say \"hi\".exe", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    write_file(folder / "tail\\", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    const std::string refused =
        "Не удалось запустить приложение: имя файла Windows не может содержать двойную кавычку "
        "(\") или оканчиваться обратной косой чертой (\\)";
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {folder / "missing.exe",
         "Не удалось запустить приложение: No such file or directory (os error 2)"},
        {folder / "plain.exe", "Не удалось запустить приложение: Permission denied (os error 13)"},
        {folder / "garbage.exe", "Не удалось запустить приложение: Exec format error (os error 8)"},
        {folder, "Не удалось запустить приложение: Permission denied (os error 13)"},
        {folder / "say \"hi\".exe", refused},
        {folder / "tail\\", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto launched = launch_application(c.path.string());
        ASSERT_FALSE(launched.has_value());
        EXPECT_EQ(launched.error(), c.error);
    }
}

// The started program records what it inherited, then waits for the test's signal to end.
// Started from another folder than the program's, as a downloaded installer is.
TEST(LaunchApplication, ProgramStartsInItsOwnFolderWithTheInstallersStateAndOutlivesIt) {
    const testing::TempFolder temp;
    const auto folder = fs::canonical(temp.path());
    const auto working = folder / "installer's folder";
    const auto program_folder = folder / "Программа";
    fs::create_directories(working);
    fs::create_directories(program_folder);
    const auto program = program_folder / "Vexlora.exe";
    const auto record = folder / "record";
    const auto stop = folder / "stop";
    write_file(program,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$$\" \"$(pwd -P)\" \"$VEXLORA_PROBE\" \"$0\" \"$#\" > '" +
                   record.string() + ".tmp'\n" + "mv '" + record.string() + ".tmp' '" +
                   record.string() + "'\n" +
                   "echo 'started program writes here'\n"
                   // Gives up after about 30 seconds so that a failed test leaves nothing behind.
                   "i=0; while [ ! -e '" +
                   stop.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n",
               fs::perms::owner_all);
    const auto console = folder / "console";

    const pid_t installer = fork();
    ASSERT_NE(installer, -1);
    if (installer == 0) {
        const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || chdir(working.c_str()) != 0 ||
            setenv("VEXLORA_PROBE", "значение с пробелами", 1) != 0) {
            _exit(2);
        }
        _exit(launch_application(program.string()).has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(installer, &status, 0), installer);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    std::istringstream lines(read_file(record));
    std::string pid, directory, probe, zeroth, count;
    std::getline(lines, pid);
    std::getline(lines, directory);
    std::getline(lines, probe);
    std::getline(lines, zeroth);
    std::getline(lines, count);
    EXPECT_EQ(directory, program_folder.string());
    EXPECT_EQ(probe, "значение с пробелами");
    EXPECT_EQ(zeroth, program.string());
    EXPECT_EQ(count, "0");
    EXPECT_TRUE(eventually([&] { return fs::exists(console) && !read_file(console).empty(); }));
    EXPECT_EQ(read_file(console), "started program writes here\n");

    // The installer has exited; its program still runs.
    std::ifstream stat_file("/proc/" + pid + "/stat");
    std::string stat;
    ASSERT_TRUE(std::getline(stat_file, stat)) << "process " << pid << " is gone";
    const char state = stat.at(stat.rfind(')') + 2);
    EXPECT_NE(state, 'Z');

    write_file(stop, "", fs::perms::owner_all);
    EXPECT_TRUE(eventually([&] {
        std::ifstream now("/proc/" + pid + "/stat");
        std::string line;
        return !std::getline(now, line) || line.at(line.rfind(')') + 2) == 'Z';
    }));
}

}  // namespace
}  // namespace vexlora::desktop
