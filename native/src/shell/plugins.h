#pragma once

#include <map>
#include <string>
#include <vector>

#include "shell/dispatch.h"
#include "shell/native_services.h"

namespace vexlora::shell::detail {

// The built-in commands of the core services and of the registered plugins, over the window
// system's `services`, which must outlive them.
[[nodiscard]] std::map<std::string, PluginCommand> plugin_commands(
    const std::vector<Plugin>& plugins, NativeServices& services);

}  // namespace vexlora::shell::detail
