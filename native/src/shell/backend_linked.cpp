#include "shell/backend_gtk.h"

namespace vexlora::shell::detail {

std::expected<const WindowBackend*, std::string> window_backend() {
    return &gtk::backend();
}

}  // namespace vexlora::shell::detail
