#include "app/window.h"

#include <fmt/format.h>

#include "app/installer_app.h"

namespace vexlora::app {

// The process ends inside the window's event loop; run_installer returns only with a fatal
// start-up failure.
int run_window(bool automation) {
    fmt::print(stderr, "{}\n", run_installer({.automation = automation}).reason);
    return 101;
}

}  // namespace vexlora::app
