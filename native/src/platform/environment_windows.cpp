#include "platform/environment.h"

#include <windows.h>

#include "platform/wide_text.h"

namespace vexlora::platform {

std::optional<std::string> environment_variable(const char* name) {
    const auto wide_name = to_wide(name, "GetEnvironmentVariableW");
    if (!wide_name) {
        return std::nullopt;
    }
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        if (length < value.size()) {
            value.resize(length);
            break;
        }
        value.resize(length);  // the size needed, terminator included
    }
    if (!is_valid_wide(value)) {
        return std::nullopt;
    }
    return from_wide(value);
}

}  // namespace vexlora::platform
