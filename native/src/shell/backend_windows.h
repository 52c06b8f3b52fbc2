#pragma once

#include "shell/window_backend.h"
#include "shell/webview2_runtime_windows.h"

// The window backend over the system web view (WebView2). Windows builds only.
namespace vexlora::shell::detail::windows {

// Opens the context's window and runs the event loop; see Builder::run.
[[nodiscard]] StartFailure run(std::vector<Plugin> plugins, Router router, Context context,
                               bool automation);

// What the user is told when the web view runtime cannot start, with where to get it.
[[nodiscard]] StartFailure runtime_start_failure(const RuntimeFailure& failure);

}  // namespace vexlora::shell::detail::windows
