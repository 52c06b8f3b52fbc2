/*
 * Tests the event queue first on one thread, where each result is predictable, then with several
 * emitters pushing at once. The tests follow the protocol a window uses: flush when a push asks
 * for it, take batches, and go on for as long as finish_flush says so.
 */
#include "shell/event_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexlora::shell::detail {
namespace {

std::vector<std::string> payloads(const std::vector<EventQueue::Event>& batch) {
    std::vector<std::string> texts;
    for (const auto& event : batch) {
        texts.push_back(event.payload);
    }
    return texts;
}

TEST(EventQueue, HandsOutBatchesOldestFirstAndAsksForOneFlushAtATime) {
    EventQueue queue;
    const auto first = queue.push("e", "0");
    EXPECT_TRUE(first.queued);
    EXPECT_TRUE(first.schedule_flush);
    for (const char* payload : {"1", "2", "3", "4"}) {
        const auto pushed = queue.push("e", payload);
        EXPECT_TRUE(pushed.queued);
        EXPECT_FALSE(pushed.schedule_flush) << "a flush is already on its way";
    }

    // The limit of 2 leaves "2", "3" and "4" in the queue's own deque, already collected from the
    // emitters' list.
    EXPECT_EQ(payloads(queue.take_batch(2)), (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(queue.finish_flush()) << "events are left";
    queue.push("e", "5");
    // Fewer than 10 events are left over, so the queue also collects "5" and puts it behind them.
    EXPECT_EQ(payloads(queue.take_batch(10)), (std::vector<std::string>{"2", "3", "4", "5"}));
    EXPECT_TRUE(queue.take_batch(10).empty());
    EXPECT_FALSE(queue.finish_flush());

    // The flush above ended with false, which cleared the flag, so this push has to ask for a new
    // one.
    const auto after_idle = queue.push("e", "6");
    EXPECT_TRUE(after_idle.schedule_flush) << "nothing was scheduled after the last flush";
    EXPECT_EQ(queue.take_batch(10).front().name, "e");
}

TEST(EventQueue, ClosingDropsWaitingEventsAndRefusesNewOnes) {
    EventQueue queue;
    queue.push("e", "a");
    queue.push("e", "b");
    queue.close();
    const auto pushed = queue.push("e", "c");
    EXPECT_FALSE(pushed.queued);
    EXPECT_FALSE(pushed.schedule_flush);
    EXPECT_TRUE(queue.take_batch(10).empty());
}

// Emitters push from several threads while this thread plays the event loop: it flushes when a
// push asks for it, batch by batch, exactly as the window does. A lost flush request would leave
// events waiting forever; the wait then times out.
TEST(EventQueue, DeliversEveryEventOfManyThreadsInOrder) {
    constexpr int threads = 4;
    constexpr int per_thread = 20000;
    constexpr std::size_t limit = 500;
    EventQueue queue;

    // Guards flush_requests alone; the queue itself is used without a lock.
    std::mutex mutex;
    std::condition_variable requested;
    // A count, so that a request made before this thread starts to wait is still seen.
    int flush_requests = 0;
    std::vector<std::thread> emitters;
    for (int t = 0; t < threads; ++t) {
        emitters.emplace_back([&, t] {
            for (int n = 0; n < per_thread; ++n) {
                const auto pushed =
                    queue.push("progress-update", std::to_string(t) + " " + std::to_string(n));
                if (pushed.schedule_flush) {
                    std::lock_guard lock(mutex);
                    ++flush_requests;
                    requested.notify_one();
                }
            }
        });
    }

    // The number expected next from each emitter. Order is checked per thread, since pushes of
    // different threads may interleave freely.
    std::vector<int> next(threads, 0);
    int received = 0;
    std::size_t largest_batch = 0;
    bool in_order = true;
    auto flush = [&] {
        for (;;) {
            const auto batch = queue.take_batch(limit);
            largest_batch = std::max(largest_batch, batch.size());
            for (const auto& event : batch) {
                // The payload "2 17" is event 17 of thread 2.
                const auto space = event.payload.find(' ');
                const int t = std::stoi(event.payload.substr(0, space));
                const int n = std::stoi(event.payload.substr(space + 1));
                in_order = in_order && n == next[t];
                next[t] = n + 1;
                ++received;
            }
            // False means that nothing waits or that a push has made its own request, which the
            // outer loop will pick up.
            if (!queue.finish_flush()) {
                return;
            }
        }
    };
    // A flush can end while emitters are still pushing, so this waits for further requests until
    // all 80000 events are in.
    while (received < threads * per_thread) {
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(requested.wait_for(lock, std::chrono::seconds(20),
                                           [&] { return flush_requests > 0; }))
                << "events left waiting without a flush: " << threads * per_thread - received;
            --flush_requests;
        }
        flush();
    }
    for (auto& emitter : emitters) {
        emitter.join();
    }
    EXPECT_EQ(received, threads * per_thread);
    EXPECT_TRUE(in_order);
    // The limit must hold even when the emitters run far ahead of this thread.
    EXPECT_LE(largest_batch, limit);
}

}  // namespace
}  // namespace vexlora::shell::detail
