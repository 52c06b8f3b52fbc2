#pragma once

#include <optional>
#include <string>

namespace vexlora::platform {

// The value of an environment variable as UTF-8, or nothing when it is not set (or, on Windows,
// not valid UTF-16 and so not convertible without loss).
[[nodiscard]] std::optional<std::string> environment_variable(const char* name);

}  // namespace vexlora::platform
