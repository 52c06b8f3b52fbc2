#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace vexlora::platform {

std::string join_path(std::string_view folder, std::string_view relative) {
    std::string joined(folder);
    if (!folder.empty() && folder.back() != '/') {
        joined += '/';
    }
    joined += relative;
    return joined;
}

std::optional<std::string> parent_folder(std::string_view path) {
    const auto last = path.rfind('/');
    if (last == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(path.substr(0, last));
}

std::string native_separators(std::string path) {
    return path;
}

std::string absolute_path(const std::string& path) {
    if (path.empty() || path.starts_with('/')) {
        return path;
    }
    const std::unique_ptr<char, decltype(&std::free)> current(::getcwd(nullptr, 0), &std::free);
    return current ? join_path(current.get(), path) : path;
}

std::string path_identity(std::string path) {
    return path;
}

}  // namespace vexlora::platform
