#pragma once

namespace vexlora::testing {

// A loopback TCP port that was free a moment ago and has no listener.
[[nodiscard]] int free_loopback_port();

}  // namespace vexlora::testing
