/*
 * Builds the table of built-in commands that a page can call, implemented directly on GTK and
 * GLib. Handlers read their options from the call's arguments and answer through its responder.
 * The event, path and opener commands answer before they return, while the dialog command hands
 * its responder to a signal handler that answers once the user is done.
 */
#include "shell/plugins_gtk.h"

#include <algorithm>
#include <memory>

namespace vexlora::shell::detail {
namespace {

std::string string_option(const nlohmann::json& args, const char* key) {
    // For arguments that are not an object, found becomes end(), so they read like a missing key:
    // an empty string.
    const auto found = args.is_object() ? args.find(key) : args.end();
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

void open_dialog(Invocation& call, GtkWindow* parent) {
    const bool directory = call.args.is_object() && call.args.value("directory", false);
    const std::string title = string_option(call.args, "title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // A GTK signal carries only a raw pointer, and the call is over before the user chooses, so
    // the responder moves to the heap.
    auto* responder = new Responder(std::move(call.responder));
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         // Takes the responder back from the raw pointer, so it is freed when the
                         // handler ends. This relies on the handler running once per dialog.
                         std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
                         nlohmann::json chosen = nullptr;
                         // Any other response, such as cancel or closing the dialog, leaves the
                         // answer null.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                             // GTK gives no name when the selection has no local path; that is
                             // answered with null too.
                             if (path != nullptr) {
                                 chosen = path;
                                 g_free(path);
                             }
                         }
                         responder->resolve(std::move(chosen));
                         // Drops the reference held since the dialog was created; it had to last
                         // until here, as showing the dialog does not wait for the user.
                         g_object_unref(dialog);
                     }),
                     responder);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Sends an event from the page to every listener, through the same queue as native events.
void emit_event(Invocation& call) {
    const auto app = call.window.app_handle();
    const std::string event = string_option(call.args, "event");
    const auto payload = call.args.is_object() ? call.args.find("payload") : call.args.end();
    // The payload travels as JSON text, so a missing one becomes the text "null" and a string
    // keeps its quotes.
    const std::string text = payload == call.args.end() ? "null" : payload->dump();
    if (!app || event.empty() || !app->emit(event, text)) {
        call.responder.reject("the event could not be sent");
        return;
    }
    call.responder.resolve(nullptr);
}

void open_url(Invocation& call) {
    GError* error = nullptr;
    const std::string url = string_option(call.args, "url");
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        call.responder.resolve(nullptr);
        return;
    }
    // GLib has set the error whenever the launch returns false; its text is copied before the
    // error is freed.
    std::string message = error->message;
    g_error_free(error);
    call.responder.reject(std::move(message));
}

}  // namespace

std::map<std::string, PluginCommand> plugin_commands(const std::vector<Plugin>& plugins,
                                                     GtkWindow* parent) {
    const auto registered = [&](Plugin plugin) {
        return std::ranges::find(plugins, plugin) != plugins.end();
    };
    std::map<std::string, PluginCommand> commands{
        // Listeners live in the page; the call only lets the permission check see them.
        {"plugin:event|listen", [](Invocation& call) { call.responder.resolve(nullptr); }},
        {"plugin:event|emit", emit_event},
        {"plugin:path|home_dir",
         [](Invocation& call) { call.responder.resolve(g_get_home_dir()); }},
    };
    if (registered(Plugin::dialog)) {
        // Captures the bare window pointer, so the window must still exist whenever this command
        // runs.
        commands.emplace("plugin:dialog|open",
                         [parent](Invocation& call) { open_dialog(call, parent); });
    }
    if (registered(Plugin::opener)) {
        commands.emplace("plugin:opener|open_url", open_url);
    }
    return commands;
}

}  // namespace vexlora::shell::detail
