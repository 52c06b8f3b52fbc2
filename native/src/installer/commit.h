#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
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

// An installed file that holds its object's bytes already and only takes the object's time.
struct Restamp {
    std::string target;
    platform::FileTime time{};
};

struct CommitPlan {
    std::vector<Replacement> replacements;
    // Installed files (relative paths) the release dropped. The folders above them that the
    // removal leaves empty go too.
    std::vector<std::string> removals;
    std::vector<Restamp> restamps;
    // The install record of the folder as the commit leaves it, when it changes: written before
    // the first move and put in place as the commit's last step, so that the record is true
    // whether the commit is finished or undone.
    std::optional<std::string> record_text;
};

// What a received file is (its size and time, which a move keeps), for the record; nothing when
// it cannot be examined.
[[nodiscard]] std::optional<platform::EntryStatus> received_file(const std::string& path);

// Moves every replacement into place, removes every removal, gives each restamp its time and puts
// the new record in place, in one pass with a journal. When a step fails, every step before it is
// taken back (each received file back to its partial name, ready for the next run) and the
// failure names the file, in the run's replace text; a record that cannot be written fails the
// run before anything moves.
[[nodiscard]] std::expected<void, std::string> commit_files(const std::string& install_folder,
                                                            const CommitPlan& plan);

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
