#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexlora::testing {

class TestCertificates;
// How this platform talks to a server process (s3_test_server_channel.h).
class ServerChannel;

// Bytes of a seeded test object; the test server produces the same bytes for {key, size, seed}.
std::string pattern_bytes(std::uint32_t seed, std::size_t size);

struct TestObject {
    std::string key;
    std::size_t size = 0;
    std::uint32_t seed = 0;
    // When set, the object's content instead of the pattern.
    std::optional<std::string> text;
    // When set, a P-256 private key file of the server's machine: the object is the content
    // signed with it as a release manifest is.
    std::optional<std::string> signed_with = {};
    // Written below the static origin's root (start_origin) instead of into the store.
    bool to_origin = false;
    // When set, the byte at this offset (from the end when negative) is changed last.
    std::optional<long> flip_byte = {};
};

// A real S3 server (tests/s3/server.js) on a free loopback port, checking signatures against
// one key pair. Stopped when destroyed. Tests sharing a server keep to prefixes of their own.
// Given certificates, the server and its proxy speak HTTPS with `certificate()`.
// A POSIX test starts it as a child process; a Windows test, which runs under Wine, asks the
// server factory named by VEXLORA_S3_TEST_FACTORY for one (see tests/s3/server.js).
class S3TestServer {
  public:
    static constexpr const char* kAccessKeyId = "0123456789abcdef0123456789abcdef";
    static constexpr const char* kSecretAccessKey = "fedcba9876543210fedcba9876543210";
    static constexpr const char* kBucket = "vexlorapp";

    explicit S3TestServer(const TestCertificates* tls = nullptr);
    ~S3TestServer();
    S3TestServer(const S3TestServer&) = delete;
    S3TestServer& operator=(const S3TestServer&) = delete;

    // http://s3.localhost:PORT, or https:// with certificates
    [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
    [[nodiscard]] int port() const { return port_; }
    // The same server behind the fault-injecting, counting proxy.
    [[nodiscard]] const std::string& proxy_endpoint() const { return proxy_endpoint_; }

    // Replaces the proxy's fault rules (see tests/s3/server.js for their form).
    void set_faults(const nlohmann::json& rules);
    // The proxy's counters since the last call: connections, fullHandshakes, resumedHandshakes,
    // objectRequests, listRequests, maxInFlight. With a port: those of that front.
    [[nodiscard]] nlohmann::json take_stats(int front_port = 0);

    // The proxy drops its connections and refuses new ones for `ms` milliseconds, as a network
    // that goes away and comes back.
    void start_outage(int ms);

    // Uploads the objects through an S3 client; aborts the test run on failure.
    void put(const std::vector<TestObject>& objects);
    // Uploads the file at `host_path`, a path on the machine that runs the server, as `key`.
    void put_file(const std::string& key, const std::string& host_path);

    // Starts another HTTPS way in to the same store that presents `certificate` (with the shared
    // key) and offers TLS versions up to `max_version` ("TLSv1.1"; empty for the usual ones).
    // Returns its port.
    [[nodiscard]] int start_front(const std::string& certificate,
                                  const std::string& max_version = "");

    // Starts nginx beside the server as a plain static origin serving the objects put
    // `to_origin`, over HTTP, and over HTTPS with `tls`'s certificate when given.
    struct Origin {
        int port = 0;
        int tls_port = 0;
    };
    [[nodiscard]] Origin start_origin(const TestCertificates* tls = nullptr);
    // What the origin answered since the last call: "GET /path 200", with the request's
    // If-None-Match after the status when it had one.
    [[nodiscard]] std::vector<std::string> take_origin_log();

  private:
    // Runs a command on the server; aborts the test run when it fails.
    nlohmann::json command(const nlohmann::json& request);

    const TestCertificates* tls_;
    std::unique_ptr<ServerChannel> channel_;
    int port_ = 0;
    std::string endpoint_;
    std::string proxy_endpoint_;
};

}  // namespace vexlora::testing
