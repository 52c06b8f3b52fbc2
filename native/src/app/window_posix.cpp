#include "app/window.h"

#include <fmt/format.h>

#include "app/installer_app.h"

namespace vexlora::app {

// The process ends inside the window's event loop; run_installer returns only with a fatal
// start-up failure. The Linux program keeps no log (platform::program_data_folder).
int run_window(bool automation, platform::RunLog& log) {
    fmt::print(stderr, "{}\n", run_installer({.automation = automation}, log).reason);
    return 101;
}

}  // namespace vexlora::app
