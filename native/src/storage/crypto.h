#pragma once

#include <string>
#include <string_view>

// Hashing for request signing; each platform supplies its own backend.
namespace vexlora::storage::crypto {

// Raw 32-byte SHA-256 digest.
[[nodiscard]] std::string sha256(std::string_view data);

// Raw 32-byte HMAC-SHA256.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);

[[nodiscard]] std::string to_hex(std::string_view bytes);

}  // namespace vexlora::storage::crypto
