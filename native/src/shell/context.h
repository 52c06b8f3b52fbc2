#pragma once

#include <expected>
#include <string>

#include "shell/shell.h"

namespace vexlora::shell::detail {

// The context described by the configuration and the page files compiled into the program, on
// every window system; the window icon is left to the backend, which reads it its own way.
[[nodiscard]] std::expected<Context, std::string> read_context();

}  // namespace vexlora::shell::detail
