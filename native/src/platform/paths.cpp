#include "platform/paths.h"

#include <cctype>

namespace vexlora::platform {

namespace {

bool is_bare_drive(std::string_view folder) {
    return folder.size() == 2 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
           folder[1] == ':';
}

}  // namespace

std::string join_path_with(std::string_view folder, std::string_view relative, char separator) {
    std::string joined(folder);
    const bool needs_separator =
        !folder.empty() && folder.back() != '/' && folder.back() != '\\' && !is_bare_drive(folder);
    if (needs_separator) {
        joined += separator;
    }
    joined += relative;
    return joined;
}

std::string join_windows_path(std::string_view folder, std::string_view relative) {
    return join_path_with(folder, relative, '\\');
}

}  // namespace vexlora::platform
