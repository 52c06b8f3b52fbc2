#include <variant>

#include "storage/crc.h"
#include "storage/crypto.h"
#include "storage/s3_client.h"

namespace vexlora::storage {

struct ChecksumDigest::State {
    ChecksumAlgorithm algorithm;
    std::variant<crc::Crc, crypto::Hasher> digest;
};

std::expected<ChecksumDigest, std::string> ChecksumDigest::start(ChecksumAlgorithm algorithm) {
    const auto with_crc = [&](crc::Algorithm crc) {
        return ChecksumDigest(std::make_unique<State>(State{algorithm, crc::Crc(crc)}));
    };
    const auto with_hash =
        [&](crypto::HashAlgorithm hash) -> std::expected<ChecksumDigest, std::string> {
        auto hasher = crypto::Hasher::start(hash);
        if (!hasher) {
            return std::unexpected(std::move(hasher.error()));
        }
        return ChecksumDigest(std::make_unique<State>(State{algorithm, std::move(*hasher)}));
    };
    switch (algorithm) {
        case ChecksumAlgorithm::crc64nvme:
            return with_crc(crc::Algorithm::crc64nvme);
        case ChecksumAlgorithm::crc32c:
            return with_crc(crc::Algorithm::crc32c);
        case ChecksumAlgorithm::crc32:
            return with_crc(crc::Algorithm::crc32);
        case ChecksumAlgorithm::sha1:
            return with_hash(crypto::HashAlgorithm::sha1);
        case ChecksumAlgorithm::sha256:
            return with_hash(crypto::HashAlgorithm::sha256);
    }
    return std::unexpected("unknown checksum algorithm");
}

ChecksumDigest::ChecksumDigest(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChecksumDigest::ChecksumDigest(ChecksumDigest&&) noexcept = default;
ChecksumDigest& ChecksumDigest::operator=(ChecksumDigest&&) noexcept = default;
ChecksumDigest::~ChecksumDigest() = default;

void ChecksumDigest::update(std::string_view bytes) {
    std::visit([&](auto& digest) { digest.update(bytes); }, state_->digest);
}

std::expected<ObjectChecksum, std::string> ChecksumDigest::finish() && {
    std::expected<std::string, std::string> raw =
        std::holds_alternative<crc::Crc>(state_->digest)
            ? std::get<crc::Crc>(state_->digest).digest()
            : std::move(std::get<crypto::Hasher>(state_->digest)).finish();
    if (!raw) {
        return std::unexpected(std::move(raw.error()));
    }
    return ObjectChecksum{state_->algorithm, crypto::to_base64(*raw)};
}

}  // namespace vexlora::storage
