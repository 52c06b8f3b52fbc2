#pragma once

#include "platform/run_log.h"

namespace vexlora::app {

// Opens the installer window and serves the page until it closes. Returns the process's exit
// status: 0 after a normal end, 101 after a fatal start-up failure, whose message has been
// written to standard error (on Windows, also to `log`, or into a box without standard error).
[[nodiscard]] int run_window(bool automation, platform::RunLog& log);

}  // namespace vexlora::app
