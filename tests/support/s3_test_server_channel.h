#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "s3_test_server.h"

namespace vexlora::testing {

// Ends the test run with a message about the test server.
[[noreturn]] void fail_test_server(const std::string& why);

// The line to one running server. Destroying it stops the server.
class ServerChannel {
  public:
    virtual ~ServerChannel() = default;
    // The server's ready line (see tests/s3/server.js).
    [[nodiscard]] virtual nlohmann::json ready() = 0;
    // Sends one command and returns the server's answer, discarded when it is not JSON.
    [[nodiscard]] virtual nlohmann::json send(const nlohmann::json& command) = 0;
};

// A path of this process's as the server process opens it.
[[nodiscard]] std::string server_path(const std::string& path);

// Starts a server the way this platform can, speaking HTTPS when given certificates; aborts the
// test run when that fails.
[[nodiscard]] std::unique_ptr<ServerChannel> start_test_server(const TestCertificates* tls);

}  // namespace vexlora::testing
