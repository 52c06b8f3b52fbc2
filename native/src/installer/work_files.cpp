#include "installer/work_files.h"

#include <fmt/format.h>

#include <random>

#include "platform/paths.h"

namespace vexlora::installer {

namespace {

constexpr std::string_view kLockFileName = ".install";
constexpr std::string_view kJournalName = ".commit";

// The version of an object in 16 hexadecimal digits: the 64-bit FNV-1a hash of its ETag and size.
// Short, so that deep releases keep their paths within the system's limits, and the same on every
// platform and in every build, so that the next run finds the partial body again.
std::string version_tag(std::string_view etag, std::int64_t size) {
    constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325;
    constexpr std::uint64_t kPrime = 0x100000001b3;
    std::uint64_t hash = kOffsetBasis;
    for (const char c : fmt::format("{}\n{}", etag, size)) {
        hash = (hash ^ static_cast<unsigned char>(c)) * kPrime;
    }
    return fmt::format("{:016x}", hash);
}

constexpr std::size_t kTagDigits = 16;
constexpr std::string_view kSetAsideMark = ".old";

// Whether `name` is "<target>.<16 hexadecimal digits><ending>".
bool is_tagged_name_of(std::string_view name, std::string_view target, std::string_view ending) {
    if (name.size() != target.size() + 1 + kTagDigits + ending.size() || !name.starts_with(target) ||
        name[target.size()] != '.' || !name.ends_with(ending)) {
        return false;
    }
    const std::string_view tag = name.substr(target.size() + 1, kTagDigits);
    return tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

bool is_partial_file_of(std::string_view name, std::string_view target_path) {
    return is_tagged_name_of(name, target_path, kWorkFileSuffix);
}

bool is_set_aside_file_of(std::string_view name, std::string_view target_path) {
    return is_tagged_name_of(name, target_path, fmt::format("{}{}", kSetAsideMark, kWorkFileSuffix));
}

bool is_work_file(std::string_view name) {
    return name.ends_with(kWorkFileSuffix);
}

std::string partial_file_path(const std::string& target_path, std::string_view etag,
                              std::int64_t size) {
    return fmt::format("{}.{}{}", target_path, version_tag(etag, size), kWorkFileSuffix);
}

std::string parts_file_path(const std::string& target_path, std::string_view etag,
                            std::int64_t size) {
    return fmt::format("{}.{}.parts{}", target_path, version_tag(etag, size), kWorkFileSuffix);
}

std::string set_aside_path(const std::string& target_path) {
    std::random_device entropy;
    const std::uint64_t token = (std::uint64_t{entropy()} << 32) | entropy();
    return fmt::format("{}.{:016x}{}{}", target_path, token, kSetAsideMark, kWorkFileSuffix);
}

std::string lock_file_path(const std::string& install_folder) {
    return platform::join_path(install_folder, fmt::format("{}{}", kLockFileName, kWorkFileSuffix));
}

std::string journal_path(const std::string& install_folder) {
    return platform::join_path(install_folder, fmt::format("{}{}", kJournalName, kWorkFileSuffix));
}

}  // namespace vexlora::installer
