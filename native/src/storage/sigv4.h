#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlora::storage::sigv4 {

// AWS Signature Version 4 as S3 uses it: the whole signature of a request, and each of its steps.

using Parameters = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// SHA-256 of an empty payload, the x-amz-content-sha256 of every request without a body.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (upper-case hex); '/' is kept when
// `keep_slash` is set, as in S3 paths.
[[nodiscard]] std::string uri_encode(std::string_view text, bool keep_slash);

// Query parameters encoded and sorted by name (then value), joined with '&'.
[[nodiscard]] std::string canonical_query(const Parameters& parameters);

// The lower-case names of `headers`, sorted and joined with ';'.
[[nodiscard]] std::string signed_header_names(const Headers& headers);

// method \n path \n query \n headers (lower-case name:trimmed value\n, sorted) \n signed names \n
// payload hash. `encoded_path` is used as sent: S3 neither normalises nor encodes it again.
[[nodiscard]] std::string canonical_request(std::string_view method, std::string_view encoded_path,
                                            const Parameters& parameters, const Headers& headers,
                                            std::string_view payload_sha256);

// "date/region/service/aws4_request", date being the first 8 characters of `timestamp`.
[[nodiscard]] std::string credential_scope(std::string_view timestamp, std::string_view region,
                                           std::string_view service);

// "AWS4-HMAC-SHA256\n" timestamp \n scope \n hex(SHA-256(canonical request)).
[[nodiscard]] std::string string_to_sign(std::string_view timestamp, std::string_view scope,
                                         std::string_view canonical_request);

// The per-day signing key: HMAC chain over date, region, service and "aws4_request".
[[nodiscard]] std::string signing_key(std::string_view secret_access_key, std::string_view date,
                                      std::string_view region, std::string_view service);

// Hex HMAC-SHA256 of the string to sign under the signing key.
[[nodiscard]] std::string signature(std::string_view signing_key, std::string_view string_to_sign);

// The Authorization header value.
[[nodiscard]] std::string authorization(std::string_view access_key_id, std::string_view scope,
                                        std::string_view signed_names, std::string_view signature);

// ISO 8601 basic UTC timestamp of `time` to the second, e.g. 20130524T000000Z.
[[nodiscard]] std::string timestamp(std::chrono::system_clock::time_point time);

// Who signs, and for which region and service.
struct Signer {
    std::string_view access_key_id;
    std::string_view secret_access_key;
    std::string_view region;
    std::string_view service;
};

// The headers that sign a request made at `time` whose body has the hex SHA-256
// `payload_sha256` (by default an empty one): x-amz-content-sha256, x-amz-date and Authorization,
// in that order, to be sent after the request's own `headers` (Host among them), which are all
// signed as well.
[[nodiscard]] Headers sign_request(std::string_view method, std::string_view encoded_path,
                                   const Parameters& parameters, const Headers& headers,
                                   const Signer& signer, std::chrono::system_clock::time_point time,
                                   std::string_view payload_sha256 = kEmptyPayloadSha256);

}  // namespace vexlora::storage::sigv4
