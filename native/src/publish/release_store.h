#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "publish/publish.h"
#include "release/manifest.h"
#include "storage/s3_client.h"

// The release layout in the store (docs/release-manifest.md): the current manifest, every
// manifest published, and the files' content-addressed objects, all in the folder of the
// manifest's key.
namespace vexlora::publish {

class ReleaseStore {
  public:
    [[nodiscard]] static std::expected<ReleaseStore, Failure> open(const Settings& settings,
                                                                   std::FILE* err);

    [[nodiscard]] const storage::Client& client() const { return client_; }
    [[nodiscard]] const std::string& bucket() const { return bucket_; }
    [[nodiscard]] const std::string& manifest_key() const { return manifest_key_; }
    [[nodiscard]] std::string archive_prefix() const { return root_ + "releases/"; }
    [[nodiscard]] std::string archive_key(std::uint64_t serial) const;
    [[nodiscard]] std::string objects_prefix() const { return root_ + "objects/"; }
    [[nodiscard]] std::string object_key(const release::ManifestFile& file) const {
        return root_ + file.object;
    }
    [[nodiscard]] const std::string& latest_prefix() const { return latest_prefix_; }

    // The whole object (at most `limit` bytes), or nothing when there is no such object.
    [[nodiscard]] std::expected<std::optional<std::string>, Failure> read(
        const std::string& key, std::size_t limit) const;
    // Every object below the prefix.
    [[nodiscard]] std::expected<std::vector<storage::ListedObject>, Failure> list(
        const std::string& prefix) const;
    // What the store holds under `key`, or nothing when it holds nothing.
    [[nodiscard]] std::expected<std::optional<storage::ObjectHead>, Failure> head(
        const std::string& key) const;
    // Writes a small object in one request, with its SHA-256 for the store to check.
    [[nodiscard]] Outcome write(const std::string& key, std::string_view bytes) const;
    [[nodiscard]] Outcome remove(const std::string& key) const;

    // The serials of the manifests kept under releases/, by their names.
    [[nodiscard]] std::expected<std::vector<std::uint64_t>, Failure> archived_serials() const;

  private:
    ReleaseStore(storage::Client client, std::string bucket, std::string manifest_key,
                 std::string root, std::string latest_prefix)
        : client_(std::move(client)),
          bucket_(std::move(bucket)),
          manifest_key_(std::move(manifest_key)),
          root_(std::move(root)),
          latest_prefix_(std::move(latest_prefix)) {}

    storage::Client client_;
    std::string bucket_;
    std::string manifest_key_;
    std::string root_;
    std::string latest_prefix_;
};

// A store failure on `key`, as the tool reports it.
[[nodiscard]] Failure store_failure(std::string_view operation, std::string_view key,
                                    const storage::Error& error);

// The manifest at `key`, once its signature holds under one of `keys`; an expired manifest is
// read too (the tool rolls back to old releases and refreshes expired ones). Nothing when there
// is no such object.
[[nodiscard]] std::expected<std::optional<release::Manifest>, Failure> read_manifest(
    const ReleaseStore& store, const std::string& key, std::span<const release::PublicKey> keys);

}  // namespace vexlora::publish
