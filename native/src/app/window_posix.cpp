#include "app/window.h"

#include <fmt/format.h>

#include "app/installer_app.h"

namespace vexlora::app {

int run_window(bool automation) {
    if (auto ran = run_installer({.automation = automation}); !ran) {
        fmt::print(stderr, "{}\n", ran.error());
        return 101;
    }
    return 0;
}

}  // namespace vexlora::app
