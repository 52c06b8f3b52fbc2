#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/main_thread.h"
#include "shell/shell.h"

// The conversation between the page's bridge script and the native side, the same over every
// window system. Each message is one JSON text:
//   page -> native  {"id": N, "command": "...", "args": {...}}    a call
//                   {"delivered": B}                               batch B has been handed out
//   native -> page  {"id": N, "ok": true, "value": ...}           the answer to call N
//                   {"id": N, "ok": false, "error": "..."}
//                   {"batch": B, "events": [[name, payload JSON text], ...]}
// Events go out in order, in batches, one batch at a time: the next leaves only once the page
// has said it delivered the last, so a page that falls behind holds the events here instead of
// drowning in them.
namespace vexlora::shell::detail {

// How a window system carries messages to the page. Used on the main thread only.
class PageTransport {
  public:
    virtual ~PageTransport() = default;
    // Hands one message to the page's bridge script.
    virtual void post(std::string message) = 0;
};

// The origin ("scheme://host[:port]") of an absolute URL; empty when it has none.
[[nodiscard]] std::string origin_of(std::string_view url);

// The page-side bridge script (bridge.js) for a window system: `platform` as the page sees it
// ("linux", "windows") and the origin of the installer's pages, the only one it serves.
[[nodiscard]] std::string bridge_script(std::string script_template, std::string_view platform,
                                        std::string_view page_origin);

class BridgeProtocol {
  public:
    // Receives each call of the page, on the main thread.
    using CallHandler =
        std::function<void(std::string command, nlohmann::json args, Responder responder)>;
    // Runs a task on the main thread; tests pass their own.
    using Scheduler = std::function<void(std::function<void()> task, Urgency urgency)>;

    static constexpr std::size_t max_events_per_batch = 500;

    // `page_origin` is the only origin whose calls are taken.
    BridgeProtocol(PageTransport& transport, std::string page_origin, CallHandler on_call,
                   Scheduler schedule = &dispatch);
    ~BridgeProtocol();
    BridgeProtocol(const BridgeProtocol&) = delete;
    BridgeProtocol& operator=(const BridgeProtocol&) = delete;

    // Main thread: a message posted by a document of `origin`.
    void receive(std::string_view origin, std::string_view message);

    // Main thread: a new document starts loading. Answers owed to the old one are dropped, and
    // events wait for the new one.
    void page_loading();
    // Main thread: the document has loaded; events flow to it.
    void page_ready();

    // Any thread: queues an event for the page's listeners; false once the protocol is closed.
    bool emit(std::string_view event, std::string_view json_payload);

    // Main thread: the page is gone for good; waiting and later events are dropped.
    void close();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vexlora::shell::detail
