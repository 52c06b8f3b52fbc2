#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexlora::tasks {

// How a task ended when it did not return normally.
struct TaskFailure {
    enum class Kind { panicked, cancelled };
    Kind kind = Kind::panicked;
    std::uint64_t task_id = 0;
    // The escaped exception's what(), when it had one.
    std::optional<std::string> message;

    // "task 7 panicked with message \"…\"", "task 7 panicked" or "task 7 was cancelled".
    [[nodiscard]] std::string description() const;
};

class Runtime;

namespace detail {

// The runtime whose worker is the calling thread, or none.
Runtime* current_runtime();
// Runs `runtime`'s queued tasks on the calling worker until `ended` is set.
void help_until(Runtime& runtime, const std::atomic<bool>& ended);

template <typename T>
struct TaskState {
    explicit TaskState(Runtime* owner) : runtime(owner) {}

    std::mutex mutex;
    std::condition_variable finished;
    std::optional<std::expected<T, TaskFailure>> outcome;
    std::atomic<bool> ended{false};
    Runtime* runtime;  // the runtime the task was spawned on

    // Out of line: GCC 12 inlining it into the spawned lambdas warns falsely that the failure's
    // message may be used uninitialised.
    [[gnu::noinline]] void finish(std::expected<T, TaskFailure> value) {
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(value));
            ended = true;
        }
        finished.notify_all();
    }
};

std::optional<std::string> describe_exception(std::exception_ptr exception);
std::uint64_t next_task_id();

}  // namespace detail

// Handle to a spawned task. Dropping it detaches the task; it runs to its end regardless.
template <typename T>
class JoinHandle {
  public:
    JoinHandle(std::uint64_t id, std::shared_ptr<detail::TaskState<T>> state)
        : id_(id), state_(std::move(state)) {}

    [[nodiscard]] std::uint64_t id() const { return id_; }

    // Blocks until the task has ended and returns its value or how it ended abnormally. A worker
    // of the task's runtime runs queued tasks meanwhile, so tasks that wait for other tasks never
    // hold every worker while the tasks they wait for stay queued.
    [[nodiscard]] std::expected<T, TaskFailure> join() {
        if (detail::current_runtime() == state_->runtime) {
            detail::help_until(*state_->runtime, state_->ended);
        }
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->outcome.has_value(); });
        return std::move(*state_->outcome);
    }

  private:
    std::uint64_t id_;
    std::shared_ptr<detail::TaskState<T>> state_;
};

// A multi-threaded pool of workers running spawned tasks in the order they were spawned. Tasks
// waiting in the queue hold no thread, so a caller may spawn tens of thousands at once.
class Runtime {
  public:
    // Default worker count: enough for a command task blocked on its downloads plus four
    // transfers, or the number of processors when that is larger.
    static std::size_t default_worker_count();

    explicit Runtime(std::size_t workers = default_worker_count());
    // Waits for running tasks; tasks still queued end as cancelled.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    template <typename F>
    [[nodiscard]] JoinHandle<std::invoke_result_t<F>> spawn(F&& body) {
        using T = std::invoke_result_t<F>;
        static_assert(!std::is_void_v<T>, "tasks return a value; use std::monostate for none");
        auto state = std::make_shared<detail::TaskState<T>>(this);
        const std::uint64_t id = detail::next_task_id();
        enqueue(
            {[state, id, body = std::forward<F>(body)]() mutable {
                 try {
                     state->finish(body());
                 } catch (...) {
                     state->finish(std::unexpected(
                         TaskFailure{TaskFailure::Kind::panicked, id,
                                     detail::describe_exception(std::current_exception())}));
                 }
             },
             [state, id] {
                 state->finish(std::unexpected(TaskFailure{TaskFailure::Kind::cancelled, id, {}}));
             }});
        return JoinHandle<T>(id, std::move(state));
    }

    [[nodiscard]] std::size_t worker_count() const { return workers_.size(); }

  private:
    friend void detail::help_until(Runtime& runtime, const std::atomic<bool>& ended);

    struct QueuedTask {
        std::function<void()> run;
        std::function<void()> cancel;
    };

    void enqueue(QueuedTask task);
    void work();
    // After a task has run: workers waiting in a join look at their task again.
    void wake_helpers();

    std::mutex mutex_;
    std::condition_variable work_available_;
    std::deque<QueuedTask> queue_;
    bool stopping_ = false;
    std::size_t helping_ = 0;  // workers waiting in a join
    std::vector<std::thread> workers_;
};

// Waits until every task has ended and returns their outcomes in the order of `handles`.
template <typename T>
[[nodiscard]] std::vector<std::expected<T, TaskFailure>> join_all(
    std::vector<JoinHandle<T>>& handles) {
    // Tasks start in the order they were spawned, so the last tends to end last: waiting for it
    // first finds the others ended and wakes the caller a few times instead of once per task.
    std::vector<std::optional<std::expected<T, TaskFailure>>> ended(handles.size());
    for (std::size_t position = handles.size(); position-- > 0;) {
        ended[position].emplace(handles[position].join());
    }
    std::vector<std::expected<T, TaskFailure>> outcomes;
    outcomes.reserve(handles.size());
    for (auto& outcome : ended) {
        outcomes.push_back(std::move(*outcome));
    }
    return outcomes;
}

// A counting semaphore whose permits are returned when the Permit object is destroyed.
class Semaphore {
  public:
    class Permit {
      public:
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (owner_ != nullptr) {
                owner_->release();
            }
        }

      private:
        friend class Semaphore;
        explicit Permit(Semaphore* owner) : owner_(owner) {}
        Semaphore* owner_;
    };

    explicit Semaphore(std::size_t permits) : available_(permits) {}

    // Blocks until a permit is free; permits go to waiters in the order they arrived.
    [[nodiscard]] Permit acquire();
    [[nodiscard]] std::size_t available() const;
    // How many callers are queued in acquire() for a permit.
    [[nodiscard]] std::size_t waiting() const;

  private:
    // A blocked caller. A returned permit is handed to the oldest one directly and its signal is
    // given after the lock is released: the release wakes exactly one thread, which finds the lock
    // free. Shared, because the waiter may be gone before the releaser is done signalling.
    struct Waiter {
        std::condition_variable signal;
        bool granted = false;
    };

    void release();

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vexlora::tasks
