#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlora::storage {

namespace http {
class Authorities;
}

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
};

// Where the bucket goes in a request: the first label of the host name (virtual-hosted), or the
// first path segment (path-style, for stores without a name for each bucket).
// `origin` is no S3 store but a plain HTTP(S) origin (a static host, a CDN): no bucket, the key is
// the URL's path, and requests go unsigned and without S3's own headers.
enum class Addressing { virtual_hosted, path, origin };

struct ClientConfig {
    // scheme://host[:port]
    std::string endpoint_url;
    std::string region;
    Addressing addressing = Addressing::virtual_hosted;
    // Without credentials requests are sent unsigned.
    std::optional<Credentials> credentials;
    std::chrono::milliseconds connect_timeout{10'000};
    // A request that receives nothing for this long fails.
    std::chrono::milliseconds idle_timeout{30'000};
    // Attempts per request, retries of transient failures included.
    int max_attempts = 3;
    // When set, transient failures are retried for this long after a request began instead of
    // `max_attempts` times: a store that the network cuts off for a while is waited for.
    std::optional<std::chrono::milliseconds> retry_window;
    // Full-jitter exponential backoff: before retry n, a random wait below base × 2^(n-1).
    std::chrono::milliseconds backoff_base{200};
    std::chrono::milliseconds backoff_cap{5'000};
    // Trusted beside the system's store when set (see http::read_authorities).
    std::shared_ptr<const http::Authorities> extra_authorities;
    // Told the transport's explanation when a request has failed for good without an answer (a
    // refused certificate, an unreachable store or proxy), so that the cause can be shown beside
    // the one-line description. The explanation never holds credentials.
    std::function<void(std::string_view cause)> on_connection_failure;
};

struct Error {
    enum class Kind {
        construction,  // "failed to construct request"
        timeout,       // "request has timed out"
        dispatch,      // "dispatch failure"
        refused,       // "dispatch failure" that is not retried: a refused certificate or TLS
                       // version, or a proxy's refusal
        response,      // "response error"
        service,       // "service error"
        body,          // "streaming error": the object's body broke after it had started
        body_stalled,  // "streaming error": the object's body received nothing for the idle time
        stopped,       // the receiver stopped the transfer
    };
    Kind kind;
    long http_status = 0;  // for service errors
    std::string s3_code;   // for service errors, e.g. "SignatureDoesNotMatch"
    std::string detail;    // diagnostic text; never contains credentials

    // The one-line description of the kind, as users are shown it.
    [[nodiscard]] std::string_view description() const;
    // Whether the failure may pass by itself: no answer in time, no connection, or a store too
    // busy to answer. A refusal, a wrong request or a broken body is not one.
    [[nodiscard]] bool transient() const;
};

struct ListObjectsRequest {
    std::string bucket;
    std::string prefix;
    int max_keys = 1000;
    std::optional<std::string> continuation_token;
};

struct ListedObject {
    std::optional<std::string> key;
    std::optional<std::int64_t> size;
    std::optional<std::string> etag;  // as listed, quotes included
    // Nothing when missing or not of the form "2026-01-31T12:00:00.000Z".
    std::optional<std::chrono::sys_time<std::chrono::milliseconds>> last_modified;
};

struct ListObjectsPage {
    // Nothing when the response carried no Contents element at all.
    std::optional<std::vector<ListedObject>> contents;
    std::optional<bool> is_truncated;
    std::optional<std::string> next_continuation_token;
};

// Which part of an object to get, and on which condition.
struct GetObjectOptions {
    // Above 0: only the bytes from this offset on ("Range: bytes=N-").
    std::uint64_t offset = 0;
    // When set: only while the object still has this ETag ("If-Match"); otherwise the answer
    // is a service error with status 412.
    std::optional<std::string> if_match;
    // When set, transient failures before the answer are retried until this moment, whatever
    // the client's own limits; no attempt waits beyond it.
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
    // When set: only when the object no longer has this ETag ("If-None-Match"); otherwise the
    // answer is a service error with status 304.
    std::optional<std::string> if_none_match;
    // When set: only this many bytes from `offset` on ("Range: bytes=N-M"), also from offset 0.
    std::optional<std::uint64_t> length;
};

// The algorithms of the checksums S3 keeps of a whole object, cheapest to compute first.
enum class ChecksumAlgorithm { crc64nvme, crc32c, crc32, sha1, sha256 };

// A checksum of the whole object that the store sent with it.
struct ObjectChecksum {
    ChecksumAlgorithm algorithm;
    std::string value;  // base64, as sent
    friend bool operator==(const ObjectChecksum&, const ObjectChecksum&) = default;
};

// What a successful answer carries.
struct ObjectHead {
    // 206 when only the asked range follows, 200 when the whole object does (a store may
    // ignore a range).
    long status = 200;
    std::optional<std::uint64_t> content_length;
    // Of a 206 answer: where the bytes that follow start in the object, from Content-Range.
    std::optional<std::uint64_t> range_start;
    // As sent, quotes included.
    std::optional<std::string> etag;
    // The cheapest checksum of the whole object that the answer carries; a composite checksum
    // (one over the checksums of an upload's parts) is not one.
    std::optional<ObjectChecksum> checksum;
    // x-amz-server-side-encryption ("AES256", "aws:kms", "aws:kms:dsse"), as sent.
    std::optional<std::string> encryption;
    // Whether the object is encrypted with a key of the customer's
    // (x-amz-server-side-encryption-customer-algorithm).
    bool customer_key = false;
};

// The name S3 gives the algorithm ("CRC64NVME", "CRC32C", "CRC32", "SHA1", "SHA256").
[[nodiscard]] std::string_view checksum_name(ChecksumAlgorithm algorithm);

// A checksum computed piece by piece, in the form S3 takes and sends it.
class ChecksumDigest {
  public:
    // Fails only when the platform's library cannot provide the algorithm.
    [[nodiscard]] static std::expected<ChecksumDigest, std::string> start(
        ChecksumAlgorithm algorithm);

    ChecksumDigest(ChecksumDigest&&) noexcept;
    ChecksumDigest& operator=(ChecksumDigest&&) noexcept;
    ~ChecksumDigest();

    void update(std::string_view bytes);
    // The checksum of every byte given; fails when the library failed on the way.
    [[nodiscard]] std::expected<ObjectChecksum, std::string> finish() &&;

    struct State;

  private:
    explicit ChecksumDigest(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// One part of a multipart upload as the store took it, for completing the upload.
struct UploadedPart {
    int number = 0;
    std::string etag;  // as answered, quotes included
    ObjectChecksum checksum;
};

// Receives an object's body as a stream of chunks.
class ObjectReceiver {
  public:
    virtual ~ObjectReceiver() = default;
    // Called once, right before the first chunk (for an empty body: when it has ended).
    // Returning false stops the transfer.
    virtual bool on_start(const ObjectHead& head) = 0;
    // One chunk of the body, at most `kChunkSize` bytes, handed over when full or once it has
    // gathered for `kChunkInterval`. Returning false stops the transfer.
    virtual bool on_chunk(std::string_view bytes) = 0;
};

// Body chunks are gathered up to this size before they are handed over: large enough that a fast
// transfer produces a bounded number of chunks, small enough that a chunk is still in the
// processor's cache when it is written out (256 KiB cost a measured extra CPU second per GiB).
inline constexpr std::size_t kChunkSize = 128 * 1024;

// What has arrived is handed over at least this often while bytes arrive, so that a slow link
// shows its progress too.
inline constexpr std::chrono::milliseconds kChunkInterval{250};

class ConnectionPool;

// An S3 client with Signature Version 4. Safe to share between
// threads. Connections are kept alive and reused by later requests, so a client opens no more
// connections than it has requests running at the same time.
class Client {
  public:
    // Sends nothing and cannot fail; a malformed endpoint fails each request instead.
    explicit Client(ClientConfig config);

    // One ListObjectsV2 page.
    [[nodiscard]] std::expected<ListObjectsPage, Error> list_objects_v2(
        const ListObjectsRequest& request) const;

    // GetObject, handing the body to `receiver` chunk by chunk. Asks for the object's checksums
    // ("x-amz-checksum-mode: ENABLED"). Failures before the body are
    // retried when transient; a body that breaks or stalls is not: what arrived of it has been
    // handed over, and the caller continues from there.
    [[nodiscard]] std::expected<void, Error> get_object(std::string_view bucket,
                                                        std::string_view key,
                                                        ObjectReceiver& receiver,
                                                        const GetObjectOptions& options = {}) const;

    // HeadObject, asking for the object's checksums as get_object does. A missing object is a
    // service error with status 404.
    [[nodiscard]] std::expected<ObjectHead, Error> head_object(std::string_view bucket,
                                                               std::string_view key) const;

    // PutObject of `body` with `checksum` (x-amz-checksum-*), which the store verifies before it
    // keeps the bytes; the body's SHA-256 is signed as well. Succeeds with the ETag.
    [[nodiscard]] std::expected<std::string, Error> put_object(
        std::string_view bucket, std::string_view key, std::string_view body,
        const ObjectChecksum& checksum) const;

    // CopyObject within the bucket, done by the store (objects up to 5 GiB); the copy gets a
    // checksum of `algorithm` that the store computes over the bytes.
    [[nodiscard]] std::expected<void, Error> copy_object(std::string_view bucket,
                                                         std::string_view source_key,
                                                         std::string_view key,
                                                         ChecksumAlgorithm algorithm) const;

    // DeleteObject; deleting a missing object succeeds, as S3 answers it.
    [[nodiscard]] std::expected<void, Error> delete_object(std::string_view bucket,
                                                           std::string_view key) const;

    // A multipart upload whose parts each carry a checksum of `algorithm`; the object gets a
    // checksum of its whole bytes for a CRC (x-amz-checksum-type: FULL_OBJECT), one over its
    // parts' checksums otherwise. Succeeds with the upload id.
    [[nodiscard]] std::expected<std::string, Error> create_multipart_upload(
        std::string_view bucket, std::string_view key, ChecksumAlgorithm algorithm) const;
    // One part (numbered from 1), with its checksum, which the store verifies.
    [[nodiscard]] std::expected<UploadedPart, Error> upload_part(
        std::string_view bucket, std::string_view key, std::string_view upload_id, int number,
        std::string_view body, const ObjectChecksum& checksum) const;
    // Makes the object of the parts, in the order given. With `whole`, the checksum of the whole
    // object, which the store verifies against the bytes it joined. Succeeds with the ETag.
    [[nodiscard]] std::expected<std::string, Error> complete_multipart_upload(
        std::string_view bucket, std::string_view key, std::string_view upload_id,
        const std::vector<UploadedPart>& parts,
        const std::optional<ObjectChecksum>& whole) const;
    // Drops an upload and the parts it holds.
    [[nodiscard]] std::expected<void, Error> abort_multipart_upload(
        std::string_view bucket, std::string_view key, std::string_view upload_id) const;

    // How long to wait before the attempt after `failed_attempts` failed ones: a random time below
    // the configured base × 2^(failed_attempts - 1), at most the configured cap.
    [[nodiscard]] std::chrono::milliseconds retry_delay(int failed_attempts) const;

  private:
    ClientConfig config_;
    std::shared_ptr<ConnectionPool> connections_;
};

}  // namespace vexlora::storage
