#include <windows.h>
// bcrypt.h needs the base types of windows.h first.
#include <bcrypt.h>

#include <cstring>
#include <string>

#include "release/ecdsa.h"
#include "storage/crypto.h"

namespace vexlora::release::ecdsa {

namespace {

constexpr std::size_t kCoordinateSize = 32;

// Opened once: providers are expensive to open and safe to share between threads.
BCRYPT_ALG_HANDLE provider() {
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_ECDSA_P256_ALGORITHM,
                                                          nullptr, 0))
                   ? opened
                   : nullptr;
    }();
    return handle;
}

class ImportedKey {
  public:
    explicit ImportedKey(std::string_view point) {
        if (point.size() != 1 + 2 * kCoordinateSize || point.front() != '\x04' ||
            provider() == nullptr) {
            return;
        }
        // BCrypt's public blob: its header, then X and Y without the point's leading 0x04.
        std::string blob(sizeof(BCRYPT_ECCKEY_BLOB), '\0');
        const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinateSize};
        std::memcpy(blob.data(), &header, sizeof header);
        blob.append(point.substr(1));
        if (!BCRYPT_SUCCESS(BCryptImportKeyPair(provider(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key_,
                                                reinterpret_cast<PUCHAR>(blob.data()),
                                                static_cast<ULONG>(blob.size()), 0))) {
            key_ = nullptr;
        }
    }
    ImportedKey(const ImportedKey&) = delete;
    ImportedKey& operator=(const ImportedKey&) = delete;
    ~ImportedKey() {
        if (key_ != nullptr) {
            BCryptDestroyKey(key_);
        }
    }
    [[nodiscard]] BCRYPT_KEY_HANDLE get() const { return key_; }

  private:
    BCRYPT_KEY_HANDLE key_ = nullptr;
};

}  // namespace

bool valid_point(std::string_view point) { return ImportedKey(point).get() != nullptr; }

bool verify(std::string_view point, std::string_view message, std::string_view raw_signature) {
    const ImportedKey key(point);
    if (key.get() == nullptr || raw_signature.size() != 2 * kCoordinateSize) {
        return false;
    }
    std::string digest = storage::crypto::sha256(message);
    std::string signature(raw_signature);
    return BCRYPT_SUCCESS(BCryptVerifySignature(
        key.get(), nullptr, reinterpret_cast<PUCHAR>(digest.data()),
        static_cast<ULONG>(digest.size()), reinterpret_cast<PUCHAR>(signature.data()),
        static_cast<ULONG>(signature.size()), 0));
}

}  // namespace vexlora::release::ecdsa
