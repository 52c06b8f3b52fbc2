/*
 * Produces the Context for the GTK backend: it registers the resources, decodes the window icon
 * into tightly packed RGBA bytes and attaches it to what read_context returns. An icon that cannot
 * be used stops the start before the configuration is read.
 */
#include "shell/backend_gtk.h"

#include <cstring>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/context.h"
#include "shell/resources.h"
#include "shell/resources_gtk.h"

namespace vexlora::shell::detail::gtk {
namespace {

constexpr int icon_size = 256;

std::expected<Icon, std::string> load_icon(const std::string& path) {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_resource(path.c_str(), &error);
    if (loaded == nullptr) {
        std::string message = fmt::format("{}: {}", path, error->message);
        g_error_free(error);
        return std::unexpected(message);
    }
    // Adds an opaque alpha channel if there is none. The result is a new pixbuf either way, so the
    // loaded one is released at once.
    GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    Icon icon{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
    if (icon.width != icon_size || icon.height != icon_size ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        g_object_unref(pixbuf);
        return std::unexpected(
            fmt::format("{}: the window icon must be {} x {} pixels", path, icon_size, icon_size));
    }
    // Rows in a pixbuf may be padded, so the stride can exceed the 256 * 4 = 1024 bytes of pixels.
    // Copying row by row drops the padding.
    const int row_bytes = icon.width * 4;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    icon.rgba.resize(static_cast<std::size_t>(row_bytes) * icon.height);
    for (int row = 0; row < icon.height; ++row) {
        std::memcpy(icon.rgba.data() + static_cast<std::size_t>(row) * row_bytes,
                    pixels + static_cast<std::size_t>(row) * stride, row_bytes);
    }
    g_object_unref(pixbuf);
    return icon;
}

}  // namespace

std::expected<Context, std::string> generate_context() {
    // The icon is looked up among the registered resources, so this has to come first.
    resources::register_shell_resources();
    auto icon = load_icon(resources::window_icon);
    if (!icon) {
        return std::unexpected(icon.error());
    }
    auto context = read_context();
    if (context) {
        context->window_icon = std::move(*icon);
    }
    return context;
}

}  // namespace vexlora::shell::detail::gtk
