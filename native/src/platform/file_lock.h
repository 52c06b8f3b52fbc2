#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/system_error.h"

namespace vexlora::platform {

// An exclusive lock held through a lock file, across processes, until it is destroyed. The lock
// file is removed while the lock is still held, so no run leaves it behind; a process that ends
// without letting go (killed) may leave the file, and the system has released its lock all the
// same.
class FileLock {
  public:
    // Takes the lock without waiting. Nothing when another holder has it.
    [[nodiscard]] static std::expected<std::optional<FileLock>, SystemError> try_acquire(
        const std::string& lock_path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

  private:
    // The open lock file: a descriptor, or a HANDLE on Windows.
    using Native = std::intptr_t;
    static constexpr Native kReleased = -1;

    FileLock(std::string path, Native file) : path_(std::move(path)), file_(file) {}
    std::string path_;
    Native file_;
};

}  // namespace vexlora::platform
