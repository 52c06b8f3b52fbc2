#include "platform/files_in_use.h"

#include "platform/wide_text.h"

namespace vexlora::platform {

std::optional<std::string> first_file_in_use(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        // Opening for writing changes nothing in the file, and the system refuses it while the
        // file is the image of a running process, or is held without leave to write.
        const auto opened = create_file(path, GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (opened) {
            CloseHandle(*opened);
        } else if (opened.error().code == ERROR_SHARING_VIOLATION) {
            return path;
        }
    }
    return std::nullopt;
}

}  // namespace vexlora::platform
