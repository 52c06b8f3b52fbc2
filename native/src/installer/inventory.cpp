#include "installer/inventory.h"

#include <algorithm>

#include "installer/work_files.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace vexlora::installer {

namespace {

void walk(const std::string& folder, const std::string& relative_folder,
          std::vector<platform::FolderIdentity>& entered, FolderScan& scan) {
    const auto read = platform::for_each_entry(folder, [&](const std::string& name) {
        const std::string path = platform::join_path(folder, name);
        const auto status = platform::entry_status(path);
        if (!status) {
            return;
        }
        std::string relative = relative_folder.empty() ? name : relative_folder + "/" + name;
        if (status->kind == platform::EntryKind::file) {
            if (is_work_file(name)) {
                scan.work_files.push_back(std::move(relative));
            } else if (const auto size = platform::file_size(path)) {
                relative = platform::replace_invalid_utf8(relative);
                std::ranges::replace(relative, '\\', '/');
                scan.files.insert_or_assign(std::move(relative), *size);
            }
        } else if (status->kind == platform::EntryKind::folder) {
            if (std::ranges::find(entered, status->identity) != entered.end()) {
                return;  // a link back up: entering it again would never end
            }
            entered.push_back(status->identity);
            walk(path, relative, entered, scan);
            entered.pop_back();
        }
    });
    if (!read) {
        scan.unread.push_back({platform::replace_invalid_utf8(relative_folder), read.error()});
    }
}

bool ends_with_executable_name(std::string_view relative_path) {
    return std::ranges::any_of(
        kAppExecutableNames, [&](std::string_view name) { return relative_path.ends_with(name); });
}

}  // namespace

FolderScan scan_local_files(const std::string& install_folder) {
    FolderScan scan;
    std::vector<platform::FolderIdentity> entered;
    if (const auto root = platform::entry_status(install_folder);
        root && root->kind == platform::EntryKind::folder) {
        entered.push_back(root->identity);
    }
    walk(install_folder, "", entered, scan);
    return scan;
}

bool is_safe_relative_path(std::string_view relative_path) {
    if (relative_path.starts_with('/') || relative_path.starts_with('\\') ||
        relative_path.find(':') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= relative_path.size()) {
        const std::size_t end = relative_path.find_first_of("/\\", start);
        const std::string_view part = relative_path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

Selection select_files(const std::vector<ReleaseEntry>& entries, const LocalInventory& inventory,
                       const std::string& release_prefix, const std::string& install_folder) {
    Selection selection;
    for (const auto& entry : entries) {
        std::string_view relative = entry.key;
        if (relative.starts_with(release_prefix)) {
            relative.remove_prefix(release_prefix.size());
        }
        if (relative.empty() || relative.ends_with('/') || !is_safe_relative_path(relative) ||
            is_work_file(relative)) {
            continue;
        }
        const auto local = inventory.find(std::string(relative));
        const bool up_to_date = local != inventory.end() && entry.size >= 0 &&
                                local->second == static_cast<std::uint64_t>(entry.size);
        if (!up_to_date) {
            selection.downloads.push_back({entry, std::string(relative)});
        }
        if (ends_with_executable_name(relative)) {
            selection.app_path = platform::join_path(install_folder, relative);
        }
    }
    return selection;
}

}  // namespace vexlora::installer
