/*
 * Tests the bridge protocol without a window or a real event loop. The fixture plays the page by
 * recording what the protocol posts, and plays the main thread with a task queue that each test
 * drains by hand, so a test can look at the state before and after scheduled work runs. Calls pass
 * through a real Dispatcher with one routed command, which covers the path from message text to
 * answer. The remaining tests check the two free functions for the script template and for
 * origins.
 */
#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "shell/dispatch.h"

namespace vexlora::shell::detail {
namespace {

constexpr const char* page_origin = "app://installer";

// The page's side of the conversation and a main thread that runs only when told to.
class BridgeProtocolTest : public ::testing::Test, public PageTransport {
  protected:
    // Parsing here throws on invalid JSON, so a badly formed outgoing message fails the test that
    // caused it.
    void post(std::string message) override { posted.push_back(nlohmann::json::parse(message)); }

    // Runs until the queue is empty, including tasks that other tasks add. Each task is moved out
    // and popped before it runs, so it can push to the queue without disturbing its own entry.
    void run_main_thread() {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }

    // Leaves the record empty, so each call returns only what was posted since the one before.
    std::vector<nlohmann::json> take_posted() { return std::exchange(posted, {}); }

    // Calls go through the same dispatch as in the window: one routed command, "echo", which
    // answers with its arguments or, given {"fail": text}, rejects with the text.
    Dispatcher dispatcher{Capability{"default", {"main"}, {"core:default"}},
                          {},
                          {},
                          [](Invocation& call) {
                              if (call.command != "echo") {
                                  // Declining the command leaves the answer to the dispatcher; the
                                  // table below expects "Command format_disk not found" for this
                                  // case.
                                  return false;
                              }
                              if (call.args.contains("fail")) {
                                  call.responder.reject(call.args["fail"].get<std::string>());
                              } else {
                                  call.responder.resolve(call.args);
                              }
                              return true;
                          }};
    std::deque<std::function<void()>> tasks;
    std::vector<nlohmann::json> posted;
    int calls_handed_on = 0;  // to the dispatch, which runs them
    // Declared last, so it is built after the dispatcher, queue and record that its callbacks use,
    // and destroyed before them.
    BridgeProtocol protocol{*this, page_origin,
                            [this](std::string command, nlohmann::json args, Responder responder) {
                                ++calls_handed_on;
                                dispatcher.dispatch(Invocation{std::move(command), std::move(args),
                                                               WindowContext("main", nullptr),
                                                               std::move(responder)});
                            },
                            [this](std::function<void()> task, Urgency) {
                                // The urgency is ignored: answers and event flushes run in the
                                // order they were scheduled.
                                tasks.push_back(std::move(task));
                            }};
};

TEST_F(BridgeProtocolTest, AnswersEachCallOfTheInstallersOwnPagesOnce) {
    struct Case {
        const char* name;
        std::string origin;
        std::string message;
        std::optional<nlohmann::json> answer;  // nothing: the page hears nothing back
        bool runs = false;                     // the call reaches a command
    };
    const Case cases[] = {
        {"a call", page_origin, R"({"id": 1, "command": "echo", "args": {"a": [1, "é"]}})",
         nlohmann::json{{"id", 1}, {"ok", true}, {"value", {{"a", {1, "é"}}}}}, true},
        {"a call without arguments", page_origin, R"({"id": 2, "command": "echo"})",
         nlohmann::json{{"id", 2}, {"ok", true}, {"value", nlohmann::json::object()}}, true},
        {"null arguments", page_origin, R"({"id": 2, "command": "echo", "args": null})",
         nlohmann::json{{"id", 2}, {"ok", true}, {"value", nlohmann::json::object()}}, true},
        {"an error answer", page_origin, R"({"id": 3, "command": "echo", "args": {"fail": "no"}})",
         nlohmann::json{{"id", 3}, {"ok", false}, {"error", "no"}}, true},
        {"an unknown command", page_origin, R"({"id": 4, "command": "format_disk", "args": {}})",
         nlohmann::json{{"id", 4}, {"ok", false}, {"error", "Command format_disk not found"}}, true},
        {"a call without a command", page_origin, R"({"id": 5, "args": {}})",
         nlohmann::json{{"id", 5},
                        {"ok", false},
                        {"error",
                         "malformed call: expected {\"command\": string, \"args\": object}"}}},
        {"arguments that are not an object", page_origin,
         R"({"id": 6, "command": "echo", "args": [1]})",
         nlohmann::json{{"id", 6},
                        {"ok", false},
                        {"error",
                         "malformed call: expected {\"command\": string, \"args\": object}"}}},
        {"malformed JSON", page_origin, R"({"id": 7, "command": "ec)", std::nullopt},
        {"a call without an id", page_origin, R"({"command": "echo", "args": {}})", std::nullopt},
        {"a foreign origin", "https://example.com",
         R"({"id": 8, "command": "echo", "args": {}})", std::nullopt},
        {"a foreign port", "app://installer:8080", R"({"id": 9, "command": "echo", "args": {}})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one protocol, so the counter starts afresh each time, and take_posted
        // below clears the answers.
        calls_handed_on = 0;
        protocol.receive(c.origin, c.message);
        run_main_thread();
        // This counts calls handed to the dispatcher, so the unknown command counts as one
        // although no command runs, while a malformed call is rejected earlier and counts as none.
        EXPECT_EQ(calls_handed_on, c.runs ? 1 : 0);
        const auto answers = take_posted();
        if (c.answer) {
            // An assertion that stops the test, because front() on the next line needs an element.
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers.front(), *c.answer);
        } else {
            // The streamed message is evaluated only on failure, when there is an answer for
            // front() to return.
            EXPECT_TRUE(answers.empty()) << answers.front();
        }
    }
}

TEST_F(BridgeProtocolTest, AnswersOwedToAReplacedDocumentAreDropped) {
    std::optional<Responder> held;
    // A second protocol on the same transport and task queue, whose handler keeps the responder
    // instead of answering.
    BridgeProtocol holding{*this, page_origin,
                           [&](std::string, nlohmann::json, Responder responder) {
                               held.emplace(std::move(responder));
                           },
                           [this](std::function<void()> task, Urgency) {
                               tasks.push_back(std::move(task));
                           }};
    holding.receive(page_origin, R"({"id": 1, "command": "install_application"})");
    // The call was taken in document 0 and this moves the count to 1, so the answer below is still
    // scheduled but its task finds another document and posts nothing.
    holding.page_loading();
    held->resolve("late");
    run_main_thread();
    EXPECT_TRUE(take_posted().empty());
}

// Every event's name and payload, in the order the batches carried them.
std::vector<std::pair<std::string, std::string>> events_of(const std::vector<nlohmann::json>& batches) {
    // Each event is a pair of name and payload text; at() throws if either is missing, so a wrong
    // shape fails the test.
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& batch : batches) {
        for (const auto& event : batch.at("events")) {
            events.emplace_back(event.at(0), event.at(1));
        }
    }
    return events;
}

TEST_F(BridgeProtocolTest, EventsGoOutInOrderOneBatchAtATimeAsThePageReadsThem) {
    constexpr std::size_t limit = BridgeProtocol::max_events_per_batch;
    // With a limit of 500 this is 1007 events: two full batches and a remainder of 7.
    constexpr std::size_t total = 2 * limit + 7;
    std::vector<std::pair<std::string, std::string>> sent;
    for (std::size_t i = 0; i < total; ++i) {
        // Alternating names and numbered payloads make a lost, repeated or reordered event show up
        // in the final comparison.
        sent.emplace_back(i % 2 == 0 ? "progress-update" : "other", nlohmann::json{{"n", i}}.dump());
        ASSERT_TRUE(protocol.emit(sent.back().first, sent.back().second));
    }
    // The scheduled flush runs here and returns early because the page is not ready; the events
    // stay queued until page_ready flushes them.
    run_main_thread();
    EXPECT_TRUE(take_posted().empty()) << "events before the page has loaded";

    protocol.page_ready();
    run_main_thread();
    std::vector<nlohmann::json> batches = take_posted();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].at("events").size(), limit);

    // A page that stops reading gets nothing more, however many events come.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(protocol.emit("progress-update", "null"));
        sent.emplace_back("progress-update", "null");
        run_main_thread();
    }
    protocol.receive(page_origin, R"({"delivered": 99})");  // not the batch in flight
    // This names the right batch but comes from a foreign origin, so receive drops it before
    // reading the message.
    protocol.receive("https://example.com", nlohmann::json{{"delivered", batches[0]["batch"]}}.dump());
    run_main_thread();
    EXPECT_TRUE(take_posted().empty());

    // Each acknowledgement lets the next batch out.
    while (true) {
        const auto last = batches.back();
        protocol.receive(page_origin, nlohmann::json{{"delivered", last.at("batch")}}.dump());
        run_main_thread();
        auto next = take_posted();
        if (next.empty()) {
            // The acknowledgement of the last batch finds nothing left to send, which ends the
            // loop.
            break;
        }
        ASSERT_EQ(next.size(), 1u);
        EXPECT_LE(next[0].at("events").size(), limit);
        batches.push_back(std::move(next[0]));
    }
    // The three events emitted during the stall bring the total to 1010, sent as 500, 500 and 10.
    EXPECT_EQ(batches.size(), 3u);
    EXPECT_EQ(events_of(batches), sent);

    // Once everything was read, a new event goes out at once.
    ASSERT_TRUE(protocol.emit("progress-update", "{}"));
    // The batch posted here is left unacknowledged on purpose, so the next event has to wait
    // behind it.
    run_main_thread();
    const auto after = take_posted();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(events_of(after), (std::vector<std::pair<std::string, std::string>>{
                                    {"progress-update", "{}"}}));

    // A new document does not wait for the old one's acknowledgement.
    ASSERT_TRUE(protocol.emit("progress-update", "1"));
    // Clears the batch in flight but keeps the queued event, which goes out once the new document
    // is ready.
    protocol.page_loading();
    run_main_thread();
    EXPECT_TRUE(take_posted().empty());
    protocol.page_ready();
    run_main_thread();
    EXPECT_EQ(events_of(take_posted()),
              (std::vector<std::pair<std::string, std::string>>{{"progress-update", "1"}}));

    protocol.close();
    EXPECT_FALSE(protocol.emit("progress-update", "2"));
}

// The origin appears twice to show that every occurrence is replaced and that the text between
// them survives.
TEST(BridgeScriptTest, NamesThePlatformAndTheOriginItServes) {
    EXPECT_EQ(bridge_script("p=@PLATFORM@ o=@ORIGIN@ again @ORIGIN@", "windows",
                            "https://app.invalid"),
              "p=windows o=https://app.invalid again https://app.invalid");
}

// The port has to stay because receive compares whole origins. "about:blank" has no "://" and so
// gives an empty origin, as does an empty URL.
TEST(OriginOfTest, KeepsSchemeHostAndPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://app.invalid/index.html?x#y", "https://app.invalid"},
        {"vexlora://localhost/", "vexlora://localhost"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"about:blank", ""},
        {"", ""},
    };
    for (const auto& [url, origin] : cases) {
        EXPECT_EQ(origin_of(url), origin) << url;
    }
}

}  // namespace
}  // namespace vexlora::shell::detail
