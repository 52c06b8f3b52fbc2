#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "s3_test_server_channel.h"
#include "test_certificates.h"
#include "test_factory_windows.h"

namespace vexlora::testing {

namespace {

// The loopback port of the server factory that the test script runs natively.
int factory_port() {
    const char* address = std::getenv("VEXLORA_S3_TEST_FACTORY");
    const std::string prefix = "http://127.0.0.1:";
    if (address == nullptr || !std::string(address).starts_with(prefix)) {
        fail_test_server(
            "VEXLORA_S3_TEST_FACTORY is not set; run the tests through tests/s3/server.js "
            "--factory");
    }
    return std::atoi(address + prefix.size());
}

}  // namespace

// One HTTP/1.0 POST to the factory on loopback: the connection closes after the answer, so the
// answer's body is everything after the head.
nlohmann::json factory_post(const std::string& path, const std::string& body) {
    static const int port = factory_port();
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        fail_test_server("WSAStartup failed");
    }
    const SOCKET connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connection == INVALID_SOCKET ||
        connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail_test_server("cannot reach the server factory");
    }
    const std::string request =
        "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        const int result =
            ::send(connection, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (result <= 0) {
            fail_test_server("cannot send to the server factory");
        }
        sent += static_cast<std::size_t>(result);
    }
    std::string answer;
    char buffer[4096];
    int received = 0;
    while ((received = recv(connection, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(received));
    }
    closesocket(connection);
    WSACleanup();
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return nlohmann::json::value_t::discarded;
    }
    return nlohmann::json::parse(answer.substr(head_end + 4), nullptr, false);
}

namespace {

// A server of the factory's, addressed by its id.
class FactoryChannel final : public ServerChannel {
  public:
    explicit FactoryChannel(const TestCertificates* tls)
        : ready_(factory_post("/servers", start_request(tls).dump())) {
        if (ready_.is_discarded() || !ready_.contains("id")) {
            fail_test_server("the factory started no server: " + ready_.dump());
        }
        id_ = ready_.at("id").get<std::string>();
    }

    ~FactoryChannel() override { (void)factory_post("/servers/" + id_ + "/stop", ""); }

    nlohmann::json ready() override { return ready_; }

    nlohmann::json send(const nlohmann::json& command) override {
        return factory_post("/servers/" + id_, command.dump());
    }

  private:
    static nlohmann::json start_request(const TestCertificates* tls) {
        nlohmann::json request = {{"accessKeyId", S3TestServer::kAccessKeyId},
                                  {"secretAccessKey", S3TestServer::kSecretAccessKey}};
        if (tls != nullptr) {
            request.update({{"key", server_path(tls->key())},
                            {"cert", server_path(tls->certificate())},
                            {"ca", server_path(tls->authority())}});
        }
        return request;
    }

    nlohmann::json ready_;
    std::string id_;
};

}  // namespace

std::string from_factory_path(const std::string& host_path) {
    std::string path = "Z:" + host_path;
    std::ranges::replace(path, '/', '\\');
    return path;
}

std::string server_path(const std::string& windows_path) {
    std::string path = windows_path.substr(windows_path.starts_with("Z:") ? 2 : 0);
    std::ranges::replace(path, '\\', '/');
    return path;
}

std::unique_ptr<ServerChannel> start_test_server(const TestCertificates* tls) {
    return std::make_unique<FactoryChannel>(tls);
}

}  // namespace vexlora::testing
