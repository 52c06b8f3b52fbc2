#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vexlora::platform {

namespace {

// Whether `descriptor` is still the file that `path` names: a holder that is letting go removes
// the file, and a lock taken on the removed file would exclude nobody.
bool still_named_by(int descriptor, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(descriptor, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::expected<std::optional<FileLock>, SystemError> FileLock::try_acquire(
    const std::string& lock_path) {
    // A few rounds cover a holder that removed the file between our open and our lock.
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        // A link in the lock file's place is the folder's, not ours to open: it goes, and the lock
        // file is made anew.
        const int descriptor =
            ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (descriptor < 0 && errno == ELOOP && ::unlink(lock_path.c_str()) == 0) {
            continue;
        }
        if (descriptor < 0) {
            return std::unexpected(last_system_error("open"));
        }
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            const SystemError error = last_system_error("flock");
            ::close(descriptor);
            if (error.code == EWOULDBLOCK) {
                return std::optional<FileLock>();
            }
            return std::unexpected(error);
        }
        if (still_named_by(descriptor, lock_path)) {
            return std::optional<FileLock>(FileLock(lock_path, descriptor));
        }
        ::close(descriptor);
    }
    return std::optional<FileLock>();
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), file_(std::exchange(other.file_, kReleased)) {}

FileLock::~FileLock() {
    if (file_ != kReleased) {
        // Removed before the lock is let go, so the next holder finds no file or a new one.
        ::unlink(path_.c_str());
        ::close(static_cast<int>(file_));
    }
}

}  // namespace vexlora::platform
