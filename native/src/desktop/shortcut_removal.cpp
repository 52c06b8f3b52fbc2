#include <span>

#include "desktop/desktop.h"
#include "desktop/shortcut_platform.h"
#include "platform/file_system.h"
#include "platform/paths.h"

namespace vexlora::desktop {

namespace {

// Whether `path` is `folder` or lies below it, told by the folders' identities so that links,
// relative paths and letter case cannot hide it.
bool lies_in(const std::string& path, const platform::FolderIdentity& folder) {
    std::optional<std::string> current = path;
    while (current && !current->empty()) {
        const auto status = platform::entry_status(*current);
        if (status && status->kind == platform::EntryKind::folder && status->identity == folder) {
            return true;
        }
        auto parent = platform::parent_folder(*current);
        if (parent == current) {
            break;
        }
        current = std::move(parent);
    }
    return false;
}

}  // namespace

std::expected<bool, platform::SystemError> remove_desktop_shortcut_into(const std::string& folder,
                                                                        std::string_view name) {
    const auto path = detail::shortcut_path(name);
    const auto folder_status = platform::entry_status(folder);
    if (!path || !folder_status || folder_status->kind != platform::EntryKind::folder) {
        return false;
    }
    const auto bytes = platform::read_file(*path);
    if (!bytes) {
        return false;
    }
    const auto working_dir = lnk_working_dir(std::span(
        reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!working_dir || !lies_in(*working_dir, folder_status->identity)) {
        return false;
    }
    if (auto removed = platform::remove_file(*path); !removed) {
        return std::unexpected(removed.error());
    }
    return true;
}

}  // namespace vexlora::desktop
