#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace vexlora::shell::detail {

// The part of the shell that needs the window system. Kept behind a table of functions so that a
// program can load it only when it opens a window: a run without one then maps none of the
// window system's libraries.
struct WindowBackend {
    std::expected<Context, std::string> (*generate_context)();
    StartFailure (*run)(std::vector<Plugin> plugins, Router router, Context context,
                        bool automation);
};

// The program's backend. Each program links one definition: the backend linked in
// (vexlora_shell_gtk) or the one loaded on first use from a module inside the program's own file
// (vexlora_window_module).
[[nodiscard]] std::expected<const WindowBackend*, std::string> window_backend();

// The C function a window module exports; it returns the module's backend.
inline constexpr const char* window_module_entry = "vexlora_window_backend";
using WindowModuleEntry = const WindowBackend* (*)();

}  // namespace vexlora::shell::detail
