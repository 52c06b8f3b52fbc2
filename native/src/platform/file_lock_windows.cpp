#include "platform/file_lock.h"

#include <windows.h>

#include <utility>

#include "platform/wide_text.h"

namespace vexlora::platform {

std::expected<std::optional<FileLock>, SystemError> FileLock::try_acquire(
    const std::string& lock_path) {
    // Opened without sharing, the file itself is the lock: every other open fails until the handle
    // is closed, and closing it, by us or by the system when the process ends, deletes the file.
    // A link in its place is opened, and so deleted, itself: never the file it leads to.
    const auto handle = create_file(
        lock_path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_ALWAYS,
        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle) {
        if (handle.error().code == ERROR_SHARING_VIOLATION) {
            return std::optional<FileLock>();
        }
        return std::unexpected(handle.error());
    }
    return std::optional<FileLock>(FileLock(lock_path, reinterpret_cast<Native>(*handle)));
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), file_(std::exchange(other.file_, kReleased)) {}

FileLock::~FileLock() {
    if (file_ != kReleased) {
        CloseHandle(reinterpret_cast<HANDLE>(file_));
    }
}

}  // namespace vexlora::platform
