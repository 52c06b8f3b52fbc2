#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/system_error.h"

// The app's entry in the system's list of installed programs (Apps & features on Windows, for the
// current user, no administrator rights needed). Systems without such a list have no entry: there
// both calls do nothing and succeed.
namespace vexlora::desktop {

struct AppEntry {
    std::string install_location;
    std::optional<std::string> app_path;  // the installed program, when the release has one
    std::uint64_t estimated_size_kib = 0;
};

// Writes the entry, replacing an earlier one, after keeping a copy of this program in the
// program's own folder (platform/program_data.h) as the uninstaller that the entry runs, so that
// removing the downloaded installer does not break it.
[[nodiscard]] std::expected<void, platform::SystemError> register_app(const AppEntry& entry);

// Removes the entry when it names `install_location` (the same folder, however it is written);
// true when there was one to remove.
[[nodiscard]] std::expected<bool, platform::SystemError> unregister_app(
    const std::string& install_location);

}  // namespace vexlora::desktop
