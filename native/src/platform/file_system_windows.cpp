#include "platform/file_system.h"

#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/wide_text.h"

namespace vexlora::platform {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_folder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens the existing file or folder at `path`, following links and junctions, sharing it with
// every other use.
std::expected<HANDLE, SystemError> open_existing(const std::string& path, DWORD access,
                                                 DWORD flags) {
    return create_file(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       OPEN_EXISTING, flags);
}

// Opens the file or folder at `path` to read its metadata; `flags` may add
// FILE_FLAG_OPEN_REPARSE_POINT.
std::expected<HANDLE, SystemError> open_metadata(const std::string& path, DWORD flags = 0) {
    // Backup semantics: the only way to open a folder.
    return open_existing(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS | flags);
}

std::optional<BY_HANDLE_FILE_INFORMATION> information_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) {
        return std::nullopt;
    }
    return information;
}

std::optional<BY_HANDLE_FILE_INFORMATION> file_information(const std::string& path) {
    const auto handle = open_metadata(path);
    if (!handle) {
        return std::nullopt;
    }
    const UniqueHandle file(*handle);
    return information_of(file.get());
}

// Whether the reparse point open as `file` stands for another path (a symbolic link, a junction)
// rather than holding a file of its own in another form (a deduplicated or cloud file). One whose
// tag cannot be read, or reads as none (Wine's host links), counts as a link.
bool names_another_path(HANDLE file) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return !GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
           tag.ReparseTag == 0 || IsReparseTagNameSurrogate(tag.ReparseTag);
}

// FILETIME counts 100-nanosecond ticks from 1601-01-01; FileTime counts from 1970-01-01.
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
constexpr FileTimeTicks kFrom1601To1970{116'444'736'000'000'000};

FileTime from_file_time(const FILETIME& time) {
    const FileTimeTicks ticks(static_cast<std::int64_t>(
        (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime));
    return FileTime(ticks - kFrom1601To1970);
}

FILETIME to_file_time(FileTime time) {
    const auto ticks = static_cast<std::uint64_t>(
        (std::chrono::floor<FileTimeTicks>(time.time_since_epoch()) + kFrom1601To1970).count());
    return {static_cast<DWORD>(ticks & 0xFFFF'FFFFU), static_cast<DWORD>(ticks >> 32)};
}

// Pieces of a file read back: as large as a download's chunks.
constexpr DWORD kReadPiece = 128 * 1024;

}  // namespace

std::expected<void, SystemError> create_folders(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    const auto wide = to_wide_path(path, "CreateDirectoryW");
    if (!wide) {
        return std::unexpected(wide.error());
    }
    // Bottom up, as most calls find the folder, or all of it but its last level, in place.
    if (CreateDirectoryW(wide->c_str(), nullptr)) {
        return {};
    }
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND) {
        const auto last_name = std::find_if_not(path.rbegin(), path.rend(), is_separator);
        const auto separator = std::find_if(last_name, path.rend(), is_separator);
        const std::size_t parent_length = static_cast<std::size_t>(path.rend() - separator);
        // A missing drive or share ends the climb: there is no folder above it to create.
        if (separator == path.rend() || parent_length <= 1 || path[parent_length - 2] == ':') {
            return std::unexpected(SystemError{static_cast<int>(error), "CreateDirectoryW"});
        }
        if (auto parent = create_folders(path.substr(0, parent_length - 1)); !parent) {
            return parent;
        }
        if (CreateDirectoryW(wide->c_str(), nullptr)) {
            return {};
        }
        error = GetLastError();
    }
    // Past the climb the parent is there (or was never asked for): "not found" is about the name.
    error = creation_error(*wide, error);
    // Another thread or process may have created it meanwhile; that is fine if it is a folder.
    if ((error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) && is_folder(*wide)) {
        return {};
    }
    return std::unexpected(SystemError{static_cast<int>(error), "CreateDirectoryW"});
}

namespace {

// A descriptor that the system frees with LocalFree.
struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};
template <typename T>
using LocalMemory = std::unique_ptr<T, LocalFreeDeleter>;

// The current user's security identifier in its "S-1-5-..." form.
std::expected<std::wstring, SystemError> user_sid_text() {
    HANDLE token_handle = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
        return std::unexpected(last_system_error("OpenProcessToken"));
    }
    const UniqueHandle token(token_handle);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return std::unexpected(last_system_error("GetTokenInformation"));
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return std::unexpected(last_system_error("ConvertSidToStringSidW"));
    }
    const LocalMemory<wchar_t> owned(text);
    return std::wstring(text);
}

// Full control for the system, administrators and the user; read and run for users. Protected,
// so that nothing is inherited from the folder above; inherited by files and folders below.
std::expected<LocalMemory<void>, SystemError> protected_descriptor() {
    const auto user = user_sid_text();
    if (!user) {
        return std::unexpected(user.error());
    }
    const std::wstring text = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + *user +
                              L")(A;OICI;0x1200a9;;;BU)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return std::unexpected(
            last_system_error("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
    }
    return LocalMemory<void>(descriptor);
}

}  // namespace

std::expected<void, SystemError> create_protected_folders(const std::string& path) {
    // The topmost missing folder gets the descriptor; create_folders makes the rest below it.
    std::string topmost = path;
    for (auto parent = parent_folder(topmost); parent && !parent->empty() &&
                                               parent->back() != ':' &&
                                               !entry_status(*parent).has_value();
         parent = parent_folder(topmost)) {
        topmost = std::move(*parent);
    }
    if (!entry_status(topmost)) {
        const auto descriptor = protected_descriptor();
        if (!descriptor) {
            return std::unexpected(descriptor.error());
        }
        const auto wide = to_wide_path(topmost, "CreateDirectoryW");
        if (!wide) {
            return std::unexpected(wide.error());
        }
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
        if (!CreateDirectoryW(wide->c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return std::unexpected(
                SystemError{static_cast<int>(creation_error(*wide, GetLastError())),
                            "CreateDirectoryW"});
        }
    }
    return create_folders(path);
}

std::optional<std::uint64_t> free_space(const std::string& folder) {
    const auto wide = to_wide_path(folder, "GetDiskFreeSpaceExW");
    ULARGE_INTEGER available{};
    if (!wide || !GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr)) {
        return std::nullopt;
    }
    return available.QuadPart;
}

bool others_may_write(const std::string& folder) {
    const auto wide = to_wide_path(folder, "GetNamedSecurityInfoW");
    if (!wide) {
        return false;
    }
    PACL access_list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &access_list, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const LocalMemory<void> owned(descriptor);
    if (access_list == nullptr) {
        return true;  // no access list at all: everyone may do everything
    }
    constexpr DWORD kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    const WELL_KNOWN_SID_TYPE others[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid};
    for (DWORD index = 0; index < access_list->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(access_list, index, &entry)) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // An entry only for what the folder holds does not let anyone write into the folder.
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (allowed->Header.AceFlags & INHERIT_ONLY_ACE) != 0 || (allowed->Mask & kWriting) == 0) {
            continue;
        }
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        for (const auto type : others) {
            BYTE well_known[SECURITY_MAX_SID_SIZE];
            DWORD size = sizeof well_known;
            if (CreateWellKnownSid(type, nullptr, well_known, &size) && EqualSid(sid, well_known)) {
                return true;
            }
        }
    }
    return false;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    const auto information = file_information(path);
    if (!information) {
        return std::nullopt;
    }
    return (std::uint64_t{information->nFileSizeHigh} << 32) | information->nFileSizeLow;
}

// Whether a file may be run is decided by its name and the system's policy, not by a permission.
std::expected<void, SystemError> make_executable(const std::string&) {
    return {};
}

namespace {

EntryStatus status_from(const BY_HANDLE_FILE_INFORMATION* information) {
    EntryStatus result;
    if ((information->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        result.kind = EntryKind::folder;
        // The C library's stat gives every folder inode 0 here; the file index tells them apart.
        result.identity = {
            information->dwVolumeSerialNumber,
            (std::uint64_t{information->nFileIndexHigh} << 32) | information->nFileIndexLow};
    } else if ((information->dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
        result.kind = EntryKind::file;
        result.size = (std::uint64_t{information->nFileSizeHigh} << 32) | information->nFileSizeLow;
        result.modified = from_file_time(information->ftLastWriteTime);
    }
    return result;
}

EntryStatus link_entry() {
    EntryStatus link;
    link.kind = EntryKind::link;
    return link;
}

}  // namespace

std::optional<EntryStatus> entry_status(const std::string& path) {
    const auto information = file_information(path);
    if (!information) {
        return std::nullopt;
    }
    return status_from(&*information);
}

std::optional<EntryStatus> link_status(const std::string& path) {
    const auto wide = to_wide_path(path, "GetFileAttributesW");
    if (!wide) {
        return std::nullopt;
    }
    // The attributes are the entry's own; an open handle may be the link's target's (Wine's is).
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    const auto handle = open_metadata(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle) {
        return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                   ? std::optional(link_entry())
                   : std::nullopt;
    }
    const UniqueHandle file(*handle);
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && names_another_path(file.get())) {
        return link_entry();
    }
    const auto information = information_of(file.get());
    if (!information) {
        return std::nullopt;
    }
    return status_from(&*information);
}

namespace detail {

namespace {

struct FolderSearch {
    HANDLE handle;
    WIN32_FIND_DATAW entry;
    bool entry_pending;  // the entry that opening the search returned has not been handed out
};

std::expected<FolderSearch*, SystemError> start_search(const std::string& folder) {
    const auto pattern = to_wide_path(join_windows_path(folder, "*"), "FindFirstFileExW");
    if (!pattern) {
        return std::unexpected(pattern.error());
    }
    auto search = std::make_unique<FolderSearch>();
    search->handle = FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &search->entry,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search->handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_system_error("FindFirstFileExW"));
    }
    search->entry_pending = true;
    return search.release();
}

}  // namespace

FolderReader::FolderReader(const std::string& folder) : handle_(nullptr) {
    auto search = start_search(folder);
    if (search) {
        handle_ = *search;
    } else {
        failure_ = search.error();
    }
}

FolderReader::~FolderReader() {
    if (handle_ != nullptr) {
        auto* search = static_cast<FolderSearch*>(handle_);
        FindClose(search->handle);
        delete search;
    }
}

std::optional<std::string> FolderReader::next() {
    if (failure_) {
        return std::nullopt;
    }
    auto& search = *static_cast<FolderSearch*>(handle_);
    for (;;) {
        if (!search.entry_pending && !FindNextFileW(search.handle, &search.entry)) {
            // The end of the folder says so; anything else broke the reading off.
            if (GetLastError() != ERROR_NO_MORE_FILES) {
                failure_ = last_system_error("FindNextFileW");
            }
            return std::nullopt;
        }
        search.entry_pending = false;
        const std::wstring_view name(search.entry.cFileName);
        if (name != L"." && name != L"..") {
            return from_wide(name);
        }
    }
}

}  // namespace detail

std::expected<std::string, SystemError> read_file(const std::string& path) {
    const auto handle =
        create_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!handle) {
        return std::unexpected(handle.error());
    }
    const UniqueHandle file(*handle);
    std::string content;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return std::unexpected(SystemError{static_cast<int>(GetLastError()), "ReadFile"});
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, got);
    }
    return content;
}

std::expected<OutputFile, SystemError> OutputFile::open(const std::string& path, Mode mode,
                                                        std::uint64_t offset) {
    // Binary by nature: unlike the C library's text mode, WriteFile never adds a carriage return.
    // Shared for deletion, so that a finished file can be moved over or removed while a reader
    // still has it open; a file written at offsets is shared for writing with its other parts'.
    const bool append = mode == Mode::append;
    const bool at = mode == Mode::at;
    const auto handle = create_file(
        path, append ? FILE_APPEND_DATA : GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_DELETE | (at ? FILE_SHARE_WRITE : 0),
        mode == Mode::truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!handle) {
        return std::unexpected(handle.error());
    }
    OutputFile file(reinterpret_cast<Native>(*handle));
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (offset > 0 && !SetFilePointerEx(*handle, position, nullptr, FILE_BEGIN)) {
        return std::unexpected(last_system_error("SetFilePointerEx"));
    }
    return file;
}

namespace {

// How long a target that another process holds open (a virus scanner, the indexer) is waited for.
constexpr auto kReplaceWaitLimit = std::chrono::seconds(2);
constexpr DWORD kReplaceRetryDelayMs = 100;

// Deletes a file, a read-only one too: an installed file that was set aside keeps its attributes,
// and the installer's own work files are its to remove.
bool delete_file(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        !SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        SetLastError(error);
        return false;
    }
    return DeleteFileW(path.c_str()) != 0;
}

bool is_held(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

// Moves `from` to `to` with MoveFileExW's `flags`, waiting for a file that another process holds
// for a moment. Within one folder this is a rename on the same volume: never a copy that could
// stop halfway.
std::expected<void, SystemError> move_file(const std::string& from, const std::string& to,
                                           DWORD flags) {
    const auto wide_from = to_wide_path(from, "MoveFileExW");
    if (!wide_from) {
        return std::unexpected(wide_from.error());
    }
    const auto wide_to = to_wide_path(to, "MoveFileExW");
    if (!wide_to) {
        return std::unexpected(wide_to.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + kReplaceWaitLimit;
    for (;;) {
        if (MoveFileExW(wide_from->c_str(), wide_to->c_str(), flags)) {
            return {};
        }
        const SystemError failure = last_system_error("MoveFileExW");
        // A folder in the way is no file in use: it is reported, never waited for.
        if (!is_held(static_cast<DWORD>(failure.code)) || is_folder(*wide_to) ||
            std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(failure);
        }
        Sleep(kReplaceRetryDelayMs);
    }
}

}  // namespace

std::expected<void, SystemError> replace_file(const std::string& from, const std::string& to) {
    return move_file(from, to, MOVEFILE_REPLACE_EXISTING);
}

// A running program's image, or a DLL that one has loaded, may be renamed but neither replaced nor
// deleted: renaming is what works for every file that can be replaced at all.
std::expected<void, SystemError> keep_aside(const std::string& path, const std::string& aside) {
    return move_file(path, aside, 0);
}

void remove_folder_if_empty(const std::string& path) {
    if (const auto wide = to_wide_path(path, "RemoveDirectoryW")) {
        RemoveDirectoryW(wide->c_str());
    }
}

std::expected<void, SystemError> sync_folder(const std::string&) {
    return {};
}

std::expected<void, SystemError> hide_file(const std::string& path) {
    const auto wide = to_wide_path(path, "SetFileAttributesW");
    if (!wide) {
        return std::unexpected(wide.error());
    }
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(last_system_error("GetFileAttributesW"));
    }
    if (!SetFileAttributesW(wide->c_str(), attributes | FILE_ATTRIBUTE_HIDDEN)) {
        return std::unexpected(last_system_error("SetFileAttributesW"));
    }
    return {};
}

std::expected<void, SystemError> set_modification_time(const std::string& path, FileTime time) {
    const auto handle = open_existing(path, FILE_WRITE_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle) {
        return std::unexpected(handle.error());
    }
    const UniqueHandle file(*handle);
    const FILETIME written = to_file_time(time);
    if (!SetFileTime(file.get(), nullptr, nullptr, &written)) {
        return std::unexpected(last_system_error("SetFileTime"));
    }
    return {};
}

std::expected<void, SystemError> read_file_range(
    const std::string& path, std::uint64_t offset, std::uint64_t length,
    const std::function<void(std::string_view)>& visit) {
    const auto handle = open_existing(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    if (!handle) {
        return std::unexpected(handle.error());
    }
    const UniqueHandle file(*handle);
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (offset > 0 && !SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN)) {
        return std::unexpected(last_system_error("SetFilePointerEx"));
    }
    std::vector<char> piece(kReadPiece);
    while (length > 0) {
        DWORD got = 0;
        if (!ReadFile(file.get(), piece.data(),
                      static_cast<DWORD>(std::min<std::uint64_t>(length, kReadPiece)), &got,
                      nullptr)) {
            return std::unexpected(last_system_error("ReadFile"));
        }
        if (got == 0) {
            return std::unexpected(SystemError{ERROR_HANDLE_EOF, "ReadFile"});
        }
        visit(std::string_view(piece.data(), got));
        length -= got;
    }
    return {};
}

std::expected<void, SystemError> remove_file(const std::string& path) {
    const auto wide = to_wide_path(path, "DeleteFileW");
    if (!wide) {
        return std::unexpected(wide.error());
    }
    if (!delete_file(*wide)) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            return std::unexpected(SystemError{static_cast<int>(error), "DeleteFileW"});
        }
    }
    return {};
}

OutputFile::OutputFile(OutputFile&& other) noexcept : file_(std::exchange(other.file_, kClosed)) {}

OutputFile::~OutputFile() {
    if (file_ != kClosed) {
        CloseHandle(reinterpret_cast<HANDLE>(file_));
    }
}

std::expected<void, SystemError> OutputFile::sync() {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file_))) {
        return std::unexpected(last_system_error("FlushFileBuffers"));
    }
    return {};
}

std::expected<void, SystemError> OutputFile::close() && {
    if (!CloseHandle(reinterpret_cast<HANDLE>(std::exchange(file_, kClosed)))) {
        return std::unexpected(last_system_error("CloseHandle"));
    }
    return {};
}

std::expected<void, SystemError> OutputFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes at most 4 GiB - 1 at a time.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file_), bytes.data(), chunk, &written, nullptr)) {
            return std::unexpected(last_system_error("WriteFile"));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace vexlora::platform
