#include "shell/backend_gtk.h"

#include <cstring>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "shell/resources.h"

namespace vexlora::shell {
namespace {

using Json = nlohmann::ordered_json;

constexpr int icon_size = 256;

std::expected<Json, std::string> resource_json(const std::string& path) {
    auto text = resources::text(path);
    if (!text) {
        return std::unexpected(text.error());
    }
    Json json = Json::parse(*text, nullptr, false);
    if (json.is_discarded()) {
        return std::unexpected(fmt::format("{}: not valid JSON", path));
    }
    return json;
}

std::expected<Icon, std::string> load_icon(const std::string& path) {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_resource(path.c_str(), &error);
    if (loaded == nullptr) {
        std::string message = fmt::format("{}: {}", path, error->message);
        g_error_free(error);
        return std::unexpected(message);
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    Icon icon{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
    if (icon.width != icon_size || icon.height != icon_size ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        g_object_unref(pixbuf);
        return std::unexpected(
            fmt::format("{}: the window icon must be {} x {} pixels", path, icon_size, icon_size));
    }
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

std::map<std::string, std::string> embedded_page_files() {
    std::map<std::string, std::string> files;
    gchar** names = g_resources_enumerate_children(resources::page_folder,
                                                   G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    for (gchar** name = names; name != nullptr && *name != nullptr; ++name) {
        files.emplace(fmt::format("/{}", *name),
                      fmt::format("{}/{}", resources::page_folder, *name));
    }
    g_strfreev(names);
    return files;
}

std::string content_security_policy(const Json& directives) {
    std::string policy;
    for (const auto& directive : directives) {
        if (!policy.empty()) {
            policy += "; ";
        }
        policy += directive.at(0).get<std::string>();
        for (const auto& source : directive.at(1)) {
            policy += ' ';
            policy += source.get<std::string>();
        }
    }
    return policy;
}

Context read_context(const Json& config, const Json& capability) {
    Context context;
    context.identity = Identity{
        config.at("productName").get<std::string>(),
        config.at("version").get<std::string>(),
        config.at("identifier").get<std::string>(),
        config.at("package").at("name").get<std::string>(),
        config.at("package").at("authors").get<std::vector<std::string>>(),
        config.at("package").at("description").get<std::string>(),
        config.at("bundle").at("icons").get<std::vector<std::string>>(),
    };
    const Json& app = config.at("app");
    for (const auto& window : app.at("windows")) {
        context.windows.push_back(WindowConfig{
            window.at("label").get<std::string>(),
            window.at("url").get<std::string>(),
            window.at("title").get<std::string>(),
            window.at("width").get<int>(),
            window.at("height").get<int>(),
            window.value("center", false),
            window.value("resizable", true),
            window.value("devtools", false),
        });
    }
    context.global_bridge = app.value("withGlobalBridge", false);
    context.content_security_policy = content_security_policy(app.at("security").at("csp"));
    context.capability = Capability{
        capability.at("identifier").get<std::string>(),
        capability.at("windows").get<std::vector<std::string>>(),
        capability.at("permissions").get<std::vector<std::string>>(),
    };
    return context;
}

}  // namespace

namespace detail::gtk {

std::expected<Context, std::string> generate_context() {
    resources::register_shell_resources();
    auto config = resource_json(resources::shell_config);
    if (!config) {
        return std::unexpected(config.error());
    }
    auto capability = resource_json(resources::capability);
    if (!capability) {
        return std::unexpected(capability.error());
    }
    auto icon = load_icon(resources::window_icon);
    if (!icon) {
        return std::unexpected(icon.error());
    }
    // nlohmann reports a missing member or a wrong type by throwing; it stays inside this module.
    try {
        Context context = read_context(*config, *capability);
        context.window_icon = std::move(*icon);
        context.page_files = embedded_page_files();
        return context;
    } catch (const Json::exception& error) {
        return std::unexpected(fmt::format("invalid shell configuration: {}", error.what()));
    }
}

}  // namespace detail::gtk
}  // namespace vexlora::shell
