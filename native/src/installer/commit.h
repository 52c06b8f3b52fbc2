#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "platform/file_system.h"

// The one step in which a run changes the installed release: every received file moves into
// place and every file the release dropped goes, all or none. A journal in the install folder
// lists the moves before the first one; each installed file that is replaced or removed is kept
// aside until the last move is done, so that a failed move puts back the files moved before it,
// and a run that finds the journal of an interrupted commit finishes or undoes it.
namespace vexlora::installer {

// A received file going into place; paths relative to the install folder.
struct Replacement {
    std::string target;           // the installed file
    std::string partial;          // the received file
    std::size_t file_number = 0;  // the file's number in the run's failure texts, from 1
};

struct CommitPlan {
    std::vector<Replacement> replacements;
    // Installed files (relative paths) the release dropped. The folders above them that the
    // removal leaves empty go too.
    std::vector<std::string> removals;
};

// What a file moved into place is, for the install record.
struct PlacedFile {
    std::uint64_t size = 0;
    platform::FileTime modified{};
};

// Moves every replacement into place and removes every removal, in one pass with a journal.
// Succeeds with the placed files in the plan's order. When a move fails, every file moved before
// it is put back (each received file back to its partial name, ready for the next run) and the
// failure names the file, in the run's replace text.
[[nodiscard]] std::expected<std::vector<PlacedFile>, std::string> commit_files(
    const std::string& install_folder, const CommitPlan& plan);

enum class Recovery { nothing_to_do, finished, undone };

struct RecoveryOutcome {
    Recovery recovery = Recovery::nothing_to_do;
    // The targets (as the journal wrote them) of entries that were not acted on: a path leaving
    // the folder, work files not named after their target, a link on the way.
    std::vector<std::string> skipped_targets;
};

// Warns on `err` of each journal entry the recovery skipped, naming its target.
void print_skipped_entries(std::FILE* err, const RecoveryOutcome& outcome);

// Completes the commit whose journal an interrupted run left: finished when every received file
// is still there (in place or under its partial name), else undone, so that the folder holds
// the old release or the new one, never a mix. A journal that cannot be read is left alone.
// Entries the installer may not act on are skipped, the others finished or undone. Fails,
// keeping the journal for the next run, when a file cannot be moved back or forward.
[[nodiscard]] std::expected<RecoveryOutcome, std::string> recover_interrupted_commit(
    const std::string& install_folder);

}  // namespace vexlora::installer
