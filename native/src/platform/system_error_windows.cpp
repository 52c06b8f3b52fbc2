#include "platform/system_error.h"

#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "platform/wide_text.h"

namespace vexlora::platform {

namespace {

// The message of `code` in `module`'s table (the system's when null), without its line break.
std::optional<std::string> message_text(DWORD source, HMODULE module, int code) {
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, module,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length == 0) {
        return std::nullopt;
    }
    std::string text = from_wide(std::wstring_view(message, length));
    LocalFree(message);
    text.erase(text.find_last_not_of("\r\n ") + 1);
    return text;
}

}  // namespace

std::string system_error_text(int code) {
    auto text = message_text(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
    // WinHTTP's codes are the system's too, but their texts are in winhttp.dll's own table.
    if (!text && code > WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        if (const HMODULE winhttp = GetModuleHandleW(L"winhttp.dll")) {
            text = message_text(FORMAT_MESSAGE_FROM_HMODULE, winhttp, code);
        }
    }
    return fmt::format("{} (os error {})", text.value_or("Unknown error"), code);
}

std::string SystemError::text() const {
    return system_error_text(code);
}

bool SystemError::is_access_denied() const {
    return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT;
}

bool SystemError::is_in_use() const {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

bool SystemError::is_elevation_required() const {
    // ERROR_ELEVATION_REQUIRED, which MinGW-w64's headers do not name.
    constexpr int elevation_required = 740;
    return code == elevation_required;
}

SystemError last_system_error(std::string_view call) {
    return {static_cast<int>(GetLastError()), std::string(call)};
}

}  // namespace vexlora::platform
