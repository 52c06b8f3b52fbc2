#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "installer/installer.h"

// The publisher's tool: signs releases and switches the store to them whole (see
// docs/release-manifest.md for the manifest and the layout of the store).
namespace vexlora::publish {

struct Settings {
    // The store, as the installer reads it (VEXLORA_S3_*): the layout lives in the folder of its
    // manifest key, and its release prefix is where `--latest` keeps a full copy of the current
    // release.
    installer::StorageSettings storage;
};

// What every command that reads the store is given.
struct CommonOptions {
    // The signing key's file; without it the key comes from VEXLORA_RELEASE_SIGNING_KEY. Never the
    // key itself: a command line is seen by every user of the machine and kept in shell history.
    std::optional<std::string> key_file;
    // Further keys whose signatures are accepted on manifests read from the store (those signed
    // before a change of key), as VEXLORA_RELEASE_PUBLIC_KEYS writes them.
    std::string public_keys;
    // Changes nothing in the store, says what would be done.
    bool dry_run = false;
    // Transfers at a time.
    int jobs = 4;
    // How long a new manifest is trusted.
    std::chrono::days expires_in{30};
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

struct PublishOptions {
    std::string folder;
    std::string version;
    // Keeps the release prefix a full copy of the release, for installers built without a key.
    bool latest_copy = false;
    // Files above this size go in parts of this size (S3 takes parts of 5 MiB at least).
    std::uint64_t part_size = 8 << 20;
};

struct PruneOptions {
    // The releases kept besides the current one: the newest by serial.
    int keep = 3;
    // Neither an object stored less than this long ago (a publish under way may be about to
    // name it) nor a manifest that was current less than this long ago (installers may still be
    // fetching its files) is removed.
    std::chrono::hours grace{24};
};

// A failure of a command: what to print, and whether it was a usage error (exit status 2).
struct Failure {
    std::string message;
    bool usage = false;
};

using Outcome = std::expected<void, Failure>;

// Makes a key pair: the private key to `key_file`, which only its owner may read and which must
// not exist yet; the public key, the installer's build setting, to `out`. The private key is
// never printed.
[[nodiscard]] Outcome keygen(const std::string& key_file, std::FILE* out);

[[nodiscard]] Outcome publish_release(const Settings& settings, const CommonOptions& common,
                                      const PublishOptions& options);
[[nodiscard]] Outcome list_releases(const Settings& settings, const CommonOptions& common);
// With `latest_copy`, the release prefix becomes a full copy of that release again, copied by
// the store from the release's objects.
[[nodiscard]] Outcome roll_back(const Settings& settings, const CommonOptions& common,
                                const std::string& version, bool latest_copy);
[[nodiscard]] Outcome verify_release(const Settings& settings, const CommonOptions& common);
[[nodiscard]] Outcome refresh_release(const Settings& settings, const CommonOptions& common);
[[nodiscard]] Outcome prune_releases(const Settings& settings, const CommonOptions& common,
                                     const PruneOptions& options);

}  // namespace vexlora::publish
