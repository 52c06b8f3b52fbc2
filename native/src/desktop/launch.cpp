#include "desktop/desktop.h"

#include "desktop/messages.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vexlora::desktop {

std::expected<void, std::string> launch_application(std::string_view app_path) {
    const std::string prefix(messages::kLaunchFailed);
    // Windows receives the path as a quoted command line, which cannot represent a double quote
    // or end in a backslash; the same paths are refused everywhere so that behaviour does not
    // depend on the platform.
    if (app_path.find('"') != std::string_view::npos || app_path.ends_with('\\')) {
        return std::unexpected(prefix + std::string(messages::kUnquotablePath));
    }
    const std::string program(app_path);
    // In its own folder, as the shortcut starts it: a program may open its files by relative path.
    const auto folder = platform::parent_folder(program);
    const auto started =
        platform::spawn_detached({program, {program}, folder.value_or(std::string())});
    if (!started) {
        if (started.error().is_elevation_required()) {
            return std::unexpected(prefix + std::string(messages::kNeedsAdministrator) + " (" +
                                   started.error().text() + ")");
        }
        return std::unexpected(prefix + started.error().text());
    }
    return {};
}

}  // namespace vexlora::desktop
