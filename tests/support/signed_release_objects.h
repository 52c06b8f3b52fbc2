#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "release/manifest.h"
#include "s3_test_server.h"
#include "storage/crypto.h"
#include "test_files.h"

// Releases signed with the fixtures' keys (tests/release/fixtures, read from the repository's
// root, where the tests run), as the objects of the S3 test server or its static origin.
namespace vexlora::testing {

// A file of a release: `text` when given, else `size` bytes of pattern_bytes(seed).
struct ReleaseFile {
    std::string path;
    std::size_t size;
    std::uint32_t seed;
    std::optional<std::string> text = {};

    [[nodiscard]] std::string bytes() const { return text ? *text : pattern_bytes(seed, size); }
};

// How a release is put where installers find it, or how that goes wrong.
struct Publication {
    // The fixture key that signs the manifest: "first" and "second" are the keyed builds' keys,
    // "other" is not.
    std::string signed_with = "first";
    // A byte of the manifest's body changed after signing.
    bool tampered_manifest = false;
    // The object of this path holds other bytes than the manifest says.
    std::optional<std::string> tampered_object = {};
    // Below the static origin's root instead of in the store.
    bool to_origin = false;
};

[[nodiscard]] inline std::string fixture_signing_key(const std::string& name) {
    return "tests/release/fixtures/" + name + ".pem";
}

[[nodiscard]] inline std::chrono::sys_seconds seconds_now() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A manifest of `files` made an hour ago and valid for a month, version "1.<serial>", each file's
// bytes at their content-addressed object.
[[nodiscard]] inline release::Manifest release_manifest(std::uint64_t serial,
                                                        const std::vector<ReleaseFile>& files) {
    using namespace std::chrono_literals;
    release::Manifest manifest{release::kManifestFormat, fmt::format("1.{}", serial), serial,
                               seconds_now() - 1h, seconds_now() + 24h * 30, {}};
    for (const auto& file : files) {
        const std::string bytes = file.bytes();
        const std::string sha256 = storage::crypto::to_hex(storage::crypto::sha256(bytes));
        manifest.files.push_back(
            {file.path, bytes.size(), sha256, release::content_object_name(sha256)});
    }
    return manifest;
}

// The objects that publish `manifest` under `base` (its manifest at `base` + "release.manifest"),
// the bytes of each of its files taken from `files` by path.
[[nodiscard]] inline std::vector<TestObject> release_objects(const std::string& base,
                                                             const release::Manifest& manifest,
                                                             const std::vector<ReleaseFile>& files,
                                                             const Publication& how = {}) {
    std::vector<TestObject> objects;
    for (const auto& file : manifest.files) {
        const auto source = std::ranges::find(files, file.path, &ReleaseFile::path);
        TestObject object{base + file.object, file.size, source->seed, source->text};
        if (how.tampered_object == file.path) {
            object.flip_byte = -1;
        }
        object.to_origin = how.to_origin;
        objects.push_back(std::move(object));
    }
    TestObject signed_manifest{base + "release.manifest", 0, 0, release::serialize(manifest)};
    signed_manifest.signed_with = fixture_signing_key(how.signed_with);
    signed_manifest.to_origin = how.to_origin;
    if (how.tampered_manifest) {
        signed_manifest.flip_byte = -3;  // a digit of the last file's line
    }
    objects.push_back(std::move(signed_manifest));
    return objects;
}

}  // namespace vexlora::testing
