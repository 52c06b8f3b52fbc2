#pragma once

#include <windows.h>

#include "shell/native_services.h"

namespace vexlora::shell::detail::windows {

// The plugins' services over the Windows shell; dialogs are modal to `owner`. Main thread only,
// with COM initialised apartment-threaded.
class Services final : public NativeServices {
  public:
    explicit Services(HWND owner) : owner_(owner) {}

    void choose_path(bool folder, const std::string& title,
                     std::function<void(std::optional<std::string>)> chosen) override;
    [[nodiscard]] std::string home_folder() override;
    [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url) override;

  private:
    HWND owner_;
};

}  // namespace vexlora::shell::detail::windows
