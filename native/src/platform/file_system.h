#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_error.h"

namespace vexlora::platform {

// Creates `path` and every missing parent; an existing folder is fine.
[[nodiscard]] std::expected<void, SystemError> create_folders(const std::string& path);

// The length in bytes that the file system reports for `path` (links followed), or nothing.
[[nodiscard]] std::optional<std::uint64_t> file_size(const std::string& path);

// Lets the file at `path` be run as a program where the file system keeps such a permission
// (execute for everyone who may read it); elsewhere nothing to do.
[[nodiscard]] std::expected<void, SystemError> make_executable(const std::string& path);

// What a folder entry is once links are followed.
enum class EntryKind { file, folder, other };

// Identifies a folder on this machine (device and inode; volume serial number and file index on
// Windows), so that a walk can notice a link leading back to a folder it is already inside.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

struct EntryStatus {
    EntryKind kind = EntryKind::other;
    FolderIdentity identity;  // for folders
};

// Follows links; nothing when the entry cannot be examined.
[[nodiscard]] std::optional<EntryStatus> entry_status(const std::string& path);

// Calls `visit(name)` for every entry of the folder except "." and ".."; false when the folder
// cannot be read.
template <typename Visit>
bool for_each_entry(const std::string& folder, Visit visit);

// A file opened for writing: created when missing, cut to length 0 when present. Closed when
// destroyed, or by close() where the caller wants to know whether closing failed.
class OutputFile {
  public:
    // A path with a NUL character in it is refused (EINVAL): the system would act on the part
    // before it.
    [[nodiscard]] static std::expected<OutputFile, SystemError> create(const std::string& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();

    // Writes every byte, continuing partial writes.
    [[nodiscard]] std::expected<void, SystemError> write_all(std::string_view bytes);

    [[nodiscard]] std::expected<void, SystemError> close() &&;

  private:
    // The open file: a descriptor, or a HANDLE on Windows.
    using Native = std::intptr_t;
    static constexpr Native kClosed = -1;

    explicit OutputFile(Native file) : file_(file) {}
    Native file_;
};

// Opens `path` for appending through the C library's streams, creating the file when missing.
[[nodiscard]] std::expected<std::FILE*, SystemError> open_for_append(const std::string& path);

namespace detail {
class FolderReader {
  public:
    explicit FolderReader(const std::string& folder);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;
    [[nodiscard]] bool is_open() const { return handle_ != nullptr; }
    // The next entry's name, or nothing at the end.
    [[nodiscard]] std::optional<std::string> next();

  private:
    void* handle_;
};
}  // namespace detail

template <typename Visit>
bool for_each_entry(const std::string& folder, Visit visit) {
    detail::FolderReader reader(folder);
    if (!reader.is_open()) {
        return false;
    }
    while (auto name = reader.next()) {
        visit(*name);
    }
    return true;
}

}  // namespace vexlora::platform
