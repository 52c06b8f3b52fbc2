#pragma once

// UTF-8 at the program's side, UTF-16 at the Windows API's side: the conversions for code that
// calls the wide Windows functions. Windows builds only.

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/system_error.h"
#include "platform/text.h"

namespace vexlora::platform {

// The wide form of a UTF-8 text for the Windows API; ERROR_NO_UNICODE_TRANSLATION when it is not
// UTF-8, ERROR_INVALID_NAME when it holds a NUL (the API would stop there and use another name).
[[nodiscard]] inline std::expected<std::wstring, SystemError> to_wide(std::string_view text,
                                                                      std::string_view call) {
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(SystemError{ERROR_INVALID_NAME, std::string(call)});
    }
    const auto converted = utf8_to_utf16(text);
    if (!converted) {
        return std::unexpected(SystemError{ERROR_NO_UNICODE_TRANSLATION, std::string(call)});
    }
    return std::wstring(converted->begin(), converted->end());
}

// The UTF-8 form of a wide text from the Windows API; a lone surrogate becomes U+FFFD.
[[nodiscard]] inline std::string from_wide(std::wstring_view text) {
    return utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// Whether a wide text from the Windows API converts to UTF-8 without loss.
[[nodiscard]] inline bool is_valid_wide(std::wstring_view text) {
    return is_valid_utf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The most characters a path may have in the long form: what the system's path strings hold.
inline constexpr std::size_t kLongestPath = 32767;

// The form of a UTF-8 path that the wide file functions take at any length: absolute (resolved as
// GetFullPathNameW resolves it, against the current folder), with backslashes only, and with the
// \\?\ prefix (\\?\UNC\ for a share) once it is too long for the plain form. A path that
// already starts with \\?\ or \\.\ is taken as it is. ERROR_FILENAME_EXCED_RANGE when it is too
// long even so: longer than the system's limit, or with a name longer than file systems allow.
// Every file call goes through this; what users are shown keeps the path as it was given.
[[nodiscard]] std::expected<std::wstring, SystemError> to_wide_path(std::string_view path,
                                                                    std::string_view call);

// Why creating the file or folder at `path` (as to_wide_path gave it) failed with `error`: "not
// found" while the folder it goes into is there means that the file system refused the name
// itself, for its length (some refuse shorter names than Windows allows), and that is what the
// result says: ERROR_FILENAME_EXCED_RANGE.
[[nodiscard]] DWORD creation_error(const std::wstring& path, DWORD error);

// CreateFileW for a UTF-8 path: the open handle, or why there is none.
[[nodiscard]] inline std::expected<HANDLE, SystemError> create_file(std::string_view path,
                                                                    DWORD access, DWORD share,
                                                                    DWORD disposition,
                                                                    DWORD flags) {
    const auto wide = to_wide_path(path, "CreateFileW");
    if (!wide) {
        return std::unexpected(wide.error());
    }
    HANDLE handle = CreateFileW(wide->c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const bool creates = disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING;
        const DWORD error = creates ? creation_error(*wide, GetLastError()) : GetLastError();
        return std::unexpected(SystemError{static_cast<int>(error), "CreateFileW"});
    }
    return handle;
}

// Closes a handle when it goes out of scope.
class UniqueHandle {
  public:
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() {
        if (is_open()) {
            CloseHandle(handle_);
        }
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    [[nodiscard]] bool is_open() const {
        return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
    }
    [[nodiscard]] HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

}  // namespace vexlora::platform
