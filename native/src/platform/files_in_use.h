#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vexlora::platform {

// The first of `paths` (files) that is in use so that removing it would leave a program half
// gone: on Windows a file that cannot be opened for writing because a process runs it or holds it
// without leave to share it; elsewhere a file that a running process has as its program
// (/proc/<pid>/exe on Linux). Nothing when none is.
[[nodiscard]] std::optional<std::string> first_file_in_use(const std::vector<std::string>& paths);

}  // namespace vexlora::platform
