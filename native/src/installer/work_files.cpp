#include "installer/work_files.h"

#include <fmt/format.h>

#include "platform/paths.h"

namespace vexlora::installer {

namespace {

constexpr std::string_view kLockFileName = ".install";

// An ETag reduced to letters, digits and '-': the quotes and anything a file name cannot carry
// are left out.
std::string etag_for_name(std::string_view etag) {
    std::string kept;
    for (const char c : etag) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '-') {
            kept += c;
        }
    }
    return kept;
}

}  // namespace

bool is_work_file(std::string_view name) {
    return name.ends_with(kWorkFileSuffix);
}

std::string partial_file_path(const std::string& target_path, std::string_view etag,
                              std::int64_t size) {
    return fmt::format("{}.{}.{}{}", target_path, etag_for_name(etag), size, kWorkFileSuffix);
}

std::string lock_file_path(const std::string& install_folder) {
    return platform::join_path(install_folder, fmt::format("{}{}", kLockFileName, kWorkFileSuffix));
}

}  // namespace vexlora::installer
