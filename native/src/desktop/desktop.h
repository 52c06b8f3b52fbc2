#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/lnk_file.h"
#include "platform/system_error.h"

namespace vexlora::desktop {

// Why a shortcut could not be made.
class ShortcutFailure {
  public:
    // The user's profile folder, and so the Desktop folder, could not be found.
    [[nodiscard]] static ShortcutFailure desktop_not_found();
    // Reading the target, building the link or writing the link file failed.
    explicit ShortcutFailure(ShortcutError error);

    // What the caller prints: "Не удалось найти рабочий стол", or the link writer's error text
    // ("io:" followed by the system's text for the error).
    [[nodiscard]] std::string text() const;
    // The link writer's error behind the failure; nothing when the Desktop folder was not found.
    [[nodiscard]] const std::optional<ShortcutError>& writer_error() const { return writer_error_; }

  private:
    ShortcutFailure() = default;

    std::optional<ShortcutError> writer_error_;
};

// Writes "<name>.lnk" into the user's Desktop folder, pointing at `target`, and logs its two lines
// to `out`. The Desktop folder is, on Windows, the user's Desktop as the system names it (moved
// or redirected as it may be); otherwise, and on Windows when the system names none, "Desktop" in
// the profile folder: USERPROFILE, and on systems other than Windows HOME when USERPROFILE is not
// set. It is never created. An existing file of that name is overwritten; after a failed write it stays as far as
// it was written.
[[nodiscard]] std::expected<void, ShortcutFailure> create_desktop_shortcut(std::string_view target,
                                                                           std::string_view name,
                                                                           std::FILE* out = stdout);

// Removes "<name>.lnk" from the user's Desktop folder (found as create_desktop_shortcut finds it)
// when the folder it starts in lies in `folder` or is `folder`; a shortcut to anything else, or
// one that cannot be read, stays. True when it was removed.
[[nodiscard]] std::expected<bool, platform::SystemError> remove_desktop_shortcut_into(
    const std::string& folder, std::string_view name);

// Starts the program at `app_path`, with the path as its only argument and no shell. It inherits
// the installer's working directory, environment and standard streams, is never waited for and
// outlives the installer. The error is the full text for the user, "Не удалось запустить
// приложение: " followed by the reason; a path with a double quote or a trailing backslash is
// refused without starting anything.
[[nodiscard]] std::expected<void, std::string> launch_application(std::string_view app_path);

}  // namespace vexlora::desktop
