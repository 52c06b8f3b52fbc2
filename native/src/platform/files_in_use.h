#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vexlora::platform {

struct FileInUse {
    std::string path;
    // Whether a running program holds it as its image or library, rather than another program
    // holding it open.
    bool by_running_program = false;
};

// The first of `paths` (files) that is in use so that removing it would leave a program half
// gone: on Windows a file that cannot be opened for writing because a process runs it or holds it
// without leave to share it (a program's, when it is an .exe or a .dll); elsewhere a file that a
// running process has as its program (/proc/<pid>/exe on Linux). Nothing when none is.
[[nodiscard]] std::optional<FileInUse> first_file_in_use(const std::vector<std::string>& paths);

}  // namespace vexlora::platform
