#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "storage/crypto.h"
#include "storage/s3_client.h"

namespace vexlora::installer {

// What the bytes of a download are checked against.
struct ContentCheck {
    // A checksum of the whole object from the store, or the MD5 that a single-part upload's ETag
    // is.
    enum class Kind { checksum, md5_etag };
    Kind kind;
    storage::ChecksumAlgorithm algorithm = storage::ChecksumAlgorithm::sha256;  // of a checksum
    std::string expected;  // base64 of a checksum; the ETag's hexadecimal digits, lower case
};

// The checks an answer allows: its full-object checksum, and its ETag (the answer's, or
// `listed_etag` when the answer has none) when that is the MD5 of the bytes: 32 hexadecimal
// digits, without the "-N" that marks a multipart upload, of an object that is not encrypted with
// a KMS key or a key of the customer's (whose ETags are not their MD5).
struct ContentChecks {
    std::optional<ContentCheck> checksum;
    std::optional<ContentCheck> md5;
};
[[nodiscard]] ContentChecks available_content_checks(const storage::ObjectHead& head,
                                                     std::string_view listed_etag);

// Digests a download's bytes as they are written, for one check.
class ContentDigest {
  public:
    // Fails only when the platform's library cannot provide the algorithm.
    [[nodiscard]] static std::expected<ContentDigest, std::string> start(const ContentCheck& check);

    void update(std::string_view bytes);
    // Whether the bytes given are those the check expects; fails when the library failed.
    [[nodiscard]] std::expected<bool, std::string> matches() &&;

  private:
    ContentDigest(ContentCheck check,
                  std::variant<storage::ChecksumDigest, storage::crypto::Hasher> digest)
        : check_(std::move(check)), digest_(std::move(digest)) {}

    ContentCheck check_;
    std::variant<storage::ChecksumDigest, storage::crypto::Hasher> digest_;
};

// What the bytes of one fetch are judged by. The checksum holds when there is one; the MD5 ETag
// is digested beside it only when `cross_check` is asked for (a fetch again after the checksum
// failed), so that a checksum the store got wrong does not refuse the object's bytes: an MD5 that
// matches proves them, whatever a disagreeing checksum says.
class ContentVerifier {
  public:
    enum class Verdict {
        matches,                 // the checksum, or without one the MD5, matches
        md5_overrules_checksum,  // the checksum does not match, the MD5 ETag does
        differs,                 // no check that was digested matches
    };

    // Nothing when the checks allow no check of the content (the length alone is checked).
    [[nodiscard]] static std::expected<std::optional<ContentVerifier>, std::string> start(
        const ContentChecks& checks, bool cross_check);

    void update(std::string_view bytes);
    [[nodiscard]] std::expected<Verdict, std::string> verdict() &&;

  private:
    ContentVerifier(std::optional<ContentDigest> checksum, std::optional<ContentDigest> md5)
        : checksum_(std::move(checksum)), md5_(std::move(md5)) {}

    std::optional<ContentDigest> checksum_;
    std::optional<ContentDigest> md5_;
};

// The failure of a file whose bytes failed `checks` on every fetch, naming its key and the
// checks that failed.
[[nodiscard]] std::string describe_content_mismatch(std::string_view key,
                                                    const ContentChecks& checks);

}  // namespace vexlora::installer
