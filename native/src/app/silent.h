#pragma once

#include <optional>
#include <string>

#include "platform/run_log.h"

namespace vexlora::app {

struct SilentOptions {
    std::string install_path;
    // Every progress-update payload is appended to this file, one JSON text per line.
    std::optional<std::string> events_file;
    // Whether a successful installation enters itself in the list of installed programs.
    bool register_app = true;
};

// Installs without a window. Prints the result on standard output and returns 0, or prints the
// failure on standard error and returns 1. While standard error is a terminal, a one-line live
// progress display is kept there. Everything written to the console goes to `log` too, with the
// storage credentials hidden.
[[nodiscard]] int run_silent(const SilentOptions& options, platform::RunLog& log);

// Removes the installation in `install_path` (installer/uninstall.h) after asking once, unless
// `ask` is false. Exits as run_silent does: 0 with the result on standard output, 1 with the
// failure on standard error.
[[nodiscard]] int run_uninstall(const std::string& install_path, bool ask, platform::RunLog& log);

}  // namespace vexlora::app
