/*
 * Runs the exchange of calls, answers and events with the page, independent of the window system.
 * A call enters through receive and goes to the call handler with a Responder, whose answer
 * travels through the scheduler to the transport. Events take another path: emit queues them, a
 * flush posts one batch, and the page's acknowledgement releases the next. Both paths share one
 * State; scheduled tasks and responders hold only weak pointers to it, so they do nothing once the
 * protocol is destroyed.
 */
#include "shell/bridge_protocol.h"

#include <optional>
#include <utility>
#include <vector>

#include "shell/event_queue.h"

namespace vexlora::shell::detail {
namespace {

// Invalid UTF-8 in a string is replaced with U+FFFD; the default error handler would throw here.
std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json answer_message(const nlohmann::json& id, const CallResult& result) {
    return result ? nlohmann::json{{"id", id}, {"ok", true}, {"value", *result}}
                  : nlohmann::json{{"id", id}, {"ok", false}, {"error", result.error()}};
}

}  // namespace

std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return {};
    }
    const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, authority_end));
}

std::string bridge_script(std::string script_template, std::string_view platform,
                          std::string_view page_origin) {
    for (const auto& [placeholder, value] : {std::pair{std::string_view("@PLATFORM@"), platform},
                                            std::pair{std::string_view("@ORIGIN@"), page_origin}}) {
        // The search resumes behind the inserted value, so a value that itself contains a
        // placeholder is not expanded again and the loop ends.
        for (auto at = script_template.find(placeholder); at != std::string::npos;
             at = script_template.find(placeholder, at + value.size())) {
            script_template.replace(at, placeholder.size(), value);
        }
    }
    return script_template;
}

struct BridgeProtocol::State {
    State(PageTransport& transport, std::string origin, CallHandler on_call, Scheduler schedule)
        : transport(transport),
          origin(std::move(origin)),
          on_call(std::move(on_call)),
          schedule(std::move(schedule)) {}

    // Posts at most one batch and marks it as in flight. An empty take is repeated for as long as
    // finish_flush returns true; once it returns false, a later push has to ask for the next
    // flush.
    void flush() {
        if (!page_ready || batch_in_flight) {
            return;  // page_ready() or the delivery of the batch in flight flushes again
        }
        std::vector<EventQueue::Event> batch;
        while ((batch = events.take_batch(max_events_per_batch)).empty()) {
            if (!events.finish_flush()) {
                return;
            }
        }
        nlohmann::json items = nlohmann::json::array();
        for (auto& event : batch) {
            items.push_back({std::move(event.name), std::move(event.payload)});
        }
        batch_in_flight = ++last_batch;
        transport.post(compact_json({{"batch", last_batch}, {"events", std::move(items)}}));
    }

    // Only the number of the batch in flight counts. After a page change nothing is in flight, so
    // a late acknowledgement from the old document matches nothing.
    void delivered(std::uint64_t batch) {
        if (batch_in_flight != batch) {
            return;  // a stale or forged acknowledgement
        }
        batch_in_flight.reset();
        if (events.finish_flush()) {
            flush();
        }
    }

    PageTransport& transport;
    const std::string origin;
    const CallHandler on_call;
    const Scheduler schedule;
    EventQueue events;
    // Main thread only from here on.
    bool page_ready = false;
    bool closed = false;
    std::uint64_t document = 0;  // counts the documents loaded, so answers find their own
    std::uint64_t last_batch = 0;
    std::optional<std::uint64_t> batch_in_flight;
};

BridgeProtocol::BridgeProtocol(PageTransport& transport, std::string page_origin,
                               CallHandler on_call, Scheduler schedule)
    : state_(std::make_shared<State>(transport, std::move(page_origin), std::move(on_call),
                                     std::move(schedule))) {}

BridgeProtocol::~BridgeProtocol() {
    state_->events.close();
}

void BridgeProtocol::receive(std::string_view origin, std::string_view message) {
    State& state = *state_;
    if (state.closed || origin != state.origin) {
        return;  // nothing is taken from, or said to, a document that is not the installer's
    }
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so is dropped by the next check.
    const nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
    if (!parsed.is_object()) {
        return;
    }
    if (const auto delivered = parsed.find("delivered");
        delivered != parsed.end() && delivered->is_number_unsigned()) {
        state.delivered(delivered->get<std::uint64_t>());
        return;
    }
    const auto id = parsed.find("id");
    if (id == parsed.end() || !id->is_number_integer()) {
        return;  // no answer can find its way back
    }
    // The document number is copied when the call arrives. A call taken in document 0 and answered
    // after page_loading has raised the count to 1 no longer matches, and its answer is dropped.
    Responder responder([weak = std::weak_ptr<State>(state_), document = state.document,
                         id = *id](CallResult result) {
        const auto state = weak.lock();
        if (!state) {
            return;
        }
        // The text is built before the hop to the main thread, but closed and document are checked
        // after it, because they belong to that thread and may change while the task waits.
        state->schedule(
            [weak, document, text = compact_json(answer_message(id, result))]() mutable {
                const auto state = weak.lock();
                if (state && !state->closed && state->document == document) {
                    state->transport.post(std::move(text));
                }
            },
            Urgency::normal);
    });
    const auto command = parsed.find("command");
    const auto found_args = parsed.find("args");
    // A page script that passes no arguments may send null for them.
    nlohmann::json args = found_args == parsed.end() || found_args->is_null()
                              ? nlohmann::json::object()
                              : *found_args;
    if (command == parsed.end() || !command->is_string() || !args.is_object()) {
        responder.reject("malformed call: expected {\"command\": string, \"args\": object}");
        return;
    }
    state.on_call(command->get<std::string>(), std::move(args), std::move(responder));
}

void BridgeProtocol::page_loading() {
    State& state = *state_;
    state.page_ready = false;
    state.batch_in_flight.reset();  // the old document will not acknowledge it
    ++state.document;
}

void BridgeProtocol::page_ready() {
    state_->page_ready = true;
    state_->flush();
}

// Touches only the event queue and the scheduler, never the main-thread fields. A flush is
// scheduled only when the push asks for one, so a burst of events need not queue a task apiece.
bool BridgeProtocol::emit(std::string_view event, std::string_view json_payload) {
    const auto pushed = state_->events.push(event, json_payload);
    if (pushed.schedule_flush) {
        state_->schedule(
            [weak = std::weak_ptr<State>(state_)] {
                if (const auto state = weak.lock()) {
                    state->flush();
                }
            },
            Urgency::idle);
    }
    return pushed.queued;
}

// The flag stops calls and answers, and closing the queue stops events; both are needed.
void BridgeProtocol::close() {
    state_->closed = true;
    state_->events.close();
}

}  // namespace vexlora::shell::detail
