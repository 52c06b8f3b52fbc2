/*
 * Provides the window system services with GTK and GLib calls. Folder and URL requests return
 * their result directly, while choose_path returns once the dialog is shown and reports through
 * its callback later.
 */
#include "shell/services_gtk.h"

#include <memory>
#include <utility>

namespace vexlora::shell::detail::gtk {

using Chosen = std::function<void(std::optional<std::string>)>;

void Services::choose_path(bool folder, const std::string& title, Chosen chosen) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent_,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         // Owns the heap copy made when the signal was connected, and frees it
                         // after the callback has run.
                         std::unique_ptr<Chosen> chosen(static_cast<Chosen*>(data));
                         std::optional<std::string> path;
                         // The path stays empty on any other response, and also when the selection
                         // has no local file name.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (gchar* name =
                                     gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                 path = name;
                                 g_free(name);
                             }
                         }
                         (*chosen)(std::move(path));
                         // Releases the reference from creation, which kept the dialog alive while
                         // it was open.
                         g_object_unref(dialog);
                     }),
                     new Chosen(std::move(chosen)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::string Services::home_folder() {
    return g_get_home_dir();
}

std::expected<void, std::string> Services::open_url(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        return {};
    }
    // The message must be copied before g_error_free, which frees the text along with the error.
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(std::move(message));
}

}  // namespace vexlora::shell::detail::gtk
