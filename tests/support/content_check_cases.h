#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

// Answers whose bytes, checksums, ETags or encryption headers vary, and what an installation
// makes of each: the same table for every build of the installer.
namespace vexlora::testing {

// Large enough for several chunks, so that a changed byte lands in the middle of the body.
inline constexpr std::size_t kCheckedObjectSize = 300 * 1024;

struct ContentCase {
    std::string name;
    nlohmann::json fault;  // the proxy's rule for the object's requests, without "match"
    // Empty when the file installs with the published bytes; otherwise the failure says which
    // checks failed (in the parentheses after the key) and the old copy stays.
    std::string failed_checks;
    int object_requests;  // requests for the object in the run
    // Whether the run warns that the store's checksum was overruled by the MD5 ETag.
    bool checksum_overruled = false;
};

inline std::vector<ContentCase> content_check_cases() {
    const std::string wrong_sha256 = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";
    const std::string wrong_crc64 = "AAAAAAAAAAA=";
    const std::string multipart_etag = "\"0123456789abcdef0123456789abcdef-2\"";
    // 32 hexadecimal digits, as an MD5 would be, but not the bytes' MD5.
    const std::string opaque_etag = "\"0123456789abcdef0123456789abcdef\"";
    const nlohmann::json kms = {{"x-amz-server-side-encryption", "aws:kms"}};
    const nlohmann::json dsse = {{"x-amz-server-side-encryption", "aws:kms:dsse"}};
    const nlohmann::json customer_key = {
        {"x-amz-server-side-encryption-customer-algorithm", "AES256"}};
    const std::string crc64_twice = "контрольная сумма CRC64NVME не сошлась дважды";

    std::vector<ContentCase> cases = {
        {"body changed once", {{"action", "corrupt"}, {"at", 1000}, {"times", 1}}, "", 2},
        {"body changed every time",
         {{"action", "corrupt"}, {"at", 1000}},
         "MD5 из ETag не сошёлся дважды",
         2},
        {"SHA-256 checksum", {{"action", "checksum"}, {"algorithm", "sha256"}}, "", 1},
        {"SHA-1 checksum", {{"action", "checksum"}, {"algorithm", "sha1"}}, "", 1},
        {"CRC-32 checksum", {{"action", "checksum"}, {"algorithm", "crc32"}}, "", 1},
        {"CRC-32C checksum", {{"action", "checksum"}, {"algorithm", "crc32c"}}, "", 1},
        {"CRC-32 checksum, body changed once",
         {{"action", "checksum"}, {"algorithm", "crc32"}, {"at", 1000}, {"times", 1}},
         "",
         2},
        {"CRC-64/NVME checksum and multipart ETag, body changed every time",
         {{"action", "checksum"},
          {"algorithm", "crc64nvme"},
          {"etag", multipart_etag},
          {"at", 1000}},
         crc64_twice,
         2},
        // Both checks fail on the second fetch too: the failure names both.
        {"SHA-256 checksum and MD5 ETag, body changed every time",
         {{"action", "checksum"}, {"algorithm", "sha256"}, {"at", 1000}},
         "контрольная сумма SHA256 не сошлась дважды, MD5 из ETag тоже не сошёлся",
         2},
        // A composite checksum covers the parts' checksums, not the bytes: the ETag is used.
        {"composite checksum",
         {{"action", "checksum"},
          {"algorithm", "sha256"},
          {"value", wrong_sha256},
          {"type", "COMPOSITE"}},
         "",
         1},
        // A checksum is what a store vouches for when it sends one; the ETag is not looked at.
        {"ETag that is not the MD5, unmarked, with a right checksum",
         {{"action", "checksum"}, {"algorithm", "crc64nvme"}, {"etag", opaque_etag}},
         "",
         1},
    };

    // Each kind of ETag with no checksum, the right one and one that disagrees with the bytes.
    const struct {
        const char* name;
        nlohmann::json rule;
        bool md5;  // whether the ETag is the bytes' MD5
    } etags[] = {
        {"plain MD5 ETag", {{"action", "checksum"}}, true},
        {"KMS ETag", {{"action", "checksum"}, {"etag", opaque_etag}, {"headers", kms}}, false},
        {"KMS DSSE ETag",
         {{"action", "checksum"}, {"etag", opaque_etag}, {"headers", dsse}},
         false},
        {"customer-key ETag",
         {{"action", "checksum"}, {"etag", opaque_etag}, {"headers", customer_key}},
         false},
        {"multipart ETag", {{"action", "checksum"}, {"etag", multipart_etag}}, false},
    };
    for (const auto& etag : etags) {
        nlohmann::json right = etag.rule;
        right["algorithm"] = "crc64nvme";
        nlohmann::json wrong = right;
        wrong["value"] = wrong_crc64;
        const std::string name = etag.name;
        cases.push_back({name + ", no checksum", etag.rule, "", 1});
        cases.push_back({name + ", right checksum", right, "", 1});
        // The MD5 proves the bytes the checksum refused; without it the checksum holds.
        cases.push_back(
            {name + ", checksum that disagrees", wrong, etag.md5 ? "" : crc64_twice, 2, etag.md5});
    }
    return cases;
}

}  // namespace vexlora::testing
