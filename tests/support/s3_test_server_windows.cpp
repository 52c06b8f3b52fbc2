#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>

#include "s3_test_server_channel.h"
#include "test_certificates.h"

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

// One HTTP/1.0 POST to the factory on loopback: the connection closes after the answer, so the
// answer's body is everything after the head.
nlohmann::json post(int port, const std::string& path, const std::string& body) {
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

// A server of the factory's, addressed by its id.
class FactoryChannel final : public ServerChannel {
  public:
    explicit FactoryChannel(const TestCertificates* tls)
        : port_(factory_port()), ready_(post(port_, "/servers", start_request(tls).dump())) {
        if (ready_.is_discarded() || !ready_.contains("id")) {
            fail_test_server("the factory started no server: " + ready_.dump());
        }
        id_ = ready_.at("id").get<std::string>();
    }

    ~FactoryChannel() override { (void)post(port_, "/servers/" + id_ + "/stop", ""); }

    nlohmann::json ready() override { return ready_; }

    nlohmann::json send(const nlohmann::json& command) override {
        return post(port_, "/servers/" + id_, command.dump());
    }

  private:
    static nlohmann::json start_request(const TestCertificates* tls) {
        nlohmann::json request = {{"accessKeyId", S3TestServer::kAccessKeyId},
                                  {"secretAccessKey", S3TestServer::kSecretAccessKey}};
        if (tls != nullptr) {
            request.update(
                {{"key", tls->key()}, {"cert", tls->certificate()}, {"ca", tls->authority()}});
        }
        return request;
    }

    int port_;
    nlohmann::json ready_;
    std::string id_;
};

}  // namespace

std::unique_ptr<ServerChannel> start_test_server(const TestCertificates* tls) {
    return std::make_unique<FactoryChannel>(tls);
}

}  // namespace vexlora::testing
