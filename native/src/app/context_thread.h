#pragma once

#include <expected>
#include <string>

#include "shell/shell.h"

namespace vexlora::app {

// Builds the shell context on a thread of its own with an 8 MiB stack and waits for it.
[[nodiscard]] std::expected<shell::Context, std::string> build_context_on_thread();

}  // namespace vexlora::app
