#pragma once

namespace vexlora::testing {

// A loopback TCP port that was free a moment ago and has no listener.
[[nodiscard]] int free_loopback_port();

// Whether something accepts connections on the loopback port.
[[nodiscard]] bool accepts_connections(int port);

}  // namespace vexlora::testing
