#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

// The publisher's side of the manifest's signature (Linux builds): making a key pair and signing
// a manifest's body. The private key is PEM PKCS#8, as `openssl genpkey` writes it.
namespace vexlora::release {

struct KeyPair {
    std::string private_pem;  // secret: to a file only its owner may read, never to a console
    std::string public_text;  // the build setting's form (see release/manifest.h)
};

[[nodiscard]] std::expected<KeyPair, std::string> generate_key_pair();

class SigningKey {
  public:
    // Fails on a PEM text that is not a P-256 private key; the failure never holds the key.
    [[nodiscard]] static std::expected<SigningKey, std::string> from_pem(std::string_view pem);

    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;
    ~SigningKey();

    [[nodiscard]] const std::string& id() const;
    [[nodiscard]] const std::string& public_text() const;
    // The signed object of `body`: its signature line, then the body as given.
    [[nodiscard]] std::expected<std::string, std::string> sign(std::string_view body) const;

    struct State;

  private:
    explicit SigningKey(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vexlora::release
