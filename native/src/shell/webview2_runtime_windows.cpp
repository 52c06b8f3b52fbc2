#include "shell/webview2_runtime_windows.h"

#include <array>
#include <optional>
#include <string_view>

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

// The folder a registry string value names, or nothing when it is missing or empty.
std::optional<std::wstring> registry_folder(HKEY root, const std::wstring& key) {
    DWORD bytes = 0;
    if (RegGetValueW(root, key.c_str(), L"EBWebView", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        bytes < sizeof(wchar_t)) {
        return std::nullopt;
    }
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(root, key.c_str(), L"EBWebView", RRF_RT_REG_SZ, nullptr, value.data(),
                     &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value.empty() ? std::nullopt : std::optional(value);
}

// The fixed-version runtime folder WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names; an empty one names
// none, as an empty folder argument does for the SDK's loader.
std::optional<std::wstring> fixed_version_folder() {
    constexpr const wchar_t* kVariable = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
    const DWORD length = GetEnvironmentVariableW(kVariable, nullptr, 0);
    if (length == 0) {
        return std::nullopt;
    }
    std::wstring folder(length, L'\0');
    folder.resize(GetEnvironmentVariableW(kVariable, folder.data(), length));
    return folder.empty() ? std::nullopt : std::optional(folder);
}

}  // namespace

std::expected<std::wstring, RuntimeFailure> find_runtime_library() {
    const auto not_found =
        failure(RuntimeFailure::Step::not_found, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    if (const auto fixed_folder = fixed_version_folder()) {
        std::wstring library = library_in(*fixed_folder);
        if (is_file(library)) {
            return library;
        }
        return not_found;
    }
    for (const auto client_id : kChannelClientIds) {
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            for (const auto key : kClientStateKeys) {
                const auto folder =
                    registry_folder(root, std::wstring(key) + std::wstring(client_id));
                if (folder && is_file(library_in(*folder))) {
                    return library_in(*folder);
                }
            }
        }
    }
    return not_found;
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
    const std::wstring& library_path, const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
    ICoreWebView2EnvironmentOptions* options) {
    // The DLL's own dependencies lie beside it. It stays loaded for the life of the process: the
    // environment it creates runs on its code.
    const HMODULE library =
        LoadLibraryExW(library_path.c_str(), nullptr,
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
    // The two leading arguments are those the SDK's loader passes.
    const HRESULT result = entry(true, 0, user_data_folder.c_str(), options, handler);
    if (FAILED(result)) {
        return failure(RuntimeFailure::Step::call_failed, result);
    }
    return {};
}

}  // namespace vexlora::shell::detail::windows
