#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The HTTP transport beneath the storage client; each platform supplies its own backend.
namespace vexlora::storage::http {

struct Request {
    // "GET", "HEAD", "PUT", "POST" or "DELETE".
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as it is, with its length; held by the caller until the request is done.
    std::string_view body{};
};

// Certificate authorities trusted in addition to the system's store, each backend holding them
// in the form its TLS verification takes. Peers are always verified; these only add anchors.
class Authorities;

// Reads every certificate of a PEM file. Fails with the reason when the file cannot be read or
// holds no certificate or a malformed one.
[[nodiscard]] std::expected<std::shared_ptr<const Authorities>, std::string> read_authorities(
    const std::string& pem_file);

struct TransportOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    // A transfer that receives nothing for this long fails.
    std::chrono::milliseconds idle_timeout{30'000};
    // Trusted beside the system's store when set.
    std::shared_ptr<const Authorities> extra_authorities;
};

enum class Failure {
    construction,  // the request could not be built (bad URL, unsupported scheme)
    timeout,       // connect or idle time limit expired before the response head
    dispatch,      // no response head: connection, name resolution, TLS, send or receive failure
    refused,       // the peer or a proxy was reached and refused for good: an untrusted, expired or
                   // misnamed certificate, a TLS version below 1.2, a proxy's refusal
    body_broken,   // the response head arrived but its body did not arrive complete
    body_stalled,  // the response head arrived, then the body received nothing for the idle time
    stopped,       // the receiver asked to stop
};

struct TransportError {
    Failure failure;
    std::string detail;  // the transport's own explanation, for diagnostics
};

// What the final response head says about the body.
struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> content_range;  // the header's value, as sent
    // The headers that describe the object's content: ETag, x-amz-checksum-* and
    // x-amz-server-side-encryption* (which tell whether the ETag is an MD5), names in lower case,
    // values as sent.
    std::vector<std::pair<std::string, std::string>> content_headers;
};

// Adds a header of the response to `head.content_headers` when it is one of them.
inline void note_content_header(ResponseHead& head, std::string_view name,
                                std::string_view value) {
    std::string lower_case_name(name);
    for (char& c : lower_case_name) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (lower_case_name == "etag" || lower_case_name.starts_with("x-amz-checksum-") ||
        lower_case_name.starts_with("x-amz-server-side-encryption")) {
        head.content_headers.emplace_back(std::move(lower_case_name), value);
    }
}

// Gets the response as it arrives.
class Receiver {
  public:
    virtual ~Receiver() = default;
    // The final response head. Returning false stops the transfer.
    virtual bool on_head(const ResponseHead& head) = 0;
    // A piece of the body. Returning false stops the transfer.
    virtual bool on_body(std::string_view bytes) = 0;
};

// What the connections to one store share: TLS sessions, so that a new connection resumes a
// session instead of a full handshake. Safe to share between threads.
class SessionCache {
  public:
    SessionCache();
    ~SessionCache();
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    struct Handle;

  private:
    friend class Connection;
    std::unique_ptr<Handle> handle_;
};

// One connection to the store, kept alive between the requests sent on it. Use it from one
// thread at a time.
class Connection {
  public:
    explicit Connection(std::shared_ptr<SessionCache> sessions);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    struct Handle;

  private:
    friend std::expected<long, TransportError> send(Connection&, const Request&, Receiver&,
                                                    const TransportOptions&);
    std::unique_ptr<Handle> handle_;
};

// Sends the request on `connection`. Succeeds with the status once the whole body of the answer
// has been received (an answer to HEAD has none).
[[nodiscard]] std::expected<long, TransportError> send(Connection& connection,
                                                       const Request& request, Receiver& receiver,
                                                       const TransportOptions& options);

// Sends a GET request on `connection`.
[[nodiscard]] inline std::expected<long, TransportError> get(Connection& connection,
                                                             const Request& request,
                                                             Receiver& receiver,
                                                             const TransportOptions& options) {
    return send(connection, request, receiver, options);
}

}  // namespace vexlora::storage::http
