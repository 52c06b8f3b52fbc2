#include "storage/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <stdexcept>

namespace vexlora::storage::crypto {

struct Hasher::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool failed = false;
    ~State() { EVP_MD_CTX_free(context); }
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;
Hasher::~Hasher() = default;

std::expected<Hasher, std::string> Hasher::start(HashAlgorithm algorithm) {
    // Fetched once: an implicit fetch on every start (EVP_md5() and the like) takes the
    // provider store's lock each time, and a download starts one hash per file.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD* method = algorithm == HashAlgorithm::md5    ? md5
                           : algorithm == HashAlgorithm::sha1 ? sha1
                                                              : sha256;
    auto state = std::make_unique<State>();
    if (method == nullptr || state->context == nullptr ||
        EVP_DigestInit_ex(state->context, method, nullptr) != 1) {
        return std::unexpected("EVP_DigestInit_ex failed");
    }
    return Hasher(std::move(state));
}

void Hasher::update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
        state_->failed = true;
    }
}

std::expected<std::string, std::string> Hasher::finish() && {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (state_->failed ||
        EVP_DigestFinal_ex(state_->context, reinterpret_cast<unsigned char*>(digest.data()),
                           &length) != 1) {
        return std::unexpected("EVP_DigestUpdate failed");
    }
    digest.resize(length);
    return digest;
}

std::string sha256(std::string_view data) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()),
                   &length, EVP_sha256(), nullptr) != 1) {
        // Only an out-of-memory condition makes this fail; it ends the task like any other.
        throw std::runtime_error("SHA-256 failed");
    }
    digest.resize(length);
    return digest;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(),
             reinterpret_cast<unsigned char*>(digest.data()), &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    digest.resize(length);
    return digest;
}

}  // namespace vexlora::storage::crypto
