#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/installations.h"
#include "platform/run_log.h"
#include "shell/shell.h"

namespace vexlora::app {

// The bodies behind the page's commands and the way the install command is run in the
// background. The program wires in the real ones; tests pass their own.
struct Commands {
    std::function<std::expected<std::string, std::string>(std::shared_ptr<shell::AppHandle> app,
                                                          const std::string& install_path)>
        install;
    std::function<std::expected<void, std::string>(std::string_view app_path)> launch;
    std::function<void(shell::AppHandle& app)> close;
    // Runs `task` on the task runtime; the task's handle is dropped.
    std::function<void(std::function<void()> task)> spawn;
    // The window's installations, which installation_status reports.
    Installations installations;
};

// Maps a page call onto install_application, launch_application, close_installer or
// installation_status. Returns false for any other name (exact, case-sensitive comparison) and
// leaves the call untouched; otherwise the call is answered exactly once: a wrong argument
// rejects it with "invalid args `KEY` for command `NAME`: REASON" before the body runs. An
// install_application call for the folder of an installation still running does not start
// another: it is answered with that installation's outcome (a page loaded again joins it so).
[[nodiscard]] bool route_command(const Commands& commands, shell::Invocation& call);

// Command-line options of the program.
struct Options {
    bool automation = false;  // let WebDriver control the window
};

// Starts the window and serves the page. When the window closes or the page asks to close, the
// process ends inside the event loop; it returns only on a fatal start-up failure (exit status
// 101), with its message. What the installations write to the console also goes to `log`.
[[nodiscard]] shell::StartFailure run_installer(const Options& options, platform::RunLog& log);

}  // namespace vexlora::app
