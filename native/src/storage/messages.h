#pragma once

// The transports' own explanations of a refusal, shown in the trace line of a request that got no
// answer. They read the same on every platform; libcurl words the rest itself.
namespace vexlora::storage::messages {

// Why a server certificate is not trusted.
inline constexpr const char* kCertificateExpired = "certificate has expired";
inline constexpr const char* kUnknownAuthority = "unknown certificate authority";
inline constexpr const char* kOtherHost = "certificate is for another host";
inline constexpr const char* kWrongUsage = "unsuitable certificate purpose";
inline constexpr const char* kCertificateRevoked = "certificate has been revoked";
inline constexpr const char* kRevocationUnknown = "certificate revocation could not be checked";
inline constexpr const char* kInvalidCertificate = "invalid certificate";
inline constexpr const char* kNoCertificate = "the server presented no certificate";
// The TLS handshake itself failed: no common protocol version (1.2 at least) or cipher.
inline constexpr const char* kHandshakeFailed = "TLS handshake failed";

// A proxy's refusal: libcurl's words for a tunnel, so that both builds read alike.
inline constexpr const char* kTunnelRefused = "CONNECT tunnel failed, response {}";
inline constexpr const char* kProxyRefused = "proxy refused the request, response {}";

// VEXLORA_S3_CA_FILE that cannot be used.
inline constexpr const char* kNoPemCertificate = "no PEM certificate in the file";
inline constexpr const char* kBadPemCertificate = "malformed PEM certificate";

}  // namespace vexlora::storage::messages
