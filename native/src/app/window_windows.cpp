#include "app/window.h"

#include <windows.h>

#include <cstdio>

#include "app/messages.h"
#include "platform/wide_text.h"

namespace vexlora::app {

namespace {

bool has_standard_error() {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

// The window comes with the system web view (docs/windows-web-view.md); until then the program
// says so. The box appears only for a program started without standard error (from Explorer),
// so that no script or test ever waits on it.
int run_window(bool) {
    if (has_standard_error()) {
        std::fprintf(stderr, "%s\n", messages::kNoWindowInThisBuild.data());
        std::fflush(stderr);
    } else if (const auto text = platform::to_wide(messages::kNoWindowInThisBuild, "MessageBoxW")) {
        MessageBoxW(nullptr, text->c_str(), L"Vexlora", MB_OK | MB_ICONERROR);
    }
    return 101;
}

}  // namespace vexlora::app
