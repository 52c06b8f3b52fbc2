#include "shell/plugins.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>

#include "shell/main_thread.h"

namespace vexlora::shell::detail {
namespace {

std::string string_option(const nlohmann::json& args, const char* key) {
    const auto found = args.is_object() ? args.find(key) : args.end();
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

// An argument a command may be given, and the JSON type it must then have (null counts as
// not given).
struct OptionalArgument {
    const char* key;
    const char* type;
    bool (nlohmann::json::*has_type)() const noexcept;
};

// The error for the first of `arguments` that `call` gives with another type, if any.
std::optional<std::string> mistyped_argument(const Invocation& call,
                                             std::initializer_list<OptionalArgument> arguments) {
    if (!call.args.is_object()) {
        return "invalid args for command `" + call.command + "`: expected an object";
    }
    for (const auto& argument : arguments) {
        const auto found = call.args.find(argument.key);
        if (found != call.args.end() && !found->is_null() && !((*found).*argument.has_type)()) {
            return "invalid args `" + std::string(argument.key) + "` for command `" +
                   call.command + "`: expected " + argument.type + ", got " + found->type_name();
        }
    }
    return std::nullopt;
}

void open_dialog(Invocation& call, NativeServices& services) {
    if (auto error = mistyped_argument(call, {{"directory", "boolean", &nlohmann::json::is_boolean},
                                              {"title", "string", &nlohmann::json::is_string}})) {
        call.responder.reject(std::move(*error));
        return;
    }
    const auto directory = call.args.find("directory");
    const bool folder = directory != call.args.end() && directory->is_boolean() &&
                        directory->get<bool>();
    // Shared, as the answer waits in a copyable function until the user has chosen.
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    // A dialog runs a modal loop of its own. The call arrives inside the web view's message
    // event, where such a nested loop is not allowed (WebView2), so the dialog opens on a later
    // turn of the main loop, and the call is answered when it closes.
    dispatch([&services, folder, title = string_option(call.args, "title"), responder] {
        services.choose_path(folder, title, [responder](std::optional<std::string> chosen) {
            responder->resolve(chosen ? nlohmann::json(std::move(*chosen))
                                      : nlohmann::json(nullptr));
        });
    });
}

// Sends an event from the page to every listener, through the same queue as native events.
void emit_event(Invocation& call) {
    const auto app = call.window.app_handle();
    const std::string event = string_option(call.args, "event");
    const auto payload = call.args.is_object() ? call.args.find("payload") : call.args.end();
    const std::string text = payload == call.args.end() ? "null" : payload->dump();
    if (!app || event.empty() || !app->emit(event, text)) {
        call.responder.reject("the event could not be sent");
        return;
    }
    call.responder.resolve(nullptr);
}

void open_url(Invocation& call, NativeServices& services) {
    if (auto opened = services.open_url(string_option(call.args, "url")); !opened) {
        call.responder.reject(std::move(opened.error()));
        return;
    }
    call.responder.resolve(nullptr);
}

}  // namespace

std::map<std::string, PluginCommand> plugin_commands(const std::vector<Plugin>& plugins,
                                                     NativeServices& services) {
    const auto registered = [&](Plugin plugin) {
        return std::ranges::find(plugins, plugin) != plugins.end();
    };
    std::map<std::string, PluginCommand> commands{
        // Listeners live in the page; the call only lets the permission check see them.
        {"plugin:event|listen", [](Invocation& call) { call.responder.resolve(nullptr); }},
        {"plugin:event|emit", emit_event},
        {"plugin:path|home_dir",
         [&services](Invocation& call) { call.responder.resolve(services.home_folder()); }},
    };
    if (registered(Plugin::dialog)) {
        commands.emplace("plugin:dialog|open",
                         [&services](Invocation& call) { open_dialog(call, services); });
    }
    if (registered(Plugin::opener)) {
        commands.emplace("plugin:opener|open_url",
                         [&services](Invocation& call) { open_url(call, services); });
    }
    return commands;
}

}  // namespace vexlora::shell::detail
