#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "installer/install_record.h"
#include "installer/inventory.h"
#include "release/manifest.h"
#include "storage/s3_client.h"

// Installing a release its publisher signed (docs/release-manifest.md): the manifest fetched and
// checked before anything else, the files it lists selected by their SHA-256, and the highest
// serial installed into each folder, so that an older release is never installed over a newer.
namespace vexlora::installer {

// Where the manifest is: a key in the bucket, or the path of a URL on a plain HTTPS origin
// (then `bucket` is empty). The objects' keys are the manifest's folder followed by their names.
struct ManifestSource {
    std::string endpoint;  // scheme://host[:port]
    std::string bucket;
    std::string manifest_key;
};

// The source of a manifest URL on a plain origin; nothing for a URL that is not http(s), has no
// path, or has a query or a fragment.
[[nodiscard]] std::optional<ManifestSource> origin_source(std::string_view release_url);

struct TrustedRelease {
    release::Manifest manifest;
    std::string key_id;
};

// Fetches the manifest (with If-None-Match when `state_folder` keeps the last one from this
// source, which is then checked again as if it had just arrived), checks its signature by one of
// `keys`, its expiry, and that its serial is not below `serial_floor`. Writes a trace line to
// `out`. A failure is the user-facing refusal.
[[nodiscard]] std::expected<TrustedRelease, std::string> fetch_trusted_release(
    const storage::Client& client, const ManifestSource& source,
    std::span<const release::PublicKey> keys, std::uint64_t serial_floor,
    const std::optional<std::string>& state_folder, std::FILE* out);

// The files of the release as the installer selects them: each listed file that the folder does
// not have with its size and SHA-256 (the record vouches for an unchanged file's hash, others
// are hashed) is downloaded. Fails on a path the installer would not install as it is named, so
// that exactly the listed files are installed or none.
[[nodiscard]] std::expected<Selection, std::string> select_signed_files(
    const TrustedRelease& release, const ManifestSource& source, const LocalInventory& inventory,
    const InstallRecord& record, const std::string& install_folder);

// The highest serial installed into the folder: the higher of the record's and the one kept for
// the user in `state_folder`.
[[nodiscard]] std::uint64_t installed_serial(const InstallRecord& record,
                                             const std::optional<std::string>& state_folder,
                                             const std::string& install_folder);

// Keeps `serial` for the folder in `state_folder` when it is higher than the one kept. A failure
// to write leaves the record's copy.
void remember_serial(const std::optional<std::string>& state_folder,
                     const std::string& install_folder, std::uint64_t serial);

// The SHA-256 (hexadecimal) of the file when it has `size` bytes.
[[nodiscard]] std::optional<std::string> file_sha256(const std::string& path, std::uint64_t size);

}  // namespace vexlora::installer
