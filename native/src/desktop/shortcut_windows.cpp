#include "desktop/shortcut_platform.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cctype>
#include <cstddef>
#include <ranges>
#include <vector>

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
    const auto handle = platform::create_file(
        target, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!handle) {
        return std::unexpected(ShortcutError::io(handle.error()));
    }
    const platform::UniqueHandle file(*handle);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information)) {
        return std::unexpected(
            ShortcutError::io(platform::last_system_error("GetFileInformationByHandle")));
    }
    // The path of the file the handle reached, links followed, in room for the longest path there
    // is. (Wine's GetFinalPathNameByHandleW stops at MAX_PATH.)
    std::vector<std::byte> buffer(sizeof(FILE_NAME_INFO) +
                                  platform::kLongestPath * sizeof(wchar_t));
    auto* const name_information = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    if (!GetFileInformationByHandleEx(file.get(), FileNameInfo, name_information,
                                      static_cast<DWORD>(buffer.size()))) {
        return std::unexpected(
            ShortcutError::io(platform::last_system_error("GetFileInformationByHandleEx")));
    }
    const std::wstring_view final_path(name_information->FileName,
                                       name_information->FileNameLength / sizeof(wchar_t));
    TargetFile result;
    result.is_folder = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    result.final_name = platform::from_wide(final_path.substr(final_path.find_last_of(L"\\/") + 1));
    return result;
}

// The Desktop the user sees, wherever it was moved (a folder backed up to the cloud, a redirected
// Desktop); "Desktop" in the profile folder only when the system names none.
std::optional<std::string> desktop_folder() {
    wchar_t* known = nullptr;
    std::optional<std::string> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DEFAULT, nullptr, &known)) &&
        platform::is_valid_wide(known)) {
        folder = platform::from_wide(known);
    }
    CoTaskMemFree(known);
    if (folder) {
        return folder;
    }
    const auto profile = platform::environment_variable("USERPROFILE");
    if (!profile) {
        return std::nullopt;
    }
    return platform::join_path(*profile, "Desktop");
}

}  // namespace

namespace detail {

std::optional<std::string> shortcut_path(std::string_view name) {
    const auto desktop = desktop_folder();
    if (!desktop) {
        return std::nullopt;
    }
    return platform::join_path(*desktop, std::string(name) + ".lnk");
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
