#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/system_error.h"

namespace vexlora::platform {

// An exclusive lock held through a lock file, across processes, until it is destroyed. The lock
// file is removed while the lock is still held, so no run leaves it behind; a process that ends
// without letting go (killed) leaves the file, and the system has released its lock all the same.
class FileLock {
  public:
    // Takes the lock without waiting. Nothing when another holder has it.
    [[nodiscard]] static std::expected<std::optional<FileLock>, SystemError> try_acquire(
        const std::string& lock_path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

  private:
    FileLock(std::string path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}
    std::string path_;
    int descriptor_;
};

}  // namespace vexlora::platform
