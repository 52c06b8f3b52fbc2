#include "desktop/lnk_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "error_matchers.h"
#include "test_files.h"

namespace vexlora::desktop {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Bytes from hex text such as "4C 00 00 00"; spaces and line breaks are ignored.
Bytes hex(std::string_view text) {
    Bytes bytes;
    std::string digits;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The UTF-16LE bytes of an ASCII text, as hex, for the expectations below.
std::string wide(std::string_view ascii) {
    std::string text;
    for (const char c : ascii) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "%02X 00 ", static_cast<unsigned char>(c));
        text += unit;
    }
    return text;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// HeaderSize, LinkCLSID, then the flags and attributes given, three zero times, the file size
// given, icon 0, show command 1, hot key 0 and the reserved fields.
Bytes header(std::string_view flags, std::string_view attributes, std::string_view size) {
    return concat({hex("4C 00 00 00  01 14 02 00 00 00 00 00 C0 00 00 00 00 00 00 46"), hex(flags),
                   hex(attributes), Bytes(24, 0), hex(size),
                   hex("00 00 00 00  01 00 00 00  00 00  00 00 00 00 00 00 00 00 00 00")});
}

const std::string kComputerItem = "14 00 1F 50 E0 4F D0 20 EA 3A 69 10 A2 D8 08 00 2B 30 30 9D";

Bytes build(const LinkDescription& link) {
    auto bytes = build_lnk_file(link);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
    return bytes.value_or(Bytes{});
}

TEST(BuildLnkFile, FileOnADrive) {
    const FileLink link{
        'C', {"Vexlora", "Vexlora.exe"}, 0x12345678, "./Vexlora.exe", "C:\\Vexlora"};
    const Bytes expected = concat({
        header("99 00 00 00", "80 00 00 00", "78 56 34 12"),
        hex("B7 00"),  // 2 + 20 + 25 + 62 + 74
        hex(kComputerItem),
        hex("19 00 2F 43 3A 5C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
        hex("3E 00 31 00  00 00 00 00  00 00 00 00  10 00  56 65 78 6C 6F 72 61 00"
            "28 00 08 00 04 00 EF BE  00 00 00 00  00 00 00 00  2A 00  00 00 00 00" +
            wide("Vexlora") + "00 00  14 00"),
        hex("4A 00 32 00  00 00 00 00  00 00 00 00  20 00  56 65 78 6C 6F 72 61 2E 65 78 65 00"
            "30 00 08 00 04 00 EF BE  00 00 00 00  00 00 00 00  2A 00  00 00 00 00" +
            wide("Vexlora.exe") + "00 00  14 00"),
        hex("00 00"),
        hex("0D 00" + wide("./Vexlora.exe")),
        hex("0A 00" + wide("C:\\Vexlora")),
    });
    EXPECT_EQ(build(link), expected);
}

TEST(BuildLnkFile, CyrillicNamesAreStoredAsUtf16) {
    const FileLink link{'D', {"Игры", "Ёж.exe"}, 5, "./Ёж.exe", "D:\\Игры"};
    // И г р ы and Ё ж . e x e in UTF-16LE.
    const std::string games = "18 04 33 04 40 04 4B 04";
    const std::string hedgehog = "01 04 36 04 2E 00 65 00 78 00 65 00";
    const Bytes expected = concat({
        header("99 00 00 00", "80 00 00 00", "05 00 00 00"),
        hex("AB 00"),  // 2 + 20 + 25 + 58 + 66
        hex(kComputerItem),
        hex("19 00 2F 44 3A 5C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
        hex("3A 00 35 00  00 00 00 00  00 00 00 00  10 00" + games + "00 00" +
            "22 00 08 00 04 00 EF BE  00 00 00 00  00 00 00 00  2A 00  00 00 00 00" + games +
            "00 00  14 00"),
        hex("42 00 36 00  00 00 00 00  00 00 00 00  20 00" + hedgehog + "00 00" +
            "26 00 08 00 04 00 EF BE  00 00 00 00  00 00 00 00  2A 00  00 00 00 00" + hedgehog +
            "00 00  14 00"),
        hex("00 00"),
        hex("08 00  2E 00 2F 00" + hedgehog),
        hex("07 00  44 00 3A 00 5C 00" + games),
    });
    EXPECT_EQ(build(link), expected);
}

TEST(BuildLnkFile, PathWithoutDriveHoldsOnlyFileEntries) {
    const FileLink link{std::nullopt, {"opt", "Apps.exe"}, 0, "./Apps.exe", "/opt"};
    // "Apps.exe" and its zero make 9 bytes: the primary name is not padded to an even length.
    const Bytes expected = concat({
        header("99 00 00 00", "80 00 00 00", "00 00 00 00"),
        hex("75 00"),  // 2 + 50 + 65
        hex("32 00 31 00  00 00 00 00  00 00 00 00  10 00  6F 70 74 00"
            "20 00 08 00 04 00 EF BE  00 00 00 00  00 00 00 00  2A 00  00 00 00 00" +
            wide("opt") + "00 00  14 00"),
        hex("41 00 32 00  00 00 00 00  00 00 00 00  20 00  41 70 70 73 2E 65 78 65 00"
            "2A 00 08 00 04 00 EF BE  00 00 00 00  00 00 00 00  2A 00  00 00 00 00" +
            wide("Apps.exe") + "00 00  14 00"),
        hex("00 00"),
        hex("0A 00" + wide("./Apps.exe")),
        hex("04 00" + wide("/opt")),
    });
    EXPECT_EQ(build(link), expected);
}

TEST(BuildLnkFile, FolderIsTheHeaderAlone) {
    EXPECT_EQ(build(FolderLink{}), header("80 00 00 00", "10 00 00 00", "00 00 00 00"));
}

TEST(BuildLnkFile, KeepsTheLow32BitsOfTheSize) {
    const struct {
        std::uint64_t size;
        const char* stored;
    } cases[] = {
        {0, "00 00 00 00"},
        {0xFFFFFFFF, "FF FF FF FF"},
        {(std::uint64_t{4} << 30) + 5, "05 00 00 00"},
        {std::uint64_t{8} << 30, "00 00 00 00"},
        {(std::uint64_t{1} << 40) + 0x01020304, "04 03 02 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto bytes = build(FileLink{'C', {"a.exe"}, c.size, "./a.exe", "C:\\"});
        ASSERT_GE(bytes.size(), 56u);
        EXPECT_EQ(Bytes(bytes.begin() + 52, bytes.begin() + 56), hex(c.stored));
    }
}

TEST(BuildLnkFile, RefusesWhatTheFormatCannotHold) {
    // An item for a one-letter name takes 44 bytes: 1489 of them fill the ID list to 65518
    // bytes, one more passes the 16-bit size.
    const std::vector<std::string> fits(1489, "a");
    const auto full = build_lnk_file(FileLink{std::nullopt, fits, 0, "./a", "/"});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(Bytes(full->begin() + 76, full->begin() + 78), hex("EE FF"));

    using Kind = ShortcutError::Kind;
    const struct {
        const char* name;
        FileLink link;
        Kind kind;
        const char* text;
    } cases[] = {
        {"ID list",
         {std::nullopt, std::vector<std::string>(1490, "a"), 0, "./a", "/"},
         Kind::too_long,
         "lnk:имя или путь не помещается в ярлык"},
        {"one item",
         {'C', {std::string(30000, 'a')}, 0, "./a", "C:\\"},
         Kind::too_long,
         "lnk:имя или путь не помещается в ярлык"},
        {"working dir",
         {'C', {"a"}, 0, "./a", std::string(65536, 'a')},
         Kind::too_long,
         "lnk:имя или путь не помещается в ярлык"},
        {"component not UTF-8",
         {'C', {"a\xff.exe"}, 0, "./a", "C:\\"},
         Kind::not_utf8,
         "lnk:текст не в кодировке UTF-8"},
        {"relative path not UTF-8",
         {'C', {"a.exe"}, 0, "./\xc0", "C:\\"},
         Kind::not_utf8,
         "lnk:текст не в кодировке UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = build_lnk_file(c.link);
        EXPECT_THAT(bytes, testing::FailedWithKind(c.kind));
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().text(), c.text);
    }
}

class WriteLnkFile : public ::testing::Test {
  protected:
    static Bytes read(const fs::path& path) {
        const std::string content = testing::read_file(path);
        return Bytes(content.begin(), content.end());
    }

    testing::TempFolder temp_;
    const fs::path& folder_ = temp_.path();
};

TEST_F(WriteLnkFile, WritesExactlyTheBytesOverAnyOldFile) {
    const auto path = folder_ / "Vexlora.lnk";
    for (const std::size_t size : {std::size_t{20000}, std::size_t{8192}, std::size_t{76}}) {
        SCOPED_TRACE(size);
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
        }
        const auto written = write_lnk_file(path.string(), bytes);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        EXPECT_EQ(read(path), bytes);
    }
}

TEST_F(WriteLnkFile, ReportsTheSystemError) {
    const struct {
        std::string path;
        int code;
        const char* text;
    } cases[] = {
        {(folder_ / "missing" / "Vexlora.lnk").string(), ENOENT,
         "io:No such file or directory (os error 2)"},
        {"/dev/full", ENOSPC, "io:No space left on device (os error 28)"},
        {folder_.string(), EISDIR, "io:Is a directory (os error 21)"},
        {(folder_ / "a").string() + std::string("\0b", 2), EINVAL,
         "io:Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto written = write_lnk_file(c.path, Bytes(100, 1));
        EXPECT_SYSTEM_ERROR(written, ShortcutError::Kind::io, c.code);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().text(), c.text);
    }
    EXPECT_FALSE(fs::exists(folder_ / "a"));
}

// A file-size limit makes the second 8 KiB write come up short and the third fail, the way a
// full disk would.
TEST_F(WriteLnkFile, KeepsWhatWasWrittenBeforeAFailure) {
    const auto path = folder_ / "Vexlora.lnk";
    Bytes bytes(20000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    }
    const pid_t writer = fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
        const rlimit limit{10000, 10000};
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(100);
        }
        const auto written = write_lnk_file(path.string(), bytes);
        _exit(written ? 0 : written.error().cause.code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    EXPECT_EQ(read(path), Bytes(bytes.begin(), bytes.begin() + 10000));
}

}  // namespace
}  // namespace vexlora::desktop
