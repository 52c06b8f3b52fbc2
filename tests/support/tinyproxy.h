#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vexlora::testing {

// Debian's tinyproxy on a free loopback port, logging every request it is sent. A POSIX test runs
// it itself; a Windows test, under Wine, has the server factory run it on the host (see
// tests/s3/server.js).
class Tinyproxy {
  public:
    // `config` holds further lines of its configuration, such as "BasicAuth user password".
    explicit Tinyproxy(const std::string& config = "");
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    [[nodiscard]] std::string url(const std::string& user_info = "") const {
        return "http://" + (user_info.empty() ? "" : user_info + "@") +
               "127.0.0.1:" + std::to_string(port_);
    }
    // The requests it was sent, as "METHOD target".
    [[nodiscard]] std::vector<std::string> requests() const;

  private:
    struct Process;
    std::unique_ptr<Process> process_;
    int port_ = 0;
};

}  // namespace vexlora::testing
