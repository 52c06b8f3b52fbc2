#include "app/window.h"

#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

#include <chrono>
#include <memory>

#include "app/messages.h"
#include "app/start_failure.h"
#include "shell/com_windows.h"
#include "shell/webview2_runtime_windows.h"

namespace vexlora::app {

namespace {

namespace web_view = shell::detail::windows;

// How long the runtime may take to report its environment: it starts its browser processes
// first, which takes seconds on a slow machine, never this long.
constexpr auto kEnvironmentWait = std::chrono::seconds(30);

// Asks the runtime for an environment and runs this thread's message loop until it answers (at
// most kEnvironmentWait). COM is initialised apartment-threaded on this thread.
std::expected<web_view::ComPtr<ICoreWebView2Environment>, web_view::RuntimeFailure>
start_environment() {
    const auto folder = web_view::user_data_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    struct Answer {
        bool arrived = false;
        HRESULT code = E_PENDING;
        web_view::ComPtr<ICoreWebView2Environment> environment;
    };
    const auto answer = std::make_shared<Answer>();
    const auto handler =
        web_view::make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                               IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [answer](HRESULT code, ICoreWebView2Environment* environment) -> HRESULT {
                answer->arrived = true;
                answer->code = code;
                answer->environment =
                    web_view::ComPtr<ICoreWebView2Environment>::share(environment);
                return S_OK;
            });
    if (const auto started = web_view::create_environment(*folder, handler.get()); !started) {
        return std::unexpected(started.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + kEnvironmentWait;
    while (!answer->arrived && std::chrono::steady_clock::now() < deadline) {
        MSG message;
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        } else {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        }
    }
    using Step = web_view::RuntimeFailure::Step;
    if (!answer->arrived) {
        return std::unexpected(
            web_view::RuntimeFailure{Step::call_failed, HRESULT_FROM_WIN32(ERROR_TIMEOUT)});
    }
    if (FAILED(answer->code)) {
        return std::unexpected(web_view::RuntimeFailure{Step::call_failed, answer->code});
    }
    if (!answer->environment) {
        return std::unexpected(web_view::RuntimeFailure{Step::call_failed, E_POINTER});
    }
    return answer->environment;
}

}  // namespace

// The window comes with the system web view (docs/windows-web-view.md): the runtime is already
// looked for and started, and when it is missing or fails the program says so. When it starts,
// the program says that the window is not part of this build yet.
int run_window(bool, platform::RunLog& log) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        report_start_failure(
            web_view_failure_message(
                {web_view::RuntimeFailure::Step::call_failed, RPC_E_CHANGED_MODE}, log.path()),
            messages::kWebViewRuntimeDownloadUrl, log);
        return kStartFailureStatus;
    }
    const auto environment = start_environment();
    if (!environment) {
        report_start_failure(web_view_failure_message(environment.error(), log.path()),
                             messages::kWebViewRuntimeDownloadUrl, log);
        return kStartFailureStatus;
    }
    report_start_failure(messages::kNoWindowInThisBuild, {}, log);
    return kStartFailureStatus;
}

}  // namespace vexlora::app
