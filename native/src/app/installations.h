#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_handle.h"
#include "shell/shell.h"

namespace vexlora::app {

// The installations the page started in this window, kept so that a page loaded again while one
// runs (after its render process ended, say) can show it and learn how it ends: the answer owed
// to the old document went with that document, and events carry no result. Copies share one
// state; safe to use from any thread.
class Installations {
  public:
    using Outcome = std::expected<std::string, std::string>;

    Installations();

    // A call to install into `install_path`. When it starts the installation: the handle that
    // installation reports through (the window's, its last progress event kept here). Nothing
    // when an installation into the same folder runs already: `responder` has then been taken,
    // to be answered with that installation's outcome when it ends.
    [[nodiscard]] std::shared_ptr<shell::AppHandle> begin(const std::string& install_path,
                                                          std::shared_ptr<shell::AppHandle> app,
                                                          shell::Responder& responder);

    // The installation into `install_path` has ended: keeps its outcome and answers the calls
    // that joined it.
    void end(const std::string& install_path, const Outcome& outcome);

    // The installation begun last, for the page: null before the first; otherwise
    // {"installPath", "running", "progress": its last progress-update payload (when it sent one),
    // and once it has ended "result" or "error" as install_application answered}.
    [[nodiscard]] nlohmann::json status() const;

  private:
    struct State;
    class ProgressKeeper;
    std::shared_ptr<State> state_;
};

}  // namespace vexlora::app
