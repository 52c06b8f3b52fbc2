#include "storage/server_certificates_windows.h"

#include <winhttp.h>

#include <gtest/gtest.h>

namespace vexlora::storage::http {
namespace {

TEST(SecureFailureCauseTest, NamesEachFlaggedCauseInOneLine) {
    const struct {
        DWORD flags;
        std::string cause;
    } cases[] = {
        {0, ""},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate has expired"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "unknown certificate authority"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate is for another host"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "unsuitable certificate purpose"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate has been revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
         "certificate revocation could not be checked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate"},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "TLS handshake failed"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
         "certificate has expired, unknown certificate authority"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID |
             WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR | 0x100u,
         "certificate is for another host, TLS handshake failed"},
        {0x100u, ""},  // no flag WinHTTP has named
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(secure_failure_cause(c.flags), c.cause);
    }
}

}  // namespace
}  // namespace vexlora::storage::http
