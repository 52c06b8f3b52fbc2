#include "installer/content_check.h"

#include <gtest/gtest.h>

namespace vexlora::installer {
namespace {

using storage::ChecksumAlgorithm;
using Kind = ContentCheck::Kind;

TEST(ContentCheck, OffersTheChecksumAndAnEtagOnlyWhereItIsTheMd5) {
    const std::string md5 = "\"9e107d9d372bb6826bd81d3542a419d6\"";
    const std::string digits = "9e107d9d372bb6826bd81d3542a419d6";
    const std::string multipart = "\"9e107d9d372bb6826bd81d3542a419d6-12\"";
    const storage::ObjectChecksum crc{ChecksumAlgorithm::crc32c, "IgYEBA=="};
    const struct {
        const char* name;
        std::optional<std::string> answer_etag;
        std::optional<storage::ObjectChecksum> checksum;
        std::string listed_etag;
        std::optional<std::string> encryption;
        bool customer_key;
        std::optional<std::string> expected_md5;  // nothing: the ETag is not offered
    } cases[] = {
        {"checksum and MD5 ETag", md5, crc, md5, {}, false, digits},
        {"checksum with multipart ETag", multipart, crc, multipart, {}, false, {}},
        {"plain MD5 ETag", md5, {}, "", {}, false, digits},
        {"upper-case MD5 ETag", "\"9E107D9D372BB6826BD81D3542A419D6\"", {}, "", {}, false, digits},
        {"listed ETag when the answer has none", {}, {}, md5, {}, false, digits},
        {"the answer's ETag before the listed one", multipart, {}, md5, {}, false, {}},
        {"multipart ETag", multipart, {}, multipart, {}, false, {}},
        {"ETag of another form", "\"5f3a-1c\"", {}, "", {}, false, {}},
        {"ETag one digit short", "\"9e107d9d372bb6826bd81d3542a419d\"", {}, "", {}, false, {}},
        {"ETag with a letter beyond f",
         "\"9e107d9d372bb6826bd81d3542a419dg\"",
         {},
         "",
         {},
         false,
         {}},
        {"no ETag", {}, {}, "", {}, false, {}},
        // S3's own keys leave the ETag the bytes' MD5; KMS keys and customers' keys do not.
        {"encrypted with S3's keys", md5, {}, md5, "AES256", false, digits},
        {"encrypted with a KMS key", md5, crc, md5, "aws:kms", false, {}},
        {"encrypted with a KMS key, dual-layer", md5, {}, md5, "aws:kms:dsse", false, {}},
        {"encrypted with a customer's key", md5, {}, md5, "AES256", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage::ObjectHead head;
        head.etag = c.answer_etag;
        head.checksum = c.checksum;
        head.encryption = c.encryption;
        head.customer_key = c.customer_key;
        const auto checks = available_content_checks(head, c.listed_etag);
        ASSERT_EQ(checks.checksum.has_value(), c.checksum.has_value());
        if (checks.checksum) {
            EXPECT_EQ(checks.checksum->kind, Kind::checksum);
            EXPECT_EQ(checks.checksum->algorithm, c.checksum->algorithm);
            EXPECT_EQ(checks.checksum->expected, c.checksum->value);
        }
        ASSERT_EQ(checks.md5.has_value(), c.expected_md5.has_value());
        if (checks.md5) {
            EXPECT_EQ(checks.md5->kind, Kind::md5_etag);
            EXPECT_EQ(checks.md5->expected, *c.expected_md5);
        }
    }
}

// The checksum holds; the MD5 ETag is looked at beside it only on a cross check, where a match
// overrules a checksum that disagrees.
TEST(ContentCheck, JudgesByTheChecksumAndLetsAMatchingMd5OverruleIt) {
    using Verdict = ContentVerifier::Verdict;
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const ContentCheck md5{Kind::md5_etag, {}, "9e107d9d372bb6826bd81d3542a419d6"};
    const ContentCheck right_crc{Kind::checksum, ChecksumAlgorithm::crc32c, "ImIEBA=="};
    const ContentCheck wrong_crc{Kind::checksum, ChecksumAlgorithm::crc32c, "AAAAAA=="};
    const ContentCheck wrong_md5{Kind::md5_etag, {}, "00000000000000000000000000000000"};
    const struct {
        const char* name;
        ContentChecks checks;
        bool cross_check;
        std::optional<Verdict> verdict;  // nothing: nothing to check
    } cases[] = {
        {"nothing to check", {}, true, {}},
        {"MD5 alone, right", {{}, md5}, false, Verdict::matches},
        {"MD5 alone, wrong", {{}, wrong_md5}, false, Verdict::differs},
        {"right checksum, wrong MD5", {right_crc, wrong_md5}, true, Verdict::matches},
        {"wrong checksum, MD5 not looked at", {wrong_crc, md5}, false, Verdict::differs},
        {"wrong checksum, right MD5", {wrong_crc, md5}, true, Verdict::md5_overrules_checksum},
        {"wrong checksum, wrong MD5", {wrong_crc, wrong_md5}, true, Verdict::differs},
        {"wrong checksum, no MD5", {wrong_crc, {}}, true, Verdict::differs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verifier = ContentVerifier::start(c.checks, c.cross_check);
        ASSERT_TRUE(verifier.has_value());
        ASSERT_EQ(verifier->has_value(), c.verdict.has_value());
        if (*verifier) {
            (*verifier)->update(std::string_view(fox).substr(0, 7));
            (*verifier)->update(std::string_view(fox).substr(7));
            EXPECT_EQ(std::move(**verifier).verdict(), *c.verdict);
        }
    }
}

TEST(ContentCheck, MatchesOnlyTheBytesItWasMadeFor) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const ContentCheck checks[] = {
        {Kind::md5_etag, {}, "9e107d9d372bb6826bd81d3542a419d6"},
        {Kind::checksum, ChecksumAlgorithm::crc32, "QU+jOQ=="},
        {Kind::checksum, ChecksumAlgorithm::crc32c, "ImIEBA=="},
        {Kind::checksum, ChecksumAlgorithm::crc64nvme, "12xUBUlUwUM="},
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
