#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "release/manifest.h"
#include "release/messages.h"
#include "release/openssl_keys.h"
#include "release/signing.h"

namespace vexlora::release {

namespace {

using openssl::Key;
using openssl::Owned;

std::optional<std::string> uncompressed_point(EVP_PKEY* key) {
    std::string point(65, '\0');
    std::size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()),
                                        point.size(), &size) != 1 ||
        size != point.size() || point.front() != '\x04') {
        return std::nullopt;
    }
    return point;
}

bool is_p256(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t size = 0;
    return EVP_PKEY_is_a(key, "EC") == 1 &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                          &size) == 1 &&
           std::string_view(group, size) == "prime256v1";
}

}  // namespace

struct SigningKey::State {
    Key key;
    std::string id;
    std::string public_text;
};

SigningKey::SigningKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
SigningKey::SigningKey(SigningKey&& other) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept = default;
SigningKey::~SigningKey() = default;

std::expected<KeyPair, std::string> generate_key_pair() {
    const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Owned<BIO, BIO_free_all> out(BIO_new(BIO_s_secmem()));
    const auto point = key ? uncompressed_point(key.get()) : std::nullopt;
    if (!point || !out ||
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return std::unexpected(messages::kCannotMakeKey);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return KeyPair{std::string(data, static_cast<std::size_t>(size)), public_key_text(*point)};
}

std::expected<SigningKey, std::string> SigningKey::from_pem(std::string_view pem) {
    const Owned<BIO, BIO_free_all> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // No passphrase callback: a key that asks for one is refused rather than prompted for.
    Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, [](char*, int, int, void*) { return 0; },
                                        nullptr)
               : nullptr);
    if (!key || !is_p256(key.get())) {
        return std::unexpected(messages::kNotSigningKey);
    }
    const auto point = uncompressed_point(key.get());
    if (!point) {
        return std::unexpected(messages::kNotSigningKey);
    }
    std::string text = public_key_text(*point);
    auto parsed = parse_public_key(text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    return SigningKey(
        std::make_unique<State>(State{std::move(key), std::move(parsed->id), std::move(text)}));
}

const std::string& SigningKey::id() const { return state_->id; }
const std::string& SigningKey::public_text() const { return state_->public_text; }

std::expected<std::string, std::string> SigningKey::sign(std::string_view body) const {
    const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    std::size_t size = 0;
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, state_->key.get()) !=
            1 ||
        EVP_DigestSign(context.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1) {
        return std::unexpected(messages::kCannotSign);
    }
    std::string der(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                       reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1) {
        return std::unexpected(messages::kCannotSign);
    }
    der.resize(size);
    const auto raw = openssl::raw_signature(der);
    if (!raw) {
        return std::unexpected(messages::kCannotSign);
    }
    return signed_object(state_->id, *raw, body);
}

}  // namespace vexlora::release
