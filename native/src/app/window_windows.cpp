#include "app/window.h"

#include <windows.h>

#include <cstdio>

#include "app/installer_app.h"
#include "platform/wide_text.h"

namespace vexlora::app {

namespace {

bool has_standard_error() {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

// The process ends inside the window's message loop; run_installer returns only with a fatal
// start-up failure.
int run_window(bool automation) {
    const shell::StartFailure failure = run_installer({.automation = automation});
    if (has_standard_error()) {
        std::fprintf(stderr, "%s\n", failure.reason.c_str());
        std::fflush(stderr);
    } else if (const auto text = platform::to_wide(failure.reason, "MessageBoxW")) {
        MessageBoxW(nullptr, text->c_str(), L"Vexlora", MB_OK | MB_ICONERROR);
    }
    return 101;
}

}  // namespace vexlora::app
