#include "shell/webview2_runtime_windows.h"

#include <shlwapi.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/file_system.h"
#include "platform/program_data.h"
#include "platform/wide_text.h"

namespace vexlora::shell::detail::windows {

namespace {

// The EdgeUpdate client ids of the runtime's channels, in the order the SDK's loader tries them:
// the WebView2 runtime itself, then the Beta, Dev and Canary builds of Edge.
constexpr std::array<std::wstring_view, 4> kChannelClientIds = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",
};

// EdgeUpdate is a 32-bit program, so its keys are normally under WOW6432Node.
constexpr std::array<std::wstring_view, 2> kClientStateKeys = {
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\",
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\",
};

// Where a runtime folder keeps the DLL for this program's (64-bit x86) architecture.
constexpr std::wstring_view kLibraryInFolder = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// The kinds of runtime the entry point is told of.
constexpr int kInstalledRuntime = 0;
constexpr int kFixedVersionRuntime = 1;

using CreateEnvironmentEntry = HRESULT(STDAPICALLTYPE*)(
    bool, int, PCWSTR, IUnknown*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

std::unexpected<RuntimeFailure> failure(RuntimeFailure::Step step, HRESULT code) {
    return std::unexpected(RuntimeFailure{step, code});
}

std::unexpected<RuntimeFailure> failure_of_last_error(RuntimeFailure::Step step) {
    return failure(step, HRESULT_FROM_WIN32(GetLastError()));
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring library_in(std::wstring folder) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
    }
    return folder + std::wstring(kLibraryInFolder);
}

// The text of a registry value, a string or a number, or nothing when it is missing or empty.
std::optional<std::wstring> registry_text(HKEY root, const std::wstring& key, const wchar_t* name) {
    DWORD type = 0;
    DWORD bytes = 0;
    constexpr DWORD kTypes = RRF_RT_REG_SZ | RRF_RT_REG_DWORD;
    if (RegGetValueW(root, key.c_str(), name, kTypes, &type, nullptr, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type == REG_DWORD) {
        DWORD number = 0;
        bytes = sizeof(number);
        if (RegGetValueW(root, key.c_str(), name, kTypes, nullptr, &number, &bytes) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        return std::to_wstring(number);
    }
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(root, key.c_str(), name, kTypes, nullptr, value.data(), &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value.empty() ? std::nullopt : std::optional(value);
}

// The text of an environment variable, or nothing when it is unset or empty (an empty value
// names nothing, as an empty argument does for the SDK's loader).
std::optional<std::wstring> environment_text(const wchar_t* name) {
    const DWORD length = GetEnvironmentVariableW(name, nullptr, 0);
    if (length == 0) {
        return std::nullopt;
    }
    std::wstring value(length, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), length));
    return value.empty() ? std::nullopt : std::optional(value);
}

// The folder and file name of this program.
std::pair<std::wstring, std::wstring> program_folder_and_name() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return {L".", path};
    }
    return {path.substr(0, separator), path.substr(separator + 1)};
}

// An administrator's setting for the runtime (Software\Policies\Microsoft\Edge\WebView2\<setting>),
// machine-wide before per-user, each for this program by its file name before the one for
// every program ("*").
std::optional<std::wstring> policy(const wchar_t* setting) {
    const std::wstring key = std::wstring(L"Software\\Policies\\Microsoft\\Edge\\WebView2\\") + setting;
    const std::wstring program = program_folder_and_name().second;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        for (const wchar_t* name : {program.c_str(), L"*"}) {
            if (auto value = registry_text(root, key, name)) {
                return value;
            }
        }
    }
    return std::nullopt;
}

// The fixed-version runtime folder that WEBVIEW2_BROWSER_EXECUTABLE_FOLDER or the policy names, a
// relative one taken from the program's folder; nothing when neither names one.
std::optional<std::wstring> fixed_version_folder() {
    auto folder = environment_text(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
    if (!folder) {
        folder = policy(L"BrowserExecutableFolder");
    }
    if (folder && PathIsRelativeW(folder->c_str())) {
        return program_folder_and_name().first + L"\\" + *folder;
    }
    return folder;
}

// Whether the channels are to be tried from the least stable (Canary) to the stable runtime:
// WEBVIEW2_RELEASE_CHANNEL_PREFERENCE's or the policy's value 1.
bool least_stable_first() {
    auto preference = environment_text(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE");
    if (!preference) {
        preference = policy(L"ReleaseChannelPreference");
    }
    return preference == L"1";
}

// Whether EdgeUpdate says that the runtime is installed: the version (`pv`) it registered for it
// is neither empty nor 0.0.0.0.
bool registered_as_installed() {
    const std::wstring client = L"\\Microsoft\\EdgeUpdate\\Clients\\" + std::wstring(kChannelClientIds[0]);
    const std::pair<HKEY, std::wstring> places[] = {
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node" + client},
        {HKEY_LOCAL_MACHINE, L"SOFTWARE" + client},
        {HKEY_CURRENT_USER, L"SOFTWARE" + client},
    };
    return std::ranges::any_of(places, [](const auto& place) {
        const auto version = registry_text(place.first, place.second, L"pv");
        return version && *version != L"0.0.0.0";
    });
}

}  // namespace

std::expected<RuntimeLibrary, RuntimeFailure> find_runtime_library() {
    const HRESULT not_found = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (const auto fixed_folder = fixed_version_folder()) {
        std::wstring library = library_in(*fixed_folder);
        if (is_file(library)) {
            return RuntimeLibrary{std::move(library), true};
        }
        return failure(RuntimeFailure::Step::not_found, not_found);
    }
    auto channels = kChannelClientIds;
    if (least_stable_first()) {
        std::ranges::reverse(channels);
    }
    for (const auto client_id : channels) {
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            for (const auto key : kClientStateKeys) {
                const auto folder = registry_text(
                    root, std::wstring(key) + std::wstring(client_id), L"EBWebView");
                if (folder && is_file(library_in(*folder))) {
                    return RuntimeLibrary{library_in(*folder), false};
                }
            }
        }
    }
    // Installed by EdgeUpdate's account, yet not where the SDK's loader finds it either.
    return failure(registered_as_installed() ? RuntimeFailure::Step::unusable
                                             : RuntimeFailure::Step::not_found,
                   not_found);
}

std::expected<std::wstring, RuntimeFailure> user_data_folder() {
    const auto program_folder = platform::program_data_folder();
    if (!program_folder) {
        return failure(RuntimeFailure::Step::data_folder, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    }
    const auto wide = platform::to_wide(*program_folder + "\\WebView", "user data folder");
    if (!wide) {
        return failure(RuntimeFailure::Step::data_folder, HRESULT_FROM_WIN32(wide.error().code));
    }
    return *wide;
}

std::expected<void, RuntimeFailure> create_environment(
    const RuntimeLibrary& runtime, const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
    ICoreWebView2EnvironmentOptions* options) {
    // The DLL's own dependencies lie beside it. It stays loaded for the life of the process: the
    // environment it creates runs on its code.
    const HMODULE library =
        LoadLibraryExW(runtime.path.c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (library == nullptr) {
        return failure_of_last_error(RuntimeFailure::Step::load_failed);
    }
    const auto entry = reinterpret_cast<CreateEnvironmentEntry>(reinterpret_cast<void (*)()>(
        GetProcAddress(library, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (entry == nullptr) {
        return failure_of_last_error(RuntimeFailure::Step::entry_missing);
    }
    if (const auto created = platform::create_folders(platform::from_wide(user_data_folder));
        !created) {
        return failure(RuntimeFailure::Step::data_folder, HRESULT_FROM_WIN32(created.error().code));
    }
    // The leading arguments are those the SDK's loader passes: the second tells a fixed-version
    // runtime from an installed one.
    const HRESULT result = entry(true, runtime.fixed_version ? kFixedVersionRuntime : kInstalledRuntime,
                                 user_data_folder.c_str(), options, handler);
    if (FAILED(result)) {
        return failure(RuntimeFailure::Step::call_failed, result);
    }
    return {};
}

}  // namespace vexlora::shell::detail::windows
