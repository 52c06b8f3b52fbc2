#include "platform/files_in_use.h"

#include <algorithm>

#include "platform/wide_text.h"

namespace vexlora::platform {

namespace {

// Images and libraries are what a running program holds without leave to write.
bool is_program_file(std::string_view path) {
    const auto ends_with = [&](std::string_view ending) {
        return path.size() >= ending.size() &&
               std::ranges::equal(path.substr(path.size() - ending.size()), ending,
                                  [](char a, char b) { return (a | 0x20) == b; });
    };
    return ends_with(".exe") || ends_with(".dll");
}

}  // namespace

std::optional<FileInUse> first_file_in_use(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        // Opening for writing changes nothing in the file, and the system refuses it while the
        // file is the image of a running process, or is held without leave to write.
        const auto opened = create_file(path, GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (opened) {
            CloseHandle(*opened);
        } else if (opened.error().code == ERROR_SHARING_VIOLATION) {
            return FileInUse{path, is_program_file(path)};
        }
    }
    return std::nullopt;
}

}  // namespace vexlora::platform
