#include <openssl/evp.h>

#include "release/ecdsa.h"
#include "release/openssl_keys.h"

namespace vexlora::release::ecdsa {

bool valid_point(std::string_view point) {
    const auto key = openssl::public_key(point);
    if (!key) {
        return false;
    }
    const openssl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> check(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    return check && EVP_PKEY_public_check(check.get()) == 1;
}

bool verify(std::string_view point, std::string_view message, std::string_view raw_signature) {
    // OpenSSL verifies DER signatures: r and s are carried over with its own ECDSA_SIG
    // functions, never encoded by hand.
    const auto der = openssl::der_signature(raw_signature);
    const auto key = openssl::public_key(point);
    if (!der || !key) {
        return false;
    }
    const openssl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    return context &&
           EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(der->data()),
                            der->size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace vexlora::release::ecdsa
