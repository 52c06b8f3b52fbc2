#include "desktop/shortcut_platform.h"

#include <windows.h>

#include <cctype>
#include <ranges>

#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/wide_text.h"

namespace vexlora::desktop {

namespace {

bool starts_with_drive(std::string_view path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// The folders and the file name of `path` after its drive, without empty parts.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    for (const auto part : std::views::split(path, '\\')) {
        for (const auto name : std::views::split(part, '/')) {
            if (!name.empty()) {
                parts.emplace_back(name.begin(), name.end());
            }
        }
    }
    return parts;
}

// The target without its last component, as written. A file in a drive's root keeps the root
// ("C:\"), since "C:" alone names the drive's current folder; a bare file name lies in ".".
std::string folder_of(std::string_view target) {
    const auto folder = platform::parent_folder(target);
    if (!folder) {
        return ".";
    }
    if (folder->empty() || (folder->size() == 2 && starts_with_drive(*folder))) {
        return std::string(target.substr(0, folder->size() + 1));
    }
    return *folder;
}

struct TargetFile {
    bool is_folder = false;
    std::uint64_t size = 0;
    std::string final_name;  // the last component once links are resolved
};

std::expected<TargetFile, ShortcutError> examine(std::string_view target) {
    const auto path = platform::to_wide(target, "CreateFileW");
    if (!path) {
        return std::unexpected(ShortcutError::io(path.error()));
    }
    const platform::UniqueHandle file(CreateFileW(
        path->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.is_open()) {
        return std::unexpected(ShortcutError::io(platform::last_system_error("CreateFileW")));
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information)) {
        return std::unexpected(
            ShortcutError::io(platform::last_system_error("GetFileInformationByHandle")));
    }
    std::wstring final_path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                                       static_cast<DWORD>(final_path.size()), 0);
        if (length == 0) {
            return std::unexpected(
                ShortcutError::io(platform::last_system_error("GetFinalPathNameByHandleW")));
        }
        const bool fits = length < final_path.size();
        final_path.resize(length);
        if (fits) {
            break;
        }
    }
    TargetFile result;
    result.is_folder = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    result.final_name = platform::from_wide(final_path.substr(final_path.find_last_of(L"\\/") + 1));
    return result;
}

}  // namespace

namespace detail {

std::optional<std::string> shortcut_path(std::string_view name) {
    // The profile variable only: a Desktop that the user moved elsewhere is not followed.
    const auto profile = platform::environment_variable("USERPROFILE");
    if (!profile) {
        return std::nullopt;
    }
    return platform::join_path(platform::join_path(*profile, "Desktop"),
                               std::string(name) + ".lnk");
}

// A drive-absolute target gets the computer and drive items before its file-entry items; other
// targets (relative, UNC) get the file-entry items of their components only.
std::expected<LinkDescription, ShortcutError> describe_target(std::string_view target) {
    const auto file = examine(target);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (file->is_folder) {
        return FolderLink{};
    }
    FileLink link;
    std::string_view below_drive = target;
    if (starts_with_drive(target)) {
        link.drive = target[0];
        below_drive.remove_prefix(2);
    }
    link.components = components(below_drive);
    link.size = file->size;
    link.relative_path = "./" + file->final_name;
    link.working_dir = folder_of(target);
    return link;
}

}  // namespace detail

}  // namespace vexlora::desktop
