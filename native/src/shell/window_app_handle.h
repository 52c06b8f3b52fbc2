#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

#include "shell/app_handle.h"
#include "shell/main_thread.h"

namespace vexlora::shell::detail {

// The application as commands see it, in a window: events go out through `emit`, and the first
// exit request runs `end` with its code on the main thread.
class WindowAppHandle final : public AppHandle {
  public:
    WindowAppHandle(std::function<bool(std::string_view, std::string_view)> emit,
                    std::function<void(int)> end)
        : emit_(std::move(emit)), end_(std::move(end)) {}

    bool emit(std::string_view event, std::string_view json_payload) override {
        return emit_(event, json_payload);
    }

    void request_exit(int exit_code) override {
        if (exit_requested_.exchange(true)) {
            return;
        }
        dispatch([end = end_, exit_code] { end(exit_code); });
    }

  private:
    const std::function<bool(std::string_view, std::string_view)> emit_;
    const std::function<void(int)> end_;
    std::atomic<bool> exit_requested_ = false;
};

}  // namespace vexlora::shell::detail
