#pragma once

#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

#include "shell/dispatch.h"

namespace vexlora::shell::detail {

// The built-in commands of the core services and of the registered plugins; the dialogs are
// modal to `parent`.
[[nodiscard]] std::map<std::string, PluginCommand> plugin_commands(
    const std::vector<Plugin>& plugins, GtkWindow* parent);

}  // namespace vexlora::shell::detail
