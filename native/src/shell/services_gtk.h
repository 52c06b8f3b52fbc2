#pragma once

#include <gtk/gtk.h>

#include "shell/native_services.h"

namespace vexlora::shell::detail::gtk {

// The plugins' services over GTK and GIO; dialogs are modal to `parent`.
class Services final : public NativeServices {
  public:
    explicit Services(GtkWindow* parent) : parent_(parent) {}

    void choose_path(bool folder, const std::string& title,
                     std::function<void(std::optional<std::string>)> chosen) override;
    [[nodiscard]] std::string home_folder() override;
    [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url) override;

  private:
    GtkWindow* parent_;
};

}  // namespace vexlora::shell::detail::gtk
