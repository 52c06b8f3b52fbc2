#include "platform/files_in_use.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <unordered_set>

namespace vexlora::platform {

namespace {

std::optional<std::string> resolved(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    if (!real) {
        return std::nullopt;
    }
    return std::string(real.get());
}

// The programs of the running processes this user may look at; processes of other users are
// passed over, since their files are not this user's to remove anyway.
std::unordered_set<std::string> running_programs() {
    std::unordered_set<std::string> programs;
    const auto close = [](DIR* folder) { ::closedir(folder); };
    const std::unique_ptr<DIR, decltype(close)> processes(::opendir("/proc"), close);
    if (!processes) {
        return programs;
    }
    while (const dirent* entry = ::readdir(processes.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        char target[PATH_MAX];
        const std::string link = "/proc/" + name + "/exe";
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
            programs.emplace(target, static_cast<std::size_t>(length));
        }
    }
    return programs;
}

}  // namespace

std::optional<FileInUse> first_file_in_use(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return std::nullopt;
    }
    const auto programs = running_programs();
    for (const auto& path : paths) {
        if (const auto real = resolved(path); real && programs.contains(*real)) {
            return FileInUse{path, true};
        }
    }
    return std::nullopt;
}

}  // namespace vexlora::platform
