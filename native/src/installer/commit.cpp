#include "installer/commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "installer/install_record.h"
#include "installer/inventory.h"
#include "installer/messages.h"
#include "installer/work_files.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace vexlora::installer {

namespace {

constexpr std::string_view kJournalHeader = "vexlora commit journal 1";
// The last line: a journal without it was cut short before any move began.
constexpr std::string_view kJournalEnd = "end";

// A path of the journal: as written there, relative to the install folder, and as used.
struct JournalPath {
    std::string relative;  // empty for none
    std::string absolute;

    JournalPath() = default;
    JournalPath(const std::string& folder, std::string relative_path)
        : relative(std::move(relative_path)),
          absolute(relative.empty() ? std::string() : platform::join_path(folder, relative)) {}
};

// The size and time of a received file, which stay the same once it is in place.
struct PlacedFile {
    std::uint64_t size = 0;
    platform::FileTime modified{};
};

// One step of the journal.
struct JournalEntry {
    enum class Kind { replace, remove, restamp };
    Kind kind = Kind::replace;
    JournalPath target_path;
    JournalPath aside_path;    // none for a new file
    JournalPath partial_path;  // for a replacement
    PlacedFile placed;         // the received file, as it is once in place
    // For a restamp: the time the file had, and the one it is given.
    platform::FileTime time_before{};
    platform::FileTime time_after{};
    // The absolute paths, which every move uses.
    [[nodiscard]] const std::string& target() const { return target_path.absolute; }
    [[nodiscard]] const std::string& aside() const { return aside_path.absolute; }
    [[nodiscard]] const std::string& partial() const { return partial_path.absolute; }
};

struct Journal {
    std::vector<JournalEntry> entries;
    // Whether the commit puts a new record in place as its last step (from the record's work
    // file, written before the journal).
    bool puts_record = false;
    // The targets of entries that are never acted on: their paths leave the folder, their work
    // files are not the ones the target's name gives, or a link lies on their way.
    std::vector<std::string> skipped_targets;
};

constexpr std::string_view kRecordLine = "record";

// A move that failed: which installed file, and why.
struct MoveFailure {
    std::string target;
    platform::SystemError error;
};

using MoveOutcome = std::expected<void, MoveFailure>;

// Links are never followed: a link at a journal's path is acted on as itself.
bool exists(const std::string& path) {
    return platform::link_status(path).has_value();
}

// Whether `path` holds the received file: its size and the time it was given.
bool holds_received(const std::string& path, const PlacedFile& placed) {
    const auto status = platform::link_status(path);
    return status && status->kind == platform::EntryKind::file && status->size == placed.size &&
           status->modified == placed.modified;
}

std::string format_journal(const Journal& journal) {
    std::string text = fmt::format("{}\n", kJournalHeader);
    for (const auto& entry : journal.entries) {
        if (entry.kind == JournalEntry::Kind::replace) {
            fmt::format_to(std::back_inserter(text), "replace\t{}\t{}\t{}\t{}\t{}\n",
                           entry.placed.size, entry.placed.modified.time_since_epoch().count(),
                           entry.aside_path.relative, entry.partial_path.relative,
                           entry.target_path.relative);
        } else if (entry.kind == JournalEntry::Kind::remove) {
            fmt::format_to(std::back_inserter(text), "remove\t{}\t{}\n", entry.aside_path.relative,
                           entry.target_path.relative);
        } else {
            fmt::format_to(std::back_inserter(text), "restamp\t{}\t{}\t{}\n",
                           entry.time_before.time_since_epoch().count(),
                           entry.time_after.time_since_epoch().count(), entry.target_path.relative);
        }
    }
    if (journal.puts_record) {
        fmt::format_to(std::back_inserter(text), "{}\n", kRecordLine);
    }
    fmt::format_to(std::back_inserter(text), "{}\n", kJournalEnd);
    return text;
}

std::vector<std::string_view> split(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t end = line.find(separator);
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(end + 1);
    }
}

// Whether the installer may act on the entry: its target is a path of the folder's own (the
// files a folder's user can write are never trusted), its work files are the ones that its
// target's name gives, and no link lies on the way to any of them.
bool is_confined(const std::string& folder, const JournalEntry& entry) {
    const std::string& target = entry.target_path.relative;
    if (!is_installable_path(target)) {
        return false;
    }
    const std::string& aside = entry.aside_path.relative;
    if (!aside.empty() && !is_set_aside_file_of(aside, target)) {
        return false;
    }
    if (entry.kind == JournalEntry::Kind::replace &&
        !is_partial_file_of(entry.partial_path.relative, target)) {
        return false;
    }
    const auto parent = platform::parent_folder(target);
    return !parent || !link_on_path(folder, *parent);
}

// Nothing when the text is not a whole journal: one cut short was written before any move.
std::optional<Journal> parse_journal(const std::string& folder, std::string_view text) {
    const auto lines = split(text, '\n');
    if (lines.size() < 3 || lines.front() != kJournalHeader || !lines.back().empty() ||
        lines[lines.size() - 2] != kJournalEnd) {
        return std::nullopt;
    }
    const auto path = [&](std::string_view relative) {
        return JournalPath(folder, std::string(relative));
    };
    Journal journal;
    const auto time = [](std::string_view field) {
        return platform::parse_decimal<std::int64_t>(field).transform(
            [](std::int64_t count) { return platform::FileTime(std::chrono::nanoseconds(count)); });
    };
    for (std::size_t index = 1; index + 2 < lines.size(); ++index) {
        if (lines[index] == kRecordLine) {
            journal.puts_record = true;
            continue;
        }
        const auto fields = split(lines[index], '\t');
        JournalEntry entry;
        if (fields.size() == 6 && fields[0] == "replace") {
            const auto size = platform::parse_decimal<std::uint64_t>(fields[1]);
            const auto modified = platform::parse_decimal<std::int64_t>(fields[2]);
            if (!size || !modified || fields[4].empty() || fields[5].empty()) {
                return std::nullopt;
            }
            entry.placed = {*size, platform::FileTime(std::chrono::nanoseconds(*modified))};
            entry.aside_path = path(fields[3]);
            entry.partial_path = path(fields[4]);
            entry.target_path = path(fields[5]);
        } else if (fields.size() == 3 && fields[0] == "remove" && !fields[1].empty() &&
                   !fields[2].empty()) {
            entry.kind = JournalEntry::Kind::remove;
            entry.aside_path = path(fields[1]);
            entry.target_path = path(fields[2]);
        } else if (fields.size() == 4 && fields[0] == "restamp" && time(fields[1]) &&
                   time(fields[2]) && !fields[3].empty()) {
            entry.kind = JournalEntry::Kind::restamp;
            entry.time_before = *time(fields[1]);
            entry.time_after = *time(fields[2]);
            entry.target_path = path(fields[3]);
        } else {
            return std::nullopt;
        }
        if (is_confined(folder, entry)) {
            journal.entries.push_back(std::move(entry));
        } else {
            journal.skipped_targets.push_back(std::move(entry.target_path.relative));
        }
    }
    return journal;
}

// Written through to the disk, with its name, before the first move: after a power loss the
// next run finds every move that may have happened.
std::expected<void, platform::SystemError> write_journal(const std::string& folder,
                                                         const Journal& journal) {
    auto file = platform::OutputFile::create(journal_path(folder));
    if (!file) {
        return std::unexpected(file.error());
    }
    if (auto written = file->write_all(format_journal(journal)); !written) {
        return written;
    }
    if (auto synced = file->sync(); !synced) {
        return synced;
    }
    if (auto closed = std::move(*file).close(); !closed) {
        return closed;
    }
    return platform::sync_folder(folder);
}

MoveOutcome failed(const std::string& target, const platform::SystemError& error) {
    return std::unexpected(MoveFailure{target, error});
}

// Brings one entry forward. `resuming` an interrupted commit, from whatever state it was left in:
// a received file no longer under its partial name is in place already.
// Gives the file at `path` the time, when it is still a file of its own (never through a link).
MoveOutcome give_time(const JournalEntry& entry, platform::FileTime time) {
    const auto status = platform::link_status(entry.target());
    if (!status || status->kind != platform::EntryKind::file || status->modified == time) {
        return {};
    }
    if (auto timed = platform::set_modification_time(entry.target(), time); !timed) {
        return failed(entry.target(), timed.error());
    }
    return {};
}

MoveOutcome finish_entry(const JournalEntry& entry, bool resuming) {
    if (entry.kind == JournalEntry::Kind::restamp) {
        return give_time(entry, entry.time_after);
    }
    if (entry.kind == JournalEntry::Kind::remove) {
        if (exists(entry.target()) && !exists(entry.aside())) {
            if (auto moved = platform::replace_file(entry.target(), entry.aside()); !moved) {
                return failed(entry.target(), moved.error());
            }
        }
        return {};
    }
    if (resuming && !exists(entry.partial())) {
        return {};
    }
    if (!entry.aside().empty() && !exists(entry.aside()) && exists(entry.target())) {
        if (auto kept = platform::keep_aside(entry.target(), entry.aside()); !kept) {
            return failed(entry.target(), kept.error());
        }
    }
    if (auto moved = platform::replace_file(entry.partial(), entry.target()); !moved) {
        return failed(entry.target(), moved.error());
    }
    return {};
}

// Takes one entry back from whatever state it is in: the installed file where it was, a received
// file under its partial name again.
MoveOutcome undo_entry(const JournalEntry& entry) {
    if (entry.kind == JournalEntry::Kind::restamp) {
        return give_time(entry, entry.time_before);
    }
    if (entry.kind == JournalEntry::Kind::replace && !exists(entry.partial()) &&
        holds_received(entry.target(), entry.placed)) {
        if (auto kept = platform::keep_aside(entry.target(), entry.partial()); !kept) {
            return failed(entry.target(), kept.error());
        }
    }
    if (!entry.aside().empty() && exists(entry.aside())) {
        if (auto restored = platform::replace_file(entry.aside(), entry.target()); !restored) {
            return failed(entry.target(), restored.error());
        }
    } else if (entry.kind == JournalEntry::Kind::replace && entry.aside().empty() &&
               exists(entry.partial()) && holds_received(entry.target(), entry.placed)) {
        // A new file whose received copy is kept under the partial name (a hard link).
        if (auto removed = platform::remove_file(entry.target()); !removed) {
            return failed(entry.target(), removed.error());
        }
    }
    return {};
}

// Undoes every entry, the last moved first; the first failure is kept, the rest still tried. The
// new record, not put in place, goes: the old one is true again.
MoveOutcome undo_all(const std::string& folder, const Journal& journal) {
    MoveOutcome outcome;
    for (auto entry = journal.entries.rbegin(); entry != journal.entries.rend(); ++entry) {
        if (auto undone = undo_entry(*entry); !undone && outcome) {
            outcome = undone;
        }
    }
    if (journal.puts_record && outcome) {
        static_cast<void>(platform::remove_file(pending_install_record_path(folder)));
    }
    return outcome;
}

// Puts the new record in place, once every other step is done; one already in place (the
// process ended after this step) is fine.
MoveOutcome put_record_in_place(const std::string& folder, const Journal& journal) {
    const std::string pending = pending_install_record_path(folder);
    if (!journal.puts_record || !exists(pending)) {
        return {};
    }
    if (auto placed = platform::replace_file(pending, install_record_path(folder)); !placed) {
        return failed(install_record_path(folder), placed.error());
    }
    return {};
}

// Tests stop a commit between its first two moves, to end the process there: the pass waits
// while the file that VEXLORA_TEST_COMMIT_GATE names exists.
void wait_at_test_gate() {
    const auto gate = platform::environment_variable("VEXLORA_TEST_COMMIT_GATE");
    if (!gate) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (exists(*gate) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The folders above `relative` below the install folder, deepest first.
void add_folders_above(const std::string& folder, std::string relative,
                       std::set<std::string, std::greater<>>& folders) {
    for (std::size_t separator; (separator = relative.rfind('/')) != std::string::npos;) {
        relative.resize(separator);
        folders.insert(platform::join_path(folder, relative));
    }
}

// Once every move is done: the kept copies go, then the folders the removals left empty, then
// the journal. What cannot be removed (a running program's old image on Windows) is a work file
// that a later run removes.
void end_commit(const std::string& folder, const Journal& journal) {
    std::set<std::string> synced;
    for (const auto& entry : journal.entries) {
        if (auto parent = platform::parent_folder(entry.target());
            parent && synced.insert(*parent).second) {
            static_cast<void>(platform::sync_folder(*parent));
        }
    }
    std::set<std::string, std::greater<>> emptied;
    for (const auto& entry : journal.entries) {
        if (!entry.aside().empty()) {
            static_cast<void>(platform::remove_file(entry.aside()));
        }
        if (entry.kind == JournalEntry::Kind::remove) {
            add_folders_above(folder, entry.target_path.relative, emptied);
        }
    }
    // Deepest first, so that a folder emptied by removing the one below it goes too.
    for (const auto& emptied_folder : emptied) {
        platform::remove_folder_if_empty(emptied_folder);
    }
    static_cast<void>(platform::remove_file(journal_path(folder)));
}

std::string describe(const MoveFailure& failure) {
    return fmt::format(fmt::runtime(messages::kCannotReplaceFile), failure.target,
                       failure.error.text());
}

}  // namespace

std::optional<platform::EntryStatus> received_file(const std::string& path) {
    return platform::link_status(path);
}

std::expected<void, std::string> commit_files(const std::string& install_folder,
                                              const CommitPlan& plan) {
    Journal journal;
    for (const auto& replacement : plan.replacements) {
        JournalEntry entry;
        entry.target_path = JournalPath(install_folder, replacement.target);
        entry.partial_path = JournalPath(install_folder, replacement.partial);
        if (const auto status = platform::link_status(entry.partial())) {
            entry.placed = {status->size, status->modified};
        }
        if (exists(entry.target())) {
            entry.aside_path = JournalPath(install_folder, set_aside_path(replacement.target));
        }
        journal.entries.push_back(std::move(entry));
    }
    for (const auto& removal : plan.removals) {
        JournalEntry entry;
        entry.kind = JournalEntry::Kind::remove;
        entry.target_path = JournalPath(install_folder, removal);
        entry.aside_path = JournalPath(install_folder, set_aside_path(removal));
        journal.entries.push_back(std::move(entry));
    }
    for (const auto& restamp : plan.restamps) {
        JournalEntry entry;
        entry.kind = JournalEntry::Kind::restamp;
        entry.target_path = JournalPath(install_folder, restamp.target);
        entry.time_before =
            platform::link_status(entry.target()).value_or(platform::EntryStatus{}).modified;
        entry.time_after = restamp.time;
        journal.entries.push_back(std::move(entry));
    }
    // The new record first: a journal that names it finds it whole.
    if (plan.record_text) {
        if (auto written = write_pending_install_record(install_folder, *plan.record_text);
            !written) {
            return std::unexpected(fmt::format(fmt::runtime(messages::kCannotWriteRecord),
                                               install_record_path(install_folder),
                                               written.error().text()));
        }
        journal.puts_record = true;
    }
    if (auto written = write_journal(install_folder, journal); !written) {
        static_cast<void>(platform::remove_file(journal_path(install_folder)));
        static_cast<void>(platform::remove_file(pending_install_record_path(install_folder)));
        return std::unexpected(fmt::format(fmt::runtime(messages::kCannotWriteJournal),
                                           journal_path(install_folder), written.error().text()));
    }
    const auto take_back = [&](std::size_t index,
                               const MoveFailure& failure) -> std::expected<void, std::string> {
        // With the journal kept when not everything could be put back, the next run tries again.
        if (undo_all(install_folder, journal)) {
            static_cast<void>(platform::remove_file(journal_path(install_folder)));
        }
        if (index < plan.replacements.size()) {
            return std::unexpected(fmt::format(fmt::runtime(messages::kFileFailed),
                                               plan.replacements[index].file_number,
                                               describe(failure)));
        }
        return std::unexpected(describe(failure));
    };
    for (std::size_t index = 0; index < journal.entries.size(); ++index) {
        if (index == 1) {
            wait_at_test_gate();
        }
        if (auto moved = finish_entry(journal.entries[index], false); !moved) {
            return take_back(index, moved.error());
        }
    }
    if (auto placed = put_record_in_place(install_folder, journal); !placed) {
        return take_back(journal.entries.size(), placed.error());
    }
    end_commit(install_folder, journal);
    return {};
}

void print_skipped_entries(std::FILE* err, const RecoveryOutcome& outcome) {
    for (const auto& target : outcome.skipped_targets) {
        fmt::print(err, fmt::runtime(messages::kSkippedJournalEntryWarning),
                   platform::debug_quote(target));
    }
    std::fflush(err);
}

std::expected<RecoveryOutcome, std::string> recover_interrupted_commit(
    const std::string& install_folder) {
    const std::string path = journal_path(install_folder);
    // A link in the journal's place is removed, never read through.
    if (const auto status = platform::link_status(path);
        !status || status->kind != platform::EntryKind::file) {
        if (status && status->kind == platform::EntryKind::link) {
            static_cast<void>(platform::remove_file(path));
        }
        return RecoveryOutcome{};
    }
    const auto text = platform::read_file(path);
    if (!text) {
        return RecoveryOutcome{};
    }
    const auto journal = parse_journal(install_folder, *text);
    if (!journal) {
        static_cast<void>(platform::remove_file(path));
        return RecoveryOutcome{};
    }
    RecoveryOutcome outcome{Recovery::nothing_to_do, journal->skipped_targets};
    const bool all_received =
        std::ranges::all_of(journal->entries, [](const JournalEntry& entry) {
            return entry.kind != JournalEntry::Kind::replace ||
                   holds_received(entry.partial(), entry.placed) ||
                   holds_received(entry.target(), entry.placed);
        });
    if (all_received) {
        MoveOutcome finished;
        for (const auto& entry : journal->entries) {
            if (finished = finish_entry(entry, true); !finished) {
                break;
            }
        }
        if (finished) {
            finished = put_record_in_place(install_folder, *journal);
        }
        if (finished) {
            end_commit(install_folder, *journal);
            outcome.recovery = Recovery::finished;
            return outcome;
        }
    }
    if (auto undone = undo_all(install_folder, *journal); !undone) {
        return std::unexpected(describe(undone.error()));
    }
    static_cast<void>(platform::remove_file(path));
    outcome.recovery = Recovery::undone;
    return outcome;
}

}  // namespace vexlora::installer
