#include "shell/window_backend.h"

#include "platform/module.h"

// The module's bytes, placed in the program by vexlora_window_module.
extern "C" const unsigned char vexlora_window_image[];
extern "C" const unsigned char vexlora_window_image_end[];

namespace vexlora::shell::detail {

std::expected<const WindowBackend*, std::string> window_backend() {
    static const auto backend = []() -> std::expected<const WindowBackend*, std::string> {
        auto entry = platform::load_module_image({vexlora_window_image, vexlora_window_image_end},
                                                 "window", window_module_entry);
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        return reinterpret_cast<WindowModuleEntry>(*entry)();
    }();
    return backend;
}

}  // namespace vexlora::shell::detail
