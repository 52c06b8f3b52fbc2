#include "installer/content_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "installer/messages.h"

namespace vexlora::installer {

namespace {

std::optional<std::string> plain_md5(std::string_view etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
    }
    const bool hexadecimal = etag.size() == 32 && std::ranges::all_of(etag, [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                                        (c >= 'A' && c <= 'F');
                             });
    if (!hexadecimal) {
        return std::nullopt;
    }
    std::string digits(etag);
    std::ranges::transform(digits, digits.begin(), [](char c) {
        return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return digits;
}

}  // namespace

ContentChecks available_content_checks(const storage::ObjectHead& head,
                                       std::string_view listed_etag) {
    ContentChecks checks;
    if (head.checksum) {
        checks.checksum = ContentCheck{ContentCheck::Kind::checksum, head.checksum->algorithm,
                                       head.checksum->value};
    }
    // S3 makes the ETag of an object encrypted with a KMS key or a customer's key from something
    // other than its bytes, though it looks like an MD5.
    const bool etag_from_bytes =
        !head.customer_key && !(head.encryption && head.encryption->starts_with("aws:kms"));
    if (auto md5 = plain_md5(head.etag ? std::string_view(*head.etag) : listed_etag);
        md5 && etag_from_bytes) {
        checks.md5 = ContentCheck{ContentCheck::Kind::md5_etag, {}, std::move(*md5)};
    }
    return checks;
}

std::expected<ContentDigest, std::string> ContentDigest::start(const ContentCheck& check) {
    if (check.kind == ContentCheck::Kind::md5_etag) {
        auto md5 = storage::crypto::Hasher::start(storage::crypto::HashAlgorithm::md5);
        if (!md5) {
            return std::unexpected(md5.error());
        }
        return ContentDigest(check, std::move(*md5));
    }
    auto checksum = storage::ChecksumDigest::start(check.algorithm);
    if (!checksum) {
        return std::unexpected(checksum.error());
    }
    return ContentDigest(check, std::move(*checksum));
}

void ContentDigest::update(std::string_view bytes) {
    std::visit([&](auto& digest) { digest.update(bytes); }, digest_);
}

std::expected<bool, std::string> ContentDigest::matches() && {
    if (auto* checksum = std::get_if<storage::ChecksumDigest>(&digest_)) {
        auto value = std::move(*checksum).finish();
        if (!value) {
            return std::unexpected(value.error());
        }
        return value->value == check_.expected;
    }
    auto md5 = std::move(std::get<storage::crypto::Hasher>(digest_)).finish();
    if (!md5) {
        return std::unexpected(md5.error());
    }
    return storage::crypto::to_hex(*md5) == check_.expected;
}

std::string describe_content_mismatch(std::string_view key, const ContentChecks& checks) {
    std::string failed;
    if (checks.checksum) {
        failed = fmt::format(
            fmt::runtime(checks.md5 ? messages::kBothFailed : messages::kChecksumFailedTwice),
            storage::checksum_name(checks.checksum->algorithm));
    } else {
        failed = messages::kMd5FailedTwice;
    }
    return fmt::format(fmt::runtime(messages::kContentMismatch), key, failed);
}

std::expected<std::optional<ContentVerifier>, std::string> ContentVerifier::start(
    const ContentChecks& checks, bool cross_check) {
    const auto digest_of =
        [](const std::optional<ContentCheck>& check,
           bool wanted) -> std::expected<std::optional<ContentDigest>, std::string> {
        if (!check || !wanted) {
            return std::nullopt;
        }
        auto digest = ContentDigest::start(*check);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        return std::optional(std::move(*digest));
    };
    auto checksum = digest_of(checks.checksum, true);
    auto md5 = digest_of(checks.md5, !checks.checksum || cross_check);
    if (!checksum || !md5) {
        return std::unexpected(!checksum ? checksum.error() : md5.error());
    }
    if (!*checksum && !*md5) {
        return std::nullopt;
    }
    return ContentVerifier(std::move(*checksum), std::move(*md5));
}

void ContentVerifier::update(std::string_view bytes) {
    for (auto* digest : {&checksum_, &md5_}) {
        if (*digest) {
            (*digest)->update(bytes);
        }
    }
}

std::expected<ContentVerifier::Verdict, std::string> ContentVerifier::verdict() && {
    const auto matches =
        [](std::optional<ContentDigest>& digest) -> std::expected<bool, std::string> {
        return digest ? std::move(*digest).matches() : false;
    };
    const auto checksum = matches(checksum_);
    const auto md5 = matches(md5_);
    if (!checksum || !md5) {
        return std::unexpected(!checksum ? checksum.error() : md5.error());
    }
    if (checksum_) {
        return *checksum ? Verdict::matches
               : *md5    ? Verdict::md5_overrules_checksum
                         : Verdict::differs;
    }
    return *md5 ? Verdict::matches : Verdict::differs;
}

}  // namespace vexlora::installer
