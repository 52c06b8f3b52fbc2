#pragma once

#include <filesystem>
#include <string>

#include "test_files.h"

namespace vexlora::testing {

// A throwaway certificate authority and the certificates the tests present, made with the
// openssl command in a temporary folder. Every server certificate shares one key.
class TestCertificates {
  public:
    TestCertificates();

    // PEM of the authority that signed every certificate below but `untrusted_certificate`.
    [[nodiscard]] std::string authority() const { return file("authority.pem"); }
    [[nodiscard]] std::string key() const { return file("server.key"); }
    // Valid for s3.localhost and *.s3.localhost.
    [[nodiscard]] std::string certificate() const { return file("server.pem"); }
    // For another host name only.
    [[nodiscard]] std::string other_host_certificate() const { return file("other-host.pem"); }
    // For s3.localhost, but no longer valid.
    [[nodiscard]] std::string expired_certificate() const { return file("expired.pem"); }
    // For s3.localhost, signed by an authority nobody trusts.
    [[nodiscard]] std::string untrusted_certificate() const { return file("untrusted.pem"); }

  private:
    [[nodiscard]] std::string file(const char* name) const {
        return (folder_.path() / name).string();
    }
    TempFolder folder_;
};

}  // namespace vexlora::testing
