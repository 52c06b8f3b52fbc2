#include "storage/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vexlora::storage::sigv4 {
namespace {

constexpr const char* kAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kTimestamp = "20130524T000000Z";
constexpr const char* kHost = "examplebucket.s3.amazonaws.com";

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2013-05-24T00:00:00Z, the time of the published examples.
constexpr auto kExampleTime = sys_days{std::chrono::May / 24 / 2013};

struct PublishedExample {
    const char* name;
    const char* path;
    Parameters parameters;
    Headers extra_headers;
    const char* signature;
};

// The S3 documentation's worked examples of signing GET requests.
const PublishedExample kPublishedExamples[] = {
    {"object with range",
     "/test.txt",
     {},
     {{"Range", "bytes=0-9"}},
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    {"list objects",
     "/",
     {{"max-keys", "2"}, {"prefix", "J"}},
     {},
     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    {"bucket lifecycle",
     "/",
     {{"lifecycle", ""}},
     {},
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
};

TEST(Sigv4, MatchesThePublishedS3Examples) {
    for (const auto& example : kPublishedExamples) {
        SCOPED_TRACE(example.name);
        Headers headers = {{"host", kHost},
                           {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
                           {"x-amz-date", kTimestamp}};
        headers.insert(headers.end(), example.extra_headers.begin(), example.extra_headers.end());
        const std::string canonical = canonical_request("GET", example.path, example.parameters,
                                                        headers, kEmptyPayloadSha256);
        const std::string scope = credential_scope(kTimestamp, "us-east-1", "s3");
        EXPECT_EQ(scope, "20130524/us-east-1/s3/aws4_request");
        const std::string key = signing_key(kSecret, "20130524", "us-east-1", "s3");
        EXPECT_EQ(signature(key, string_to_sign(kTimestamp, scope, canonical)), example.signature);
    }
}

// The same examples as whole requests: the request's own headers in, the signing headers out.
TEST(Sigv4, SignsThePublishedS3ExamplesAsWholeRequests) {
    const Signer signer{kAccessKey, kSecret, "us-east-1", "s3"};
    for (const auto& example : kPublishedExamples) {
        SCOPED_TRACE(example.name);
        Headers headers = {{"Host", kHost}};
        headers.insert(headers.end(), example.extra_headers.begin(), example.extra_headers.end());
        const std::string signed_names = example.extra_headers.empty()
                                             ? "host;x-amz-content-sha256;x-amz-date"
                                             : "host;range;x-amz-content-sha256;x-amz-date";
        const Headers expected = {
            {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
            {"x-amz-date", "20130524T000000Z"},
            {"Authorization",
             "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
             "SignedHeaders=" +
                 signed_names + ", Signature=" + example.signature},
        };
        EXPECT_EQ(
            sign_request("GET", example.path, example.parameters, headers, signer, kExampleTime),
            expected);
    }
}

TEST(Sigv4, CanonicalRequestOfTheRangeExample) {
    const Headers headers = {{"Host", kHost},
                             {"Range", "bytes=0-9"},
                             {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
                             {"x-amz-date", kTimestamp}};
    EXPECT_EQ(
        canonical_request("GET", "/test.txt", {}, headers, kEmptyPayloadSha256),
        "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
        "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
        "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(
        authorization(kAccessKey, "20130524/us-east-1/s3/aws4_request",
                      signed_header_names(headers), "abc"),
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, Signature=abc");
}

TEST(Sigv4, EncodesLikeS3) {
    const struct {
        const char* input;
        bool keep_slash;
        const char* encoded;
    } cases[] = {
        {"APP_RELEASES/latest/", true, "APP_RELEASES/latest/"},
        {"APP_RELEASES/latest/", false, "APP_RELEASES%2Flatest%2F"},
        {"a b+c=d&e%f~g.h-i_j", true, "a%20b%2Bc%3Dd%26e%25f~g.h-i_j"},
        {"Жук", true, "%D0%96%D1%83%D0%BA"},
        {"it's (1)!*", true, "it%27s%20%281%29%21%2A"},
        {"a/./../b", true, "a/./../b"},
        {"%20", true, "%2520"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uri_encode(c.input, c.keep_slash), c.encoded) << c.input;
    }
}

TEST(Sigv4, SortsAndEncodesTheQuery) {
    EXPECT_EQ(canonical_query({{"prefix", "APP_RELEASES/latest/"},
                               {"list-type", "2"},
                               {"max-keys", "1000"},
                               {"continuation-token", "1a+b/c=="}}),
              "continuation-token=1a%2Bb%2Fc%3D%3D&list-type=2&max-keys=1000&"
              "prefix=APP_RELEASES%2Flatest%2F");
    EXPECT_EQ(canonical_query({}), "");
}

TEST(Sigv4, TimestampIsBasicIso8601InUtcToTheSecond) {
    EXPECT_EQ(timestamp(kExampleTime), "20130524T000000Z");
    EXPECT_EQ(timestamp(sys_days{std::chrono::December / 31 / 2026} + 23h + 59min + 58s + 999ms),
              "20261231T235958Z");
}

}  // namespace
}  // namespace vexlora::storage::sigv4
