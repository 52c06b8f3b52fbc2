/*
 * Emitters link nodes onto an atomic list, and the main thread detaches that list whole and moves
 * its events to a deque that needs no lock. One flag keeps at most one flush request outstanding.
 */
#include "shell/event_queue.h"

#include <algorithm>
#include <utility>

namespace vexlora::shell::detail {

EventQueue::~EventQueue() {
    delete_list(pushed_.exchange(nullptr));
}

EventQueue::Pushed EventQueue::push(std::string_view name, std::string_view payload) {
    if (closed_.load()) {
        return {};
    }
    auto* node = new Node{{std::string(name), std::string(payload)}};
    node->next = pushed_.load(std::memory_order_relaxed);
    // A failed exchange stores the current head in node->next, so the empty loop retries with a
    // fresh link.
    while (!pushed_.compare_exchange_weak(node->next, node)) {
    }
    return {true, !flush_scheduled_.exchange(true)};
}

// Pushes of 1, 2, 3 leave the list 3, 2, 1; the first loop relinks it as 1, 2, 3 and the second
// moves the events out.
void EventQueue::collect() {
    Node* list = pushed_.exchange(nullptr);
    Node* oldest_first = nullptr;
    while (list != nullptr) {
        Node* next = std::exchange(list->next, oldest_first);
        oldest_first = std::exchange(list, next);
    }
    while (oldest_first != nullptr) {
        Node* node = oldest_first;
        oldest_first = node->next;
        taken_.push_back(std::move(node->event));
        delete node;
    }
}

std::vector<EventQueue::Event> EventQueue::take_batch(std::size_t limit) {
    if (taken_.size() < limit) {
        collect();
    }
    const std::size_t count = std::min(taken_.size(), limit);
    std::vector<Event> batch(std::make_move_iterator(taken_.begin()),
                             std::make_move_iterator(taken_.begin() + count));
    taken_.erase(taken_.begin(), taken_.begin() + count);
    return batch;
}

bool EventQueue::finish_flush() {
    // Cleared before the check: a push that lands after the check then finds the flag false and
    // schedules its own flush.
    flush_scheduled_.store(false);
    if (taken_.empty() && pushed_.load() == nullptr) {
        return false;  // a later push schedules the next flush
    }
    // Unless a push has just scheduled a flush of its own, this one goes on.
    return !flush_scheduled_.exchange(true);
}

void EventQueue::close() {
    closed_.store(true);
    delete_list(pushed_.exchange(nullptr));
    taken_.clear();
}

void EventQueue::delete_list(Node* list) {
    while (list != nullptr) {
        delete std::exchange(list, list->next);
    }
}

}  // namespace vexlora::shell::detail
