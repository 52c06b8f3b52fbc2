#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "installer/release_listing.h"
#include "platform/system_error.h"

namespace vexlora::installer {

// Relative path ("bin/run.dll") → size in bytes of every file below the install folder.
using LocalInventory = std::unordered_map<std::string, std::uint64_t>;

// Relative-path endings that mark the installed program; ending with any one of them is enough.
inline constexpr const char* kAppExecutableNames[] = {"Vexlora.exe", "TARNIQ Vexlora.exe",
                                                      "Vexlora 1.0.0.exe"};

// A folder below the install folder that could not be read, or not to its end.
struct UnreadFolder {
    std::string relative_path;  // "" for the install folder itself
    platform::SystemError error;
};

struct FolderScan {
    LocalInventory files;                 // installed files; the installer's work files left out
    std::vector<std::string> work_files;  // relative paths of the installer's work files
    std::vector<UnreadFolder> unread;     // their files are missing from `files`
};

// Walks `install_folder` and its subfolders, following links; a link back to a folder the walk
// is inside is not entered again. A file whose size cannot be read is left out; a folder that
// cannot be read is named in `unread`.
[[nodiscard]] FolderScan scan_local_files(const std::string& install_folder);

struct SelectedFile {
    ReleaseEntry entry;
    std::string relative_path;
};

struct Selection {
    std::vector<SelectedFile> downloads;  // in listing order
    std::optional<std::string> app_path;  // install folder joined with the executable's path
};

// The release entries that are missing locally or have another size, and the installed
// program's path. Keys that could lead outside the install folder, and keys named like the
// installer's work files, are passed over.
[[nodiscard]] Selection select_files(const std::vector<ReleaseEntry>& entries,
                                     const LocalInventory& inventory,
                                     const std::string& release_prefix,
                                     const std::string& install_folder);

// Whether a relative path stays inside the folder it is joined to.
[[nodiscard]] bool is_safe_relative_path(std::string_view relative_path);

}  // namespace vexlora::installer
