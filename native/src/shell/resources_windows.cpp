#include "shell/resources.h"

#include <windows.h>

#include <string_view>

#include <fmt/format.h>

namespace vexlora::shell::resources {
namespace {

// The build (vexlora_embedded_files in windows.cmake) embeds each file as an RCDATA resource
// numbered from this id + 1 on, and lists their paths, one a line in the same order, in the
// resource of this id.
constexpr int embedded_files_first_id = 100;

std::string_view resource_bytes(int id) {
    HMODULE program = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
    HGLOBAL loaded = found == nullptr ? nullptr : LoadResource(program, found);
    const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
    return data == nullptr ? std::string_view{}
                           : std::string_view(static_cast<const char*>(data),
                                              SizeofResource(program, found));
}

// The embedded paths, in the order of their resources.
const std::vector<std::string>& embedded_paths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> lines;
        std::string_view index = resource_bytes(embedded_files_first_id);
        while (!index.empty()) {
            const auto end = index.find('\n');
            lines.emplace_back(index.substr(0, end));
            index.remove_prefix(end == std::string_view::npos ? index.size() : end + 1);
        }
        return lines;
    }();
    return paths;
}

}  // namespace

std::expected<std::string, std::string> text(const std::string& path) {
    const auto& paths = embedded_paths();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == path) {
            return std::string(resource_bytes(embedded_files_first_id + 1 + static_cast<int>(i)));
        }
    }
    return std::unexpected(fmt::format("{}: not compiled into the program", path));
}

std::vector<std::string> children(const std::string& folder) {
    std::vector<std::string> names;
    const std::string prefix = folder + "/";
    for (const auto& path : embedded_paths()) {
        if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos) {
            names.push_back(path.substr(prefix.size()));
        }
    }
    return names;
}

}  // namespace vexlora::shell::resources
