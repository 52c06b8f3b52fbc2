#include "storage/server_certificates_windows.h"

#include <winhttp.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/system_error.h"
#include "platform/wide_text.h"
#include "storage/messages.h"

namespace vexlora::storage::http {

namespace {

struct ChainFree {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    const auto opened = platform::create_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL);
    if (!opened) {
        return std::unexpected(opened.error().text());
    }
    const platform::UniqueHandle file(*opened);
    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) {
            return std::unexpected(platform::system_error_text(static_cast<int>(GetLastError())));
        }
        if (read == 0) {
            return content;
        }
        content.append(buffer, read);
    }
}

// Adds every certificate of the PEM text to `store`; fails with the reason on a block that is
// not a certificate, or when there is none.
std::expected<void, std::string> add_pem_certificates(std::string_view pem, HCERTSTORE store) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    for (auto begin = pem.find(kBegin); begin != std::string_view::npos;
         begin = pem.find(kBegin, begin + 1)) {
        const auto end = pem.find(kEnd, begin);
        if (end == std::string_view::npos) {
            return std::unexpected(messages::kBadPemCertificate);
        }
        const std::string_view block = pem.substr(begin, end + kEnd.size() - begin);
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
            return std::unexpected(messages::kBadPemCertificate);
        }
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                                  nullptr) ||
            !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_ALWAYS, nullptr)) {
            return std::unexpected(messages::kBadPemCertificate);
        }
        ++added;
    }
    if (added == 0) {
        return std::unexpected(messages::kNoPemCertificate);
    }
    return {};
}

// The first fault of a chain's trust status, worded as a refusal.
std::optional<std::string> chain_fault(DWORD status) {
    if (status == CERT_TRUST_NO_ERROR) {
        return std::nullopt;
    }
    if ((status & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID)) != 0) {
        return messages::kCertificateExpired;
    }
    if ((status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
        return messages::kUnknownAuthority;
    }
    if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
        return messages::kWrongUsage;
    }
    if ((status & CERT_TRUST_IS_REVOKED) != 0) {
        return messages::kCertificateRevoked;
    }
    return messages::kInvalidCertificate;
}

// The SSL policy's verdict on a chain, worded as a refusal.
std::optional<std::string> policy_fault(LONG error) {
    switch (error) {
        case ERROR_SUCCESS:
            return std::nullopt;
        case CERT_E_EXPIRED:
        case CERT_E_VALIDITYPERIODNESTING:
            return messages::kCertificateExpired;
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
            return messages::kUnknownAuthority;
        case CERT_E_CN_NO_MATCH:
            return messages::kOtherHost;
        case CERT_E_WRONG_USAGE:
            return messages::kWrongUsage;
        case CRYPT_E_REVOKED:
            return messages::kCertificateRevoked;
        default:
            return messages::kInvalidCertificate;
    }
}

// The refusal of `certificate` by one chain engine, or nothing when it trusts it for `host`.
std::optional<std::string> refusal_by(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate,
                                      const std::wstring& host) {
    LPSTR server_use[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = server_use;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    // The certificate's own store carries the intermediates the server sent.
    if (!CertGetCertificateChain(engine, certificate, nullptr, certificate->hCertStore,
                                 &parameters, 0, nullptr, &built)) {
        return messages::kInvalidCertificate;
    }
    const Chain chain(built);
    if (auto fault = chain_fault(chain->TrustStatus.dwErrorStatus)) {
        return fault;
    }
    HTTPSPolicyCallbackData ssl{};
    ssl.cbStruct = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
        return messages::kInvalidCertificate;
    }
    return policy_fault(status.dwError);
}

}  // namespace

Authorities::~Authorities() {
    CertFreeCertificateChainEngine(engine_);
    CertCloseStore(store_, 0);
}

std::expected<std::shared_ptr<const Authorities>, std::string> read_authorities(
    const std::string& pem_file) {
    const auto pem = read_whole_file(pem_file);
    if (!pem) {
        return std::unexpected(pem.error());
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        return std::unexpected(platform::system_error_text(static_cast<int>(GetLastError())));
    }
    if (auto added = add_pem_certificates(*pem, store); !added) {
        CertCloseStore(store, 0);
        return std::unexpected(added.error());
    }
    CERT_CHAIN_ENGINE_CONFIG configuration{};
    // The size of the form that brought exclusive roots (Windows 7), which every later system
    // takes too; Wine takes no other.
    configuration.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    configuration.hExclusiveRoot = store;
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&configuration, &engine)) {
        const DWORD code = GetLastError();
        CertCloseStore(store, 0);
        return std::unexpected(platform::system_error_text(static_cast<int>(code)));
    }
    return std::make_shared<const Authorities>(store, engine);
}

std::optional<std::string> certificate_refusal(PCCERT_CONTEXT certificate,
                                               const std::wstring& host,
                                               const Authorities& extra) {
    if (certificate == nullptr) {
        return messages::kNoCertificate;
    }
    auto refusal = refusal_by(extra.engine(), certificate, host);
    // An authority the file does not hold may still be one of the system's.
    if (refusal && *refusal == messages::kUnknownAuthority) {
        refusal = refusal_by(HCCE_CURRENT_USER, certificate, host);
    }
    return refusal;
}

std::string secure_failure_cause(DWORD flags) {
    constexpr std::pair<DWORD, const char*> kCauses[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, messages::kCertificateExpired},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, messages::kUnknownAuthority},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, messages::kOtherHost},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, messages::kWrongUsage},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, messages::kCertificateRevoked},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, messages::kRevocationUnknown},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, messages::kInvalidCertificate},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, messages::kHandshakeFailed},
    };
    std::string causes;
    for (const auto& [flag, cause] : kCauses) {
        if ((flags & flag) != 0) {
            causes += (causes.empty() ? "" : ", ") + std::string(cause);
        }
    }
    return causes;
}

}  // namespace vexlora::storage::http
