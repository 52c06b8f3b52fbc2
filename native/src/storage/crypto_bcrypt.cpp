#include <windows.h>
// bcrypt.h needs the base types of windows.h first.
#include <bcrypt.h>

#include <stdexcept>

#include "storage/crypto.h"

namespace vexlora::storage::crypto {

namespace {

constexpr ULONG kSha256Size = 32;

// Algorithm providers are expensive to open and safe to share between threads, so each is
// opened once for the life of the process.
BCRYPT_ALG_HANDLE provider(ULONG flags) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, flags))) {
        // Only a system without SHA-256 makes this fail; it ends the task like any other.
        throw std::runtime_error("SHA-256 is not available");
    }
    return handle;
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

std::string sha256(std::string_view data) {
    static const BCRYPT_ALG_HANDLE algorithm = provider(0);
    return hash(algorithm, {}, data);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    static const BCRYPT_ALG_HANDLE algorithm = provider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return hash(algorithm, key, data);
}

}  // namespace vexlora::storage::crypto
