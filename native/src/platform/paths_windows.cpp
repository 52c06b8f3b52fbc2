#include "platform/paths.h"

#include <windows.h>

#include <algorithm>

#include "platform/wide_text.h"

namespace vexlora::platform {

std::string join_path(std::string_view folder, std::string_view relative) {
    return join_windows_path(folder, relative);
}

std::optional<std::string> parent_folder(std::string_view path) {
    const auto last = path.find_last_of("/\\");
    if (last == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(path.substr(0, last));
}

std::string native_separators(std::string path) {
    std::ranges::replace(path, '/', '\\');
    return path;
}

std::string absolute_path(const std::string& path) {
    const auto wide = to_wide(path, "GetFullPathNameW");
    if (!wide || wide->empty() || wide->starts_with(L"\\\\?\\") ||
        wide->starts_with(L"\\\\.\\")) {
        return path;
    }
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()),
                                              full.data(), nullptr);
        if (length == 0) {
            return path;
        }
        // A length that does not fit counts the NUL as well.
        const bool fits = length < full.size();
        full.resize(length);
        if (fits) {
            return from_wide(full);
        }
    }
}

std::string path_identity(std::string path) {
    auto wide = to_wide(path, "LCMapStringEx");
    if (!wide || wide->empty()) {
        return path;
    }
    // The invariant upper-casing is the one file names are compared with (ordinal, ignoring
    // case), whatever the user's language.
    std::wstring upper(wide->size(), L'\0');
    const int length =
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide->data(),
                      static_cast<int>(wide->size()), upper.data(),
                      static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (length <= 0) {
        return path;
    }
    upper.resize(static_cast<std::size_t>(length));
    return from_wide(upper);
}

}  // namespace vexlora::platform
