#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace vexlora::testing {

// An application handle that keeps every event it is asked to send and every exit it is asked
// for. Safe to use from any thread, as the real ones are.
class RecordingApp : public shell::AppHandle {
  public:
    bool emit(std::string_view event, std::string_view json_payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::string(json_payload)});
        return accept_events_;
    }
    void request_exit(int exit_code) override {
        std::lock_guard lock(mutex_);
        exit_requests_.push_back(exit_code);
    }

    struct Event {
        std::string name;
        std::string payload;
    };

    [[nodiscard]] std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    [[nodiscard]] std::vector<nlohmann::json> payloads() const {
        std::vector<nlohmann::json> parsed;
        for (const auto& event : events()) {
            parsed.push_back(nlohmann::json::parse(event.payload));
        }
        return parsed;
    }
    // The percent of every event, in order.
    [[nodiscard]] std::vector<int> percents() const {
        std::vector<int> result;
        for (const auto& payload : payloads()) {
            result.push_back(payload.at("percent").get<int>());
        }
        return result;
    }
    [[nodiscard]] std::vector<int> exit_requests() const {
        std::lock_guard lock(mutex_);
        return exit_requests_;
    }
    // Every later emit reports the event as not delivered, as when the window is gone.
    void refuse_events() {
        std::lock_guard lock(mutex_);
        accept_events_ = false;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<int> exit_requests_;
    bool accept_events_ = true;
};

}  // namespace vexlora::testing
