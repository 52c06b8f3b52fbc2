#include "app/window.h"

#include <fmt/format.h>

#include "app/installer_app.h"
#include "app/messages.h"
#include "app/start_failure.h"

namespace vexlora::app {

// The process ends inside the window's message loop; run_installer returns only with a fatal
// start-up failure, which names the log: a program started from Explorer has no console.
int run_window(bool automation, platform::RunLog& log) {
    const shell::StartFailure failure = run_installer({.automation = automation}, log);
    std::string message = failure.reason;
    if (log.path()) {
        message += fmt::format(fmt::runtime(messages::kLogIsAt), *log.path());
    }
    report_start_failure(message, failure.help_url, log);
    return kStartFailureStatus;
}

}  // namespace vexlora::app
