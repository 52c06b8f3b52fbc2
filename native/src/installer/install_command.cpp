#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "desktop/desktop.h"
#include "installer/commit.h"
#include "installer/content_check.h"
#include "installer/download.h"
#include "installer/install_record.h"
#include "installer/installer.h"
#include "installer/inventory.h"
#include "installer/messages.h"
#include "installer/progress.h"
#include "installer/uninstall.h"
#include "installer/release_listing.h"
#include "installer/signed_release.h"
#include "installer/work_files.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "release/manifest.h"
#include "storage/http.h"

namespace vexlora::installer {

namespace {

constexpr const char* kShortcutName = "Vexlora";


// Removes the work files that no download of this run continues: partial bodies of other
// versions or of objects no longer in the release, and the parts' work files of downloads that
// this run fetches in one stream, with their partial bodies, whose parts may not stand in order.
// The lock file stays: this run holds it.
void remove_stale_work_files(const std::string& install_path, const FolderScan& scan,
                             const std::vector<SelectedFile>& downloads, std::uint64_t parts_from) {
    std::unordered_set<std::string> continued = {platform::path_identity(lock_file_path(""))};
    std::vector<std::pair<std::string, std::string>> parts_files;  // with their partial bodies
    for (const auto& file : downloads) {
        const std::string& path = file.relative_path;
        const std::string version = version_tag(file.entry);
        const std::int64_t size = file.entry.size;
        continued.insert(platform::path_identity(partial_file_path(path, version, size)));
        if (size >= 0 && static_cast<std::uint64_t>(size) >= parts_from) {
            continued.insert(platform::path_identity(parts_file_path(path, version, size)));
        } else {
            parts_files.emplace_back(parts_file_path(path, version, size),
                                     partial_file_path(path, version, size));
        }
    }
    const std::unordered_set<std::string> present = [&] {
        std::unordered_set<std::string> identities;
        for (const auto& work_file : scan.work_files) {
            identities.insert(platform::path_identity(work_file));
        }
        return identities;
    }();
    for (const auto& [parts, partial] : parts_files) {
        if (present.contains(platform::path_identity(parts))) {
            continued.erase(platform::path_identity(partial));
        }
    }
    // A link named like a partial body is never continued through: it goes like a stale one.
    for (const auto& link : scan.links) {
        continued.erase(platform::path_identity(link));
    }
    for (const auto& work_file : scan.work_files) {
        if (!continued.contains(platform::path_identity(work_file))) {
            // One that cannot be removed costs only its space: it is never counted as installed.
            static_cast<void>(platform::remove_file(platform::join_path(install_path, work_file)));
        }
    }
}

// The size from which files are fetched in parts, in bytes.
std::expected<std::uint64_t, std::string> parts_from(const StorageSettings& settings) {
    if (settings.parts_from_mib.empty()) {
        return kPartsFromMib * 1024 * 1024;
    }
    std::uint64_t mib = 0;
    const auto& text = settings.parts_from_mib;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mib);
    if (error != std::errc() || end != text.data() + text.size() || mib == 0 ||
        mib > (std::uint64_t{1} << 40)) {
        return std::unexpected(fmt::format(fmt::runtime(messages::kBadPartsFrom), text));
    }
    return mib * 1024 * 1024;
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
        case PathFault::Reason::record_name:
            return messages::kKeyRecordName;
    }
    return {};
}

// Whether the installed file at `path` holds the object's bytes, by the MD5 that its ETag is.
bool holds_object_bytes(const std::string& path, const ReleaseEntry& object) {
    const auto md5 = available_content_checks(storage::ObjectHead{}, object.etag).md5;
    if (!md5) {
        return false;
    }
    auto digest = ContentDigest::start(*md5);
    if (!digest || !platform::read_file_start(path, static_cast<std::uint64_t>(object.size),
                                              [&](std::string_view bytes) { digest->update(bytes); })) {
        return false;
    }
    return std::move(*digest).matches().value_or(false);
}

// Moves the downloads whose installed file proves to hold the object's bytes already (a
// republished release without a record of it) from the downloads to the restamps.
void keep_identical_files(const std::string& install_path, Selection& selection) {
    std::erase_if(selection.downloads, [&](const SelectedFile& file) {
        if (!file.may_be_identical ||
            !holds_object_bytes(platform::join_path(install_path, file.relative_path), file.entry)) {
            return false;
        }
        selection.restamps.push_back(file);
        return true;
    });
}

// The installed files the release no longer has that the record shows as installed by us and
// unchanged since.
std::vector<std::string> dropped_files(const InstallRecord& record, const Selection& selection,
                                       const LocalInventory& inventory) {
    std::vector<std::string> dropped;
    if (selection.recorded_release_files == record.by_identity.size()) {
        return dropped;  // the release still has every recorded file
    }
    std::unordered_set<std::string> released;
    for (const auto& file : selection.release_files) {
        released.insert(platform::path_identity(file.relative_path));
    }
    for (const auto& recorded : record.files) {
        std::string identity = platform::path_identity(recorded.path);
        if (released.contains(identity)) {
            continue;
        }
        if (const auto local = inventory.find(identity);
            local != inventory.end() && is_unchanged_since(recorded, local->second)) {
            dropped.push_back(recorded.path);
        }
    }
    return dropped;
}

// The record of the folder after this run: each file of the release as it now is. A file changed
// since an earlier record keeps that record's line, so that it never counts as unchanged.
InstallRecordText record_after_run(
    const Selection& selection, const LocalInventory& inventory, const InstallRecord& record,
    std::string_view record_text,
    const std::unordered_map<std::string, platform::EntryStatus>& placed,
    const std::unordered_map<std::string, platform::FileTime>& restamped,
    std::optional<std::uint64_t> release_serial) {
    InstallRecordText after(record_text);
    const auto add = [&](const SelectedFile& file, std::uint64_t size, platform::FileTime given) {
        after.add(file.relative_path, size, version_tag(file.entry), file.entry.last_modified, given);
    };
    for (const auto& file : selection.release_files) {
        if (const auto moved = placed.find(file.relative_path); moved != placed.end()) {
            add(file, moved->second.size, moved->second.modified);
            continue;
        }
        const std::string identity = platform::path_identity(file.relative_path);
        const auto local = inventory.find(identity);
        if (local == inventory.end()) {
            continue;
        }
        const auto stamped = restamped.find(file.relative_path);
        if (stamped != restamped.end()) {
            add(file, local->second.size, stamped->second);
        } else if (const RecordedFile* earlier = record.find(identity);
                   earlier != nullptr && !is_unchanged_since(*earlier, local->second)) {
            after.add(*earlier);
        } else {
            add(file, local->second.size, local->second.modified);
        }
    }
    if (release_serial) {
        after.add_release_serial(*release_serial);
    }
    return after;
}

// Moves the received files into place, removes the files the release dropped and gives the
// restamped files their new times, in one commit that puts the folder's new record in place as
// its last step, so that the record matches the files whether the commit ends or is undone.
// The bytes of the installed files, as recorded.
std::expected<std::uint64_t, std::string> commit_and_record(const InstallServices& services,
                                                            const std::string& install_path,
                                                            const Selection& selection,
                                                            const FolderScan& scan,
                                                            const InstallRecord& record,
                                                            const std::string& record_text,
                                                            std::optional<std::uint64_t> release_serial) {
    CommitPlan plan;
    // A received file keeps its size and time when it moves into place.
    std::unordered_map<std::string, platform::EntryStatus> placed;
    for (std::size_t index = 0; index < selection.downloads.size(); ++index) {
        const auto& file = selection.downloads[index];
        std::string partial =
            partial_file_path(file.relative_path, version_tag(file.entry), file.entry.size);
        if (const auto received = received_file(platform::join_path(install_path, partial))) {
            placed.emplace(file.relative_path, *received);
        }
        plan.replacements.push_back({file.relative_path, std::move(partial), index + 1});
    }
    plan.removals = dropped_files(record, selection, scan.files);
    std::unordered_map<std::string, platform::FileTime> restamped;
    for (const auto& file : selection.restamps) {
        if (file.entry.last_modified) {
            const platform::FileTime time(*file.entry.last_modified);
            plan.restamps.push_back({file.relative_path, time});
            restamped.emplace(file.relative_path, time);
        }
    }
    const auto after = record_after_run(selection, scan.files, record, record_text, placed,
                                        restamped, release_serial);
    // An unchanged folder leaves its record as it is.
    plan.record_text = after.changed_text();
    if (!plan.replacements.empty() || !plan.removals.empty() || !plan.restamps.empty()) {
        if (auto committed = commit_files(install_path, plan); !committed) {
            return std::unexpected(committed.error());
        }
    } else if (plan.record_text) {
        if (auto written = write_install_record(install_path, *plan.record_text); !written) {
            return std::unexpected(fmt::format(fmt::runtime(messages::kCannotWriteRecord),
                                               install_record_path(install_path),
                                               written.error().text()));
        }
    }
    if (!plan.removals.empty()) {
        fmt::print(services.out, fmt::runtime(messages::kTraceRemoved), plan.removals.size());
        std::fflush(services.out);
    }
    return after.total_size();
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

// Fails, naming the file and the link, when a link lies on the way to a file this run would
// write: a link inside the folder is never written through, and replacing it would move where the
// user chose to keep those files.
std::expected<void, std::string> check_no_link_on_the_way(const std::string& install_path,
                                                          const std::vector<SelectedFile>& downloads,
                                                          const FolderScan& scan) {
    if (scan.links.empty()) {
        return {};
    }
    for (const auto& file : downloads) {
        const auto parent = platform::parent_folder(file.relative_path);
        if (!parent) {
            continue;
        }
        if (const auto link = link_on_path(install_path, *parent)) {
            return std::unexpected(fmt::format(
                fmt::runtime(messages::kPathThroughLink),
                platform::join_path(install_path, file.relative_path),
                platform::join_path(install_path, *link)));
        }
    }
    return {};
}

// Fails before anything is fetched when the volume cannot hold what the downloads still write: a
// changed file needs its whole new size beside the old one until the commit, less what its
// partial file holds already; a small margin is kept for the record and the journal.
std::expected<void, std::string> check_free_space(const std::string& install_path,
                                                  const std::vector<SelectedFile>& downloads,
                                                  std::uint64_t parts_from) {
    constexpr std::uint64_t kMargin = 64 * 1024;
    std::uint64_t needed = kMargin;
    for (const auto& file : downloads) {
        const FilePlan plan =
            plan_file(platform::join_path(install_path, file.relative_path), file.entry, parts_from);
        std::uint64_t held = plan.kept;
        for (const auto part : plan.parts_held) {
            held += part;
        }
        needed += plan.size - std::min(held, plan.size);
    }
    const auto available = platform::free_space(install_path);
    if (!available || *available >= needed) {
        return {};
    }
    constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;
    return std::unexpected(fmt::format(fmt::runtime(messages::kNotEnoughSpace), install_path,
                                       static_cast<double>(needed) / kBytesPerMegabyte,
                                       static_cast<double>(*available) / kBytesPerMegabyte));
}

// Starts the tasks of each file's transfers and waits for all of them; the first failure in list
// order wins.
std::expected<void, std::string> download_all(const InstallServices& services,
                                              const std::string& install_path,
                                              const std::vector<SelectedFile>& downloads,
                                              std::shared_ptr<const storage::Client> client,
                                              const std::string& bucket,
                                              std::uint64_t parts_from) {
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
        plans.push_back(
            plan_file(platform::join_path(install_path, file.relative_path), file.entry, parts_from));
        total_bytes += plans.back().size;
        present_bytes += plans.back().kept;
    }
    const TransferReporting reporting{
        services.progress,
        std::make_shared<TransferTable>(downloads.size(), total_bytes, present_bytes)};

    // A transfer that waits for the store sends nothing of its own; these tell the page meanwhile.
    const WaitingReports waiting_reports(reporting);
    // Files of a release share few folders: each is made once, the first time a file needs it.
    std::unordered_set<std::string> folders_made = {install_path};
    std::vector<tasks::JoinHandle<std::expected<void, std::string>>> handles;
    std::vector<std::size_t> positions;  // of each task's file in the list, from 1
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
                        bucket,
                        client,
                        transfer_permits,
                        reporting,
                        services.err,
                        services.settings.store_wait};
        for (auto& task : download_tasks(std::move(job))) {
            handles.push_back(services.runtime->spawn(std::move(task)));
            positions.push_back(index + 1);
        }
    }

    const auto outcomes = tasks::join_all(handles);
    for (std::size_t task = 0; task < outcomes.size(); ++task) {
        const auto& outcome = outcomes[task];
        const std::size_t position = positions[task];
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

// Hashes the installed program as it now is: the one Launch may start is the one whose bytes
// this run has seen to be the release's, not one that a record in the folder vouches for.
std::expected<void, std::string> check_signed_program(const InstallServices& services,
                                                      const std::string& install_path,
                                                      const Selection& selection) {
    if (!selection.app_path) {
        return {};
    }
    const auto listed = std::ranges::find_if(selection.release_files, [&](const SelectedFile& file) {
        return platform::join_path(install_path, file.relative_path) == *selection.app_path;
    });
    if (listed == selection.release_files.end()) {
        return {};
    }
    const auto size = static_cast<std::uint64_t>(listed->entry.size);
    if (file_sha256(*selection.app_path, size) != listed->entry.sha256) {
        return std::unexpected(
            fmt::format(messages::kInstalledProgramDiffers, *selection.app_path));
    }
    if (services.launch_guard) {
        services.launch_guard->allow(*selection.app_path, listed->entry.sha256, size);
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> install_application(const InstallServices& services,
                                                            const std::string& folder) {
    // Relative to where the process started: a shortcut and a later run need the whole path.
    const std::string install_path = platform::absolute_path(folder);
    auto& progress = *services.progress;
    const auto& settings = services.settings;

    progress.report(ProgressPayload::stage(5, messages::kInitialisingClient));
    // A build with release keys installs only what a manifest they sign lists, and never lists.
    std::vector<release::PublicKey> keys;
    std::optional<ManifestSource> source;
    if (has_release_keys(services.release_public_keys)) {
        auto parsed = release::parse_public_keys(services.release_public_keys);
        if (!parsed) {
            return std::unexpected(fmt::format(messages::kBadReleaseKeys, parsed.error()));
        }
        keys = std::move(*parsed);
        source = settings.release_url.empty()
                     ? std::optional(ManifestSource{settings.endpoint_url, settings.bucket,
                                                    settings.manifest_key})
                     : origin_source(settings.release_url);
        if (!source) {
            return std::unexpected(fmt::format(messages::kBadReleaseUrl, settings.release_url));
        }
    }
    auto config = storage_client_config(services.settings, services.err);
    if (!config) {
        return std::unexpected(config.error());
    }
    if (source && !settings.release_url.empty()) {
        // A plain origin gets plain requests: nothing signed, no credentials sent anywhere else.
        config->endpoint_url = source->endpoint;
        config->addressing = storage::Addressing::origin;
        config->credentials.reset();
    }
    const auto client = std::make_shared<const storage::Client>(std::move(*config));
    const auto parts_from_bytes = parts_from(settings);
    if (!parts_from_bytes) {
        return std::unexpected(parts_from_bytes.error());
    }
    const std::string& bucket = source ? source->bucket : settings.bucket;

    progress.report(ProgressPayload::stage(10, messages::kConnecting));
    const bool folder_existed = platform::entry_status(install_path).has_value();
    if (const auto created = platform::create_protected_folders(install_path); !created) {
        return std::unexpected(fmt::format(fmt::runtime(messages::kCannotCreateInstallFolder),
                                           created.error().text()));
    }
    // A folder that others may write to is the user's choice, but what it holds can be changed
    // behind the installer's back.
    if (folder_existed && platform::others_may_write(install_path)) {
        fmt::print(services.err, fmt::runtime(messages::kOthersMayWriteWarning), install_path);
        std::fflush(services.err);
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

    // A commit that an earlier run could not end is finished or undone before anything is
    // compared, so that this run starts from one whole release.
    if (!read_only) {
        const auto recovered = recover_interrupted_commit(install_path);
        if (!recovered) {
            return std::unexpected(recovered.error());
        }
        print_skipped_entries(services.err, *recovered);
        if (recovered->recovery != Recovery::nothing_to_do) {
            fmt::print(services.out, fmt::runtime(recovered->recovery == Recovery::finished
                                                       ? messages::kTraceCommitFinished
                                                       : messages::kTraceCommitUndone));
            std::fflush(services.out);
        }
    }

    const std::string record_text = read_install_record_text(install_path);
    const InstallRecord record = parse_install_record(record_text).value_or(InstallRecord{});
    print_dropped_lines(services.err, record);

    progress.report(ProgressPayload::stage(15, messages::kListing));
    std::optional<TrustedRelease> trusted;
    std::vector<ReleaseEntry> entries;
    if (source) {
        auto fetched = fetch_trusted_release(
            *client, *source, keys, installed_serial(record, services.state_folder, install_path),
            services.state_folder, services.out);
        if (!fetched) {
            return std::unexpected(fetched.error());
        }
        trusted = std::move(*fetched);
    } else {
        auto listed =
            list_release(*client, settings.bucket, settings.release_prefix, services.out);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        entries = std::move(*listed);
    }
    const std::size_t found = trusted ? trusted->manifest.files.size() : entries.size();
    if (found == 0) {
        return std::unexpected(messages::kNothingToInstall);
    }

    progress.report(
        ProgressPayload::stage(18, fmt::format(fmt::runtime(messages::kFound), found)));
    const FolderScan scan = scan_local_files(install_path);
    for (const auto& unread : scan.unread) {
        fmt::print(services.err, fmt::runtime(messages::kUnreadFolderWarning),
                   unread.relative_path.empty()
                       ? install_path
                       : platform::join_path(install_path, unread.relative_path),
                   unread.error.text());
    }
    Selection selection;
    if (trusted) {
        auto selected = select_signed_files(*trusted, *source, scan.files, record, install_path);
        if (!selected) {
            return std::unexpected(selected.error());
        }
        selection = std::move(*selected);
    } else {
        selection = select_files(std::move(entries), scan.files, record, settings.release_prefix,
                                 install_path);
        print_passed_over_keys(services.err, selection);
        keep_identical_files(install_path, selection);
    }
    if (read_only && !selection.downloads.empty()) {
        return std::unexpected(
            fmt::format(fmt::runtime(messages::kCannotLockFolder), lock.error().text()));
    }
    if (!read_only) {
        remove_stale_work_files(install_path, scan, selection.downloads, *parts_from_bytes);
    }

    if (auto checked = check_no_link_on_the_way(install_path, selection.downloads, scan);
        !checked) {
        return std::unexpected(checked.error());
    }

    if (auto space = check_free_space(install_path, selection.downloads, *parts_from_bytes);
        !space) {
        return std::unexpected(space.error());
    }

    if (selection.downloads.empty()) {
        progress.report(ProgressPayload::stage(90, messages::kUpToDate));
    } else if (const auto downloaded =
                   download_all(services, install_path, selection.downloads, client, bucket,
                                *parts_from_bytes);
               !downloaded) {
        return std::unexpected(downloaded.error());
    }

    // A folder the user may only read is up to date here: nothing is moved, stamped or recorded.
    std::uint64_t installed_bytes = record.total_size();
    if (!read_only) {
        auto committed = commit_and_record(
            services, install_path, selection, scan, record, record_text,
            trusted ? std::optional(trusted->manifest.serial) : std::nullopt);
        if (!committed) {
            return std::unexpected(committed.error());
        }
        installed_bytes = *committed;
    }
    if (trusted) {
        remember_serial(services.state_folder, install_path, trusted->manifest.serial);
        if (auto checked = check_signed_program(services, install_path, selection); !checked) {
            return std::unexpected(checked.error());
        }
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

    if (services.register_app) {
        register_installation(install_path, selection.app_path, installed_bytes, services.err);
    }

    auto finished = ProgressPayload::stage(100, messages::kFinished);
    finished.shortcut = shortcut_outcome;
    progress.report(finished);
    return fmt::format(fmt::runtime(messages::kResult), selection.downloads.size(), app_path);
}

}  // namespace vexlora::installer
