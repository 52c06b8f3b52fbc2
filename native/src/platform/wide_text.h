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

// CreateFileW for a UTF-8 path: the open handle, or why there is none.
[[nodiscard]] inline std::expected<HANDLE, SystemError> create_file(std::string_view path,
                                                                    DWORD access, DWORD share,
                                                                    DWORD disposition,
                                                                    DWORD flags) {
    const auto wide = to_wide(path, "CreateFileW");
    if (!wide) {
        return std::unexpected(wide.error());
    }
    HANDLE handle = CreateFileW(wide->c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_system_error("CreateFileW"));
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
