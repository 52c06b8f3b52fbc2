#include <winsock2.h>

#include <cstdint>

#include "ports.h"

namespace vexlora::testing {

namespace {

// Winsock must be started around every use of a socket in this process.
class WinsockSession {
  public:
    WinsockSession() {
        WSADATA version;
        started_ = WSAStartup(MAKEWORD(2, 2), &version) == 0;
    }
    ~WinsockSession() {
        if (started_) {
            WSACleanup();
        }
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;

    [[nodiscard]] bool started() const { return started_; }

  private:
    bool started_ = false;
};

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

}  // namespace

int free_loopback_port() {
    const WinsockSession winsock;
    if (!winsock.started()) {
        return 0;
    }
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback_address(0);
    int length = sizeof address;
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    closesocket(probe);
    return bound ? ntohs(address.sin_port) : 0;
}

bool accepts_connections(int port) {
    const WinsockSession winsock;
    if (!winsock.started()) {
        return false;
    }
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = loopback_address(port);
    const bool connected =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    closesocket(probe);
    return connected;
}

}  // namespace vexlora::testing
