#include <windows.h>
// bcrypt.h needs the base types of windows.h first.
#include <bcrypt.h>

#include <memory>
#include <stdexcept>

#include "storage/crypto.h"

namespace vexlora::storage::crypto {

namespace {

constexpr ULONG kSha256Size = 32;

BCRYPT_ALG_HANDLE open_provider(const wchar_t* algorithm, ULONG flags) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags))
               ? handle
               : nullptr;
}

// Algorithm providers are expensive to open and safe to share between threads, so each is
// opened once for the life of the process.
BCRYPT_ALG_HANDLE provider(ULONG flags) {
    const BCRYPT_ALG_HANDLE handle = open_provider(BCRYPT_SHA256_ALGORITHM, flags);
    if (handle == nullptr) {
        // Only a system without SHA-256 makes this fail; it ends the task like any other.
        throw std::runtime_error("SHA-256 is not available");
    }
    return handle;
}

BCRYPT_ALG_HANDLE content_provider(HashAlgorithm algorithm) {
    static const BCRYPT_ALG_HANDLE md5 = open_provider(BCRYPT_MD5_ALGORITHM, 0);
    static const BCRYPT_ALG_HANDLE sha1 = open_provider(BCRYPT_SHA1_ALGORITHM, 0);
    static const BCRYPT_ALG_HANDLE sha256 = open_provider(BCRYPT_SHA256_ALGORITHM, 0);
    switch (algorithm) {
        case HashAlgorithm::md5:
            return md5;
        case HashAlgorithm::sha1:
            return sha1;
        case HashAlgorithm::sha256:
            return sha256;
    }
    return nullptr;
}

std::string hash(BCRYPT_ALG_HANDLE algorithm, std::string_view key, std::string_view data) {
    std::string digest(kSha256Size, '\0');
    // BCryptHash takes non-const pointers but reads the key and the input only.
    const NTSTATUS status = BCryptHash(
        algorithm, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
        static_cast<ULONG>(key.size()), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
        static_cast<ULONG>(data.size()), reinterpret_cast<PUCHAR>(digest.data()), kSha256Size);
    if (!BCRYPT_SUCCESS(status)) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

}  // namespace

struct Hasher::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ULONG digest_size = 0;
    bool failed = false;
    ~State() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
    }
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;
Hasher::~Hasher() = default;

std::expected<Hasher, std::string> Hasher::start(HashAlgorithm algorithm) {
    const BCRYPT_ALG_HANDLE provider = content_provider(algorithm);
    auto state = std::make_unique<State>();
    ULONG written = 0;
    // Without a buffer of its own the hash object is kept by the system (Windows 7 and later).
    if (provider == nullptr ||
        !BCRYPT_SUCCESS(BCryptCreateHash(provider, &state->hash, nullptr, 0, nullptr, 0, 0)) ||
        !BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_HASH_LENGTH,
                                          reinterpret_cast<PUCHAR>(&state->digest_size),
                                          sizeof state->digest_size, &written, 0))) {
        return std::unexpected("BCryptCreateHash failed");
    }
    return Hasher(std::move(state));
}

void Hasher::update(std::string_view bytes) {
    // BCryptHashData takes a non-const pointer but reads the input only.
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash,
                                       reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                       static_cast<ULONG>(bytes.size()), 0))) {
        state_->failed = true;
    }
}

std::expected<std::string, std::string> Hasher::finish() && {
    std::string digest(state_->digest_size, '\0');
    if (state_->failed ||
        !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()),
                                         state_->digest_size, 0))) {
        return std::unexpected("BCryptHashData failed");
    }
    return digest;
}

std::string sha256(std::string_view data) {
    static const BCRYPT_ALG_HANDLE algorithm = provider(0);
    return hash(algorithm, {}, data);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    static const BCRYPT_ALG_HANDLE algorithm = provider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return hash(algorithm, key, data);
}

}  // namespace vexlora::storage::crypto
