#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "storage/crc.h"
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

// The strongest check an answer allows: its full-object checksum, else an ETag (the answer's,
// or `listed_etag` when the answer has none) that is a plain MD5 (32 hexadecimal digits, without
// the "-N" that marks a multipart upload), else nothing (the length alone is checked).
[[nodiscard]] std::optional<ContentCheck> choose_content_check(const storage::ObjectHead& head,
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
    ContentDigest(ContentCheck check, std::variant<storage::crc::Crc, storage::crypto::Hasher> digest)
        : check_(std::move(check)), digest_(std::move(digest)) {}

    ContentCheck check_;
    std::variant<storage::crc::Crc, storage::crypto::Hasher> digest_;
};

}  // namespace vexlora::installer
