#include "desktop/shortcut_platform.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <ranges>

#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace vexlora::desktop {

namespace {

ShortcutError last_error(std::string_view call) {
    return ShortcutError::io(platform::last_system_error(call));
}

// The system calls would stop at an embedded NUL and act on another path.
std::expected<std::string, ShortcutError> system_path(std::string_view path,
                                                      std::string_view call) {
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(ShortcutError::io({EINVAL, std::string(call)}));
    }
    return std::string(path);
}

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    for (const auto part : std::views::split(path, '/')) {
        if (!part.empty()) {
            parts.emplace_back(part.begin(), part.end());
        }
    }
    return parts;
}

// The target without its last component; the root stays when the file lies directly in it, and
// a bare file name lies in ".". An empty working directory is valid in a link, but common
// readers (liblnk among them) refuse the whole file over it.
std::string folder_of(std::string_view target) {
    const auto folder = platform::parent_folder(target);
    if (!folder) {
        return ".";
    }
    return folder->empty() ? "/" : *folder;
}

}  // namespace

namespace detail {

std::optional<std::string> shortcut_path(std::string_view name) {
    // USERPROFILE first, as on Windows, so that one variable moves the Desktop on every system.
    auto profile = platform::environment_variable("USERPROFILE");
    if (!profile) {
        profile = platform::environment_variable("HOME");
    }
    if (!profile || !platform::utf8_to_utf16(*profile)) {
        return std::nullopt;
    }
    return platform::join_path(platform::join_path(*profile, "Desktop"),
                               std::string(name) + ".lnk");
}

// Paths here have no drive letter, so the ID list holds one file-entry item per component:
// the folders from the root (or from the working directory for a relative path), then the file.
std::expected<LinkDescription, ShortcutError> describe_target(std::string_view target) {
    const auto path = system_path(target, "stat");
    if (!path) {
        return std::unexpected(path.error());
    }
    struct stat metadata {};
    if (::stat(path->c_str(), &metadata) != 0) {
        return std::unexpected(last_error("stat"));
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path->c_str(), nullptr),
                                                               &std::free);
    if (!resolved) {
        return std::unexpected(last_error("realpath"));
    }
    if (S_ISDIR(metadata.st_mode)) {
        return FolderLink{};
    }
    const std::string_view resolved_path(resolved.get());
    FileLink link;
    link.components = components(target);
    link.size = static_cast<std::uint64_t>(metadata.st_size);
    link.relative_path = "./" + std::string(resolved_path.substr(resolved_path.rfind('/') + 1));
    link.working_dir = folder_of(target);
    return link;
}

}  // namespace detail

}  // namespace vexlora::desktop
