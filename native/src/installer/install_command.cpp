#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "desktop/desktop.h"
#include "installer/download.h"
#include "installer/installer.h"
#include "installer/inventory.h"
#include "installer/messages.h"
#include "installer/progress.h"
#include "installer/release_listing.h"
#include "installer/work_files.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "storage/http.h"

namespace vexlora::installer {

namespace {

constexpr const char* kShortcutName = "Vexlora";

// Fails, before anything is sent, on a setting that cannot be used as given.
std::expected<storage::ClientConfig, std::string> client_config(const InstallServices& services) {
    const StorageSettings& settings = services.settings;
    storage::ClientConfig config;
    config.endpoint_url = settings.endpoint_url;
    config.region = settings.region;
    config.idle_timeout = settings.idle_timeout;
    if (!settings.access_key_id.empty() || !settings.secret_access_key.empty()) {
        config.credentials =
            storage::Credentials{settings.access_key_id, settings.secret_access_key};
    }
    if (settings.addressing == "path") {
        config.addressing = storage::Addressing::path;
    } else if (settings.addressing != "virtual") {
        return std::unexpected(
            fmt::format(fmt::runtime(messages::kBadAddressing), settings.addressing));
    }
    if (!settings.ca_file.empty()) {
        auto authorities = storage::http::read_authorities(settings.ca_file);
        if (!authorities) {
            return std::unexpected(fmt::format(fmt::runtime(messages::kBadCaFile), settings.ca_file,
                                               authorities.error()));
        }
        config.extra_authorities = std::move(*authorities);
    }
    config.on_connection_failure = [err = services.err](std::string_view cause) {
        fmt::print(err, fmt::runtime(messages::kTraceConnectionFailure), cause);
        std::fflush(err);
    };
    return config;
}

// Removes the work files that no download of this run continues: partial bodies of other
// versions or of objects no longer in the release. The lock file stays: this run holds it.
void remove_stale_work_files(const std::string& install_path, const FolderScan& scan,
                             const std::vector<SelectedFile>& downloads) {
    std::unordered_set<std::string> continued = {platform::path_identity(lock_file_path(""))};
    for (const auto& file : downloads) {
        continued.insert(platform::path_identity(
            partial_file_path(file.relative_path, file.entry.etag, file.entry.size)));
    }
    for (const auto& work_file : scan.work_files) {
        if (!continued.contains(platform::path_identity(work_file))) {
            // One that cannot be removed costs only its space: it is never counted as installed.
            static_cast<void>(platform::remove_file(platform::join_path(install_path, work_file)));
        }
    }
}

// A key as a console can show it: control characters, which would not show or would act on the
// console, become "?".
std::string printable(std::string_view text) {
    std::string shown = platform::replace_invalid_utf8(text);
    std::ranges::replace_if(
        shown, [](char c) { return static_cast<unsigned char>(c) < 32; }, '?');
    return shown;
}

std::string describe(const PathFault& fault) {
    switch (fault.reason) {
        case PathFault::Reason::leaves_folder:
            return messages::kKeyLeavesFolder;
        case PathFault::Reason::reserved_name:
            return fmt::format(fmt::runtime(messages::kKeyReservedName), printable(fault.part));
        case PathFault::Reason::trailing_dot_or_space:
            return fmt::format(fmt::runtime(messages::kKeyTrailingDotOrSpace),
                               printable(fault.part));
        case PathFault::Reason::forbidden_character: {
            const auto code = static_cast<unsigned char>(fault.character);
            const std::string character =
                code < 32 ? fmt::format("U+{:04X}", code) : std::string(1, fault.character);
            return fmt::format(fmt::runtime(messages::kKeyForbiddenCharacter),
                               printable(fault.part), character);
        }
        case PathFault::Reason::work_file_name:
            return messages::kKeyWorkFileName;
    }
    return {};
}

// Names each key the selection passed over, and why, so that a run that succeeds says which
// files of the release it did not install.
void print_passed_over_keys(std::FILE* err, const Selection& selection) {
    for (const auto& passed_over : selection.passed_over_keys) {
        fmt::print(err, fmt::runtime(messages::kSkippedKeyWarning), printable(passed_over.key),
                   describe(passed_over.fault));
    }
    for (const auto& keys : selection.same_file_keys) {
        fmt::print(err, fmt::runtime(messages::kSameFileWarning), keys.installed_key,
                   keys.passed_over_key);
    }
    std::fflush(err);
}

// Starts one task per file and waits for all of them; the first failure in list order wins.
std::expected<void, std::string> download_all(const InstallServices& services,
                                              const std::string& install_path,
                                              const std::vector<SelectedFile>& downloads,
                                              std::shared_ptr<const storage::Client> client) {
    auto announcement =
        ProgressPayload::stage(20, fmt::format(fmt::runtime(messages::kDownloadingCount),
                                               downloads.size(), unsigned{kParallelTransfers}));
    announcement.files_to_download = downloads.size();
    services.progress->report(announcement);
    const auto transfer_permits = std::make_shared<tasks::Semaphore>(kParallelTransfers);
    std::vector<FilePlan> plans;
    plans.reserve(downloads.size());
    std::uint64_t total_bytes = 0;
    std::uint64_t present_bytes = 0;
    for (const auto& file : downloads) {
        plans.push_back(plan_file(platform::join_path(install_path, file.relative_path), file.entry));
        total_bytes += plans.back().size;
        present_bytes += plans.back().kept;
    }
    const TransferReporting reporting{
        services.progress,
        std::make_shared<TransferTable>(downloads.size(), total_bytes, present_bytes)};

    // Files of a release share few folders: each is made once, the first time a file needs it.
    std::unordered_set<std::string> folders_made = {install_path};
    std::vector<tasks::JoinHandle<std::expected<void, std::string>>> handles;
    handles.reserve(downloads.size());
    for (std::size_t index = 0; index < downloads.size(); ++index) {
        const auto& file = downloads[index];
        if (auto parent = platform::parent_folder(plans[index].target_path);
            parent && !parent->empty() && !folders_made.contains(*parent)) {
            if (const auto created = platform::create_folders(*parent); !created) {
                // The downloads already started write into the folder and report to the page:
                // they end before the answer does.
                static_cast<void>(tasks::join_all(handles));
                return std::unexpected(fmt::format(fmt::runtime(messages::kCannotCreateFolder),
                                                   *parent, created.error().text()));
            }
            // create_folders made the folders above it too, where they were missing.
            for (std::optional<std::string> folder = std::move(parent);
                 folder && !folder->empty() && !folders_made.contains(*folder);) {
                auto above = platform::parent_folder(*folder);
                folders_made.insert(std::move(*folder));
                folder = std::move(above);
            }
        }
        DownloadJob job{file.relative_path,
                        file.entry,
                        std::move(plans[index]),
                        services.settings.bucket,
                        client,
                        transfer_permits,
                        reporting,
                        services.err};
        handles.push_back(
            services.runtime->spawn([job = std::move(job)] { return download_task(job); }));
    }

    const auto outcomes = tasks::join_all(handles);
    for (std::size_t position = 1; position <= outcomes.size(); ++position) {
        const auto& outcome = outcomes[position - 1];
        if (!outcome) {
            return std::unexpected(fmt::format(fmt::runtime(messages::kFileTaskFailed), position,
                                               outcome.error().description()));
        }
        if (!*outcome) {
            return std::unexpected(
                fmt::format(fmt::runtime(messages::kFileFailed), position, outcome->error()));
        }
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> install_application(const InstallServices& services,
                                                            const std::string& install_path) {
    auto& progress = *services.progress;
    const auto& settings = services.settings;

    progress.report(ProgressPayload::stage(5, messages::kInitialisingClient));
    auto config = client_config(services);
    if (!config) {
        return std::unexpected(config.error());
    }
    const auto client = std::make_shared<const storage::Client>(std::move(*config));

    progress.report(ProgressPayload::stage(10, messages::kConnecting));
    if (const auto created = platform::create_folders(install_path); !created) {
        return std::unexpected(fmt::format(fmt::runtime(messages::kCannotCreateInstallFolder),
                                           created.error().text()));
    }

    // Held until the call returns: a second installer into the same folder would replace and
    // remove the same files. A folder the user may only read can still be up to date; without
    // the lock the run writes nothing there.
    const auto lock = platform::FileLock::try_acquire(lock_file_path(install_path));
    const bool read_only = !lock && lock.error().is_access_denied();
    if (!lock && !read_only) {
        return std::unexpected(
            fmt::format(fmt::runtime(messages::kCannotLockFolder), lock.error().text()));
    }
    if (lock && !*lock) {
        return std::unexpected(
            fmt::format(fmt::runtime(messages::kInstallationRunning), install_path));
    }

    progress.report(ProgressPayload::stage(15, messages::kListing));
    const auto entries =
        list_release(*client, settings.bucket, settings.release_prefix, services.out);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    if (entries->empty()) {
        return std::unexpected(messages::kNothingToInstall);
    }

    progress.report(
        ProgressPayload::stage(18, fmt::format(fmt::runtime(messages::kFound), entries->size())));
    const FolderScan scan = scan_local_files(install_path);
    for (const auto& unread : scan.unread) {
        fmt::print(services.err, fmt::runtime(messages::kUnreadFolderWarning),
                   unread.relative_path.empty()
                       ? install_path
                       : platform::join_path(install_path, unread.relative_path),
                   unread.error.text());
    }
    const Selection selection =
        select_files(*entries, scan.files, settings.release_prefix, install_path);
    print_passed_over_keys(services.err, selection);
    if (read_only && !selection.downloads.empty()) {
        return std::unexpected(
            fmt::format(fmt::runtime(messages::kCannotLockFolder), lock.error().text()));
    }
    if (!read_only) {
        remove_stale_work_files(install_path, scan, selection.downloads);
    }

    if (selection.downloads.empty()) {
        progress.report(ProgressPayload::stage(90, messages::kUpToDate));
    } else if (const auto downloaded =
                   download_all(services, install_path, selection.downloads, client);
               !downloaded) {
        return std::unexpected(downloaded.error());
    }

    progress.report(ProgressPayload::stage(95, messages::kCreatingShortcut));
    const std::string app_path = platform::replace_invalid_utf8(selection.app_path.value_or(""));
    auto shortcut_outcome = ShortcutOutcome::not_attempted;
    if (selection.app_path) {
        // Object stores keep no permissions: the downloaded program must be allowed to run.
        if (const auto executable = platform::make_executable(*selection.app_path); !executable) {
            fmt::print(services.err, fmt::runtime(messages::kNotExecutableWarning),
                       executable.error().text());
        }
        const auto shortcut =
            desktop::create_desktop_shortcut(app_path, kShortcutName, services.out);
        shortcut_outcome = shortcut ? ShortcutOutcome::created : ShortcutOutcome::failed;
        if (!shortcut) {
            fmt::print(services.err, fmt::runtime(messages::kShortcutWarning),
                       shortcut.error().text());
            std::fflush(services.err);
        }
    }

    auto finished = ProgressPayload::stage(100, messages::kFinished);
    finished.shortcut = shortcut_outcome;
    progress.report(finished);
    return fmt::format(fmt::runtime(messages::kResult), selection.downloads.size(), app_path);
}

}  // namespace vexlora::installer
