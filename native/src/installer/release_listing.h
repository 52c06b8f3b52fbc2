#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <expected>
#include <string>
#include <vector>

#include "storage/s3_client.h"

namespace vexlora::installer {

// One object of the release: its key as listed (prefix included), its size, its ETag (empty
// when the listing gave none), which tells one version of the object from another, and when it
// was last modified (as the store's clock tells it), which an installed copy of it is given.
struct ReleaseEntry {
    std::string key;
    std::int64_t size = 0;
    std::string etag = {};
    std::optional<std::chrono::sys_time<std::chrono::milliseconds>> last_modified = {};
    // From a signed manifest: the SHA-256 (hexadecimal) that the bytes must have; empty for a
    // listed object.
    std::string sha256 = {};
};

// What tells one version of an object from another: "sha256:<hex>" of a file a signed manifest
// lists, else its ETag as listed (empty when there was none).
[[nodiscard]] std::string version_tag(const ReleaseEntry& entry);

// Pages a listing may take: ten million objects at the thousand a page that S3 sends, far beyond
// any release, yet a bound on a store that hands out new tokens without end.
inline constexpr std::int32_t kMaxListingPages = 10'000;

// Lists every object under `release_prefix`, page by page, skipping folder markers and keys
// listed before, and writes the listing's trace to `out`. A listing that is truncated without a
// new token, or still after `max_pages` pages, fails. A failure is the user-facing message.
[[nodiscard]] std::expected<std::vector<ReleaseEntry>, std::string> list_release(
    const storage::Client& client, const std::string& bucket, const std::string& release_prefix,
    std::FILE* out, std::int32_t max_pages = kMaxListingPages);

// What a failure of the store asks of the user, as lines to add to its message: to check the
// connection and start again when the store was waited for in vain (`waited_out`), that the
// store refused access on a 403. Empty when there is nothing to advise.
[[nodiscard]] std::string store_failure_advice(const storage::Error& error, bool waited_out);

// An elapsed time in the largest unit with a non-zero whole part, with every significant
// fractional digit: "2.5s", "850.125ms", "3µs", "42ns".
[[nodiscard]] std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace vexlora::installer
