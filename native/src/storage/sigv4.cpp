#include "storage/sigv4.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "storage/crypto.h"

namespace vexlora::storage::sigv4 {

namespace {

std::string lower(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return result;
}

// Leading and trailing blanks removed, inner runs of blanks folded into one space.
std::string trim_value(std::string_view value) {
    std::string result;
    bool pending_space = false;
    for (const char c : value) {
        if (c == ' ' || c == '\t') {
            pending_space = !result.empty();
            continue;
        }
        if (pending_space) {
            result += ' ';
            pending_space = false;
        }
        result += c;
    }
    return result;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                                byte == '.' || byte == '~';
        if (unreserved || (keep_slash && byte == '/')) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kDigits[byte >> 4];
            encoded += kDigits[byte & 0x0F];
        }
    }
    return encoded;
}

std::string canonical_query(const Parameters& parameters) {
    Parameters encoded;
    encoded.reserve(parameters.size());
    for (const auto& [name, value] : parameters) {
        encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    }
    std::ranges::sort(encoded);
    std::string query;
    for (const auto& [name, value] : encoded) {
        if (!query.empty()) {
            query += '&';
        }
        query += name;
        query += '=';
        query += value;
    }
    return query;
}

std::string signed_header_names(const Headers& headers) {
    std::vector<std::string> names;
    names.reserve(headers.size());
    for (const auto& header : headers) {
        names.push_back(lower(header.first));
    }
    std::ranges::sort(names);
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) {
            joined += ';';
        }
        joined += name;
    }
    return joined;
}

std::string canonical_request(std::string_view method, std::string_view encoded_path,
                              const Parameters& parameters, const Headers& headers,
                              std::string_view payload_sha256) {
    Headers canonical_headers;
    canonical_headers.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        canonical_headers.emplace_back(lower(name), trim_value(value));
    }
    std::ranges::sort(canonical_headers);
    std::string request;
    request.append(method).append("\n");
    request.append(encoded_path.empty() ? "/" : encoded_path).append("\n");
    request.append(canonical_query(parameters)).append("\n");
    for (const auto& [name, value] : canonical_headers) {
        request.append(name).append(":").append(value).append("\n");
    }
    request.append("\n");
    request.append(signed_header_names(headers)).append("\n");
    request.append(payload_sha256);
    return request;
}

std::string credential_scope(std::string_view timestamp, std::string_view region,
                             std::string_view service) {
    return fmt::format("{}/{}/{}/aws4_request", timestamp.substr(0, 8), region, service);
}

std::string string_to_sign(std::string_view timestamp, std::string_view scope,
                           std::string_view canonical_request) {
    return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope,
                       crypto::to_hex(crypto::sha256(canonical_request)));
}

std::string signing_key(std::string_view secret_access_key, std::string_view date,
                        std::string_view region, std::string_view service) {
    const std::string date_key = crypto::hmac_sha256("AWS4" + std::string(secret_access_key), date);
    const std::string region_key = crypto::hmac_sha256(date_key, region);
    const std::string service_key = crypto::hmac_sha256(region_key, service);
    return crypto::hmac_sha256(service_key, "aws4_request");
}

std::string signature(std::string_view signing_key, std::string_view string_to_sign) {
    return crypto::to_hex(crypto::hmac_sha256(signing_key, string_to_sign));
}

std::string authorization(std::string_view access_key_id, std::string_view scope,
                          std::string_view signed_names, std::string_view signature) {
    return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                       access_key_id, scope, signed_names, signature);
}

std::string timestamp(std::chrono::system_clock::time_point time) {
    return fmt::format("{:%Y%m%dT%H%M%SZ}",
                       fmt::gmtime(std::chrono::system_clock::to_time_t(time)));
}

Headers sign_request(std::string_view method, std::string_view encoded_path,
                     const Parameters& parameters, const Headers& headers, const Signer& signer,
                     std::chrono::system_clock::time_point time, std::string_view payload_sha256) {
    const std::string request_time = timestamp(time);
    Headers signing = {{"x-amz-content-sha256", std::string(payload_sha256)},
                       {"x-amz-date", request_time}};
    Headers signed_headers = headers;
    signed_headers.insert(signed_headers.end(), signing.begin(), signing.end());

    const std::string scope = credential_scope(request_time, signer.region, signer.service);
    const std::string canonical =
        canonical_request(method, encoded_path, parameters, signed_headers, payload_sha256);
    const std::string key = signing_key(signer.secret_access_key, request_time.substr(0, 8),
                                        signer.region, signer.service);
    signing.emplace_back(
        "Authorization",
        authorization(signer.access_key_id, scope, signed_header_names(signed_headers),
                      signature(key, string_to_sign(request_time, scope, canonical))));
    return signing;
}

}  // namespace vexlora::storage::sigv4
