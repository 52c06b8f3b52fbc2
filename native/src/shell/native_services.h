#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

// What the built-in plugin commands need from the window system.
namespace vexlora::shell::detail {

class NativeServices {
  public:
    virtual ~NativeServices() = default;

    // Main thread: asks the user for a folder (or a file), in a dialog modal to the window.
    // `chosen` receives the path, or nothing when the user cancelled.
    virtual void choose_path(bool folder, const std::string& title,
                             std::function<void(std::optional<std::string>)> chosen) = 0;

    // The user's home folder.
    [[nodiscard]] virtual std::string home_folder() = 0;

    // Opens `url` with the program the user chose for it; the error says why it could not.
    [[nodiscard]] virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace vexlora::shell::detail
