#include <winsock2.h>

#include "ports.h"

namespace vexlora::testing {

int free_loopback_port() {
    WSADATA version;
    if (WSAStartup(MAKEWORD(2, 2), &version) != 0) {
        return 0;
    }
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    closesocket(probe);
    WSACleanup();
    return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace vexlora::testing
