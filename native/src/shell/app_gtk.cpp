#include "shell/backend_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "shell/dispatch.h"
#include "shell/event_queue.h"
#include "shell/plugins_gtk.h"
#include "shell/resources.h"

namespace vexlora::shell {
namespace {

constexpr const char* scheme = "vexlora";
constexpr const char* message_channel = "vexlora";
constexpr const char* platform_name = "linux";
// Bounds the work of one main-loop turn however fast events arrive.
constexpr std::size_t max_events_per_batch = 500;

// Runs `task` on the main thread, from any thread.
void run_on_main(std::function<void()> task) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct ShellWindow;

class GtkAppHandle final : public AppHandle {
  public:
    explicit GtkAppHandle(ShellWindow* window) : window_(window) {}

    bool emit(std::string_view event, std::string_view json_payload) override;
    void request_exit(int exit_code) override;

    detail::EventQueue events;

  private:
    ShellWindow* window_;
    std::atomic<bool> exit_requested_ = false;
};

// Main-thread state of the one window. It lives until the process ends.
struct ShellWindow {
    WindowConfig config;
    std::string content_security_policy;
    std::map<std::string, std::string> page_files;
    std::unique_ptr<detail::Dispatcher> dispatcher;
    std::shared_ptr<GtkAppHandle> app;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    bool page_ready = false;
    bool batch_in_flight = false;
    int exit_code = 0;

    void flush_events();
    void end(int code) {
        exit_code = code;
        gtk_main_quit();
    }
};

bool GtkAppHandle::emit(std::string_view event, std::string_view json_payload) {
    const auto pushed = events.push(event, json_payload);
    if (pushed.schedule_flush) {
        ShellWindow* window = window_;
        // Below the redraw priority, so that a flood of events never starves painting or input.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
                static_cast<ShellWindow*>(data)->flush_events();
                return G_SOURCE_REMOVE;
            },
            window, nullptr);
    }
    return pushed.queued;
}

void GtkAppHandle::request_exit(int exit_code) {
    if (exit_requested_.exchange(true)) {
        return;
    }
    ShellWindow* window = window_;
    run_on_main([window, exit_code] { window->end(exit_code); });
}

void ShellWindow::flush_events() {
    if (!page_ready || batch_in_flight) {
        return;  // load-finished or the running batch's completion flushes again
    }
    std::vector<detail::EventQueue::Event> batch;
    while ((batch = app->events.take_batch(max_events_per_batch)).empty()) {
        if (!app->events.finish_flush()) {
            return;
        }
    }
    nlohmann::json items = nlohmann::json::array();
    for (const auto& event : batch) {
        items.push_back({event.name, event.payload});
    }
    const std::string script =
        fmt::format("window.__VEXLORA_DELIVER__({});",
                    items.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    batch_in_flight = true;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            auto* window = static_cast<ShellWindow*>(data);
            GError* error = nullptr;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             result, &error)) {
                g_object_unref(value);
            } else {
                g_error_free(error);
            }
            window->batch_in_flight = false;
            if (window->app->events.finish_flush()) {
                window->flush_events();
            }
        },
        this);
}

std::string reply_text(const CallResult& result) {
    const nlohmann::json reply = result ? nlohmann::json{{"ok", true}, {"value", *result}}
                                        : nlohmann::json{{"ok", false}, {"error", result.error()}};
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A responder whose answer goes back to the page's waiting promise on the main thread.
Responder page_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    return Responder([reply, js](CallResult result) {
        run_on_main([reply, js, text = reply_text(result)] {
            JSCValue* value = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
}

bool from_embedded_page(WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && g_str_has_prefix(uri, "vexlora://");
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    Responder responder = page_responder(reply, jsc_value_get_context(message));
    if (!from_embedded_page(window->view)) {
        responder.reject("calls are accepted only from the installer's own pages");
        return TRUE;
    }
    gchar* text = jsc_value_to_string(message);
    nlohmann::json call = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
        responder.reject("malformed call: expected {\"command\": string, \"args\": object}");
        return TRUE;
    }
    nlohmann::json args = call.value("args", nlohmann::json::object());
    window->dispatcher->dispatch(Invocation{call["command"].get<std::string>(), std::move(args),
                                            WindowContext(window->config.label, window->app),
                                            std::move(responder)});
    return TRUE;
}

const char* content_type(const std::string& path) {
    if (path.ends_with(".html")) {
        return "text/html";
    }
    if (path.ends_with(".js")) {
        return "text/javascript";
    }
    if (path.ends_with(".css")) {
        return "text/css";
    }
    return "application/octet-stream";
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    const auto* window = static_cast<ShellWindow*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    const auto file = window->page_files.find(path);
    GBytes* bytes =
        file == window->page_files.end()
            ? nullptr
            : g_resources_lookup_data(file->second.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) {
        bytes = g_bytes_new_static("", 0);
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                window->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    if (file == window->page_files.end()) {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
    } else {
        webkit_uri_scheme_response_set_content_type(response, content_type(path));
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::expected<std::string, std::string> bridge_script() {
    GError* error = nullptr;
    GBytes* bytes =
        g_resources_lookup_data(resources::bridge_script, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected(message);
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string script(data, size);
    g_bytes_unref(bytes);
    const auto placeholder = script.find("@PLATFORM@");
    if (placeholder != std::string::npos) {
        script.replace(placeholder, std::string_view("@PLATFORM@").size(), platform_name);
    }
    return script;
}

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

struct AutomationInfo {
    ShellWindow* window;
    std::string name;
    std::string version;
};

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    // The driver's first new window is the one the installer already shows.
    return static_cast<ShellWindow*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto* info = static_cast<AutomationInfo*>(data);
    WebKitApplicationInfo* application = webkit_application_info_new();
    webkit_application_info_set_name(application, info->name.c_str());
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;
    std::sscanf(info->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(application, major, minor, micro);
    webkit_automation_session_set_application_info(session, application);
    webkit_application_info_unref(application);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                     info->window);
}

void on_view_close(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<ShellWindow*>(data)->widget);
}

void enable_automation(WebKitWebContext* web_context, ShellWindow* window,
                       const Identity& identity) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect_data(
        web_context, "automation-started", G_CALLBACK(on_automation_started),
        new AutomationInfo{window, identity.product_name, identity.version},
        +[](gpointer data, GClosure*) { delete static_cast<AutomationInfo*>(data); },
        GConnectFlags{});
    g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window);
}

}  // namespace

namespace detail::gtk {

std::expected<void, std::string> run(std::vector<Plugin> plugins, Router router, Context context,
                                     bool automation) {
    if (context.windows.size() != 1) {
        return std::unexpected("the configuration must describe exactly one window");
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected("cannot open the display");
    }
    auto script = bridge_script();
    if (!script) {
        return std::unexpected(script.error());
    }

    auto* window = new ShellWindow{};
    window->config = context.windows.front();
    window->content_security_policy = context.content_security_policy;
    window->page_files = context.page_files;
    window->app = std::make_shared<GtkAppHandle>(window);

    WebKitWebContext* web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context, scheme, serve_page_file, window, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context), scheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (context.global_bridge) {
        const char* const allowed_pages[] = {"vexlora://*/*", nullptr};
        WebKitUserScript* bridge = webkit_user_script_new(
            script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed_pages, nullptr);
        webkit_user_content_manager_add_script(content, bridge);
        webkit_user_script_unref(bridge);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_channel,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::vexlora",
                     G_CALLBACK(on_page_message), window);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, window->config.devtools);
    // The page is one small card: drawing it on the CPU costs little, while compositing through
    // OpenGL costs a GL set-up and, on machines without a GPU (virtual machines, remote
    // desktops), software GL that starves the window's main loop for tens of milliseconds.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    window->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
        "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    window->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window->widget);
    gtk_window_set_title(gtk_window, window->config.title.c_str());
    gtk_window_set_default_size(gtk_window, window->config.width, window->config.height);
    gtk_window_set_resizable(gtk_window, window->config.resizable);
    if (window->config.center) {
        gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    }
    if (GdkPixbuf* icon = icon_pixbuf(context.window_icon)) {
        gtk_window_set_icon(gtk_window, icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window->widget), GTK_WIDGET(window->view));
    g_signal_connect(window->widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* window = static_cast<ShellWindow*>(data);
                         window->app->events.close();
                         window->end(window->exit_code);
                     }),
                     window);
    g_signal_connect(window->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* window = static_cast<ShellWindow*>(data);
                         window->page_ready = event == WEBKIT_LOAD_FINISHED;
                         if (window->page_ready) {
                             window->flush_events();
                         }
                     }),
                     window);
    if (automation) {
        enable_automation(web_context, window, context.identity);
    }

    window->dispatcher = std::make_unique<detail::Dispatcher>(
        std::move(context.capability), plugins, detail::plugin_commands(plugins, gtk_window),
        std::move(router));

    gtk_widget_show_all(window->widget);
    webkit_web_view_load_uri(window->view,
                             fmt::format("{}://localhost/{}", scheme, window->config.url).c_str());
    gtk_main();

    // Running tasks are abandoned with the process rather than waited for.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(window->exit_code);
}

}  // namespace detail::gtk
}  // namespace vexlora::shell
