#include "installer/work_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vexlora::installer {
namespace {

constexpr std::string_view kTarget = "/opt/Vexlora/bin/run.dll";

// The part of a work file's name between the target and the suffix.
std::string tag_of(const std::string& path) {
    EXPECT_TRUE(path.starts_with(fmt::format("{}.", kTarget))) << path;
    EXPECT_TRUE(is_work_file(path)) << path;
    return path.substr(kTarget.size() + 1,
                       path.size() - kTarget.size() - 1 - kWorkFileSuffix.size());
}

TEST(PartialFilePath, NamesEachVersionOfAnObjectWithAShortTag) {
    const std::string etag = "\"0123456789abcdef0123456789abcdef\"";
    const std::string named = partial_file_path(std::string(kTarget), etag, 700);
    const std::string tag = tag_of(named);
    EXPECT_EQ(tag.size(), 16u);
    EXPECT_TRUE(std::ranges::all_of(tag, [](char c) { return std::isxdigit(c) != 0; })) << tag;

    const struct {
        const char* name;
        std::string etag;
        std::int64_t size;
        bool same;
    } cases[] = {
        {"the same version", etag, 700, true},
        {"another ETag", "\"1123456789abcdef0123456789abcdef\"", 700, false},
        {"another size", etag, 701, false},
        {"the size's digits moved into the ETag", etag + "70", 0, false},
        // A multipart upload's ETag, or a long one of another store, makes the name no longer.
        {"a long ETag", std::string(200, 'e'), 700, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string other = partial_file_path(std::string(kTarget), c.etag, c.size);
        EXPECT_EQ(other == named, c.same) << other;
        EXPECT_EQ(other.size(), named.size());
        tag_of(other);
    }
}

TEST(SetAsidePath, IsAFreshWorkFileBesideTheTargetEachTime) {
    const std::string first = set_aside_path(std::string(kTarget));
    const std::string second = set_aside_path(std::string(kTarget));
    EXPECT_NE(first, second);
    for (const auto& path : {first, second}) {
        tag_of(path);
        EXPECT_NE(path, partial_file_path(std::string(kTarget), "e", 1));
    }
}

// A journal read back may name beside its target only the names the layout gives it.
TEST(WorkFileNames, AreKnownByTheTargetTheyBelongTo) {
    const std::string target = "lib/run.dll";
    const std::string partial = partial_file_path(target, "\"e\"", 5);
    const std::string aside = set_aside_path(target);
    const struct {
        std::string name;
        bool partial;
        bool aside;
    } cases[] = {
        {partial, true, false},
        {aside, false, true},
        {"lib/run.dll.0123456789ABCDEF.vexlora-tmp", false, false},  // not the tag's digits
        {"lib/run.dll.0123456789abcde.vexlora-tmp", false, false},   // too short a tag
        {"lib/other.dll.0123456789abcdef.vexlora-tmp", false, false},
        {"lib/run.dll.0123456789abcdef.vexlora-tmp/../../x", false, false},
        {"../victim.txt", false, false},
        {".commit.vexlora-tmp", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_partial_file_of(c.name, target), c.partial) << c.name;
        EXPECT_EQ(is_set_aside_file_of(c.name, target), c.aside) << c.name;
    }
}

}  // namespace
}  // namespace vexlora::installer
