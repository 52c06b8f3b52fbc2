#include "tasks/runtime.h"

#include <algorithm>
#include <atomic>

#include "platform/text.h"

namespace vexlora::tasks {

std::string TaskFailure::description() const {
    if (kind == Kind::cancelled) {
        return "task " + std::to_string(task_id) + " was cancelled";
    }
    if (message) {
        return "task " + std::to_string(task_id) + " panicked with message " +
               platform::debug_quote(*message);
    }
    return "task " + std::to_string(task_id) + " panicked";
}

namespace detail {

namespace {
thread_local Runtime* worker_of = nullptr;
}  // namespace

Runtime* current_runtime() {
    return worker_of;
}

void help_until(Runtime& runtime, const std::atomic<bool>& ended) {
    std::unique_lock lock(runtime.mutex_);
    ++runtime.helping_;
    for (;;) {
        runtime.work_available_.wait(
            lock, [&] { return ended || runtime.stopping_ || !runtime.queue_.empty(); });
        if (ended || runtime.queue_.empty()) {
            break;
        }
        auto task = std::move(runtime.queue_.front());
        runtime.queue_.pop_front();
        lock.unlock();
        task.run();
        runtime.wake_helpers();
        lock.lock();
    }
    --runtime.helping_;
}

std::optional<std::string> describe_exception(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::nullopt;
    }
}

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

}  // namespace detail

std::size_t Runtime::default_worker_count() {
    constexpr std::size_t kMinimumWorkers = 8;
    return std::max<std::size_t>(kMinimumWorkers, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t workers) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

Runtime::~Runtime() {
    std::deque<QueuedTask> abandoned;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        abandoned.swap(queue_);
    }
    work_available_.notify_all();
    for (auto& task : abandoned) {
        task.cancel();
    }
    for (auto& worker : workers_) {
        worker.join();
    }
}

void Runtime::enqueue(QueuedTask task) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        task.cancel();
        return;
    }
    queue_.push_back(std::move(task));
    lock.unlock();
    work_available_.notify_one();
}

void Runtime::work() {
    detail::worker_of = this;
    for (;;) {
        QueuedTask task;
        {
            std::unique_lock lock(mutex_);
            work_available_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task.run();
        wake_helpers();
    }
}

void Runtime::wake_helpers() {
    {
        std::lock_guard lock(mutex_);
        if (helping_ == 0) {
            return;
        }
    }
    work_available_.notify_all();
}

Semaphore::Permit Semaphore::acquire() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && available_ > 0) {
        --available_;
        return Permit(this);
    }
    const auto waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
    waiter->signal.wait(lock, [&] { return waiter->granted; });
    return Permit(this);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void Semaphore::release() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
        ++available_;
        return;
    }
    const auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    lock.unlock();
    next->signal.notify_one();
}

}  // namespace vexlora::tasks
