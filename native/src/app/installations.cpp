#include "app/installations.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/page_progress.h"

namespace vexlora::app {

struct Installations::State {
    struct Run {
        bool running = false;
        std::string last_progress;  // the payload's JSON text
        std::optional<Outcome> outcome;
        std::vector<shell::Responder> joined;
    };

    std::mutex mutex;
    std::unordered_map<std::string, Run> runs;  // by install path, as the page gave it
    std::optional<std::string> latest;
};

// The window's handle, keeping the last progress event of one installation on its way.
class Installations::ProgressKeeper final : public shell::AppHandle {
  public:
    ProgressKeeper(std::shared_ptr<State> state, std::string install_path,
                   std::shared_ptr<shell::AppHandle> app)
        : state_(std::move(state)), install_path_(std::move(install_path)), app_(std::move(app)) {}

    bool emit(std::string_view event, std::string_view json_payload) override {
        if (event == kProgressEvent) {
            std::lock_guard lock(state_->mutex);
            state_->runs[install_path_].last_progress = json_payload;
        }
        return app_->emit(event, json_payload);
    }

    void request_exit(int exit_code) override { app_->request_exit(exit_code); }

  private:
    std::shared_ptr<State> state_;
    std::string install_path_;
    std::shared_ptr<shell::AppHandle> app_;
};

Installations::Installations() : state_(std::make_shared<State>()) {}

std::shared_ptr<shell::AppHandle> Installations::begin(const std::string& install_path,
                                                       std::shared_ptr<shell::AppHandle> app,
                                                       shell::Responder& responder) {
    std::lock_guard lock(state_->mutex);
    State::Run& run = state_->runs[install_path];
    if (run.running) {
        run.joined.push_back(std::move(responder));
        return nullptr;
    }
    run = State::Run{};
    run.running = true;
    state_->latest = install_path;
    return std::make_shared<ProgressKeeper>(state_, install_path, std::move(app));
}

void Installations::end(const std::string& install_path, const Outcome& outcome) {
    std::vector<shell::Responder> joined;
    {
        std::lock_guard lock(state_->mutex);
        State::Run& run = state_->runs[install_path];
        run.running = false;
        run.outcome = outcome;
        joined = std::exchange(run.joined, {});
    }
    for (auto& responder : joined) {
        if (outcome) {
            responder.resolve(*outcome);
        } else {
            responder.reject(outcome.error());
        }
    }
}

nlohmann::json Installations::status() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->latest) {
        return nullptr;
    }
    const State::Run& run = state_->runs.at(*state_->latest);
    nlohmann::json status = {{"installPath", *state_->latest}, {"running", run.running}};
    if (auto progress = nlohmann::json::parse(run.last_progress, nullptr, false);
        !progress.is_discarded()) {
        status["progress"] = std::move(progress);
    }
    if (run.outcome) {
        if (*run.outcome) {
            status["result"] = **run.outcome;
        } else {
            status["error"] = run.outcome->error();
        }
    }
    return status;
}

}  // namespace vexlora::app
