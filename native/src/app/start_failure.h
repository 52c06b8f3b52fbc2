#pragma once

// What the Windows program says when its window cannot be shown. Windows builds only.

#include <string>
#include <string_view>

#include "platform/run_log.h"

namespace vexlora::app {

// The exit status of a run whose window could not start.
inline constexpr int kStartFailureStatus = 101;

// Writes `message` to the log, and to standard error or, for a program that has none (started
// from Explorer), into a message box; only a box can ask, so a `help_url` makes it offer to open
// that page in the browser. A box appears only without standard error, so that no script or test
// ever waits on one.
void report_start_failure(std::string_view message, std::string_view help_url,
                          platform::RunLog& log);

}  // namespace vexlora::app
