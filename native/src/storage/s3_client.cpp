#include "storage/s3_client.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "storage/crypto.h"
#include "storage/http.h"
#include "storage/sigv4.h"
#include "storage/xml_responses.h"

namespace vexlora::storage {

std::string_view Error::description() const {
    switch (kind) {
        case Kind::construction:
            return "failed to construct request";
        case Kind::timeout:
            return "request has timed out";
        case Kind::dispatch:
        case Kind::refused:
            return "dispatch failure";
        case Kind::response:
            return "response error";
        case Kind::service:
            return "service error";
        case Kind::body:
        case Kind::body_stalled:
            return "streaming error";
        case Kind::stopped:
            return "stopped by receiver";
    }
    return "unknown error";
}

bool Error::transient() const {
    switch (kind) {
        case Kind::timeout:
        case Kind::dispatch:
            return true;
        case Kind::service:
            return http_status == 429 || http_status == 500 || http_status == 502 ||
                   http_status == 503 || http_status == 504 || s3_code == "SlowDown";
        default:
            return false;
    }
}

namespace {

constexpr std::size_t kMaxErrorDocument = 64 * 1024;
constexpr std::size_t kMaxListDocument = 64 * 1024 * 1024;

struct Endpoint {
    std::string scheme;     // "https"
    std::string authority;  // host[:port] as configured
};

std::optional<Endpoint> parse_endpoint(std::string_view url) {
    const auto separator = url.find("://");
    if (separator == std::string_view::npos || separator == 0) {
        return std::nullopt;
    }
    std::string_view authority = url.substr(separator + 3);
    while (authority.ends_with('/')) {
        authority.remove_suffix(1);
    }
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) {
        return std::nullopt;
    }
    return Endpoint{std::string(url.substr(0, separator)), std::string(authority)};
}

// A request for `bucket` with the object path, query, `signed_headers` and unsigned
// `extra_headers`, signed when credentials are set (a body with its SHA-256). The request refers
// to `body`, which must outlive it.
std::expected<http::Request, Error> build_request(
    const ClientConfig& config, std::string_view bucket, std::string_view key,
    const sigv4::Parameters& parameters, const sigv4::Headers& signed_headers = {},
    std::vector<std::pair<std::string, std::string>> extra_headers = {},
    std::string_view method = "GET", std::string_view body = {}) {
    const auto endpoint = parse_endpoint(config.endpoint_url);
    const bool origin = config.addressing == Addressing::origin;
    if (!endpoint || (bucket.empty() && !origin)) {
        return std::unexpected(
            Error{Error::Kind::construction, 0, {}, "invalid endpoint or bucket"});
    }
    const bool path_style = config.addressing == Addressing::path;
    const std::string host = path_style || origin
                                 ? endpoint->authority
                                 : std::string(bucket) + "." + endpoint->authority;
    // Appended rather than concatenated: GCC 12 at -O3 warns falsely on `"/" + string`.
    std::string path = "/";
    if (path_style) {
        path += sigv4::uri_encode(bucket, false);
        if (!key.empty()) {
            path += '/';
        }
    }
    path += sigv4::uri_encode(key, true);
    const std::string query = sigv4::canonical_query(parameters);

    http::Request request;
    request.method = std::string(method);
    request.body = body;
    request.url = endpoint->scheme + "://" + host + path + (query.empty() ? "" : "?" + query);
    request.headers.emplace_back("Host", host);
    if (!origin) {
        request.headers.insert(request.headers.end(), signed_headers.begin(),
                               signed_headers.end());
    }
    if (config.credentials && !origin) {
        const sigv4::Signer signer{config.credentials->access_key_id,
                                   config.credentials->secret_access_key, config.region, "s3"};
        const std::string payload_sha256 = body.empty()
                                               ? std::string(sigv4::kEmptyPayloadSha256)
                                               : crypto::to_hex(crypto::sha256(body));
        auto signing = sigv4::sign_request(method, path, parameters, request.headers, signer,
                                           std::chrono::system_clock::now(), payload_sha256);
        request.headers.insert(request.headers.end(), std::make_move_iterator(signing.begin()),
                               std::make_move_iterator(signing.end()));
    }
    // Left unsigned, as S3 allows: a store or proxy that drops a range still gets a valid request.
    request.headers.insert(request.headers.end(), std::make_move_iterator(extra_headers.begin()),
                           std::make_move_iterator(extra_headers.end()));
    return request;
}

// A body that breaks is an object's streaming error, and a listing's response that cannot be read.
Error from_transport(const http::TransportError& error, bool object_body) {
    switch (error.failure) {
        case http::Failure::construction:
            return {Error::Kind::construction, 0, {}, error.detail};
        case http::Failure::timeout:
            return {Error::Kind::timeout, 0, {}, error.detail};
        case http::Failure::dispatch:
            return {Error::Kind::dispatch, 0, {}, error.detail};
        case http::Failure::refused:
            return {Error::Kind::refused, 0, {}, error.detail};
        case http::Failure::body_broken:
            return {object_body ? Error::Kind::body : Error::Kind::response, 0, {}, error.detail};
        case http::Failure::body_stalled:
            return {object_body ? Error::Kind::body_stalled : Error::Kind::response, 0, {},
                    error.detail};
        case http::Failure::stopped:
            return {Error::Kind::stopped, 0, {}, error.detail};
    }
    return {Error::Kind::dispatch, 0, {}, error.detail};
}

Error service_error(long status, std::string_view document) {
    std::string code = xml::error_code(document);
    std::string detail = "HTTP " + std::to_string(status) + (code.empty() ? "" : " " + code);
    return {Error::Kind::service, status, std::move(code), std::move(detail)};
}

bool answered(const Error& error) {
    switch (error.kind) {
        case Error::Kind::construction:
        case Error::Kind::timeout:
        case Error::Kind::dispatch:
        case Error::Kind::refused:
            return false;
        default:
            return true;
    }
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds full_jitter(const ClientConfig& config, int failed_attempts) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const long long exponential = config.backoff_base.count() << std::min(failed_attempts - 1, 20);
    const long long ceiling = std::min<long long>(config.backoff_cap.count(), exponential);
    std::uniform_int_distribution<long long> wait(0, std::max<long long>(0, ceiling));
    return std::chrono::milliseconds(wait(random));
}

// Runs `attempt` until it succeeds, fails for good, or the attempts are used up: by `give_up_at`
// when set, else by the client's retry window or its number of attempts.
template <typename Attempt>
auto with_retries(const ClientConfig& config, std::optional<Clock::time_point> give_up_at,
                  Attempt attempt) -> decltype(attempt(give_up_at)) {
    if (!give_up_at && config.retry_window) {
        give_up_at = Clock::now() + *config.retry_window;
    }
    for (int attempts = 1;; ++attempts) {
        auto outcome = attempt(give_up_at);
        const bool used_up = give_up_at ? Clock::now() >= *give_up_at
                                        : attempts >= config.max_attempts;
        if (outcome || used_up || !outcome.error().transient()) {
            if (!outcome && !answered(outcome.error()) && config.on_connection_failure) {
                config.on_connection_failure(outcome.error().detail);
            }
            return outcome;
        }
        auto wait = full_jitter(config, attempts);
        if (give_up_at) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*give_up_at -
                                                                               Clock::now()));
        }
        std::this_thread::sleep_for(wait);
    }
}

// No attempt waits beyond `give_up_at`.
http::TransportOptions transport_options(const ClientConfig& config,
                                         std::optional<Clock::time_point> give_up_at) {
    http::TransportOptions options{config.connect_timeout, config.idle_timeout,
                                   config.extra_authorities};
    if (give_up_at) {
        const auto left = std::max(std::chrono::milliseconds(1),
                                   std::chrono::ceil<std::chrono::milliseconds>(*give_up_at -
                                                                                Clock::now()));
        options.connect_timeout = std::min(options.connect_timeout, left);
        options.idle_timeout = std::min(options.idle_timeout, left);
    }
    return options;
}

// Collects a whole (bounded) response document.
class DocumentReceiver final : public http::Receiver {
  public:
    explicit DocumentReceiver(std::size_t limit) : limit_(limit) {}
    bool on_head(const http::ResponseHead& head) override {
        head_ = head;
        return true;
    }
    bool on_body(std::string_view bytes) override {
        if (document_.size() + bytes.size() > limit_) {
            return false;
        }
        document_.append(bytes);
        return true;
    }
    [[nodiscard]] const std::string& document() const { return document_; }
    [[nodiscard]] const http::ResponseHead& head() const { return head_; }

  private:
    std::size_t limit_;
    http::ResponseHead head_;
    std::string document_;
};

// The first byte's offset in "bytes FIRST-LAST/SIZE".
std::optional<std::uint64_t> range_start(std::string_view content_range) {
    constexpr std::string_view kUnit = "bytes ";
    if (!content_range.starts_with(kUnit)) {
        return std::nullopt;
    }
    content_range.remove_prefix(kUnit.size());
    std::uint64_t first = 0;
    const auto [end, error] =
        std::from_chars(content_range.data(), content_range.data() + content_range.size(), first);
    if (error != std::errc() || end == content_range.data() + content_range.size() || *end != '-') {
        return std::nullopt;
    }
    return first;
}

constexpr std::pair<std::string_view, ChecksumAlgorithm> kChecksumHeaders[] = {
    {"x-amz-checksum-crc64nvme", ChecksumAlgorithm::crc64nvme},
    {"x-amz-checksum-crc32c", ChecksumAlgorithm::crc32c},
    {"x-amz-checksum-crc32", ChecksumAlgorithm::crc32},
    {"x-amz-checksum-sha1", ChecksumAlgorithm::sha1},
    {"x-amz-checksum-sha256", ChecksumAlgorithm::sha256},
};

// What the content headers of an answer say about the object.
ObjectHead object_head(const http::ResponseHead& head) {
    ObjectHead object;
    object.status = head.status;
    object.content_length = head.content_length;
    object.range_start = head.content_range ? range_start(*head.content_range) : std::nullopt;
    const auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [header, value] : head.content_headers) {
            if (header == name) {
                return value;
            }
        }
        return std::nullopt;
    };
    if (const auto etag = value_of("etag")) {
        object.etag = std::string(*etag);
    }
    if (const auto encryption = value_of("x-amz-server-side-encryption")) {
        object.encryption = std::string(*encryption);
    }
    object.customer_key = value_of("x-amz-server-side-encryption-customer-algorithm").has_value();
    if (value_of("x-amz-checksum-type") == "COMPOSITE") {
        return object;
    }
    for (const auto& [name, algorithm] : kChecksumHeaders) {
        // A composite checksum's value ends with the number of parts ("...=-3").
        if (const auto value = value_of(name);
            value && !value->empty() && value->find('-') == std::string_view::npos) {
            object.checksum = ObjectChecksum{algorithm, std::string(*value)};
            break;
        }
    }
    return object;
}

// Gathers an object's body into chunks for the caller; an error answer is kept as a document.
class ChunkingReceiver final : public http::Receiver {
  public:
    explicit ChunkingReceiver(ObjectReceiver& target)
        : target_(target), handed_over_at_(Clock::now()) {
        pending_.reserve(kChunkSize);
    }

    bool on_head(const http::ResponseHead& head) override {
        status_ = head.status;
        head_ = object_head(head);
        return true;
    }

    bool on_body(std::string_view bytes) override {
        if (!succeeded()) {
            if (error_document_.size() + bytes.size() <= kMaxErrorDocument) {
                error_document_.append(bytes);
            }
            return true;
        }
        while (!bytes.empty()) {
            const std::size_t room = kChunkSize - pending_.size();
            const std::size_t taken = std::min(room, bytes.size());
            pending_.append(bytes.substr(0, taken));
            bytes.remove_prefix(taken);
            if (pending_.size() == kChunkSize && !hand_over()) {
                return false;
            }
        }
        if (!pending_.empty() && Clock::now() - handed_over_at_ >= kChunkInterval) {
            return hand_over();
        }
        return true;
    }

    // Hands over what is left once the body has ended.
    bool finish() {
        if (!started_ && !start()) {
            return false;
        }
        return pending_.empty() || hand_over();
    }

    // Hands over what arrived of a body that broke, so that a continuation need not fetch it
    // again.
    void salvage() {
        if (succeeded() && !pending_.empty()) {
            static_cast<void>(hand_over());
        }
    }

    [[nodiscard]] bool succeeded() const { return status_ >= 200 && status_ < 300; }
    [[nodiscard]] const std::string& error_document() const { return error_document_; }

  private:
    bool start() {
        started_ = true;
        return target_.on_start(head_);
    }

    bool hand_over() {
        if (!started_ && !start()) {
            return false;
        }
        const bool keep_going = target_.on_chunk(pending_);
        pending_.clear();
        handed_over_at_ = Clock::now();
        return keep_going;
    }

    ObjectReceiver& target_;
    long status_ = 0;
    ObjectHead head_;
    bool started_ = false;
    std::string pending_;
    Clock::time_point handed_over_at_;
    std::string error_document_;
};

}  // namespace

std::string_view checksum_name(ChecksumAlgorithm algorithm) {
    switch (algorithm) {
        case ChecksumAlgorithm::crc64nvme:
            return "CRC64NVME";
        case ChecksumAlgorithm::crc32c:
            return "CRC32C";
        case ChecksumAlgorithm::crc32:
            return "CRC32";
        case ChecksumAlgorithm::sha1:
            return "SHA1";
        case ChecksumAlgorithm::sha256:
            return "SHA256";
    }
    return "?";
}

// Idle connections of one client. A request borrows one (or a new one when all are busy) and
// gives it back when done, so the number of connections follows the number of requests running
// at once, whichever threads they run on.
class ConnectionPool {
  public:
    class Lease {
      public:
        Lease(ConnectionPool& pool, std::unique_ptr<http::Connection> connection)
            : pool_(pool), connection_(std::move(connection)) {}
        ~Lease() { pool_.give_back(std::move(connection_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        http::Connection& operator*() const { return *connection_; }

      private:
        ConnectionPool& pool_;
        std::unique_ptr<http::Connection> connection_;
    };

    Lease borrow() {
        std::unique_lock lock(mutex_);
        if (idle_.empty()) {
            lock.unlock();
            return Lease(*this, std::make_unique<http::Connection>(sessions_));
        }
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(connection));
    }

  private:
    void give_back(std::unique_ptr<http::Connection> connection) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }

    const std::shared_ptr<http::SessionCache> sessions_ = std::make_shared<http::SessionCache>();
    std::mutex mutex_;
    std::vector<std::unique_ptr<http::Connection>> idle_;
};

Client::Client(ClientConfig config)
    : config_(std::move(config)), connections_(std::make_shared<ConnectionPool>()) {}

std::expected<ListObjectsPage, Error> Client::list_objects_v2(
    const ListObjectsRequest& request) const {
    sigv4::Parameters parameters = {
        {"list-type", "2"},
        {"prefix", request.prefix},
        {"max-keys", std::to_string(request.max_keys)},
    };
    if (request.continuation_token) {
        parameters.emplace_back("continuation-token", *request.continuation_token);
    }
    return with_retries(
        config_, std::nullopt,
        [&](std::optional<Clock::time_point> give_up_at) -> std::expected<ListObjectsPage, Error> {
            const auto http_request = build_request(config_, request.bucket, "", parameters);
            if (!http_request) {
                return std::unexpected(http_request.error());
            }
            DocumentReceiver receiver(kMaxListDocument);
            const auto connection = connections_->borrow();
            const auto status = http::get(*connection, *http_request, receiver,
                                          transport_options(config_, give_up_at));
            if (!status) {
                // A broken or oversized listing document is a response that cannot be read.
                if (status.error().failure == http::Failure::stopped) {
                    return std::unexpected(
                        Error{Error::Kind::response, 0, {}, "listing too large"});
                }
                return std::unexpected(from_transport(status.error(), false));
            }
            if (*status < 200 || *status >= 300) {
                return std::unexpected(service_error(*status, receiver.document()));
            }
            auto page = xml::parse_list_objects(receiver.document());
            if (!page) {
                return std::unexpected(Error{Error::Kind::response, *status, {}, page.error()});
            }
            return std::move(*page);
        });
}

std::expected<void, Error> Client::get_object(std::string_view bucket, std::string_view key,
                                              ObjectReceiver& receiver,
                                              const GetObjectOptions& options) const {
    // Signed, as S3 asks of every x-amz-* header.
    const sigv4::Headers checksum_mode = {{"x-amz-checksum-mode", "ENABLED"}};
    std::vector<std::pair<std::string, std::string>> conditions;
    if (options.length && *options.length > 0) {
        conditions.emplace_back(
            "Range", fmt::format("bytes={}-{}", options.offset, options.offset + *options.length - 1));
    } else if (options.offset > 0) {
        conditions.emplace_back("Range", "bytes=" + std::to_string(options.offset) + "-");
    }
    if (options.if_match) {
        conditions.emplace_back("If-Match", *options.if_match);
    }
    if (options.if_none_match) {
        conditions.emplace_back("If-None-Match", *options.if_none_match);
    }
    const auto attempt =
        [&](std::optional<Clock::time_point> give_up_at) -> std::expected<void, Error> {
        const auto http_request =
            build_request(config_, bucket, key, {}, checksum_mode, conditions);
        if (!http_request) {
            return std::unexpected(http_request.error());
        }
        ChunkingReceiver chunks(receiver);
        const auto connection = connections_->borrow();
        const auto status = http::get(*connection, *http_request, chunks,
                                      transport_options(config_, give_up_at));
        if (!status) {
            if (status.error().failure == http::Failure::body_broken ||
                status.error().failure == http::Failure::body_stalled) {
                chunks.salvage();
            }
            return std::unexpected(from_transport(status.error(), true));
        }
        if (!chunks.succeeded()) {
            return std::unexpected(service_error(*status, chunks.error_document()));
        }
        if (!chunks.finish()) {
            return std::unexpected(Error{Error::Kind::stopped, *status, {}, "stopped by receiver"});
        }
        return {};
    };
    // Only failures before the body are transient: whatever became of a body that had started
    // is the caller's to continue.
    return with_retries(config_, options.give_up_at, attempt);
}

std::chrono::milliseconds Client::retry_delay(int failed_attempts) const {
    return full_jitter(config_, failed_attempts);
}

namespace {

// A request that changes or asks about an object, without a body of its own to stream.
struct Exchange {
    std::string_view method;
    sigv4::Parameters parameters{};
    sigv4::Headers signed_headers{};
    std::vector<std::pair<std::string, std::string>> extra_headers{};
    std::string_view body{};
};

struct Answer {
    ObjectHead head;
    std::string document;
};

std::string checksum_header(ChecksumAlgorithm algorithm) {
    std::string name(checksum_name(algorithm));
    for (char& c : name) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return "x-amz-checksum-" + name;
}

// Sends `exchange` with retries of transient failures; an answer other than 2xx is a service
// error, as is an Error document that S3 may send with 200 (a multipart upload it failed to
// complete).
std::expected<Answer, Error> send_exchange(const ClientConfig& config, ConnectionPool& connections,
                                           std::string_view bucket, std::string_view key,
                                           const Exchange& exchange) {
    return with_retries(
        config, std::nullopt,
        [&](std::optional<Clock::time_point> give_up_at) -> std::expected<Answer, Error> {
            const auto http_request =
                build_request(config, bucket, key, exchange.parameters, exchange.signed_headers,
                              exchange.extra_headers, exchange.method, exchange.body);
            if (!http_request) {
                return std::unexpected(http_request.error());
            }
            DocumentReceiver receiver(kMaxErrorDocument);
            const auto connection = connections.borrow();
            const auto status =
                http::send(*connection, *http_request, receiver,
                           transport_options(config, give_up_at));
            if (!status) {
                return std::unexpected(from_transport(status.error(), false));
            }
            if (*status < 200 || *status >= 300 || !xml::error_code(receiver.document()).empty()) {
                return std::unexpected(service_error(*status, receiver.document()));
            }
            return Answer{object_head(receiver.head()), receiver.document()};
        });
}

// The ETag an upload was answered with.
std::expected<std::string, Error> answered_etag(const Answer& answer) {
    if (!answer.head.etag) {
        return std::unexpected(Error{Error::Kind::response, 200, {}, "no ETag in the answer"});
    }
    return *answer.head.etag;
}

std::string xml_escaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

bool is_crc(ChecksumAlgorithm algorithm) {
    return algorithm == ChecksumAlgorithm::crc64nvme || algorithm == ChecksumAlgorithm::crc32c ||
           algorithm == ChecksumAlgorithm::crc32;
}

}  // namespace

std::expected<ObjectHead, Error> Client::head_object(std::string_view bucket,
                                                     std::string_view key) const {
    const Exchange exchange{.method = "HEAD",
                            .signed_headers = {{"x-amz-checksum-mode", "ENABLED"}}};
    auto answer = send_exchange(config_, *connections_, bucket, key, exchange);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    return std::move(answer->head);
}

std::expected<std::string, Error> Client::put_object(std::string_view bucket, std::string_view key,
                                                     std::string_view body,
                                                     const ObjectChecksum& checksum) const {
    const Exchange exchange{.method = "PUT",
                            .signed_headers = {{checksum_header(checksum.algorithm), checksum.value}},
                            .extra_headers = {{"Content-Type", "application/octet-stream"}},
                            .body = body};
    const auto answer = send_exchange(config_, *connections_, bucket, key, exchange);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return answered_etag(*answer);
}

std::expected<void, Error> Client::copy_object(std::string_view bucket,
                                               std::string_view source_key, std::string_view key,
                                               ChecksumAlgorithm algorithm) const {
    const Exchange exchange{
        .method = "PUT",
        .signed_headers = {{"x-amz-checksum-algorithm", std::string(checksum_name(algorithm))},
                           // fmt, not operator+: GCC 12 at -O3 warns falsely of overlapping copies.
                           {"x-amz-copy-source", fmt::format("/{}/{}", sigv4::uri_encode(bucket, false),
                                                             sigv4::uri_encode(source_key, true))}}};
    const auto answer = send_exchange(config_, *connections_, bucket, key, exchange);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return {};
}

std::expected<void, Error> Client::delete_object(std::string_view bucket,
                                                 std::string_view key) const {
    const auto answer = send_exchange(config_, *connections_, bucket, key, {.method = "DELETE"});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return {};
}

std::expected<std::string, Error> Client::create_multipart_upload(
    std::string_view bucket, std::string_view key, ChecksumAlgorithm algorithm) const {
    const Exchange exchange{
        .method = "POST",
        .parameters = {{"uploads", ""}},
        .signed_headers = {{"x-amz-checksum-algorithm", std::string(checksum_name(algorithm))},
                           {"x-amz-checksum-type", is_crc(algorithm) ? "FULL_OBJECT" : "COMPOSITE"}},
        .extra_headers = {{"Content-Type", "application/octet-stream"}}};
    const auto answer = send_exchange(config_, *connections_, bucket, key, exchange);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto upload_id =
        xml::element_text(answer->document, {"InitiateMultipartUploadResult", "UploadId"});
    if (!upload_id || upload_id->empty()) {
        return std::unexpected(Error{Error::Kind::response, 200, {}, "no UploadId in the answer"});
    }
    return std::move(*upload_id);
}

std::expected<UploadedPart, Error> Client::upload_part(std::string_view bucket,
                                                       std::string_view key,
                                                       std::string_view upload_id, int number,
                                                       std::string_view body,
                                                       const ObjectChecksum& checksum) const {
    const Exchange exchange{
        .method = "PUT",
        .parameters = {{"partNumber", std::to_string(number)}, {"uploadId", std::string(upload_id)}},
        .signed_headers = {{checksum_header(checksum.algorithm), checksum.value}},
        .body = body};
    const auto answer = send_exchange(config_, *connections_, bucket, key, exchange);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto etag = answered_etag(*answer);
    if (!etag) {
        return std::unexpected(etag.error());
    }
    return UploadedPart{number, std::move(*etag), checksum};
}

std::expected<std::string, Error> Client::complete_multipart_upload(
    std::string_view bucket, std::string_view key, std::string_view upload_id,
    const std::vector<UploadedPart>& parts, const std::optional<ObjectChecksum>& whole) const {
    std::string document = "<CompleteMultipartUpload>";
    for (const UploadedPart& part : parts) {
        const std::string element = "Checksum" + std::string(checksum_name(part.checksum.algorithm));
        document += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag><{}>{}</{}></Part>",
                                part.number, xml_escaped(part.etag), element,
                                xml_escaped(part.checksum.value), element);
    }
    document += "</CompleteMultipartUpload>";
    Exchange exchange{.method = "POST",
                      .parameters = {{"uploadId", std::string(upload_id)}},
                      .extra_headers = {{"Content-Type", "application/xml"}},
                      .body = document};
    if (whole) {
        exchange.signed_headers.emplace_back(checksum_header(whole->algorithm), whole->value);
        exchange.signed_headers.emplace_back("x-amz-checksum-type",
                                             is_crc(whole->algorithm) ? "FULL_OBJECT" : "COMPOSITE");
    }
    const auto answer = send_exchange(config_, *connections_, bucket, key, exchange);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto etag = xml::element_text(answer->document, {"CompleteMultipartUploadResult", "ETag"});
    if (!etag) {
        return std::unexpected(Error{Error::Kind::response, 200, {}, "no ETag in the answer"});
    }
    return std::move(*etag);
}

std::expected<void, Error> Client::abort_multipart_upload(std::string_view bucket,
                                                          std::string_view key,
                                                          std::string_view upload_id) const {
    const Exchange exchange{.method = "DELETE",
                            .parameters = {{"uploadId", std::string(upload_id)}}};
    const auto answer = send_exchange(config_, *connections_, bucket, key, exchange);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return {};
}

}  // namespace vexlora::storage
