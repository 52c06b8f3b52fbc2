#include "tasks/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

namespace vexlora::tasks {
namespace {

TEST(Runtime, ReturnsValuesThroughHandles) {
    Runtime runtime(2);
    auto handle = runtime.spawn([] { return 41 + 1; });
    const auto outcome = handle.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, 42);
}

TEST(Runtime, DescribesAbnormalEnds) {
    Runtime runtime(2);
    auto with_message = runtime.spawn([]() -> int { throw std::runtime_error("disk \"gone\""); });
    auto without_message = runtime.spawn([]() -> int { throw 7; });

    const auto first = with_message.join();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().description(), "task " + std::to_string(with_message.id()) +
                                               " panicked with message \"disk \\\"gone\\\"\"");

    const auto second = without_message.join();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().description(),
              "task " + std::to_string(without_message.id()) + " panicked");
}

TEST(Runtime, TasksQueuedAtShutdownAreCancelled) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::optional<JoinHandle<int>> queued;
    std::thread releaser;
    {
        Runtime runtime(1);
        auto blocker = runtime.spawn([&] {
            started = true;
            while (!release) {
                std::this_thread::yield();
            }
            return 1;
        });
        // Queued only once the one worker is busy, so it is still queued at shutdown.
        while (!started) {
            std::this_thread::yield();
        }
        queued.emplace(runtime.spawn([] { return 2; }));
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release = true;
        });
    }
    releaser.join();
    const auto outcome = queued->join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().description(),
              "task " + std::to_string(queued->id()) + " was cancelled");
}

TEST(Runtime, ManyQueuedTasksUseOnlyTheWorkers) {
    constexpr int kTasks = 20000;
    Runtime runtime(4);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<JoinHandle<int>> handles;
    handles.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        handles.push_back(runtime.spawn([&, i] {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            return i;
        }));
    }
    const auto outcomes = join_all(handles);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(outcomes[i].has_value());
        EXPECT_EQ(*outcomes[i], i);
    }
    EXPECT_LE(threads.size(), 4u);
}

TEST(Runtime, TasksWaitingForTasksNeverHoldEveryWorker) {
    // More waiting tasks than workers: each waits for tasks queued behind all of them.
    constexpr int kWaiting = 6;
    constexpr int kChildren = 3;
    Runtime runtime(2);
    std::atomic<int> answered{0};
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < kWaiting; ++i) {
        handles.push_back(runtime.spawn([&runtime, &answered] {
            std::vector<JoinHandle<int>> children;
            for (int child = 0; child < kChildren; ++child) {
                children.push_back(runtime.spawn([child] { return child; }));
            }
            int sum = 0;
            for (const auto& outcome : join_all(children)) {
                sum += outcome.value_or(-100);
            }
            ++answered;
            return sum;
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered < kWaiting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (answered < kWaiting) {
        // The workers are stuck for good; the runtime could never be shut down.
        ADD_FAILURE() << answered << " of " << kWaiting << " waiting tasks answered";
        std::fflush(stdout);
        std::_Exit(1);
    }
    for (const auto& outcome : join_all(handles)) {
        EXPECT_EQ(outcome.value_or(-1), 0 + 1 + 2);
    }
}

TEST(Runtime, JoinAllWaitsForTasksThatEndOutOfOrder) {
    constexpr int kTasks = 8;
    Runtime runtime(kTasks);
    std::atomic<int> ended{0};
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < kTasks; ++i) {
        // The first tasks take longest, so the last ones end first.
        handles.push_back(runtime.spawn([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * (kTasks - i)));
            ++ended;
            return i;
        }));
    }
    const auto outcomes = join_all(handles);
    EXPECT_EQ(ended.load(), kTasks);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(outcomes[i].has_value());
        EXPECT_EQ(*outcomes[i], i);
    }
}

TEST(Semaphore, NeverAdmitsMoreThanItsPermitsAndStaysBusy) {
    constexpr int kTasks = 200;
    Runtime runtime(12);
    Semaphore semaphore(4);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<JoinHandle<std::monostate>> handles;
    for (int i = 0; i < kTasks; ++i) {
        handles.push_back(runtime.spawn([&] {
            auto permit = semaphore.acquire();
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --inside;
            return std::monostate{};
        }));
    }
    for (const auto& outcome : join_all(handles)) {
        EXPECT_TRUE(outcome.has_value());
    }
    EXPECT_EQ(most.load(), 4);
    EXPECT_EQ(semaphore.available(), 4u);
}

TEST(Semaphore, HandsPermitsToWaitersInTheOrderTheyArrived) {
    constexpr int kWaiters = 6;
    Semaphore semaphore(1);
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    {
        const auto held = semaphore.acquire();
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&, i] {
                const auto permit = semaphore.acquire();
                std::lock_guard lock(order_mutex);
                order.push_back(i);
            });
            // The next waiter may only start once this one queues.
            while (semaphore.waiting() != static_cast<std::size_t>(i + 1)) {
                std::this_thread::yield();
            }
        }
        EXPECT_EQ(semaphore.available(), 0u);
    }
    // A caller arriving while others wait queues behind them instead of taking a returned permit.
    std::thread late([&] {
        const auto permit = semaphore.acquire();
        std::lock_guard lock(order_mutex);
        order.push_back(kWaiters);
    });
    for (auto& waiter : waiters) {
        waiter.join();
    }
    late.join();
    std::vector<int> expected(kWaiters + 1);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_EQ(semaphore.waiting(), 0u);
}

}  // namespace
}  // namespace vexlora::tasks
