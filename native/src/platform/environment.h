#pragma once

#include <optional>
#include <string>

namespace vexlora::platform {

// The value of an environment variable, or nothing when it is not set.
[[nodiscard]] std::optional<std::string> environment_variable(const char* name);

}  // namespace vexlora::platform
