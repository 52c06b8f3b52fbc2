#pragma once

#include <expected>
#include <span>
#include <string>

namespace vexlora::platform {

// Loads a shared module whose image the program carries in memory (not a file of its own), keeps
// it loaded until the process ends and returns the address of its exported `symbol`. The image
// goes into a memory file or, where the system refuses to run code from those, into an unnamed
// file in a temporary folder. The module's own dependencies are found the usual way.
[[nodiscard]] std::expected<void*, std::string> load_module_image(
    std::span<const unsigned char> image, const char* name, const char* symbol);

}  // namespace vexlora::platform
