#include "shell/backend_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "shell/bridge_gtk.h"
#include "shell/dispatch.h"
#include "shell/main_thread.h"
#include "shell/window_app_handle.h"
#include "shell/page_scheme_gtk.h"
#include "shell/plugins.h"
#include "shell/resources.h"
#include "shell/services_gtk.h"

namespace vexlora::shell::detail::gtk {
namespace {

// The one window, its web view and their main-thread state. It lives until the process ends.
class Window {
  public:
    explicit Window(Context context);

    // Builds the web view over the page scheme and the bridge; `bridge_script` is injected when
    // the configuration asks for the global bridge object.
    void create_view(const std::string& bridge_script, bool automation);
    // Puts the view into a top-level window as the configuration describes it.
    void create_toplevel();
    // Lets a WebDriver session drive the window.
    void allow_automation();
    // Sends the page's calls through the permission check to the plugins and the router.
    void route_calls(std::vector<Plugin> plugins, Router router);
    // Shows the window on its start page and runs the main loop, then ends the process.
    [[noreturn]] void show_and_run();

    // Main thread: ends the main loop, and with it the process, with `code`.
    void end(int code);

  private:
    void destroyed();

    Context context_;
    const WindowConfig& config_ = context_.windows.front();
    WebKitWebContext* web_context_ = webkit_web_context_get_default();
    PageScheme scheme_;
    Bridge bridge_;
    std::shared_ptr<WindowAppHandle> app_ = std::make_shared<WindowAppHandle>(
        [this](std::string_view event, std::string_view json_payload) {
            return bridge_.emit(event, json_payload);
        },
        [this](int code) { end(code); });
    std::unique_ptr<Services> services_;
    std::unique_ptr<Dispatcher> dispatcher_;
    GtkWidget* widget_ = nullptr;
    WebKitWebView* view_ = nullptr;
    int exit_code_ = 0;
};

GdkPixbuf* icon_pixbuf(const Icon& icon) {
    if (icon.rgba.empty()) {
        return nullptr;
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

Window::Window(Context context)
    : context_(std::move(context)), scheme_(context_.page_files, context_.content_security_policy) {
    scheme_.register_with(web_context_);
}

void Window::create_view(const std::string& bridge_script, bool automation) {
    WebKitUserContentManager* content =
        bridge_.content_manager(context_.global_bridge ? &bridge_script : nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, config_.devtools);
    // The page is one small card: drawing it on the CPU costs little, while compositing through
    // OpenGL costs a GL set-up and, on machines without a GPU (virtual machines, remote
    // desktops), software GL that starves the window's main loop for tens of milliseconds.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
        "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
}

void Window::create_toplevel() {
    widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget_);
    gtk_window_set_title(window, config_.title.c_str());
    gtk_window_set_default_size(window, config_.width, config_.height);
    gtk_window_set_resizable(window, config_.resizable);
    if (config_.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (GdkPixbuf* icon = icon_pixbuf(context_.window_icon)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(widget_), GTK_WIDGET(view_));
    g_signal_connect(widget_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Window*>(data)->destroyed();
                     }),
                     this);
    // A web process that crashed or was ended leaves an empty view while an installation may go
    // on: the page is loaded again, and learns of that installation from the window.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer) {
                         if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
                             webkit_web_view_reload(view);
                         }
                     }),
                     nullptr);
}

void Window::allow_automation() {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(
        web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
            const auto* window = static_cast<Window*>(data);
            const Identity& identity = window->context_.identity;
            WebKitApplicationInfo* application = webkit_application_info_new();
            webkit_application_info_set_name(application, identity.product_name.c_str());
            unsigned major = 0;
            unsigned minor = 0;
            unsigned micro = 0;
            std::sscanf(identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
            webkit_application_info_set_version(application, major, minor, micro);
            webkit_automation_session_set_application_info(session, application);
            webkit_application_info_unref(application);
            // The driver's first new window is the one the installer already shows.
            g_signal_connect(session, "create-web-view",
                             G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                 return static_cast<Window*>(data)->view_;
                             }),
                             data);
        }),
        this);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         gtk_widget_destroy(static_cast<Window*>(data)->widget_);
                     }),
                     this);
}

void Window::route_calls(std::vector<Plugin> plugins, Router router) {
    services_ = std::make_unique<Services>(GTK_WINDOW(widget_));
    dispatcher_ = std::make_unique<Dispatcher>(context_.capability, plugins,
                                               plugin_commands(plugins, *services_),
                                               std::move(router));
    bridge_.attach(view_, [this](std::string command, nlohmann::json args, Responder responder) {
        dispatcher_->dispatch(Invocation{std::move(command), std::move(args),
                                         WindowContext(config_.label, app_), std::move(responder)});
    });
}

void Window::show_and_run() {
    gtk_widget_show_all(widget_);
    webkit_web_view_load_uri(view_, PageScheme::address(config_.url).c_str());
    gtk_main();
    // Running tasks are abandoned with the process rather than waited for.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_code_);
}

void Window::end(int code) {
    exit_code_ = code;
    gtk_main_quit();
}

void Window::destroyed() {
    bridge_.close();
    end(exit_code_);
}

}  // namespace

StartFailure run(std::vector<Plugin> plugins, Router router, Context context, bool automation) {
    if (context.windows.size() != 1) {
        return {"the configuration must describe exactly one window", {}};
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return {"cannot open the display", {}};
    }
    auto script_template = resources::text(resources::bridge_script);
    if (!script_template) {
        return {std::move(script_template.error()), {}};
    }
    const std::string script =
        bridge_script(std::move(*script_template), "linux", Bridge::page_origin());
    auto* window = new Window(std::move(context));
    window->create_view(script, automation);
    window->create_toplevel();
    if (automation) {
        window->allow_automation();
    }
    window->route_calls(std::move(plugins), std::move(router));
    window->show_and_run();
}

}  // namespace vexlora::shell::detail::gtk
