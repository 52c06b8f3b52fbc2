#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The server factory that tests/s3/server.js --factory runs natively beside the Windows tests,
// which run under Wine and cannot start Node, openssl or tinyproxy themselves.
namespace vexlora::testing {

// One request to the factory (see tests/s3/server.js); the answer is discarded when it is not
// JSON. Aborts the test run when the factory cannot be reached.
[[nodiscard]] nlohmann::json factory_post(const std::string& path, const std::string& body);

// A path of the factory's (the host's) as Windows programs under Wine open it: Wine's drive Z: is
// the host's root. server_path() (s3_test_server_channel.h) goes the other way.
[[nodiscard]] std::string from_factory_path(const std::string& host_path);

}  // namespace vexlora::testing
