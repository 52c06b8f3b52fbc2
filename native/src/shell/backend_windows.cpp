#include "shell/backend_windows.h"

#include "shell/context.h"

namespace vexlora::shell::detail {

std::expected<const WindowBackend*, std::string> window_backend() {
    // The window icon is the program's own icon resource, which the window loads itself.
    static constexpr WindowBackend web_view_backend{&read_context, &windows::run};
    return &web_view_backend;
}

}  // namespace vexlora::shell::detail
