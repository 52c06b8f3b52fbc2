#include "platform/wide_text.h"

#include <algorithm>
#include <ranges>

namespace vexlora::platform {

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongSharePrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
constexpr std::wstring_view kSharePrefix = L"\\\\";

// CreateDirectoryW's limit is the lowest of the plain form: MAX_PATH less room for an 8.3 name
// and the terminating NUL. Longer paths take the prefix for every call alike.
constexpr std::size_t kLongestPlainPath = MAX_PATH - 12 - 1;
// The longest name NTFS, exFAT and ReFS keep.
constexpr std::size_t kLongestName = 255;

bool has_too_long_name(std::wstring_view path) {
    return std::ranges::any_of(std::views::split(path, L'\\'), [](const auto name) {
        return std::ranges::size(name) > kLongestName;
    });
}

std::expected<std::wstring, SystemError> full_path(const std::wstring& path,
                                                   std::string_view call) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            return std::unexpected(last_system_error(call));
        }
        // A length that does not fit counts the NUL as well.
        const bool fits = length < full.size();
        full.resize(length);
        if (fits) {
            return full;
        }
    }
}

}  // namespace

std::expected<std::wstring, SystemError> to_wide_path(std::string_view path,
                                                      std::string_view call) {
    auto wide = to_wide(path, call);
    if (wide && wide->starts_with(kLongPrefix)) {
        // The system takes such a path as it is: "/" separates nothing there, and a relative path
        // joined to it with "/" would name no file.
        std::ranges::replace(*wide, L'/', L'\\');
    }
    if (!wide || wide->starts_with(kLongPrefix) || wide->starts_with(kDevicePrefix)) {
        return wide;
    }
    auto full = full_path(*wide, call);
    if (!full || full->size() <= kLongestPlainPath || full->starts_with(kLongPrefix) ||
        full->starts_with(kDevicePrefix)) {
        return full;
    }
    std::wstring long_form = full->starts_with(kSharePrefix) ? std::wstring(kLongSharePrefix) +
                                                                   full->substr(kSharePrefix.size())
                                                             : std::wstring(kLongPrefix) + *full;
    if (long_form.size() > kLongestPath || has_too_long_name(long_form)) {
        return std::unexpected(SystemError{ERROR_FILENAME_EXCED_RANGE, std::string(call)});
    }
    return long_form;
}

DWORD creation_error(const std::wstring& path, DWORD error) {
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return error;
    }
    const auto separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return error;
    }
    const DWORD parent = GetFileAttributesW(path.substr(0, separator).c_str());
    const bool parent_is_folder =
        parent != INVALID_FILE_ATTRIBUTES && (parent & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return parent_is_folder ? ERROR_FILENAME_EXCED_RANGE : error;
}

}  // namespace vexlora::platform
