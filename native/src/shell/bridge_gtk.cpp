#include "shell/bridge_gtk.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/main_thread_gtk.h"
#include "shell/page_scheme_gtk.h"
#include "shell/resources.h"

namespace vexlora::shell::detail::gtk {
namespace {

// The name under which bridge.js posts its calls.
constexpr const char* message_channel = "vexlora";
constexpr const char* platform_name = "linux";
// Bounds the work of one main-loop turn however fast events arrive.
constexpr std::size_t max_events_per_batch = 500;

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reply_text(const CallResult& result) {
    return compact_json(result ? nlohmann::json{{"ok", true}, {"value", *result}}
                               : nlohmann::json{{"ok", false}, {"error", result.error()}});
}

// A responder whose answer goes back to the page's waiting promise on the main thread.
Responder page_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    return Responder([reply, js](CallResult result) {
        dispatch([reply, js, text = reply_text(result)] {
            JSCValue* value = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
}

}  // namespace

std::expected<std::string, std::string> Bridge::global_object_script() {
    auto script = resources::text(resources::bridge_script);
    if (!script) {
        return script;
    }
    const auto placeholder = script->find("@PLATFORM@");
    if (placeholder != std::string::npos) {
        script->replace(placeholder, std::string_view("@PLATFORM@").size(), platform_name);
    }
    return script;
}

WebKitUserContentManager* Bridge::content_manager(const std::string* injected_script) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (injected_script != nullptr) {
        const std::string pages = PageScheme::pages_pattern();
        const char* const allowed_pages[] = {pages.c_str(), nullptr};
        WebKitUserScript* script = webkit_user_script_new(
            injected_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed_pages, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_channel,
                                                                           nullptr);
    g_signal_connect(content,
                     fmt::format("script-message-with-reply-received::{}", message_channel).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                         static_cast<Bridge*>(data)->receive(message, reply);
                         return TRUE;
                     }),
                     this);
    return content;
}

void Bridge::attach(WebKitWebView* view, CallHandler on_call) {
    view_ = view;
    on_call_ = std::move(on_call);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         static_cast<Bridge*>(data)->page_load_changed(event);
                     }),
                     this);
}

void Bridge::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
    Responder responder = page_responder(reply, jsc_value_get_context(message));
    if (!PageScheme::serves(webkit_web_view_get_uri(view_))) {
        responder.reject("calls are accepted only from the installer's own pages");
        return;
    }
    gchar* text = jsc_value_to_string(message);
    nlohmann::json call = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
        responder.reject("malformed call: expected {\"command\": string, \"args\": object}");
        return;
    }
    nlohmann::json args = call.value("args", nlohmann::json::object());
    on_call_(call["command"].get<std::string>(), std::move(args), std::move(responder));
}

bool Bridge::emit(std::string_view event, std::string_view json_payload) {
    const auto pushed = events_.push(event, json_payload);
    if (pushed.schedule_flush) {
        dispatch([this] { flush_events(); }, Urgency::idle);
    }
    return pushed.queued;
}

void Bridge::close() {
    events_.close();
}

void Bridge::page_load_changed(WebKitLoadEvent event) {
    page_ready_ = event == WEBKIT_LOAD_FINISHED;
    if (page_ready_) {
        flush_events();
    }
}

void Bridge::flush_events() {
    if (!page_ready_ || batch_in_flight_) {
        return;  // load-finished or the running batch's completion flushes again
    }
    std::vector<EventQueue::Event> batch;
    while ((batch = events_.take_batch(max_events_per_batch)).empty()) {
        if (!events_.finish_flush()) {
            return;
        }
    }
    nlohmann::json items = nlohmann::json::array();
    for (const auto& event : batch) {
        items.push_back({event.name, event.payload});
    }
    const std::string script = fmt::format("window.__VEXLORA_DELIVER__({});", compact_json(items));
    batch_in_flight_ = true;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             result, &error)) {
                g_object_unref(value);
            } else {
                g_error_free(error);
            }
            static_cast<Bridge*>(data)->batch_delivered();
        },
        this);
}

void Bridge::batch_delivered() {
    batch_in_flight_ = false;
    if (events_.finish_flush()) {
        flush_events();
    }
}

}  // namespace vexlora::shell::detail::gtk
