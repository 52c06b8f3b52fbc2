#include "desktop/app_entry.h"

#include <windows.h>
// After windows.h, which it needs.
#include <winver.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "desktop/messages.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/program_data.h"
#include "platform/wide_text.h"

namespace vexlora::desktop {

namespace {

using platform::SystemError;

constexpr const wchar_t* kEntryKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vexlora";
constexpr const char* kUninstallerName = "vexlora-installer.exe";

SystemError error_of(LSTATUS status, std::string_view call) {
    return SystemError{static_cast<int>(status), std::string(call)};
}

SystemError last_error(std::string_view call) {
    return SystemError{static_cast<int>(GetLastError()), std::string(call)};
}

// The path as an absolute one without a trailing separator, the way the entry names folders.
std::expected<std::wstring, SystemError> full_path(std::string_view path) {
    const auto wide = platform::to_wide(path, "GetFullPathNameW");
    if (!wide) {
        return std::unexpected(wide.error());
    }
    std::wstring full(platform::kLongestPath, L'\0');
    const DWORD length = GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()),
                                          full.data(), nullptr);
    if (length == 0 || length >= full.size()) {
        return std::unexpected(last_error("GetFullPathNameW"));
    }
    full.resize(length);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) {
        full.pop_back();
    }
    return full;
}

// One argument of a command line as CommandLineToArgvW reads it back: in double quotes, with the
// backslashes before the closing quote doubled (a Windows path holds no double quote).
std::wstring quoted(const std::wstring& argument) {
    std::wstring text = L"\"" + argument;
    for (auto end = argument.rbegin(); end != argument.rend() && *end == L'\\'; ++end) {
        text += L'\\';
    }
    return text + L"\"";
}

// This program, copied to the program's own folder unless it runs from there already; a copy
// that cannot be replaced (it runs) is used as it is.
std::expected<std::wstring, SystemError> keep_uninstaller() {
    std::wstring self(platform::kLongestPath, L'\0');
    const DWORD length =
        GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0 || length >= self.size()) {
        return std::unexpected(last_error("GetModuleFileNameW"));
    }
    self.resize(length);
    const auto folder = platform::program_data_folder();
    if (!folder) {
        return std::unexpected(SystemError{ERROR_PATH_NOT_FOUND, "SHGetKnownFolderPath"});
    }
    if (const auto created = platform::create_folders(*folder); !created) {
        return std::unexpected(created.error());
    }
    const auto copy = full_path(platform::join_windows_path(*folder, kUninstallerName));
    if (!copy) {
        return std::unexpected(copy.error());
    }
    if (platform::path_identity(platform::from_wide(self)) ==
        platform::path_identity(platform::from_wide(*copy))) {
        return *copy;
    }
    if (!CopyFileW(self.c_str(), copy->c_str(), FALSE) &&
        GetFileAttributesW(copy->c_str()) == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(last_error("CopyFileW"));
    }
    return *copy;
}

// "a.b.c.d" from the program's version resource; nothing when it has none.
std::optional<std::wstring> file_version(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return std::nullopt;
    }
    std::string block(size, '\0');
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
        fixed == nullptr || fixed_size < sizeof(VS_FIXEDFILEINFO)) {
        return std::nullopt;
    }
    return fmt::format(L"{}.{}.{}.{}", HIWORD(fixed->dwFileVersionMS),
                       LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                       LOWORD(fixed->dwFileVersionLS));
}

class RegistryKey {
  public:
    explicit RegistryKey(HKEY key) : key_(key) {}
    ~RegistryKey() { RegCloseKey(key_); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    [[nodiscard]] std::expected<void, SystemError> set(const wchar_t* name,
                                                       const std::wstring& value) const {
        const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        return check(RegSetValueExW(key_, name, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(value.c_str()), bytes));
    }
    [[nodiscard]] std::expected<void, SystemError> set(const wchar_t* name, DWORD value) const {
        return check(RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                    sizeof value));
    }

  private:
    static std::expected<void, SystemError> check(LSTATUS status) {
        if (status != ERROR_SUCCESS) {
            return std::unexpected(error_of(status, "RegSetValueExW"));
        }
        return {};
    }
    HKEY key_;
};

}  // namespace

std::expected<void, SystemError> register_app(const AppEntry& entry) {
    const auto uninstaller = keep_uninstaller();
    if (!uninstaller) {
        return std::unexpected(uninstaller.error());
    }
    const auto location = full_path(entry.install_location);
    if (!location) {
        return std::unexpected(location.error());
    }
    std::optional<std::wstring> program;
    if (entry.app_path) {
        const auto app = full_path(*entry.app_path);
        if (!app) {
            return std::unexpected(app.error());
        }
        program = *app;
    }
    SYSTEMTIME today{};
    GetLocalTime(&today);
    const std::wstring install_date =
        fmt::format(L"{:04}{:02}{:02}", today.wYear, today.wMonth, today.wDay);
    const std::wstring uninstall =
        quoted(*uninstaller) + L" --uninstall --dir " + quoted(*location);

    HKEY opened = nullptr;
    if (const LSTATUS status =
            RegCreateKeyExW(HKEY_CURRENT_USER, kEntryKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, &opened, nullptr);
        status != ERROR_SUCCESS) {
        return std::unexpected(error_of(status, "RegCreateKeyExW"));
    }
    const RegistryKey key(opened);
    const auto display_version =
        (program ? file_version(*program) : std::nullopt)
            .value_or(fmt::format(L"{:04}-{:02}-{:02}", today.wYear, today.wMonth, today.wDay));
    for (const auto& [name, value] : {
             std::pair{L"DisplayName", *platform::to_wide(messages::kAppDisplayName, "")},
             std::pair{L"DisplayVersion", display_version},
             std::pair{L"Publisher", *platform::to_wide(messages::kAppPublisher, "")},
             std::pair{L"InstallLocation", *location},
             std::pair{L"InstallDate", install_date},
             std::pair{L"UninstallString", uninstall},
             std::pair{L"QuietUninstallString", uninstall + L" --silent"},
         }) {
        if (auto set = key.set(name, value); !set) {
            return set;
        }
    }
    if (program) {
        if (auto set = key.set(L"DisplayIcon", *program); !set) {
            return set;
        }
    }
    const DWORD size_kib = static_cast<DWORD>(std::min<std::uint64_t>(entry.estimated_size_kib,
                                                                      MAXDWORD));
    for (const auto& [name, value] :
         {std::pair{L"EstimatedSize", size_kib}, std::pair{L"NoModify", DWORD{1}},
          std::pair{L"NoRepair", DWORD{1}}}) {
        if (auto set = key.set(name, value); !set) {
            return set;
        }
    }
    return {};
}

std::expected<bool, SystemError> unregister_app(const std::string& install_location) {
    std::wstring registered(platform::kLongestPath, L'\0');
    auto size = static_cast<DWORD>(registered.size() * sizeof(wchar_t));
    const LSTATUS read = RegGetValueW(HKEY_CURRENT_USER, kEntryKey, L"InstallLocation",
                                      RRF_RT_REG_SZ, nullptr, registered.data(), &size);
    if (read == ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (read != ERROR_SUCCESS) {
        return std::unexpected(error_of(read, "RegGetValueW"));
    }
    registered.resize(wcsnlen(registered.c_str(), registered.size()));
    const auto location = full_path(install_location);
    if (!location) {
        return std::unexpected(location.error());
    }
    if (platform::path_identity(platform::from_wide(registered)) !=
        platform::path_identity(platform::from_wide(*location))) {
        return false;
    }
    if (const LSTATUS removed = RegDeleteKeyW(HKEY_CURRENT_USER, kEntryKey);
        removed != ERROR_SUCCESS) {
        return std::unexpected(error_of(removed, "RegDeleteKeyW"));
    }
    return true;
}

}  // namespace vexlora::desktop
