#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vexlora::shell::detail {

// Events on their way to the page. Emitters on any thread push without ever waiting, neither for
// each other nor for the main thread; the main thread takes them in batches without waiting for
// the emitters, so a burst of events from many threads cannot hold up the event loop.
class EventQueue {
  public:
    struct Event {
        std::string name;
        std::string payload;
    };
    struct Pushed {
        bool queued = false;          // false once the queue is closed
        bool schedule_flush = false;  // the caller must make the main thread flush
    };

    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;
    ~EventQueue();

    // Any thread. Events keep the order in which their pushes completed.
    Pushed push(std::string_view name, std::string_view payload);

    // Main thread: the next events, at most `limit`, oldest first.
    std::vector<Event> take_batch(std::size_t limit);

    // Main thread, at the end of a flush. True when events came meanwhile and no flush has been
    // scheduled for them: the caller flushes again.
    bool finish_flush();

    // Main thread: drops what waits; later pushes are refused.
    void close();

  private:
    struct Node {
        Event event;
        Node* next = nullptr;
    };

    // Moves every pushed event, oldest first, behind those already taken.
    void collect();
    static void delete_list(Node* list);

    std::atomic<Node*> pushed_{nullptr};  // newest first
    std::atomic<bool> flush_scheduled_{false};
    std::atomic<bool> closed_{false};
    std::deque<Event> taken_;  // main thread only
};

}  // namespace vexlora::shell::detail
