#include "desktop/desktop.h"

#include <cstdio>
#include <utility>

#include "desktop/messages.h"
#include "desktop/shortcut_platform.h"
#include "platform/text.h"

namespace vexlora::desktop {

namespace {

// Console lines are best effort: a windowed program may have no usable standard output, and a
// failed write must neither stop nor fail the shortcut.
void print_line(std::FILE* out, const std::string& line) {
    std::fputs(line.c_str(), out);
    std::fflush(out);
}

}  // namespace

ShortcutFailure ShortcutFailure::desktop_not_found() {
    return ShortcutFailure();
}

ShortcutFailure::ShortcutFailure(ShortcutError error) : writer_error_(std::move(error)) {}

std::string ShortcutFailure::text() const {
    return writer_error_ ? writer_error_->text() : std::string(messages::kDesktopNotFound);
}

std::expected<void, ShortcutFailure> create_desktop_shortcut(std::string_view target,
                                                             std::string_view name,
                                                             std::FILE* out) {
    const auto path = detail::shortcut_path(name);
    if (!path) {
        return std::unexpected(ShortcutFailure::desktop_not_found());
    }
    const std::string quoted_path = platform::debug_quote(*path, true);
    print_line(out, std::string(messages::kCreatingShortcut) + quoted_path + " -> " +
                        platform::debug_quote(target) + "\n");
    const auto link = detail::describe_target(target);
    if (!link) {
        return std::unexpected(ShortcutFailure(link.error()));
    }
    const auto bytes = build_lnk_file(*link);
    if (!bytes) {
        return std::unexpected(ShortcutFailure(bytes.error()));
    }
    if (auto written = write_lnk_file(*path, *bytes); !written) {
        return std::unexpected(ShortcutFailure(written.error()));
    }
    print_line(out, std::string(messages::kShortcutCreated) + quoted_path + "\n");
    return {};
}

}  // namespace vexlora::desktop
