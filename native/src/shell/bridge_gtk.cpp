/*
 * Carries the bridge protocol over WebKitGTK: the page's script messages come in through receive,
 * and outgoing messages leave through post as evaluated JavaScript. The view is built on the
 * result of content_manager, so that call comes first; attach then stores the view and creates the
 * protocol, which receive, emit, close and page_load_changed use without a null check. The signal
 * handlers hold a raw pointer to the Bridge, so it must outlive the signals' sources.
 */
#include "shell/bridge_gtk.h"

#include <utility>

#include <fmt/format.h>

#include "shell/page_scheme_gtk.h"

namespace vexlora::shell::detail::gtk {
namespace {

// The name under which the bridge script posts its messages.
constexpr const char* message_channel = "vexlora";

}  // namespace

std::string Bridge::page_origin() {
    return origin_of(PageScheme::address(""));
}

WebKitUserContentManager* Bridge::content_manager(const std::string* injected_script) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (injected_script != nullptr) {
        const std::string pages = PageScheme::pages_pattern();
        // WebKit reads the allow list up to its null terminator.
        const char* const allowed_pages[] = {pages.c_str(), nullptr};
        WebKitUserScript* script = webkit_user_script_new(
            injected_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed_pages, nullptr);
        webkit_user_content_manager_add_script(content, script);
        // The content manager holds its own reference to the script, so this gives up only ours.
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler(content, message_channel);
    g_signal_connect(content, fmt::format("script-message-received::{}", message_channel).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data) {
                         static_cast<Bridge*>(data)->receive(
                             webkit_javascript_result_get_js_value(result));
                     }),
                     this);
    return content;
}

void Bridge::attach(WebKitWebView* view, BridgeProtocol::CallHandler on_call) {
    view_ = view;
    protocol_ = std::make_unique<BridgeProtocol>(*this, page_origin(), std::move(on_call));
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         static_cast<Bridge*>(data)->page_load_changed(event);
                     }),
                     this);
}

// Drops anything but a string. The origin comes from the view's current URI and not from the
// message, so a page cannot claim another one; a view without a URI yields an empty origin.
void Bridge::receive(JSCValue* message) {
    if (!jsc_value_is_string(message)) {
        return;
    }
    gchar* text = jsc_value_to_string(message);
    const char* uri = webkit_web_view_get_uri(view_);
    protocol_->receive(origin_of(uri == nullptr ? "" : uri), text);
    g_free(text);
}

bool Bridge::emit(std::string_view event, std::string_view json_payload) {
    return protocol_->emit(event, json_payload);
}

void Bridge::close() {
    protocol_->close();
}

void Bridge::post(std::string message) {
    // The JSON text is pasted in as a JavaScript expression, so the page's function receives an
    // object and not a string.
    const std::string script = fmt::format("window.__VEXLORA_RECEIVE__({});", message);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Bridge::page_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
        protocol_->page_loading();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        protocol_->page_ready();
    }
}

}  // namespace vexlora::shell::detail::gtk
