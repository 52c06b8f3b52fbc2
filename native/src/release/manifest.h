#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The signed release manifest (docs/release-manifest.md): what a release is made of, the publisher's
// signature over it, and the checks an installer makes before it trusts one.
namespace vexlora::release {

// The manifest format this code reads and writes.
inline constexpr std::uint32_t kManifestFormat = 1;

// How far the two clocks may disagree: a manifest is expired only this long after its expiry.
inline constexpr std::chrono::seconds kClockSkew{std::chrono::minutes(5)};

// A signed manifest larger than this is refused unread: 64 MiB is several hundred thousand files.
inline constexpr std::size_t kMaxManifestSize = 64U << 20U;

// Hashes of a file's consecutive blocks, for fetching part of a file; every block has
// `block_size` bytes but the last, which has what remains.
struct BlockHashes {
    std::uint64_t block_size = 0;
    std::vector<std::string> sha256;  // 64 lowercase hexadecimal digits each
    friend bool operator==(const BlockHashes&, const BlockHashes&) = default;
};

struct ManifestFile {
    std::string path;  // below the install folder, parts separated by "/"
    std::uint64_t size = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    // Where the bytes are: a name relative to the folder that holds the manifest.
    std::string object;
    std::optional<BlockHashes> blocks = {};
    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct Manifest {
    std::uint32_t format = kManifestFormat;
    std::string version;
    std::uint64_t serial = 0;
    std::chrono::sys_seconds created{};
    std::chrono::sys_seconds expires{};
    std::vector<ManifestFile> files;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The content-addressed name of a file's bytes: "objects/sha256/<hex>".
[[nodiscard]] std::string content_object_name(std::string_view sha256_hex);

// The manifest's body: the bytes a signature covers.
[[nodiscard]] std::string serialize(const Manifest& manifest);

// Reads a body; the failure names what is wrong. Only ever given signed bytes by open_signed.
[[nodiscard]] std::expected<Manifest, std::string> parse(std::string_view body);

// A public key of the publisher: a P-256 point.
struct PublicKey {
    std::string point;  // the uncompressed point, 0x04 followed by X and Y (65 bytes)
    std::string id;     // 16 hexadecimal digits naming the key in a signature line
};

// One key as the build setting writes it: the base64 of its DER SubjectPublicKeyInfo, which is
// what `openssl pkey -pubout` prints between its PEM lines.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// Keys separated by ";", "," or white space; at least one.
[[nodiscard]] std::expected<std::vector<PublicKey>, std::string> parse_public_keys(
    std::string_view text);
// The setting's text of a key given as its point.
[[nodiscard]] std::string public_key_text(std::string_view point);

// Why a signed manifest is not trusted.
enum class Refusal {
    bad_signature,       // no signature line, or one that does not verify
    unknown_key,         // signed by a key the installer was not built with
    unsupported,         // signed, but not a manifest of a format this code reads
    expired,             // past its expiry, beyond the clock skew
};

struct ManifestRefusal {
    Refusal reason;
    std::string detail;
};

struct OpenedManifest {
    Manifest manifest;
    std::string key_id;  // the key that signed it
};

// Checks the signature over the exact bytes of the body, then reads the body and checks the
// expiry against `now`. Nothing of an unsigned object is read beyond its signature line.
[[nodiscard]] std::expected<OpenedManifest, ManifestRefusal> open_signed(
    std::string_view object, std::span<const PublicKey> keys, std::chrono::sys_seconds now);

// The signed object: the signature line (of `raw_signature`, r then s, 32 bytes each, by the key
// `key_id`), then the body. Made by the publish tool through release/signing.h.
[[nodiscard]] std::string signed_object(std::string_view key_id, std::string_view raw_signature,
                                        std::string_view body);

// Times as the manifest writes them, "2026-12-18T06:00:00Z".
[[nodiscard]] std::string format_time(std::chrono::sys_seconds time);
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_time(std::string_view text);

}  // namespace vexlora::release
