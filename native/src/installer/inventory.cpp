#include "installer/inventory.h"

#include <algorithm>
#include <expected>

#include "installer/content_check.h"
#include "installer/work_files.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace vexlora::installer {

namespace {

void walk(const std::string& folder, const std::string& relative_folder, FolderScan& scan) {
    const auto read = platform::for_each_entry(folder, [&](const std::string& name) {
        const std::string path = platform::join_path(folder, name);
        const auto status = platform::link_status(path);
        if (!status) {
            return;
        }
        std::string relative = relative_folder.empty() ? name : relative_folder + "/" + name;
        if (status->kind == platform::EntryKind::link) {
            if (is_work_file(name)) {
                scan.work_files.push_back(relative);
            }
            scan.links.push_back(std::move(relative));
        } else if (status->kind == platform::EntryKind::file) {
            if (is_work_file(name)) {
                scan.work_files.push_back(std::move(relative));
            } else {
                relative = platform::replace_invalid_utf8(relative);
                std::ranges::replace(relative, '\\', '/');
                scan.files.insert_or_assign(platform::path_identity(std::move(relative)),
                                            LocalFile{status->size, status->modified});
            }
        } else if (status->kind == platform::EntryKind::folder) {
            walk(path, relative, scan);
        }
    });
    if (!read) {
        scan.unread.push_back({platform::replace_invalid_utf8(relative_folder), read.error()});
    }
}

// Calls `visit` with each part of a relative path between "/" or "\\" separators, leaving out
// the empty and "." parts, which name no folder of their own.
template <typename Visit>
void for_each_part(std::string_view path, Visit visit) {
    while (!path.empty()) {
        const std::size_t end = path.find_first_of("/\\");
        const std::string_view part = path.substr(0, end);
        if (!part.empty() && part != ".") {
            visit(part);
        }
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    }
}

// Windows opens a device for these names, with any extension and in any case.
bool is_reserved_device_name(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    // "CON .txt" is the console too: spaces before the extension do not count.
    while (stem.ends_with(' ')) {
        stem.pop_back();
    }
    std::ranges::transform(stem, stem.begin(),
                           [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
        return true;
    }
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

// Why a file or folder of this name would not land under this name on every platform, or not
// inside its folder; nothing when it would.
std::optional<PathFault> name_fault(std::string_view name) {
    using Reason = PathFault::Reason;
    // A colon names a drive or a file's stream on Windows: a way out of the folder too.
    if (name == ".." || name.find(':') != std::string_view::npos) {
        return PathFault{Reason::leaves_folder, std::string(name)};
    }
    const auto forbidden = std::ranges::find_if(name, [](char c) {
        return static_cast<unsigned char>(c) < 32 ||
               std::string_view(R"(<>:"|?*)").find(c) != std::string_view::npos;
    });
    if (forbidden != name.end()) {
        return PathFault{Reason::forbidden_character, std::string(name), *forbidden};
    }
    if (name.ends_with('.') || name.ends_with(' ')) {
        return PathFault{Reason::trailing_dot_or_space, std::string(name)};
    }
    if (is_reserved_device_name(name)) {
        return PathFault{Reason::reserved_name, std::string(name)};
    }
    return std::nullopt;
}

std::optional<PathFault> path_fault(std::string_view relative_path) {
    if (relative_path.starts_with('/') || relative_path.starts_with('\\')) {
        return PathFault{PathFault::Reason::leaves_folder, {}};
    }
    std::optional<PathFault> fault;
    for_each_part(relative_path, [&](std::string_view part) {
        if (!fault) {
            fault = name_fault(part);
        }
    });
    return fault;
}

// The path below the install folder at which a key is installed (see release_relative_path), or
// why there is none: nothing for a folder marker, which names no file.
std::expected<std::string, std::optional<PathFault>> relative_path_or_fault(
    std::string_view key, std::string_view release_prefix) {
    std::string_view relative = key;
    if (relative.starts_with(release_prefix)) {
        relative.remove_prefix(release_prefix.size());
    }
    if (relative.empty() || relative.ends_with('/') || relative.ends_with('\\')) {
        return std::unexpected(std::nullopt);
    }
    if (auto fault = path_fault(relative)) {
        return std::unexpected(std::move(fault));
    }
    std::string normal;
    normal.reserve(relative.size());
    for_each_part(relative, [&](std::string_view part) {
        if (!normal.empty()) {
            normal += '/';
        }
        normal += part;
    });
    if (normal.empty()) {
        return std::unexpected(std::nullopt);
    }
    // Any part: a folder of that name would stand where the installer keeps its own files.
    std::optional<PathFault> own_name;
    for_each_part(normal, [&](std::string_view part) {
        if (!own_name && is_work_file(part)) {
            own_name = PathFault{PathFault::Reason::work_file_name, std::string(part)};
        }
    });
    const std::string_view first_part = std::string_view(normal).substr(0, normal.find('/'));
    if (!own_name && is_install_record(first_part)) {
        own_name = PathFault{PathFault::Reason::record_name, std::string(first_part)};
    }
    if (own_name) {
        return std::unexpected(std::move(*own_name));
    }
    return normal;
}

bool ends_with_executable_name(std::string_view relative_path) {
    return std::ranges::any_of(
        kAppExecutableNames, [&](std::string_view name) { return relative_path.ends_with(name); });
}

}  // namespace

FolderScan scan_local_files(const std::string& install_folder) {
    FolderScan scan;
    walk(install_folder, "", scan);
    return scan;
}

bool is_installable_path(std::string_view relative_path) {
    const auto relative = relative_path_or_fault(relative_path, "");
    return relative && *relative == relative_path;
}

std::optional<std::string> link_on_path(const std::string& folder, std::string_view relative_path) {
    std::string relative;
    std::optional<std::string> link;
    for_each_part(relative_path, [&](std::string_view part) {
        if (link) {
            return;
        }
        relative += relative.empty() ? "" : "/";
        relative += part;
        if (const auto status = platform::link_status(platform::join_path(folder, relative));
            status && status->kind == platform::EntryKind::link) {
            link = relative;
        }
    });
    return link;
}

bool is_safe_relative_path(std::string_view relative_path) {
    return !path_fault(relative_path);
}

std::optional<std::string> release_relative_path(std::string_view key,
                                                 std::string_view release_prefix) {
    auto relative = relative_path_or_fault(key, release_prefix);
    return relative ? std::optional(std::move(*relative)) : std::nullopt;
}

bool is_unchanged_since(const RecordedFile& recorded, const LocalFile& local) {
    return local.size == recorded.size && local.modified == recorded.given;
}

Selection select_files(std::vector<ReleaseEntry> entries, const LocalInventory& inventory,
                       const InstallRecord& record, const std::string& release_prefix,
                       const std::string& install_folder) {
    Selection selection;
    // The identity of each path taken so far, with the release file that took it.
    std::unordered_map<std::string, std::size_t> taken;
    selection.release_files.reserve(entries.size());
    for (auto& entry : entries) {
        auto relative = relative_path_or_fault(entry.key, release_prefix);
        if (!relative) {
            if (relative.error()) {
                selection.passed_over_keys.push_back({entry.key, std::move(*relative.error())});
            }
            continue;
        }
        std::string identity = platform::path_identity(*relative);
        const auto local = inventory.find(identity);
        const RecordedFile* recorded = record.find(identity);
        if (const auto [first, fresh] =
                taken.try_emplace(std::move(identity), selection.release_files.size());
            !fresh) {
            selection.same_file_keys.push_back(
                {selection.release_files[first->second].entry.key, entry.key});
            continue;
        }
        const bool same_size = local != inventory.end() && entry.size >= 0 &&
                               local->second.size == static_cast<std::uint64_t>(entry.size);
        const bool up_to_date =
            same_size && !(entry.last_modified &&
                           *entry.last_modified > local->second.modified + kModificationTimeSlack);
        if (ends_with_executable_name(*relative)) {
            selection.app_path = platform::join_path(install_folder, *relative);
        }
        if (recorded != nullptr) {
            ++selection.recorded_release_files;
        }
        if (!up_to_date) {
            SelectedFile selected{entry, *relative};
            // The record vouches for the file: it still holds the object it was installed from.
            const bool vouched = same_size && recorded != nullptr && !recorded->etag.empty() &&
                                 is_unchanged_since(*recorded, local->second);
            if (vouched && recorded->etag == entry.etag) {
                selection.restamps.push_back(std::move(selected));
            } else {
                const auto is_md5 = [](const std::string& etag) {
                    return available_content_checks(storage::ObjectHead{}, etag).md5.has_value();
                };
                // A vouched file installed from an object whose ETag is the MD5 of its bytes,
                // now listed with another MD5, holds other bytes: hashing it cannot spare the
                // fetch. (Another kind of ETag, a multipart upload's, may name the same bytes.)
                const bool other_bytes = vouched && is_md5(recorded->etag);
                selected.may_be_identical = same_size && !other_bytes && is_md5(entry.etag);
                selection.downloads.push_back(std::move(selected));
            }
        }
        // The listing is not needed after this: its entries move into the selection.
        selection.release_files.push_back({std::move(entry), std::move(*relative)});
    }
    return selection;
}

}  // namespace vexlora::installer
