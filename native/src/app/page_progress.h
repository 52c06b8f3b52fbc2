#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "installer/progress.h"
#include "shell/app_handle.h"

// Installation progress on its way to the page: the progress-update event and its JSON.
namespace vexlora::app {

inline constexpr std::string_view kProgressEvent = "progress-update";

// The page's JSON for `payload`: compact, members in declaration order under the page's names,
// unset members left out. Text that is not UTF-8 (a file name from the disk) is shown with
// U+FFFD, never refused.
[[nodiscard]] std::string progress_json(const installer::ProgressPayload& payload);

// Sends every payload to the page as a progress-update event. An event the window refuses is
// dropped; the next one is sent all the same.
class PageProgress final : public installer::ProgressSink {
  public:
    explicit PageProgress(std::shared_ptr<shell::AppHandle> app) : app_(std::move(app)) {}

    void report(const installer::ProgressPayload& payload) override;

  private:
    std::shared_ptr<shell::AppHandle> app_;
};

}  // namespace vexlora::app
