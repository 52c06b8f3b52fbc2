#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/lnk_file.h"

// What the shortcut needs from the operating system, one implementation per platform.
namespace vexlora::desktop::detail {

// "<Desktop>/<name>.lnk" joined with the platform's separator, the Desktop being the one the
// system names for the user on Windows and otherwise "Desktop" in the profile folder; nothing when
// neither is known or its name is not UTF-8.
[[nodiscard]] std::optional<std::string> shortcut_path(std::string_view name);

// The link description for `target`, read from the file system.
[[nodiscard]] std::expected<LinkDescription, ShortcutError> describe_target(
    std::string_view target);

}  // namespace vexlora::desktop::detail
