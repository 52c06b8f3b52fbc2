#include "shell/main_thread.h"
#include "shell/main_thread_windows.h"

#include <deque>
#include <mutex>
#include <utility>

namespace vexlora::shell::detail {
namespace {

constexpr UINT run_normal_tasks = WM_APP + 1;
constexpr UINT start_idle_timer = WM_APP + 2;
constexpr UINT_PTR idle_timer = 1;

// Posted messages come before input and painting; timer messages come only when nothing else
// waits, which is what idle tasks need.
struct TaskQueue {
    std::mutex mutex;
    HWND window = nullptr;
    std::deque<std::function<void()>> tasks[2];  // by Urgency
    bool wake_posted[2] = {false, false};

    void wake(Urgency urgency) {  // with the mutex held
        const auto index = static_cast<std::size_t>(urgency);
        if (window != nullptr && !tasks[index].empty() && !wake_posted[index]) {
            wake_posted[index] =
                PostMessageW(window, urgency == Urgency::idle ? start_idle_timer : run_normal_tasks,
                             0, 0) != FALSE;
        }
    }

    // Runs the tasks that were there when it began; later ones wait for the next message.
    void run(Urgency urgency) {
        const auto index = static_cast<std::size_t>(urgency);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(tasks[index]);
            wake_posted[index] = false;
        }
        for (auto& task : batch) {
            task();
        }
    }
};

TaskQueue& queue() {
    static TaskQueue* const instance = new TaskQueue;  // used until the process ends
    return *instance;
}

}  // namespace

void dispatch(std::function<void()> task, Urgency urgency) {
    TaskQueue& tasks = queue();
    std::lock_guard lock(tasks.mutex);
    tasks.tasks[static_cast<std::size_t>(urgency)].push_back(std::move(task));
    tasks.wake(urgency);
}

namespace windows {

void bind_main_thread(HWND window) {
    TaskQueue& tasks = queue();
    std::lock_guard lock(tasks.mutex);
    tasks.window = window;
    tasks.wake(Urgency::normal);
    tasks.wake(Urgency::idle);
}

bool handle_main_thread_message(HWND window, UINT message, WPARAM wparam) {
    switch (message) {
    case run_normal_tasks:
        queue().run(Urgency::normal);
        return true;
    case start_idle_timer:
        SetTimer(window, idle_timer, USER_TIMER_MINIMUM, nullptr);
        return true;
    case WM_TIMER:
        if (wparam != idle_timer) {
            return false;
        }
        KillTimer(window, idle_timer);
        queue().run(Urgency::idle);
        return true;
    default:
        return false;
    }
}

}  // namespace windows
}  // namespace vexlora::shell::detail
