#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/run_log.h"
#include "platform/text.h"

namespace vexlora::platform {
namespace {

struct JoinCase {
    const char* folder;
    const char* relative;
    const char* joined;
};

TEST(PathJoin, FollowsTheWindowsRule) {
    const JoinCase cases[] = {
        {"C:\\Vexlora", "bin/run.dll", "C:\\Vexlora\\bin/run.dll"},
        {"", "a.txt", "a.txt"},
        {"C:\\Vexlora\\", "a.txt", "C:\\Vexlora\\a.txt"},
        {"/opt/app/", "a.txt", "/opt/app/a.txt"},
        {"C:", "a.txt", "C:a.txt"},
        {"X:", "bin/run.dll", "X:bin/run.dll"},
        {"/home/user/Vexlora", "sub/dir/f", "/home/user/Vexlora\\sub/dir/f"},
        {"CC:", "a", "CC:\\a"},
        {"1:", "a", "1:\\a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.relative);
        EXPECT_EQ(join_windows_path(c.folder, c.relative), c.joined);
    }
}

TEST(RunLogTrim, KeepsTheLastRunsWholeAndDropsTextBeforeTheFirst) {
    const std::string runs = "=== 1\na\n=== 2\nb\nnot a run: === x\n=== 3\n";
    const struct {
        std::string log;
        std::size_t runs;
        std::string kept;
    } cases[] = {
        {runs, 2, "=== 2\nb\nnot a run: === x\n=== 3\n"},
        {runs, 3, runs},
        {runs, 9, runs},
        {runs, 1, "=== 3\n"},
        {runs, 0, ""},
        {"", 4, ""},
        {"left from a broken write\n=== 1\na\n", 4, "=== 1\na\n"},
        {"no run line at all\n", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log + " / " + std::to_string(c.runs));
        EXPECT_EQ(keep_last_runs(c.log, c.runs), c.kept);
    }
}

struct QuoteCase {
    std::string input;
    std::string plain;
    std::string with_single_quote;
};

TEST(DebugQuote, EscapesLikeADebugPrinter) {
    const QuoteCase cases[] = {
        {"C:\\Users\\Иван\\Desktop\\Vexlora.lnk", R"("C:\\Users\\Иван\\Desktop\\Vexlora.lnk")",
         R"("C:\\Users\\Иван\\Desktop\\Vexlora.lnk")"},
        {"say \"hi\"", R"("say \"hi\"")", R"("say \"hi\"")"},
        {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")", R"("tab\tcr\rlf\n")"},
        {std::string("nul\0end", 7), R"("nul\0end")", R"("nul\0end")"},
        {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")",
         R"("bell\u{7} esc\u{1b} del\u{7f}")"},
        {"it's", R"("it's")", R"("it\'s")"},
        {"zero\u200bwidth", R"("zero\u{200b}width")", R"("zero\u{200b}width")"},
        {"bad\xff byte", R"("bad\xff byte")", R"("bad\xff byte")"},
        {"", R"("")", R"("")"},
        {"emoji 🚀 ok", R"("emoji 🚀 ok")", R"("emoji 🚀 ok")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(debug_quote(c.input), c.plain);
        EXPECT_EQ(debug_quote(c.input, true), c.with_single_quote);
    }
}

TEST(Utf8ToUtf16, ConvertsValidTextAndRejectsTheRest) {
    EXPECT_EQ(utf8_to_utf16("C:\\Vexlora"), u"C:\\Vexlora");
    EXPECT_EQ(utf8_to_utf16("Папка"), u"Папка");
    EXPECT_EQ(utf8_to_utf16("🚀"), std::u16string({0xD83D, 0xDE80}));
    EXPECT_EQ(utf8_to_utf16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
    EXPECT_EQ(utf8_to_utf16(""), u"");
    for (const char* invalid : {"bad\xff", "\xd0", "\xc0\xaf", "\xed\xa0\x80"}) {
        SCOPED_TRACE(debug_quote(invalid));
        EXPECT_EQ(utf8_to_utf16(invalid), std::nullopt);
    }
}

TEST(Utf16ToUtf8, ConvertsBackAndReplacesLoneSurrogates) {
    for (const char* text : {"C:\\Vexlora", "Папка установки", "🚀 Ярлык", ""}) {
        SCOPED_TRACE(text);
        const auto wide = utf8_to_utf16(text);
        ASSERT_TRUE(wide.has_value());
        EXPECT_TRUE(is_valid_utf16(*wide));
        EXPECT_EQ(utf16_to_utf8(*wide), text);
    }
    const std::u16string lone_high{u'a', 0xD83D, u'b'};
    const std::u16string lone_low{0xDE80};
    const std::u16string swapped{0xDE80, 0xD83D};
    for (const auto& broken : {lone_high, lone_low, swapped}) {
        EXPECT_FALSE(is_valid_utf16(broken));
    }
    EXPECT_EQ(utf16_to_utf8(lone_high), "a\uFFFDb");
    EXPECT_EQ(utf16_to_utf8(swapped), "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace vexlora::platform
