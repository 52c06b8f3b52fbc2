/*
 * Reads compiled-in files through GLib's global resource registry. register_shell_resources adds
 * the shell's own bundle, and text finds only what has been registered by the time it is called.
 */
#include "shell/resources.h"

#include <gio/gio.h>

#include <mutex>

#include <fmt/format.h>

extern "C" void vexlora_shell_resources_register_resource(void);

namespace vexlora::shell::resources {

void register_shell_resources() {
    static std::once_flag registered;
    std::call_once(registered, [] { vexlora_shell_resources_register_resource(); });
}

std::expected<std::string, std::string> text(const std::string& path) {
    GError* error = nullptr;
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) {
        std::string message = fmt::format("{}: {}", path, error->message);
        g_error_free(error);
        return std::unexpected(message);
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Copies by size, so zero bytes inside a file survive, and the result no longer depends on the
    // GBytes.
    std::string contents(data, size);
    g_bytes_unref(bytes);
    return contents;
}

}  // namespace vexlora::shell::resources
