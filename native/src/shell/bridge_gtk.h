#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/bridge_protocol.h"

// The script bridge of the window's web view: the bridge protocol's messages carried by WebKit's
// script message handler (page to native) and script evaluation (native to page).
namespace vexlora::shell::detail::gtk {

class Bridge final : public PageTransport {
  public:
    Bridge() = default;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The origin of every page the installer serves.
    [[nodiscard]] static std::string page_origin();

    // A content manager that hands the page's messages to this bridge and, given a script,
    // injects it into every embedded page before the page's own scripts run.
    [[nodiscard]] WebKitUserContentManager* content_manager(const std::string* injected_script);

    // Starts serving `view`, whose content manager this bridge made: calls go to `on_call` and
    // events are delivered once a page has loaded.
    void attach(WebKitWebView* view, BridgeProtocol::CallHandler on_call);

    // Any thread: sends an event to the page's listeners; false once the bridge is closed.
    bool emit(std::string_view event, std::string_view json_payload);

    // The view is gone: events waiting and later ones are dropped.
    void close();

    void post(std::string message) override;

  private:
    void receive(JSCValue* message);
    void page_load_changed(WebKitLoadEvent event);

    WebKitWebView* view_ = nullptr;
    std::unique_ptr<BridgeProtocol> protocol_;
};

}  // namespace vexlora::shell::detail::gtk
