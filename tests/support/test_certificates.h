#pragma once

#include <memory>
#include <string>

namespace vexlora::testing {

class TempFolder;

// A throwaway certificate authority and the certificates the tests present, made by
// tests/support/make_test_certificates.sh with the openssl command. Every server certificate
// shares one key. Paths are as this process opens them: a POSIX test makes the files in a
// temporary folder of its own; a Windows test, under Wine, has the server factory make them
// (see tests/s3/server.js).
class TestCertificates {
  public:
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // PEM of the authority that signed every certificate below but `untrusted_certificate`.
    [[nodiscard]] std::string authority() const { return file("authority.pem"); }
    [[nodiscard]] std::string key() const { return file("server.key"); }
    // Valid for s3.localhost and *.s3.localhost.
    [[nodiscard]] std::string certificate() const { return file("server.pem"); }
    // For another host name only.
    [[nodiscard]] std::string other_host_certificate() const { return file("other-host.pem"); }
    // For s3.localhost, but no longer valid.
    [[nodiscard]] std::string expired_certificate() const { return file("expired.pem"); }
    // For s3.localhost, but for client authentication only.
    [[nodiscard]] std::string wrong_usage_certificate() const { return file("wrong-usage.pem"); }
    // For s3.localhost, signed by an authority nobody trusts.
    [[nodiscard]] std::string untrusted_certificate() const { return file("untrusted.pem"); }

  private:
    [[nodiscard]] std::string file(const char* name) const;

    std::unique_ptr<TempFolder> owned_;  // where the files are, when this process made them
    std::string folder_;
};

}  // namespace vexlora::testing
