#include "platform/paths.h"

#include <cctype>

namespace vexlora::platform {

namespace {

bool is_bare_drive(std::string_view folder) {
    return folder.size() == 2 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
           folder[1] == ':';
}

}  // namespace

std::string join_windows_path(std::string_view folder, std::string_view relative) {
    std::string joined(folder);
    const bool needs_separator =
        !folder.empty() && folder.back() != '/' && folder.back() != '\\' && !is_bare_drive(folder);
    if (needs_separator) {
        joined += '\\';
    }
    joined += relative;
    return joined;
}

}  // namespace vexlora::platform
