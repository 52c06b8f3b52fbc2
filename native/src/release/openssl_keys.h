#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What the OpenSSL verifier and signer share: keys made from points, and the signature's two
// encodings (r then s for the manifest, DER for OpenSSL).
namespace vexlora::release::openssl {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;

// A P-256 public key of an uncompressed point; empty when it is not one.
[[nodiscard]] Key public_key(std::string_view point);

[[nodiscard]] std::optional<std::string> der_signature(std::string_view raw_signature);
[[nodiscard]] std::optional<std::string> raw_signature(std::string_view der_signature);

}  // namespace vexlora::release::openssl
