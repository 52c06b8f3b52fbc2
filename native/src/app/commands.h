#pragma once

#include <functional>

#include "app/installer_app.h"
#include "platform/run_log.h"
#include "tasks/runtime.h"

namespace vexlora::app {

// Asks the application to exit with status 0 and returns at once. A second call changes nothing.
void close_installer(shell::AppHandle& app);

// The real command bodies. `runtime` gives the task runtime that runs installations and their
// downloads, created on first use; an installation's console lines also go to `log`, which
// must outlive the commands.
[[nodiscard]] Commands installer_commands(std::function<tasks::Runtime&()> runtime,
                                          platform::RunLog& log);

}  // namespace vexlora::app
