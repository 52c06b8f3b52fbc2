/*
 * Runs the task queue over a real message-only window. Tasks are dispatched before the window
 * exists and then from four threads, and this thread pumps messages until all have run or the time
 * is up. The tasks record their thread and number, which the checks at the end compare.
 */
#include "shell/main_thread.h"
#include "shell/main_thread_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vexlora::shell::detail::windows {
namespace {

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (handle_main_thread_message(window, message, wparam)) {
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Tasks from any thread run on the thread of the window's message loop, each thread's in order,
// idle ones too, including those dispatched before the window existed.
TEST(MainThreadTest, RunsEveryTaskOnTheLoopsThreadInOrder) {
    const DWORD loop_thread = GetCurrentThreadId();
    constexpr int threads = 4;
    constexpr int per_thread = 2000;
    // Filled by the tasks without a lock, which relies on them all running on the loop's thread.
    std::vector<std::vector<int>> ran(threads);
    bool early_ran = false;
    int foreign_thread_runs = 0;
    // No window is bound yet, so this task waits in the queue until bind_main_thread posts the
    // wake-up message.
    dispatch([&] { early_ran = true; });

    WNDCLASSEXW kind{};
    kind.cbSize = sizeof(kind);
    kind.lpfnWndProc = procedure;
    kind.hInstance = GetModuleHandleW(nullptr);
    kind.lpszClassName = L"MainThreadTest";
    ASSERT_NE(RegisterClassExW(&kind), 0);
    // A message-only window is never shown but still receives posted messages and timers, which is
    // all the queue needs.
    HWND window = CreateWindowExW(0, kind.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, kind.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    bind_main_thread(window);

    std::vector<std::thread> emitters;
    for (int t = 0; t < threads; ++t) {
        emitters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                dispatch(
                    [&, t, i] {
                        foreign_thread_runs += GetCurrentThreadId() != loop_thread;
                        ran[t].push_back(i);
                    },
                    t % 2 == 0 ? Urgency::normal : Urgency::idle);
            }
        });
    }
    // The emitters finish before the loop starts, so their tasks pile up and are run in batches.
    for (auto& emitter : emitters) {
        emitter.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto all_ran = [&] {
        for (const auto& list : ran) {
            if (list.size() != per_thread) {
                return false;
            }
        }
        return early_ran;
    };
    MSG message{};
    while (!all_ran() && std::chrono::steady_clock::now() < deadline) {
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        } else {
            // Sleeps until a message arrives, but for at most 50 ms, so that the deadline is still
            // checked when none comes.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        }
    }
    EXPECT_TRUE(early_ran);
    EXPECT_EQ(foreign_thread_runs, 0);
    for (int t = 0; t < threads; ++t) {
        // Asserted before the loop below, which indexes up to per_thread.
        ASSERT_EQ(ran[t].size(), static_cast<std::size_t>(per_thread)) << "thread " << t;
        for (int i = 0; i < per_thread; ++i) {
            ASSERT_EQ(ran[t][i], i) << "thread " << t;
        }
    }
    DestroyWindow(window);
}

}  // namespace
}  // namespace vexlora::shell::detail::windows
