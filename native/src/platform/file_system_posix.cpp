#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace vexlora::platform {

namespace {

// Pieces of a file read back: as large as a download's chunks.
constexpr std::size_t kReadPiece = 128 * 1024;

}  // namespace

namespace {

// Read and run for group and others, write for the owner only; the umask may take away more.
constexpr mode_t kFolderMode = 0755;

}  // namespace

std::expected<void, SystemError> create_folders(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    // mkdir() would stop at an embedded NUL and create another folder.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(SystemError{EINVAL, "mkdir"});
    }
    // Bottom up: the folder, or all of it but its last level, usually exists already, so most
    // calls cost one or two system calls instead of one per level of the path.
    if (::mkdir(path.c_str(), kFolderMode) == 0) {
        return {};
    }
    if (errno == ENOENT) {
        const std::size_t last_name = path.find_last_not_of('/');
        const std::size_t separator =
            last_name == std::string::npos ? std::string::npos : path.find_last_of('/', last_name);
        if (separator == std::string::npos || separator == 0) {
            return std::unexpected(last_system_error("mkdir"));
        }
        if (auto parent = create_folders(path.substr(0, separator)); !parent) {
            return parent;
        }
        if (::mkdir(path.c_str(), kFolderMode) == 0) {
            return {};
        }
    }
    // Another thread or process may have created it meanwhile; that is fine if it is a folder.
    if (errno != EEXIST) {
        return std::unexpected(last_system_error("mkdir"));
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::unexpected(last_system_error("stat"));
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::unexpected(SystemError{EEXIST, "mkdir"});
    }
    return {};
}

std::expected<void, SystemError> create_protected_folders(const std::string& path) {
    return create_folders(path);
}

std::optional<std::uint64_t> free_space(const std::string& folder) {
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

bool others_may_write(const std::string& folder) {
    struct stat status {};
    return ::stat(folder.c_str(), &status) == 0 && (status.st_mode & S_IWOTH) != 0;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

std::expected<void, SystemError> make_executable(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::unexpected(last_system_error("stat"));
    }
    const mode_t readable = status.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    // Asking only when something changes lets an installed program in a folder the user may only
    // read stay as it is.
    if ((status.st_mode & (readable >> 2)) == (readable >> 2)) {
        return {};
    }
    if (::chmod(path.c_str(), (status.st_mode & 07777) | (readable >> 2)) != 0) {
        return std::unexpected(last_system_error("chmod"));
    }
    return {};
}

namespace {

EntryStatus status_from(const struct stat& status) {
    EntryStatus result;
    if (S_ISREG(status.st_mode)) {
        result.kind = EntryKind::file;
        result.size = static_cast<std::uint64_t>(status.st_size);
        result.modified = FileTime(std::chrono::seconds(status.st_mtim.tv_sec) +
                                   std::chrono::nanoseconds(status.st_mtim.tv_nsec));
    } else if (S_ISDIR(status.st_mode)) {
        result.kind = EntryKind::folder;
        result.identity = {static_cast<std::uint64_t>(status.st_dev),
                           static_cast<std::uint64_t>(status.st_ino)};
    } else if (S_ISLNK(status.st_mode)) {
        result.kind = EntryKind::link;
    }
    return result;
}

}  // namespace

std::optional<EntryStatus> entry_status(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status_from(status);
}

std::optional<EntryStatus> link_status(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status_from(status);
}

namespace detail {

FolderReader::FolderReader(const std::string& folder) : handle_(::opendir(folder.c_str())) {
    if (handle_ == nullptr) {
        failure_ = last_system_error("opendir");
    }
}

FolderReader::~FolderReader() {
    if (handle_ != nullptr) {
        ::closedir(static_cast<DIR*>(handle_));
    }
}

std::optional<std::string> FolderReader::next() {
    if (failure_) {
        return std::nullopt;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(static_cast<DIR*>(handle_));
        if (entry == nullptr) {
            // The end of the folder leaves errno alone; a failed read sets it.
            if (errno != 0) {
                failure_ = last_system_error("readdir");
            }
            return std::nullopt;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            return std::string(entry->d_name);
        }
    }
}

}  // namespace detail

std::expected<OutputFile, SystemError> OutputFile::open(const std::string& path, Mode mode,
                                                        std::uint64_t offset) {
    // open() would stop at an embedded NUL and write to another file.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(SystemError{EINVAL, "open"});
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
                      (mode == Mode::append ? O_APPEND : mode == Mode::truncate ? O_TRUNC : 0);
    const int descriptor = ::open(path.c_str(), flags, 0666);
    if (descriptor < 0) {
        return std::unexpected(last_system_error("open"));
    }
    OutputFile file(descriptor);
    if (offset > 0 && ::lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::unexpected(last_system_error("lseek"));
    }
    return file;
}

// A file in use, a running program included, is replaced like any other.
std::expected<void, SystemError> replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(last_system_error("rename"));
    }
    return {};
}

std::expected<void, SystemError> keep_aside(const std::string& path, const std::string& aside) {
    if (::link(path.c_str(), aside.c_str()) == 0) {
        return {};
    }
    // File systems without hard links (FAT, some network shares) say so in one of these ways.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK &&
        errno != ENOSYS) {
        return std::unexpected(last_system_error("link"));
    }
    return replace_file(path, aside);
}

void remove_folder_if_empty(const std::string& path) {
    static_cast<void>(::rmdir(path.c_str()));
}

std::expected<void, SystemError> sync_folder(const std::string& path) {
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return std::unexpected(last_system_error("open"));
    }
    std::expected<void, SystemError> outcome;
    if (::fsync(folder) != 0) {
        outcome = std::unexpected(last_system_error("fsync"));
    }
    ::close(folder);
    return outcome;
}

std::expected<void, SystemError> hide_file(const std::string&) {
    return {};
}

std::expected<std::string, SystemError> read_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(SystemError{EINVAL, "open"});
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::unexpected(last_system_error("open"));
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0) {
            const auto failure = last_system_error("read");
            ::close(descriptor);
            return std::unexpected(failure);
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return content;
}

std::expected<void, SystemError> set_modification_time(const std::string& path, FileTime time) {
    const auto since_epoch = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const timespec times[2] = {
        {0, UTIME_OMIT},  // the access time stays
        {static_cast<time_t>(seconds.count()),
         static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count())},
    };
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_system_error("utimensat"));
    }
    return {};
}

std::expected<void, SystemError> read_file_range(
    const std::string& path, std::uint64_t offset, std::uint64_t length,
    const std::function<void(std::string_view)>& visit) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return std::unexpected(last_system_error("open"));
    }
    std::vector<char> piece(kReadPiece);
    std::expected<void, SystemError> outcome;
    if (offset > 0 && ::lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) {
        outcome = std::unexpected(last_system_error("lseek"));
        length = 0;
    }
    while (length > 0) {
        const ssize_t got = ::read(file, piece.data(), std::min<std::uint64_t>(length, kReadPiece));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            outcome = std::unexpected(got < 0 ? last_system_error("read") : SystemError{EIO, "read"});
            break;
        }
        visit(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        length -= static_cast<std::uint64_t>(got);
    }
    ::close(file);
    return outcome;
}

std::expected<void, SystemError> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(last_system_error("unlink"));
    }
    return {};
}

OutputFile::OutputFile(OutputFile&& other) noexcept : file_(std::exchange(other.file_, kClosed)) {}

OutputFile::~OutputFile() {
    if (file_ != kClosed) {
        ::close(static_cast<int>(file_));
    }
}

std::expected<void, SystemError> OutputFile::sync() {
    if (::fsync(static_cast<int>(file_)) != 0) {
        return std::unexpected(last_system_error("fsync"));
    }
    return {};
}

std::expected<void, SystemError> OutputFile::close() && {
    if (::close(static_cast<int>(std::exchange(file_, kClosed))) != 0) {
        return std::unexpected(last_system_error("close"));
    }
    return {};
}

std::expected<void, SystemError> OutputFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(static_cast<int>(file_), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_system_error("write"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace vexlora::platform
