#pragma once

// The installed WebView2 runtime, found and started the way the SDK's loader library does it, so
// that the program stays one file (the loader is a DLL, or a static library MinGW cannot link).
// Windows builds only.

#include <windows.h>
// After windows.h, which it needs.
#include <WebView2.h>

#include <expected>
#include <string>

namespace vexlora::shell::detail::windows {

// Why no web view environment could be started: the step that failed and its HRESULT.
struct RuntimeFailure {
    enum class Step {
        data_folder,    // the user data folder could not be named or created
        not_found,      // no runtime is installed (or named) where it is looked for
        unusable,       // EdgeUpdate registered one, but not where it could be loaded from
        load_failed,    // its EmbeddedBrowserWebView.dll would not load
        entry_missing,  // the DLL lacks the entry point
        call_failed,    // the runtime refused to create the environment or the web view
        no_answer,      // the runtime did not show the page in time
    };
    Step step = Step::not_found;
    HRESULT code = E_FAIL;
};

// The runtime's DLL, and whether it is a fixed-version runtime (one the program or an
// administrator names) rather than one EdgeUpdate installed: the runtime is told which.
struct RuntimeLibrary {
    std::wstring path;
    bool fixed_version = false;
};

// The runtime's DLL, found as the SDK's loader documents it, each override before the next: in
// the fixed-version runtime folder that WEBVIEW2_BROWSER_EXECUTABLE_FOLDER or else the
// BrowserExecutableFolder policy names (a relative one below the program's folder), and then only
// there; otherwise in the folder of the first installed channel (stable, Beta, Dev, Canary, or
// the other way round when WEBVIEW2_RELEASE_CHANNEL_PREFERENCE or else the
// ReleaseChannelPreference policy is 1) whose EdgeUpdate client state names one, machine-wide
// before per-user. Not found: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), as Step::unusable when
// EdgeUpdate's registered version of the runtime says that it is installed.
[[nodiscard]] std::expected<RuntimeLibrary, RuntimeFailure> find_runtime_library();

// The web view's user data folder, %LOCALAPPDATA%\Vexlora Installer\WebView: the default, beside
// the program, may not be writable. Not created here.
[[nodiscard]] std::expected<std::wstring, RuntimeFailure> user_data_folder();

// Loads the runtime library that find_runtime_library found and asks it for an environment with
// `user_data_folder` (created first), which it reports to `handler`, later, on this thread's
// message loop; a failure returned here
// means that the handler will never be called. COM must be initialised apartment-threaded on the
// calling thread. `options` may be null.
[[nodiscard]] std::expected<void, RuntimeFailure> create_environment(
    const RuntimeLibrary& library,
    const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
    ICoreWebView2EnvironmentOptions* options = nullptr);

}  // namespace vexlora::shell::detail::windows
