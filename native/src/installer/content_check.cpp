#include "installer/content_check.h"

#include <algorithm>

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

std::optional<ContentCheck> choose_content_check(const storage::ObjectHead& head,
                                                 std::string_view listed_etag) {
    if (head.checksum) {
        return ContentCheck{ContentCheck::Kind::checksum, head.checksum->algorithm,
                            head.checksum->value};
    }
    if (auto md5 = plain_md5(head.etag ? std::string_view(*head.etag) : listed_etag)) {
        return ContentCheck{ContentCheck::Kind::md5_etag, {}, std::move(*md5)};
    }
    return std::nullopt;
}

std::expected<ContentDigest, std::string> ContentDigest::start(const ContentCheck& check) {
    using storage::ChecksumAlgorithm;
    using storage::crc::Algorithm;
    using storage::crypto::HashAlgorithm;
    const auto hasher = [&](HashAlgorithm algorithm) -> std::expected<ContentDigest, std::string> {
        auto started = storage::crypto::Hasher::start(algorithm);
        if (!started) {
            return std::unexpected(started.error());
        }
        return ContentDigest(check, std::move(*started));
    };
    if (check.kind == ContentCheck::Kind::md5_etag) {
        return hasher(HashAlgorithm::md5);
    }
    switch (check.algorithm) {
        case ChecksumAlgorithm::crc64nvme:
            return ContentDigest(check, storage::crc::Crc(Algorithm::crc64nvme));
        case ChecksumAlgorithm::crc32c:
            return ContentDigest(check, storage::crc::Crc(Algorithm::crc32c));
        case ChecksumAlgorithm::crc32:
            return ContentDigest(check, storage::crc::Crc(Algorithm::crc32));
        case ChecksumAlgorithm::sha1:
            return hasher(HashAlgorithm::sha1);
        case ChecksumAlgorithm::sha256:
            return hasher(HashAlgorithm::sha256);
    }
    return std::unexpected("unknown checksum algorithm");
}

void ContentDigest::update(std::string_view bytes) {
    std::visit([&](auto& digest) { digest.update(bytes); }, digest_);
}

std::expected<bool, std::string> ContentDigest::matches() && {
    auto digest = std::visit(
        [](auto& state) -> std::expected<std::string, std::string> {
            if constexpr (std::is_same_v<std::decay_t<decltype(state)>, storage::crc::Crc>) {
                return state.digest();
            } else {
                return std::move(state).finish();
            }
        },
        digest_);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    const std::string text = check_.kind == ContentCheck::Kind::md5_etag
                                 ? storage::crypto::to_hex(*digest)
                                 : storage::crypto::to_base64(*digest);
    return text == check_.expected;
}

}  // namespace vexlora::installer
