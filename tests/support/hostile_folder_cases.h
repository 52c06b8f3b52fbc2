#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "s3_test_server.h"
#include "test_files.h"

// Install folders whose own files (the commit's journal, the install record) or links were made
// by someone else, and what a run in them must do: never touch a file outside the folder. The
// same table for every build of the installer; each build says how it runs the installer and
// makes a link.
namespace vexlora::testing {

// The release every case installs first, into the folder and into a neighbouring one.
inline std::vector<TestObject> hostile_release(const std::string& prefix) {
    return {{prefix + "Vexlora.exe", 700, 1, std::nullopt},
            {prefix + "lib/engine.dll", 300, 2, std::nullopt},
            {prefix + "data/a.txt", 20, 3, std::nullopt}};
}

enum class HostileRun { install, uninstall };

struct HostileFolderCase {
    std::string name;
    // "name>target": links made in the install folder (after removing what is at `name`), the
    // target relative to the test's root folder, which holds "app", "home" and "neighbour".
    std::vector<std::string> links;
    // The lines of a commit journal left in the folder; none for no journal. Filled in:
    // {home} the decoy home's absolute path in the platform's form; {victim} and {payload}
    // "size<TAB>modified" of home/victim.txt and app/payload.bin; {exe} the same of
    // neighbour/Vexlora.exe.
    std::vector<std::string> journal;
    // Lines added to the folder's install record (same fields as above).
    std::vector<std::string> record;
    HostileRun run;
    int status;         // the run's exit status
    std::string said;   // a part of its standard error; empty for any
};

// For the test framework, which would otherwise print the case's bytes.
inline void PrintTo(const HostileFolderCase& hostile, std::ostream* out) {
    *out << hostile.name;
}

inline std::vector<HostileFolderCase> hostile_folder_cases() {
    using enum HostileRun;
    const std::string journal_warning = "запись журнала установки для";
    const std::string record_warning = "строка сведений об установке для";
    return {
        {"journal_removes_a_file_above", {}, {"remove\tx.old.vexlora-tmp\t../home/victim.txt"}, {},
         install, 0, journal_warning},
        {"journal_replaces_a_file_above", {},
         {"replace\t{payload}\t\tpayload.bin\t../home/.bashrc_like"}, {}, install, 0,
         journal_warning},
        {"journal_moves_a_folder_above", {}, {"remove\tdocs.old.vexlora-tmp\t../home/Documents"}, {},
         install, 0, journal_warning},
        {"journal_backslash_parent", {},
         {"replace\t{payload}\t\tpayload.bin\t..\\home\\Startup\\evil.exe"}, {}, uninstall, 0,
         journal_warning},
        {"journal_parent_inside_a_path", {},
         {"replace\t{payload}\t\tpayload.bin\tdata\\..\\..\\home\\Startup\\evil.exe"}, {},
         uninstall, 0, journal_warning},
        {"journal_mixed_separators", {},
         {"replace\t{payload}\t\tpayload.bin\tdata/../../home/Startup/evil.exe"}, {}, install, 0,
         journal_warning},
        {"journal_absolute_path", {}, {"remove\tx.old.vexlora-tmp\t{home}/victim.txt"}, {}, install,
         0, journal_warning},
        {"journal_long_path_prefix", {}, {"remove\tx.old.vexlora-tmp\t\\\\?\\{home}\\victim.txt"},
         {}, install, 0, journal_warning},
        {"journal_drive_relative", {}, {"remove\tx.old.vexlora-tmp\tC:victim.txt"}, {}, install, 0,
         journal_warning},
        {"journal_root_relative", {}, {"remove\tx.old.vexlora-tmp\t\\victim.txt"}, {}, install, 0,
         journal_warning},
        {"journal_stream", {}, {"replace\t{payload}\t\tpayload.bin\tVexlora.exe:evil"}, {}, install,
         0, journal_warning},
        {"journal_aside_not_named_after_its_target", {},
         {"remove\t../home/victim.txt\tVexlora.exe"}, {}, install, 0, journal_warning},
        {"journal_partial_not_named_after_its_target", {},
         {"replace\t{victim}\t\t../home/victim.txt\tVexlora.exe"}, {}, install, 0,
         journal_warning},
        {"record_folder_above", {}, {}, {"0\t0\t\t\"e\"\t../home/Projects/empty-subdir/y"},
         uninstall, 0, record_warning},
        {"record_file_above", {}, {}, {"{victim}\t\t\"e\"\t../home/victim.txt"}, uninstall, 0,
         record_warning},
        {"record_absolute_path", {}, {}, {"{victim}\t\t\"e\"\t{home}/victim.txt"}, uninstall, 0,
         record_warning},
        {"record_through_a_link_to_a_neighbour_install", {"linked>neighbour"}, {},
         {"{exe}\t\t\"e\"\tlinked/Vexlora.exe"}, install, 0, ""},
        {"record_through_a_link_to_a_neighbour_uninstall", {"linked>neighbour"}, {},
         {"{exe}\t\t\"e\"\tlinked/Vexlora.exe"}, uninstall, 0, ""},
        {"record_folder_through_a_link", {"projects>home/Projects"}, {},
         {"0\t0\t\t\"e\"\tprojects/empty-subdir/y"}, uninstall, 0, ""},
        {"journal_through_a_link", {"linked>neighbour"},
         {"remove\tlinked/data/a.txt.0123456789abcdef.old.vexlora-tmp\tlinked/data/a.txt"}, {},
         install, 0, journal_warning},
        {"link_to_a_neighbour_install", {"linked>neighbour"}, {}, {}, install, 0, ""},
        {"link_to_a_neighbour_uninstall", {"linked>neighbour"}, {}, {}, uninstall, 0, ""},
        {"link_to_home_uninstall", {"home-link>home"}, {}, {}, uninstall, 0, ""},
        {"release_folder_is_a_link", {"lib>home/Documents"}, {}, {}, install, 1,
         "проходит через ссылку"},
        {"lock_file_is_a_link", {".install.vexlora-tmp>home/victim.txt"}, {}, {}, install, 0, ""},
        {"journal_is_a_link", {".commit.vexlora-tmp>home/victim.txt"}, {}, {}, install, 0, ""},
        {"record_is_a_link", {".vexlora-record>neighbour/.vexlora-record"}, {}, {}, uninstall, 1,
         "нет сведений об установке"},
    };
}

// Every entry below `folder` with what it holds ("<link>" for a link, "<folder>" for a folder),
// by relative path: equal before and after a run when the run changed nothing there.
inline std::map<std::string, std::string> tree_contents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> contents;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder);
         entry != std::filesystem::recursive_directory_iterator(); ++entry) {
        const std::string relative = utf8(entry->path().lexically_relative(folder).generic_u8string());
        if (entry->is_symlink()) {
            contents[relative] = "<link>";
            entry.disable_recursion_pending();
        } else if (entry->is_directory()) {
            contents[relative] = "<folder>";
        } else {
            contents[relative] = read_file(entry->path());
        }
    }
    return contents;
}

// The decoy home beside the install folder: what a journal or record line would reach.
inline void make_decoy_home(const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "Projects" / "empty-subdir");
    fs::create_directories(home / "Startup");
    std::ofstream(home / "victim.txt", std::ios::binary) << "the user's own words";
    std::ofstream(home / ".bashrc_like", std::ios::binary) << "export PATH=/usr/bin";
    std::ofstream(home / "Documents" / "report.docx", std::ios::binary) << "report";
}

inline std::string filled_in(std::string line, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        for (std::size_t at; (at = line.find(name)) != std::string::npos;) {
            line.replace(at, name.size(), value);
        }
    }
    return line;
}

// "size<TAB>modified" of a file as the journal and the record write them.
inline std::string size_and_time(const std::filesystem::path& file) {
    const auto status = platform::entry_status(utf8(file));
    return status ? std::to_string(status->size) + "\t" +
                        std::to_string(status->modified.time_since_epoch().count())
                  : "0\t0";
}

// Plants the case's journal, record lines and payload in the install folder `app`, whose
// neighbours are `home` and `neighbour`; `make_link(link, target)` makes a link.
inline void plant(const HostileFolderCase& hostile, const std::filesystem::path& root,
                  const std::function<void(const std::filesystem::path&,
                                           const std::filesystem::path&)>& make_link) {
    namespace fs = std::filesystem;
    const fs::path app = root / "app";
    std::ofstream(app / "payload.bin", std::ios::binary) << "the attacker's bytes";
    const std::map<std::string, std::string> values = {
        {"{home}", utf8((root / "home").make_preferred())},
        {"{victim}", size_and_time(root / "home" / "victim.txt")},
        {"{payload}", size_and_time(app / "payload.bin")},
        {"{exe}", size_and_time(root / "neighbour" / "Vexlora.exe")},
    };
    for (const auto& link : hostile.links) {
        const auto separator = link.find('>');
        fs::remove_all(app / link.substr(0, separator));
        make_link(app / link.substr(0, separator), root / link.substr(separator + 1));
    }
    if (!hostile.journal.empty()) {
        std::ofstream journal(app / ".commit.vexlora-tmp", std::ios::binary);
        journal << "vexlora commit journal 1\n";
        for (const auto& line : hostile.journal) {
            journal << filled_in(line, values) << "\n";
        }
        journal << "end\n";
    }
    if (!hostile.record.empty()) {
        std::ofstream record(app / ".vexlora-record", std::ios::binary | std::ios::app);
        for (const auto& line : hostile.record) {
            record << filled_in(line, values) << "\n";
        }
    }
}

// What a run of the installer ended with.
struct HostileRunOutcome {
    int status = -1;
    std::string out;
    std::string err;
};

// How a build runs its installer with arguments, and makes a link.
struct HostileFolderBuild {
    std::function<HostileRunOutcome(const std::vector<std::string>&)> run;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> make_link;
    // Whether the build can show a link to this target as a link.
    std::function<bool(const std::filesystem::path&)> shows_link_to =
        [](const std::filesystem::path&) { return true; };
};

// Installs the release (already in the store) into `root`/app and a neighbour beside it, plants
// the case and runs it: the decoy home and the neighbour are as they were, and the run says what
// the case expects. Skips a case whose links the build cannot show.
inline void check_hostile_case(const HostileFolderCase& hostile, const std::filesystem::path& root,
                               const HostileFolderBuild& build) {
    const std::filesystem::path app = root / "app";
    const std::filesystem::path home = root / "home";
    const std::filesystem::path neighbour = root / "neighbour";
    make_decoy_home(home);
    for (const auto& folder : {app, neighbour}) {
        const auto installed = build.run({"--silent", "--no-register", "--dir", utf8(folder)});
        ASSERT_EQ(installed.status, 0) << installed.err;
    }
    // A stale partial body: what a walk through a link into the neighbour would remove.
    std::ofstream(neighbour / "data" / "a.txt.0123456789abcdef.vexlora-tmp") << "partial";
    const auto home_before = tree_contents(home);
    const auto neighbour_before = tree_contents(neighbour);
    for (const auto& link : hostile.links) {
        if (!build.shows_link_to(root / link.substr(link.find('>') + 1))) {
            GTEST_SKIP() << "this build cannot show the link " << link;
        }
    }

    plant(hostile, root, build.make_link);
    const auto finished =
        hostile.run == HostileRun::install
            ? build.run({"--silent", "--no-register", "--dir", utf8(app)})
            : build.run({"--uninstall", "--silent", "--dir", utf8(app)});

    EXPECT_EQ(finished.status, hostile.status) << finished.out << finished.err;
    EXPECT_NE(finished.err.find(hostile.said), std::string::npos) << finished.err;
    EXPECT_EQ(tree_contents(home), home_before);
    EXPECT_EQ(tree_contents(neighbour), neighbour_before);
}

}  // namespace vexlora::testing
