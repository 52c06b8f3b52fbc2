#include "installer/commit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "installer/work_files.h"
#include "platform/file_system.h"
#include "test_files.h"

namespace vexlora::installer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::utf8;

// What each of an entry's three names holds: "old" (the installed file), "new" (the received
// one) or nothing.
struct Names {
    const char* target;
    const char* aside;
    const char* partial;
};

// One state an interrupted commit can leave an entry in, and what finishing and undoing it
// leave.
struct EntryState {
    const char* name;
    bool replaces;  // a replacement; else a removal
    bool had_old;   // the replacement's target had an installed file
    Names found;
    Names finished;
    Names undone;
};

constexpr const char* kOld = "old";
constexpr const char* kNew = "new";

void put(const fs::path& path, const char* content) {
    fs::remove(path);
    if (content != nullptr) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content << std::string(content == kNew ? 7 : 3, '.');
    }
}

// What `path` holds: "old", "new" or nothing.
const char* held(const fs::path& path) {
    if (!fs::exists(path)) {
        return nullptr;
    }
    return read_file(path).starts_with(kNew) ? kNew : kOld;
}

std::string shown(const char* content) {
    return content == nullptr ? "-" : content;
}

std::string shown(const Names& names) {
    return shown(names.target) + "/" + shown(names.aside) + "/" + shown(names.partial);
}

// Each state the commit's steps can leave an entry in, as the folder shows it: the installed
// file kept aside (a hard link on POSIX, a rename on Windows, so the target may be gone), the
// received file moved in. Finishing brings each forward to the new file; undoing takes each back
// to the old one, a received file under its partial name again.
TEST(CommitStates, EachStateIsFinishedOrUndoneFromWhatTheFolderHolds) {
    const std::vector<EntryState> states = {
        {"replace: nothing moved yet", true, true, {kOld, nullptr, kNew}, {kNew, nullptr, nullptr},
         {kOld, nullptr, kNew}},
        {"replace: old kept aside, still in place", true, true, {kOld, kOld, kNew},
         {kNew, nullptr, nullptr}, {kOld, nullptr, kNew}},
        {"replace: old renamed aside", true, true, {nullptr, kOld, kNew}, {kNew, nullptr, nullptr},
         {kOld, nullptr, kNew}},
        {"replace: new in place", true, true, {kNew, kOld, nullptr}, {kNew, nullptr, nullptr},
         {kOld, nullptr, kNew}},
        {"new file: nothing moved yet", true, false, {nullptr, nullptr, kNew},
         {kNew, nullptr, nullptr}, {nullptr, nullptr, kNew}},
        {"new file: in place", true, false, {kNew, nullptr, nullptr}, {kNew, nullptr, nullptr},
         {nullptr, nullptr, kNew}},
        {"removal: nothing moved yet", false, true, {kOld, nullptr, nullptr},
         {nullptr, nullptr, nullptr}, {kOld, nullptr, nullptr}},
        {"removal: kept aside", false, true, {nullptr, kOld, nullptr}, {nullptr, nullptr, nullptr},
         {kOld, nullptr, nullptr}},
    };
    for (const bool finish : {true, false}) {
        for (const auto& state : states) {
            SCOPED_TRACE(std::string(state.name) + (finish ? ", finished" : ", undone"));
            TempFolder folder;
            const fs::path root = folder.path();
            const std::string target = "lib/run.dll";
            const std::string aside = target + ".0123456789abcdef.old.vexlora-tmp";
            const std::string partial = target + ".fedcba9876543210.vexlora-tmp";
            put(root / target, state.found.target);
            put(root / aside, state.found.aside);
            put(root / partial, state.found.partial);
            const auto received = platform::entry_status(
                utf8(root / (state.found.partial == kNew ? partial : target)));
            ASSERT_TRUE(received || !state.replaces);
            std::string journal = "vexlora commit journal 1\n";
            if (state.replaces) {
                journal += "replace\t" + std::to_string(received->size) + "\t" +
                           std::to_string(received->modified.time_since_epoch().count()) + "\t" +
                           (state.had_old ? aside : "") + "\t" + partial + "\t" + target + "\n";
            } else {
                journal += "remove\t" + aside + "\t" + target + "\n";
            }
            if (!finish) {
                // A received file that is gone: the commit cannot be finished, only undone.
                journal += "replace\t5\t5\t\tlost.bin.0123456789abcdef.vexlora-tmp\tlost.bin\n";
            }
            std::ofstream(journal_path(utf8(root)), std::ios::binary) << journal << "end\n";

            const auto recovered = recover_interrupted_commit(utf8(root));
            ASSERT_TRUE(recovered.has_value()) << recovered.error();
            EXPECT_EQ(recovered->recovery, finish ? Recovery::finished : Recovery::undone);
            const Names& expected = finish ? state.finished : state.undone;
            const Names found{held(root / target), held(root / aside), held(root / partial)};
            EXPECT_EQ(shown(found), shown(expected));
            EXPECT_FALSE(fs::exists(journal_path(utf8(root))));
        }
    }
}

}  // namespace
}  // namespace vexlora::installer
