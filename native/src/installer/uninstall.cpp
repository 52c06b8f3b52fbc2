#include "installer/uninstall.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "desktop/app_entry.h"
#include "desktop/desktop.h"
#include "installer/commit.h"
#include "installer/install_record.h"
#include "installer/inventory.h"
#include "installer/messages.h"
#include "installer/work_files.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/files_in_use.h"
#include "platform/paths.h"

namespace vexlora::installer {

namespace {

constexpr const char* kShortcutName = "Vexlora";

struct Removal {
    std::vector<std::string> files;  // relative paths, as the record names them
    // The folders of the recorded files that are gone already, for the folders left empty.
    std::vector<std::string> missing_files;
    std::size_t kept_files = 0;
};

// What the record lets go: its files that are unchanged since; every other file stays.
Removal plan_removal(const InstallRecord& record, const FolderScan& scan) {
    Removal removal;
    std::unordered_set<std::string> recorded;
    for (const auto& file : record.files) {
        std::string identity = platform::path_identity(file.path);
        if (const auto local = scan.files.find(identity); local != scan.files.end()) {
            if (is_unchanged_since(file, local->second)) {
                removal.files.push_back(file.path);
            } else {
                ++removal.kept_files;
            }
        } else {
            removal.missing_files.push_back(file.path);
        }
        recorded.insert(std::move(identity));
    }
    removal.kept_files += static_cast<std::size_t>(std::ranges::count_if(
        scan.files, [&](const auto& file) {
            return !recorded.contains(file.first) && !is_install_record(file.first);
        }));
    return removal;
}

// The folders below the install folder that held the files, deepest first.
std::vector<std::string> folders_of(const Removal& removal) {
    std::set<std::string> folders;
    std::vector<std::string> files = removal.files;
    files.insert(files.end(), removal.missing_files.begin(), removal.missing_files.end());
    for (const auto& file : files) {
        for (auto folder = platform::parent_folder(file); folder && !folder->empty();
             folder = platform::parent_folder(*folder)) {
            folders.insert(*folder);
        }
    }
    std::vector<std::string> deepest_first(folders.begin(), folders.end());
    std::ranges::sort(deepest_first, std::ranges::greater{},
                      [](const std::string& folder) { return folder.size(); });
    return deepest_first;
}

void warn(std::FILE* err, std::string_view text) {
    std::fputs(std::string(text).c_str(), err);
    std::fflush(err);
}

// Everything but the folder itself, under the folder's lock.
std::expected<UninstallOutcome, std::string> remove_installation(const std::string& install_path,
                                                                 const ConfirmUninstall& confirm,
                                                                 std::FILE* err) {
    const auto lock = platform::FileLock::try_acquire(lock_file_path(install_path));
    if (!lock) {
        return std::unexpected(
            fmt::format(fmt::runtime(messages::kCannotLockFolder), lock.error().text()));
    }
    if (!*lock) {
        return std::unexpected(
            fmt::format(fmt::runtime(messages::kInstallationRunning), install_path));
    }
    // A commit cut short is ended first, so that the record describes the files in place.
    const auto recovered = recover_interrupted_commit(install_path);
    if (!recovered) {
        return std::unexpected(recovered.error());
    }
    print_skipped_entries(err, *recovered);
    const auto record = parse_install_record(read_install_record_text(install_path));
    if (!record) {
        return std::unexpected(fmt::format(fmt::runtime(messages::kNoInstallRecord), install_path));
    }
    print_dropped_lines(err, *record);
    const FolderScan scan = scan_local_files(install_path);
    const Removal removal = plan_removal(*record, scan);

    std::vector<std::string> paths;
    for (const auto& file : removal.files) {
        paths.push_back(platform::join_path(install_path, file));
    }
    if (const auto in_use = platform::first_file_in_use(paths)) {
        return std::unexpected(fmt::format(
            fmt::runtime(in_use->by_running_program ? messages::kProgramRunning
                                                    : messages::kFileInUse),
            platform::native_separators(in_use->path)));
    }
    if (auto confirmed = confirm(); !confirmed) {
        return std::unexpected(confirmed.error());
    }

    if (const auto shortcut = desktop::remove_desktop_shortcut_into(install_path, kShortcutName);
        !shortcut) {
        warn(err, fmt::format(fmt::runtime(messages::kShortcutNotRemovedWarning),
                              shortcut.error().text()));
    }
    UninstallOutcome outcome{.removed_files = 0, .kept_files = removal.kept_files};
    // The recorded files that could not be removed, and why the first could not.
    std::unordered_set<std::string> left;
    std::optional<std::string> failure;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const auto removed = platform::remove_file(paths[index]);
        if (removed) {
            ++outcome.removed_files;
            continue;
        }
        left.insert(removal.files[index]);
        if (!failure) {
            const std::string shown = platform::native_separators(paths[index]);
            failure = removed.error().is_in_use()
                          ? fmt::format(fmt::runtime(messages::kFileInUse), shown)
                          : fmt::format(fmt::runtime(messages::kFileNotRemoved), shown,
                                        removed.error().text());
        }
    }
    for (const auto& folder : folders_of(removal)) {
        // A folder reached through a link is another one than the record's.
        if (!link_on_path(install_path, folder)) {
            platform::remove_folder_if_empty(platform::join_path(install_path, folder));
        }
    }
    const std::string own_lock = platform::path_identity(lock_file_path(""));
    for (const auto& work_file : scan.work_files) {
        if (platform::path_identity(work_file) != own_lock) {
            static_cast<void>(platform::remove_file(platform::join_path(install_path, work_file)));
        }
    }
    if (failure) {
        // What is left stays an installation, in its record and in the list of installed
        // programs, so that the uninstall can be run again to its end.
        InstallRecordText rest;
        for (const auto& file : record->files) {
            if (left.contains(file.path)) {
                rest.add(file);
            }
        }
        static_cast<void>(write_install_record(install_path, rest.changed_text().value_or("")));
        return std::unexpected(*failure);
    }
    // Without its record the folder is no installation any more: nothing else refers to it.
    static_cast<void>(platform::remove_file(install_record_path(install_path)));
    if (const auto entry = desktop::unregister_app(install_path); !entry) {
        warn(err, fmt::format(fmt::runtime(messages::kEntryNotRemovedWarning),
                              entry.error().text()));
    }
    return outcome;
}

}  // namespace

std::expected<UninstallOutcome, std::string> uninstall_application(const std::string& folder,
                                                                   const ConfirmUninstall& confirm,
                                                                   std::FILE* err) {
    const std::string install_path = platform::absolute_path(folder);
    // Looked at before the lock, whose file would otherwise make a folder that never was one.
    if (!parse_install_record(read_install_record_text(install_path))) {
        return std::unexpected(fmt::format(fmt::runtime(messages::kNoInstallRecord), install_path));
    }
    auto outcome = remove_installation(install_path, confirm, err);
    if (outcome) {
        // Once the lock and its file are gone.
        platform::remove_folder_if_empty(install_path);
    }
    return outcome;
}

std::string uninstall_result(const UninstallOutcome& outcome) {
    return fmt::format(fmt::runtime(messages::kUninstallResult), outcome.removed_files,
                       outcome.kept_files);
}

void register_installation(const std::string& install_path,
                           const std::optional<std::string>& app_path,
                           std::uint64_t installed_bytes, std::FILE* err) {
    constexpr std::uint64_t kKib = 1024;
    const desktop::AppEntry entry{install_path, app_path, (installed_bytes + kKib - 1) / kKib};
    if (const auto registered = desktop::register_app(entry); !registered) {
        warn(err, fmt::format(fmt::runtime(messages::kRegistrationWarning),
                              registered.error().text()));
    }
}

}  // namespace vexlora::installer
