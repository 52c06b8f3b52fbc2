#include "publish/release_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "publish/messages.h"
#include "storage/crypto.h"

namespace vexlora::publish {

namespace {

constexpr std::string_view kArchiveSuffix = ".manifest";

std::string_view refusal_text(release::Refusal refusal) {
    switch (refusal) {
        case release::Refusal::bad_signature:
            return messages::kRefusalBadSignature;
        case release::Refusal::unknown_key:
            return messages::kRefusalUnknownKey;
        case release::Refusal::unsupported:
            return messages::kRefusalUnsupported;
        case release::Refusal::expired:
            return messages::kRefusalExpired;
    }
    return messages::kRefusalUnsupported;
}

// Collects a whole object, up to a limit.
class TextReceiver final : public storage::ObjectReceiver {
  public:
    explicit TextReceiver(std::size_t limit) : limit_(limit) {}
    bool on_start(const storage::ObjectHead&) override { return true; }
    bool on_chunk(std::string_view bytes) override {
        if (text.size() + bytes.size() > limit_) {
            return false;
        }
        text.append(bytes);
        return true;
    }
    std::string text;

  private:
    std::size_t limit_;
};

}  // namespace

Failure store_failure(std::string_view operation, std::string_view key,
                      const storage::Error& error) {
    const std::string cause = error.detail.empty()
                                  ? std::string(error.description())
                                  : fmt::format("{}: {}", error.description(), error.detail);
    return {fmt::format(fmt::runtime(messages::kStoreFailed), operation, key, cause)};
}

std::expected<ReleaseStore, Failure> ReleaseStore::open(const Settings& settings, std::FILE* err) {
    auto config = installer::storage_client_config(settings.storage, err);
    if (!config) {
        return std::unexpected(
            Failure{fmt::format(fmt::runtime(messages::kBadSetting), config.error()), true});
    }
    const std::string& key = settings.storage.manifest_key;
    if (key.empty() || key.ends_with('/')) {
        return std::unexpected(
            Failure{fmt::format(fmt::runtime(messages::kBadManifestKey), key), true});
    }
    std::string root = key.substr(0, key.rfind('/') + 1);
    return ReleaseStore(storage::Client(std::move(*config)), settings.storage.bucket, key,
                        std::move(root), settings.storage.release_prefix);
}

std::string ReleaseStore::archive_key(std::uint64_t serial) const {
    return fmt::format("{}{}{}", archive_prefix(), serial, kArchiveSuffix);
}

std::expected<std::optional<std::string>, Failure> ReleaseStore::read(const std::string& key,
                                                                      std::size_t limit) const {
    TextReceiver receiver(limit);
    const auto got = client_.get_object(bucket_, key, receiver);
    if (!got) {
        if (got.error().kind == storage::Error::Kind::service && got.error().http_status == 404) {
            return std::nullopt;
        }
        return std::unexpected(store_failure("GET", key, got.error()));
    }
    return std::move(receiver.text);
}

std::expected<std::vector<storage::ListedObject>, Failure> ReleaseStore::list(
    const std::string& prefix) const {
    std::vector<storage::ListedObject> objects;
    storage::ListObjectsRequest request{bucket_, prefix, 1000, std::nullopt};
    for (;;) {
        auto page = client_.list_objects_v2(request);
        if (!page) {
            return std::unexpected(store_failure("LIST", prefix, page.error()));
        }
        for (auto& object : page->contents.value_or(std::vector<storage::ListedObject>{})) {
            if (object.key) {
                objects.push_back(std::move(object));
            }
        }
        // A token seen before would list the same pages again without end.
        if (!page->is_truncated.value_or(false) || !page->next_continuation_token ||
            page->next_continuation_token == request.continuation_token) {
            return objects;
        }
        request.continuation_token = page->next_continuation_token;
    }
}

std::expected<std::optional<storage::ObjectHead>, Failure> ReleaseStore::head(
    const std::string& key) const {
    auto head = client_.head_object(bucket_, key);
    if (!head) {
        if (head.error().kind == storage::Error::Kind::service && head.error().http_status == 404) {
            return std::nullopt;
        }
        return std::unexpected(store_failure("HEAD", key, head.error()));
    }
    return std::move(*head);
}

Outcome ReleaseStore::write(const std::string& key, std::string_view bytes) const {
    const storage::ObjectChecksum checksum{storage::ChecksumAlgorithm::sha256,
                                           storage::crypto::to_base64(storage::crypto::sha256(bytes))};
    if (const auto put = client_.put_object(bucket_, key, bytes, checksum); !put) {
        return std::unexpected(store_failure("PUT", key, put.error()));
    }
    return {};
}

Outcome ReleaseStore::remove(const std::string& key) const {
    if (const auto deleted = client_.delete_object(bucket_, key); !deleted) {
        return std::unexpected(store_failure("DELETE", key, deleted.error()));
    }
    return {};
}

std::expected<std::vector<std::uint64_t>, Failure> ReleaseStore::archived_serials() const {
    auto objects = list(archive_prefix());
    if (!objects) {
        return std::unexpected(std::move(objects.error()));
    }
    std::vector<std::uint64_t> serials;
    const std::string prefix = archive_prefix();
    for (const auto& object : *objects) {
        std::string_view name = *object.key;
        if (!name.starts_with(prefix) || !name.ends_with(kArchiveSuffix)) {
            continue;
        }
        name = name.substr(prefix.size(), name.size() - prefix.size() - kArchiveSuffix.size());
        std::uint64_t serial = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), serial);
        if (error == std::errc() && end == name.data() + name.size() && !name.empty()) {
            serials.push_back(serial);
        }
    }
    std::ranges::sort(serials);
    return serials;
}

std::expected<std::optional<release::Manifest>, Failure> read_manifest(
    const ReleaseStore& store, const std::string& key, std::span<const release::PublicKey> keys) {
    auto object = store.read(key, release::kMaxManifestSize);
    if (!object) {
        return std::unexpected(std::move(object.error()));
    }
    if (!*object) {
        return std::nullopt;
    }
    // The earliest time there is: only the signature counts here, never the expiry.
    auto opened = release::open_signed(**object, keys, std::chrono::sys_seconds::min());
    if (!opened) {
        return std::unexpected(Failure{fmt::format(fmt::runtime(messages::kManifestRefused), key,
                                                   refusal_text(opened.error().reason),
                                                   opened.error().detail)});
    }
    return std::move(opened->manifest);
}

}  // namespace vexlora::publish
