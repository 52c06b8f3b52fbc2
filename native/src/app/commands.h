#pragma once

#include <functional>

#include "app/installer_app.h"

namespace vexlora::app {

// The real command bodies; `spawn` runs the install command's task.
[[nodiscard]] Commands installer_commands(std::function<void(std::function<void()>)> spawn);

}  // namespace vexlora::app
