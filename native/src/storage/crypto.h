#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Hashing for request signing and for checking downloaded content; each platform supplies its
// own backend.
namespace vexlora::storage::crypto {

enum class HashAlgorithm { md5, sha1, sha256 };

// A hash computed piece by piece as the bytes arrive.
class Hasher {
  public:
    // Fails only when the platform's library cannot provide the algorithm.
    [[nodiscard]] static std::expected<Hasher, std::string> start(HashAlgorithm algorithm);

    Hasher(Hasher&& other) noexcept;
    Hasher& operator=(Hasher&& other) noexcept;
    ~Hasher();

    void update(std::string_view bytes);
    // The raw digest of every byte given; fails when the library failed on the way.
    [[nodiscard]] std::expected<std::string, std::string> finish() &&;

    struct State;

  private:
    explicit Hasher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Raw 32-byte SHA-256 digest.
[[nodiscard]] std::string sha256(std::string_view data);

// Raw 32-byte HMAC-SHA256.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data);

[[nodiscard]] std::string to_hex(std::string_view bytes);

// Standard base64 with padding, the form in which S3 sends checksums.
[[nodiscard]] std::string to_base64(std::string_view bytes);
// The bytes of standard base64 with its padding; nothing for any other text.
[[nodiscard]] std::optional<std::string> from_base64(std::string_view text);

}  // namespace vexlora::storage::crypto
