/*
 * Implements the compiled-in file lookups on GLib's resource registry. Both text and children
 * register the shell's bundle first, so callers need no set-up step of their own.
 */
#include "shell/resources.h"
#include "shell/resources_gtk.h"

#include <gio/gio.h>

#include <mutex>

#include <fmt/format.h>

extern "C" void vexlora_shell_resources_register_resource(void);

namespace vexlora::shell::resources {

void register_shell_resources() {
    static std::once_flag registered;
    // Runs the registration once even when several threads arrive together; the others wait until
    // it is done.
    std::call_once(registered, [] { vexlora_shell_resources_register_resource(); });
}

std::expected<std::string, std::string> text(const std::string& path) {
    register_shell_resources();
    GError* error = nullptr;
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) {
        std::string message = fmt::format("{}: {}", path, error->message);
        g_error_free(error);
        return std::unexpected(message);
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The length comes from GLib, so binary files with zero bytes are copied whole.
    std::string contents(data, size);
    g_bytes_unref(bytes);
    return contents;
}

std::vector<std::string> children(const std::string& folder) {
    register_shell_resources();
    std::vector<std::string> names;
    gchar** found =
        g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // GLib returns null for an unknown folder, which gives an empty list; g_strfreev accepts that
    // null as well.
    for (gchar** name = found; name != nullptr && *name != nullptr; ++name) {
        names.emplace_back(*name);
    }
    g_strfreev(found);
    return names;
}

}  // namespace vexlora::shell::resources
