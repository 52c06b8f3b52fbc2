#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "installer/install_record.h"
#include "installer/release_listing.h"
#include "platform/file_system.h"
#include "platform/system_error.h"

namespace vexlora::installer {

struct LocalFile {
    std::uint64_t size = 0;
    platform::FileTime modified{};
    friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

// Relative path ("bin/run.dll") → size and modification time of every file below the install
// folder. The path is in the form under which the platform tells files apart
// (platform::path_identity): as it is where letter case counts, upper-case on Windows.
using LocalInventory = std::unordered_map<std::string, LocalFile>;

// How much later than an installed file an object must have been modified to count as another
// version of it: the coarsest file time kept (FAT's, 2 s) rounds the time given to an installed
// file, and that rounding must never make it look older than its object.
inline constexpr std::chrono::seconds kModificationTimeSlack{2};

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
    // Relative paths of the installer's work files, and of links named like one.
    std::vector<std::string> work_files;
    // Relative paths of the links below the folder (symbolic links, junctions): never entered,
    // never counted as files, never acted on through.
    std::vector<std::string> links;
    std::vector<UnreadFolder> unread;     // their files are missing from `files`
};

// Walks `install_folder` and its subfolders. A link inside it is neither entered nor counted (the
// install folder itself may be one). A file whose size cannot be read is left out; a folder that
// cannot be read is named in `unread`.
[[nodiscard]] FolderScan scan_local_files(const std::string& install_folder);

struct SelectedFile {
    ReleaseEntry entry;
    std::string relative_path;
    // A download whose installed file has the object's size while its ETag is the MD5 of the
    // object's bytes: hashing the file may show that it needs no transfer.
    bool may_be_identical = false;
};

// Two keys of the release that name one file of the install folder (on Windows, keys that differ
// only in letter case): the first listed is installed, the other passed over.
struct SameFileKeys {
    std::string installed_key;
    std::string passed_over_key;
};

// Why a key cannot be installed under its name on every platform.
struct PathFault {
    enum class Reason {
        leaves_folder,          // a leading separator or a ".." part
        reserved_name,          // a device Windows opens instead of a file: `part`
        trailing_dot_or_space,  // `part` ends with one, which Windows drops
        forbidden_character,    // `part` holds `character`: one of <>:"|?* or below 32
        work_file_name,         // a part named like the installer's own work files
        record_name,            // a path starting with the install record's name
    };
    Reason reason;
    std::string part;
    char character = 0;
};

// A key of the release that is not installed, and why.
struct PassedOverKey {
    std::string key;
    PathFault fault;
};

struct Selection {
    std::vector<SelectedFile> release_files;  // every file the release installs, in listing order
    std::size_t recorded_release_files = 0;   // how many of them the install record holds
    std::vector<SelectedFile> downloads;      // in listing order
    // Installed files the record shows to hold the object's bytes already (same size and ETag as
    // recorded, unchanged since) while the object is newer: given its time, not fetched.
    std::vector<SelectedFile> restamps;
    std::optional<std::string> app_path;  // install folder joined with the executable's path
    std::vector<SameFileKeys> same_file_keys;
    std::vector<PassedOverKey> passed_over_keys;  // folder markers are not keys of files
};

// The release entries that are missing locally, have another size, or were modified more than
// kModificationTimeSlack after the local file (an installed file has its object's time, so a
// file installed before is not fetched again, nor is one changed here since), unless the install
// record vouches for the local file; and the installed program's path. Keys are taken as
// relative paths by `release_relative_path`; keys it gives no path for, and keys naming a file
// that an earlier key names, are passed over and named in the selection (folder markers aside).
[[nodiscard]] Selection select_files(std::vector<ReleaseEntry> entries,
                                     const LocalInventory& inventory, const InstallRecord& record,
                                     const std::string& release_prefix,
                                     const std::string& install_folder);

// Whether the install record's line for a file still describes the installed file: the file has
// the size and the modification time recorded, so nobody has changed it since.
[[nodiscard]] bool is_unchanged_since(const RecordedFile& recorded, const LocalFile& local);

// Whether a relative path stays inside the folder it is joined to and names a file every
// platform can hold: no leading separator, no ".." part, no device name Windows reserves (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9, with any extension, in any case), no part ending with a dot or a
// space, none of the characters <>:"|?* or below 32. "/" and "\" both separate parts; empty and
// "." parts are left out.
[[nodiscard]] bool is_safe_relative_path(std::string_view relative_path);

// Whether a relative path read back from the install folder's own files (its record, a commit's
// journal) is one the installer may act on: exactly the path release_relative_path gives for it
// as a key, so nothing that leaves the folder, names the installer's own files or is spelt in
// another form.
[[nodiscard]] bool is_installable_path(std::string_view relative_path);

// The first link (a symbolic link, a junction) on the way from `folder` to `relative_path` below
// it, the last part included, as a relative path; nothing when every part is a folder or a file,
// or missing.
[[nodiscard]] std::optional<std::string> link_on_path(const std::string& folder,
                                                      std::string_view relative_path);

// The path below the install folder at which a key is installed: the key without the release
// prefix, its parts separated by "/", empty and "." parts left out, so that it has the form the
// inventory records. Nothing for a folder marker, an unsafe path, a work file's name or the
// install record's.
[[nodiscard]] std::optional<std::string> release_relative_path(std::string_view key,
                                                               std::string_view release_prefix);

}  // namespace vexlora::installer
