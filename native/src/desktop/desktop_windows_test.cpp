#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "platform/wide_text.h"
#include "polling.h"
#include "test_files.h"

namespace vexlora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::from_utf8;
using testing::MemoryFile;
using testing::read_file;
using testing::TempFolder;
using testing::utf8;

// Bytes from hex text such as "4C 00 00 00"; spaces are ignored.
std::string hex(std::string_view text) {
    std::string bytes;
    std::string digits;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// The UTF-16LE bytes of an ASCII text.
std::string utf16(std::string_view ascii) {
    std::string bytes;
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

std::string u16(std::uint16_t value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

// A file-entry item for an ASCII name, with its extension block.
std::string file_entry(std::string_view name, bool is_file) {
    const std::string long_name = utf16(name) + u16(0);
    const std::string extension =
        u16(static_cast<std::uint16_t>(24 + long_name.size())) +
        hex("08 00  04 00 EF BE  00 00 00 00  00 00 00 00  2A 00  00 00 00 00") + long_name +
        hex("14 00");
    const std::string primary = std::string(name) + '\0';
    return u16(static_cast<std::uint16_t>(14 + primary.size() + extension.size())) +
           (is_file ? hex("32 00") : hex("31 00")) + std::string(8, '\0') +
           (is_file ? hex("20 00") : hex("10 00")) + primary + extension;
}

class WindowsShortcut : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(profile_.path() / "Desktop");
        ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", profile_.path().wstring().c_str()));
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    }
    void TearDown() override { CoUninitialize(); }

    [[nodiscard]] fs::path shortcut() const { return profile_.path() / "Desktop" / "Vexlora.lnk"; }

    // The target, working folder and relative path as the system's shell reads them from the link.
    struct ReadBack {
        std::string path;
        std::string working_dir;
    };
    ReadBack read_back() {
        IShellLinkW* link = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)),
                  S_OK);
        if (link == nullptr) {
            return {};
        }
        IPersistFile* file = nullptr;
        link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
        EXPECT_EQ(file->Load(shortcut().wstring().c_str(), STGM_READ), S_OK);
        wchar_t path[MAX_PATH] = {};
        wchar_t folder[MAX_PATH] = {};
        link->GetPath(path, MAX_PATH, nullptr, SLGP_RAWPATH);
        link->GetWorkingDirectory(folder, MAX_PATH);
        file->Release();
        link->Release();
        return {platform::from_wide(path), platform::from_wide(folder)};
    }

    TempFolder profile_;
    MemoryFile out_;
};

TEST_F(WindowsShortcut, LinkForTheDefaultFolderIsByteExactAndReadsBack) {
    fs::create_directories("C:\\Vexlora");
    std::ofstream("C:\\Vexlora\\Vexlora.exe", std::ios::binary) << std::string(0x1234, 'x');
    ASSERT_TRUE(create_desktop_shortcut("C:\\Vexlora\\Vexlora.exe", "Vexlora", out_.get()));

    const std::string items = hex("14 00 1F 50 E0 4F D0 20 EA 3A 69 10 A2 D8 08 00 2B 30 30 9D") +
                              hex("19 00 2F 43 3A 5C") + std::string(19, '\0') +
                              file_entry("Vexlora", false) + file_entry("Vexlora.exe", true);
    const std::string expected =
        hex("4C 00 00 00  01 14 02 00 00 00 00 00 C0 00 00 00 00 00 00 46  99 00 00 00  80 00 00 "
            "00") +
        std::string(24, '\0') + hex("34 12 00 00  00 00 00 00  01 00 00 00  00 00") +
        std::string(10, '\0') + u16(static_cast<std::uint16_t>(2 + items.size())) + items + u16(0) +
        u16(13) + utf16("./Vexlora.exe") + u16(10) + utf16("C:\\Vexlora");
    EXPECT_EQ(read_file(shortcut()), expected);
    EXPECT_EQ(items.size(), 181u);

    const auto link = read_back();
    EXPECT_EQ(link.path, "C:\\Vexlora\\Vexlora.exe");
    EXPECT_EQ(link.working_dir, "C:\\Vexlora");
    fs::remove_all("C:\\Vexlora");
}

TEST_F(WindowsShortcut, LinksToNestedAndCyrillicTargetsReadBack) {
    TempFolder install;
    const std::string ascii_target = utf8(install.path() / "bin" / "Vexlora.exe");
    const std::string cyrillic_target = utf8(install.path() / u8"Программа" / "Vexlora.exe");
    for (const auto& target : {ascii_target, cyrillic_target}) {
        fs::create_directories(from_utf8(target).parent_path());
        std::ofstream(from_utf8(target)) << "program";
    }

    ASSERT_TRUE(create_desktop_shortcut(ascii_target, "Vexlora", out_.get()));
    auto link = read_back();
    EXPECT_EQ(link.path, ascii_target);
    EXPECT_EQ(link.working_dir, utf8(install.path() / "bin"));
    const std::string bytes = read_file(shortcut());
    EXPECT_NE(bytes.find(u16(13) + utf16("./Vexlora.exe")), std::string::npos);

    // Wine drops an ID list with Unicode items when it reads a link, so the Cyrillic one is
    // checked through its bytes (the folder item has type 0x35 and a UTF-16 primary name) and
    // the path the shell resolves.
    ASSERT_TRUE(create_desktop_shortcut(cyrillic_target, "Vexlora", out_.get()));
    const std::string cyrillic = read_file(shortcut());
    const auto name = platform::utf8_to_utf16("Программа");
    const std::string name_bytes(reinterpret_cast<const char*>(name->data()), name->size() * 2);
    const auto at = cyrillic.find(name_bytes);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(cyrillic[at - 12]), 0x35);
    EXPECT_NE(cyrillic.find(u16(13) + utf16("./Vexlora.exe")), std::string::npos);
    EXPECT_EQ(read_back().path, cyrillic_target);
}

TEST_F(WindowsShortcut, ReportsAMissingTargetOrDesktopByCode) {
    TempFolder other;
    ASSERT_FALSE(create_desktop_shortcut(utf8(other.path() / "missing.exe"), "Vexlora", out_.get())
                     .has_value());
    const auto missing =
        create_desktop_shortcut(utf8(other.path() / "missing.exe"), "Vexlora", out_.get());
    ASSERT_TRUE(missing.error().writer_error().has_value());
    EXPECT_EQ(missing.error().writer_error()->cause.code, ERROR_FILE_NOT_FOUND);

    std::ofstream(other.path() / "app.exe") << "x";
    ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", other.path().wstring().c_str()));
    const auto no_desktop =
        create_desktop_shortcut(utf8(other.path() / "app.exe"), "Vexlora", out_.get());
    ASSERT_FALSE(no_desktop.has_value());
    ASSERT_TRUE(no_desktop.error().writer_error().has_value());
    EXPECT_EQ(no_desktop.error().writer_error()->cause.code, ERROR_PATH_NOT_FOUND);

    // Without USERPROFILE there is no Desktop to look for; HOME does not stand in for it here.
    ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", nullptr));
    ASSERT_TRUE(SetEnvironmentVariableW(L"HOME", profile_.path().wstring().c_str()));
    const auto unset =
        create_desktop_shortcut(utf8(other.path() / "app.exe"), "Vexlora", out_.get());
    ASSERT_FALSE(unset.has_value());
    EXPECT_EQ(unset.error().text(), "Не удалось найти рабочий стол");
}

// Copies the probe program into `folder` and returns its path.
std::string install_probe(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path probe = folder / "probe.exe";
    fs::copy_file(from_utf8(LAUNCH_PROBE_PATH), probe);
    return utf8(probe);
}

// Started from another folder than the program's, as a downloaded installer is.
TEST(WindowsLaunch, StartsTheProgramWithItsQuotedPathInItsOwnFolder) {
    TempFolder root;
    const std::string program = install_probe(root.path() / u8"Программа с пробелом");
    const fs::path record = root.path() / "record.txt";
    ASSERT_TRUE(SetEnvironmentVariableW(L"VEXLORA_LAUNCH_PROBE_OUTPUT", record.wstring().c_str()));
    const fs::path working = root.path() / "installer's folder";
    fs::create_directories(working);
    const fs::path previous = fs::current_path();
    fs::current_path(working);

    const auto launched = launch_application(program);
    fs::current_path(previous);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(read_file(record), "\"" + program + "\"\n" +
                                     utf8(root.path() / u8"Программа с пробелом") + "\n");
}

TEST(WindowsLaunch, ReportsWhyTheProgramCouldNotStartByCode) {
    TempFolder root;
    std::ofstream(root.path() / "text.exe") << "not a program";
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {utf8(root.path() / "missing.exe"), ERROR_FILE_NOT_FOUND},
        {utf8(root.path() / "text.exe"), ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto launched = launch_application(c.path);
        ASSERT_FALSE(launched.has_value());
        EXPECT_TRUE(launched.error().starts_with("Не удалось запустить приложение: "));
        EXPECT_TRUE(launched.error().ends_with(" (os error " + std::to_string(c.code) + ")"))
            << launched.error();
    }
}

}  // namespace
}  // namespace vexlora::desktop
