/*
 * Routes a page's call by its command name. Names with the plugin prefix must pass three steps in
 * order, a registered plugin, the permission check and a known command, before the command's
 * function runs; other names go to the router. A refusal at any step rejects the call through its
 * responder.
 */
#include "shell/dispatch.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace vexlora::shell::detail {
namespace {

constexpr std::string_view plugin_prefix = "plugin:";

struct OptionalPlugin {
    std::string_view name;
    Plugin plugin;
};

constexpr std::array<OptionalPlugin, 4> optional_plugins{{
    {"opener", Plugin::opener},
    {"fs", Plugin::fs},
    {"dialog", Plugin::dialog},
    {"http", Plugin::http},
}};

std::string not_found(const std::string& command) {
    return fmt::format("Command {} not found", command);
}

}  // namespace

Dispatcher::Dispatcher(Capability capability, std::vector<Plugin> plugins,
                       std::map<std::string, PluginCommand> commands, Router router)
    : capability_(std::move(capability)),
      plugins_(std::move(plugins)),
      commands_(std::move(commands)),
      router_(std::move(router)) {}

// The command must start with the prefix. "plugin:dialog|open" gives the name "dialog"; without a
// '|' the whole rest is the name. A name outside the optional list counts as registered, so a
// misspelt one is refused later, by the permission check or the command lookup.
bool Dispatcher::plugin_registered(const std::string& command) const {
    const std::string_view rest = std::string_view(command).substr(plugin_prefix.size());
    const std::string_view name = rest.substr(0, rest.find('|'));
    const auto* optional = std::ranges::find(optional_plugins, name, &OptionalPlugin::name);
    // The core plugins (events, paths, windows, ...) are always there.
    return optional == optional_plugins.end() ||
           std::ranges::find(plugins_, optional->plugin) != plugins_.end();
}

void Dispatcher::dispatch(Invocation call) const {
    if (!call.command.starts_with(plugin_prefix)) {
        // A missing router and one that returns false both end as not found.
        if (!router_ || !router_(call)) {
            call.responder.reject(not_found(call.command));
        }
        return;
    }
    if (!plugin_registered(call.command)) {
        call.responder.reject(not_found(call.command));
        return;
    }
    if (auto allowed = check_permission(capability_, call.window.label(), call.command, call.args);
        !allowed) {
        call.responder.reject(std::move(allowed.error()));
        return;
    }
    const auto command = commands_.find(call.command);
    if (command == commands_.end()) {
        call.responder.reject(not_found(call.command));
        return;
    }
    command->second(call);
}

}  // namespace vexlora::shell::detail
