#include "installer/content_check.h"

#include <gtest/gtest.h>

namespace vexlora::installer {
namespace {

using storage::ChecksumAlgorithm;
using Kind = ContentCheck::Kind;

TEST(ContentCheck, TakesTheChecksumElseAPlainMd5EtagElseNothing) {
    const std::string md5 = "\"9e107d9d372bb6826bd81d3542a419d6\"";
    const std::string multipart = "\"9e107d9d372bb6826bd81d3542a419d6-12\"";
    const storage::ObjectChecksum crc{ChecksumAlgorithm::crc32c, "IgYEBA=="};
    const struct {
        const char* name;
        std::optional<std::string> answer_etag;
        std::optional<storage::ObjectChecksum> checksum;
        std::string listed_etag;
        std::optional<Kind> kind;
        std::string expected;
    } cases[] = {
        {"checksum before ETag", md5, crc, md5, Kind::checksum, "IgYEBA=="},
        {"checksum with multipart ETag", multipart, crc, multipart, Kind::checksum, "IgYEBA=="},
        {"plain MD5 ETag", md5, std::nullopt, "", Kind::md5_etag,
         "9e107d9d372bb6826bd81d3542a419d6"},
        {"upper-case MD5 ETag", "\"9E107D9D372BB6826BD81D3542A419D6\"", std::nullopt, "",
         Kind::md5_etag, "9e107d9d372bb6826bd81d3542a419d6"},
        {"listed ETag when the answer has none", std::nullopt, std::nullopt, md5, Kind::md5_etag,
         "9e107d9d372bb6826bd81d3542a419d6"},
        {"the answer's ETag before the listed one", multipart, std::nullopt, md5, std::nullopt, ""},
        {"multipart ETag", multipart, std::nullopt, multipart, std::nullopt, ""},
        {"ETag of another form", "\"5f3a-1c\"", std::nullopt, "", std::nullopt, ""},
        {"ETag one digit short", "\"9e107d9d372bb6826bd81d3542a419d\"", std::nullopt, "",
         std::nullopt, ""},
        {"ETag with a letter beyond f", "\"9e107d9d372bb6826bd81d3542a419dg\"", std::nullopt, "",
         std::nullopt, ""},
        {"no ETag", std::nullopt, std::nullopt, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        storage::ObjectHead head;
        head.etag = c.answer_etag;
        head.checksum = c.checksum;
        const auto check = choose_content_check(head, c.listed_etag);
        ASSERT_EQ(check.has_value(), c.kind.has_value()) << c.name;
        if (check) {
            EXPECT_EQ(check->kind, *c.kind) << c.name;
            EXPECT_EQ(check->expected, c.expected) << c.name;
        }
    }
}

TEST(ContentCheck, MatchesOnlyTheBytesItWasMadeFor) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const ContentCheck checks[] = {
        {Kind::md5_etag, {}, "9e107d9d372bb6826bd81d3542a419d6"},
        {Kind::checksum, ChecksumAlgorithm::crc32, "QU+jOQ=="},
        {Kind::checksum, ChecksumAlgorithm::crc32c, "ImIEBA=="},
        {Kind::checksum, ChecksumAlgorithm::sha1, "L9ThxnotKPzthJ7hu3bnORuT6xI="},
        {Kind::checksum, ChecksumAlgorithm::sha256, "16j7swfXgJRpypq8sAguT41WUeRtPNt2LQLQvzfJ5ZI="},
    };
    for (const auto& check : checks) {
        for (const std::string& bytes : {fox, fox.substr(0, 42) + "G"}) {
            auto digest = ContentDigest::start(check);
            ASSERT_TRUE(digest.has_value());
            digest->update(std::string_view(bytes).substr(0, 10));
            digest->update(std::string_view(bytes).substr(10));
            EXPECT_EQ(std::move(*digest).matches(), bytes == fox) << check.expected;
        }
    }
}

}  // namespace
}  // namespace vexlora::installer
