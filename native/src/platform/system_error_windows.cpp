#include "platform/system_error.h"

#include <windows.h>

#include <fmt/format.h>

#include <string_view>

#include "platform/wide_text.h"

namespace vexlora::platform {

std::string system_error_text(int code) {
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text =
        length == 0 ? "Unknown error" : from_wide(std::wstring_view(message, length));
    LocalFree(message);
    // The system's messages end with a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return fmt::format("{} (os error {})", text, code);
}

std::string SystemError::text() const {
    return system_error_text(code);
}

bool SystemError::is_access_denied() const {
    return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT;
}

SystemError last_system_error(std::string_view call) {
    return {static_cast<int>(GetLastError()), std::string(call)};
}

}  // namespace vexlora::platform
