#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_error.h"

namespace vexlora::platform {

// Creates `path` and every missing parent; an existing folder is fine. On POSIX the folders made
// give group and others no right to write, whatever the umask.
[[nodiscard]] std::expected<void, SystemError> create_folders(const std::string& path);

// Creates `path` like create_folders, for a folder whose files other accounts must not change: on
// Windows the topmost folder it makes gets a protected access list (this user, the system and
// administrators may change it; users may read and run what it holds), which everything made
// below it inherits. An existing folder is left as it is.
[[nodiscard]] std::expected<void, SystemError> create_protected_folders(const std::string& path);

// The bytes this user may still write on the volume that holds `folder`, or nothing when the
// system does not say.
[[nodiscard]] std::optional<std::uint64_t> free_space(const std::string& folder);

// Whether the folder's permissions let accounts other than its owner's create or change files in
// it: on Windows an access list granting write to Everyone, Authenticated Users or Users; on
// POSIX write for others.
[[nodiscard]] bool others_may_write(const std::string& folder);

// The length in bytes that the file system reports for `path` (links followed), or nothing.
[[nodiscard]] std::optional<std::uint64_t> file_size(const std::string& path);

// Lets the file at `path` be run as a program where the file system keeps such a permission
// (execute for everyone who may read it); elsewhere nothing to do.
[[nodiscard]] std::expected<void, SystemError> make_executable(const std::string& path);

// What a folder entry is: once links are followed (entry_status), or itself (link_status), where a
// symbolic link, a junction or another reparse point that names another path is a link.
enum class EntryKind { file, folder, link, other };

// Identifies a folder on this machine (device and inode; volume serial number and file index on
// Windows), so that a walk can notice a link leading back to a folder it is already inside.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// A file's last modification time as the file system keeps it (to the nanosecond on Linux, to
// 100 ns on NTFS, to 2 s on FAT).
using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct EntryStatus {
    EntryKind kind = EntryKind::other;
    FolderIdentity identity;  // for folders
    std::uint64_t size = 0;   // for files
    FileTime modified{};      // for files
};

// Follows links; nothing when the entry cannot be examined.
[[nodiscard]] std::optional<EntryStatus> entry_status(const std::string& path);

// The entry itself, a link not followed (the folders above it are); nothing when it cannot be
// examined.
[[nodiscard]] std::optional<EntryStatus> link_status(const std::string& path);

// Calls `visit(name)` for every entry of the folder except "." and "..". Fails when the folder
// cannot be opened or when reading it breaks off; the entries visited before stay visited.
template <typename Visit>
std::expected<void, SystemError> for_each_entry(const std::string& folder, Visit visit);

// Moves the file `from` over `to` in one step: `to` holds either its old content or all of
// `from`, never a mix. Both paths lie in the same folder. Where the system keeps a file in use
// from being replaced (Windows), a `to` that another process holds is waited for for about two
// seconds; one held longer stays as it was, and the failure says why.
[[nodiscard]] std::expected<void, SystemError> replace_file(const std::string& from,
                                                            const std::string& to);

// Makes `aside`, a free name in the same folder, name the present content of the file at `path`.
// Where the file system has hard links (POSIX) `path` keeps naming it too, so that a later
// replace_file over `path` stays one atomic step; elsewhere (Windows, where a running program may
// be renamed but not replaced, and file systems without links) the file is renamed and `path` is
// free. A file held so that it cannot even be renamed stays as it was (held files are waited for
// as by replace_file).
[[nodiscard]] std::expected<void, SystemError> keep_aside(const std::string& path,
                                                          const std::string& aside);

// Removes the folder at `path` if it is empty; one that holds anything, or is gone, stays as it
// is, and that is no failure: nothing but emptiness decides.
void remove_folder_if_empty(const std::string& path);

// Writes the folder's entries (names made, renamed and removed in it) to the disk, so that they
// survive a power loss, where the system leaves that to the program (POSIX); NTFS keeps its own
// log of them, so on Windows there is nothing to do.
[[nodiscard]] std::expected<void, SystemError> sync_folder(const std::string& path);

// Hides the file from folder views where the file system keeps such a mark (Windows); on POSIX a
// name starting with a dot is the mark, and nothing is done.
[[nodiscard]] std::expected<void, SystemError> hide_file(const std::string& path);

// The whole content of the file at `path`.
[[nodiscard]] std::expected<std::string, SystemError> read_file(const std::string& path);

// Sets the last modification time of the file at `path` (a link at `path` itself not followed);
// the file system may round it to its own precision.
[[nodiscard]] std::expected<void, SystemError> set_modification_time(const std::string& path,
                                                                     FileTime time);

// Hands `length` bytes of the file at `path`, from `offset` on, to `visit`, piece by piece in the
// order they stand. Fails when the file cannot be opened or read, or holds fewer bytes.
[[nodiscard]] std::expected<void, SystemError> read_file_range(
    const std::string& path, std::uint64_t offset, std::uint64_t length,
    const std::function<void(std::string_view)>& visit);

// The first `length` bytes, as read_file_range gives them.
[[nodiscard]] inline std::expected<void, SystemError> read_file_start(
    const std::string& path, std::uint64_t length,
    const std::function<void(std::string_view)>& visit) {
    return read_file_range(path, 0, length, visit);
}

// Removes a file; one that is already gone is fine.
[[nodiscard]] std::expected<void, SystemError> remove_file(const std::string& path);

// A file opened for writing. Closed when destroyed, or by close() where the caller wants to know
// whether closing failed.
class OutputFile {
  public:
    // Created when missing, cut to length 0 when present. A path with a NUL character in it is
    // refused (EINVAL; ERROR_INVALID_NAME on Windows), here and by append(): the system would act
    // on the part before it.
    [[nodiscard]] static std::expected<OutputFile, SystemError> create(const std::string& path) {
        return open(path, Mode::truncate);
    }
    // Created when missing; writes go after what the file already holds.
    [[nodiscard]] static std::expected<OutputFile, SystemError> append(const std::string& path) {
        return open(path, Mode::append);
    }
    // Created when missing, kept as it is when present; writes start at `offset` (a file shorter
    // than that grows, its gap reading as zeros). Several of these may write one file at once,
    // each its own part of it.
    [[nodiscard]] static std::expected<OutputFile, SystemError> at(const std::string& path,
                                                                   std::uint64_t offset) {
        return open(path, Mode::at, offset);
    }

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();

    // Writes every byte, continuing partial writes.
    [[nodiscard]] std::expected<void, SystemError> write_all(std::string_view bytes);

    // Writes what the system still holds of the file to the disk, so that it survives a power
    // loss.
    [[nodiscard]] std::expected<void, SystemError> sync();

    [[nodiscard]] std::expected<void, SystemError> close() &&;

  private:
    enum class Mode { truncate, append, at };
    static std::expected<OutputFile, SystemError> open(const std::string& path, Mode mode,
                                                       std::uint64_t offset = 0);

    // The open file: a descriptor, or a HANDLE on Windows.
    using Native = std::intptr_t;
    static constexpr Native kClosed = -1;

    explicit OutputFile(Native file) : file_(file) {}
    Native file_;
};

namespace detail {
class FolderReader {
  public:
    explicit FolderReader(const std::string& folder);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;
    // Why the folder could not be opened or read further, once that has happened.
    [[nodiscard]] const std::optional<SystemError>& failure() const { return failure_; }
    // The next entry's name, or nothing at the end or on a failure.
    [[nodiscard]] std::optional<std::string> next();

  private:
    void* handle_;
    std::optional<SystemError> failure_;
};
}  // namespace detail

template <typename Visit>
std::expected<void, SystemError> for_each_entry(const std::string& folder, Visit visit) {
    detail::FolderReader reader(folder);
    while (auto name = reader.next()) {
        visit(*name);
    }
    if (reader.failure()) {
        return std::unexpected(*reader.failure());
    }
    return {};
}

}  // namespace vexlora::platform
