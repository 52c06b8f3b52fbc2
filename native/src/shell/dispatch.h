#pragma once

#include <map>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace vexlora::shell::detail {

// The body of one built-in plugin command ("plugin:dialog|open"); runs on the main thread.
using PluginCommand = std::function<void(Invocation& call)>;

// Sends each page call to its plugin command, after the permission check, or to the router.
class Dispatcher {
  public:
    Dispatcher(Capability capability, std::vector<Plugin> plugins,
               std::map<std::string, PluginCommand> commands, Router router);

    void dispatch(Invocation call) const;

  private:
    [[nodiscard]] bool plugin_registered(const std::string& command) const;

    Capability capability_;
    std::vector<Plugin> plugins_;
    std::map<std::string, PluginCommand> commands_;
    Router router_;
};

}  // namespace vexlora::shell::detail
