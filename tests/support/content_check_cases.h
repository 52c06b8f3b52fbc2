#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

// Answers whose bytes or checksums are not what was published, and what an installation makes of
// each: the same table for every build of the installer.
namespace vexlora::testing {

// Large enough for several chunks, so that a changed byte lands in the middle of the body.
inline constexpr std::size_t kCheckedObjectSize = 300 * 1024;

struct ContentCase {
    const char* name;
    nlohmann::json fault;  // the proxy's rule for the object's requests, without "match"
    bool installs;         // with the published bytes; otherwise the file fails, the old copy stays
    int object_requests;   // requests for the object in the run
};

inline std::vector<ContentCase> content_check_cases() {
    const std::string wrong_sha256 = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";
    const std::string multipart_etag = "\"0123456789abcdef0123456789abcdef-2\"";
    return {
        {"body changed once", {{"action", "corrupt"}, {"at", 1000}, {"times", 1}}, true, 2},
        {"body changed every time", {{"action", "corrupt"}, {"at", 1000}}, false, 2},
        {"multipart ETag without checksum", {{"action", "checksum"}, {"etag", multipart_etag}},
         true, 1},
        {"SHA-256 checksum", {{"action", "checksum"}, {"algorithm", "sha256"}}, true, 1},
        {"SHA-1 checksum", {{"action", "checksum"}, {"algorithm", "sha1"}}, true, 1},
        {"CRC-32 checksum", {{"action", "checksum"}, {"algorithm", "crc32"}}, true, 1},
        // The ETag would pass these bytes: the checksum is what they are checked against.
        {"checksum that does not match",
         {{"action", "checksum"}, {"algorithm", "sha256"}, {"value", wrong_sha256}}, false, 2},
        {"CRC-32 checksum, body changed once",
         {{"action", "checksum"}, {"algorithm", "crc32"}, {"at", 1000}, {"times", 1}}, true, 2},
        {"CRC-32 checksum and multipart ETag, body changed every time",
         {{"action", "checksum"}, {"algorithm", "crc32"}, {"etag", multipart_etag}, {"at", 1000}},
         false, 2},
        // A composite checksum covers the parts' checksums, not the bytes: the ETag is used.
        {"composite checksum",
         {{"action", "checksum"},
          {"algorithm", "sha256"},
          {"value", wrong_sha256},
          {"type", "COMPOSITE"}},
         true, 1},
    };
}

}  // namespace vexlora::testing
