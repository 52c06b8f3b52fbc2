#pragma once

#include "shell/window_backend.h"

// The window backend over GTK 3 and WebKitGTK.
namespace vexlora::shell::detail::gtk {

// Builds the context from the configuration compiled into the backend.
[[nodiscard]] std::expected<Context, std::string> generate_context();

// Opens the context's window and runs the event loop; see Builder::run.
[[nodiscard]] StartFailure run(std::vector<Plugin> plugins, Router router, Context context,
                               bool automation);

[[nodiscard]] const WindowBackend& backend();

}  // namespace vexlora::shell::detail::gtk
