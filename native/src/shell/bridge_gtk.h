#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/event_queue.h"
#include "shell/shell.h"

// The script bridge of the window's web view: page calls in, their replies and native events out.
namespace vexlora::shell::detail::gtk {

class Bridge {
  public:
    // Receives each call of an embedded page, on the main thread.
    using CallHandler =
        std::function<void(std::string command, nlohmann::json args, Responder responder)>;

    Bridge() = default;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The page-side script that defines the global bridge object.
    [[nodiscard]] static std::expected<std::string, std::string> global_object_script();

    // A content manager that hands the page's calls to this bridge and, given a script, injects
    // it into every embedded page before the page's own scripts run.
    [[nodiscard]] WebKitUserContentManager* content_manager(const std::string* injected_script);

    // Starts serving `view`, whose content manager this bridge made: calls go to `on_call` and
    // events are delivered once a page has loaded.
    void attach(WebKitWebView* view, CallHandler on_call);

    // Any thread: sends an event to the page's listeners; false once the bridge is closed.
    bool emit(std::string_view event, std::string_view json_payload);

    // The view is gone: events waiting and later ones are dropped.
    void close();

  private:
    void receive(JSCValue* message, WebKitScriptMessageReply* reply);
    void page_load_changed(WebKitLoadEvent event);
    void flush_events();
    void batch_delivered();

    WebKitWebView* view_ = nullptr;
    CallHandler on_call_;
    EventQueue events_;
    bool page_ready_ = false;
    bool batch_in_flight_ = false;
};

}  // namespace vexlora::shell::detail::gtk
