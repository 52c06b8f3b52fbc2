#pragma once

// The check of a server's certificate against the authorities of VEXLORA_S3_CA_FILE beside the
// system's, for the WinHTTP transport. Windows builds only.

#include <windows.h>
// wincrypt.h needs the base types of windows.h first.
#include <wincrypt.h>

#include <optional>
#include <string>

#include "storage/http.h"

namespace vexlora::storage::http {

// The file's certificates in a store of their own, and a chain engine whose only roots they are.
class Authorities {
  public:
    Authorities(HCERTSTORE store, HCERTCHAINENGINE engine) : store_(store), engine_(engine) {}
    ~Authorities();
    Authorities(const Authorities&) = delete;
    Authorities& operator=(const Authorities&) = delete;

    [[nodiscard]] HCERTSTORE store() const { return store_; }
    [[nodiscard]] HCERTCHAINENGINE engine() const { return engine_; }

  private:
    HCERTSTORE store_;
    HCERTCHAINENGINE engine_;
};

// Why `certificate`, presented for `host`, is not to be trusted, or nothing when it is: its chain
// leads to a root of `extra` or of the system's store, every certificate of it is valid today,
// it is meant for servers, and it names the host.
[[nodiscard]] std::optional<std::string> certificate_refusal(PCCERT_CONTEXT certificate,
                                                             const std::wstring& host,
                                                             const Authorities& extra);

// The causes named by the flags of WinHTTP's secure-failure notification.
[[nodiscard]] std::string secure_failure_cause(DWORD flags);

}  // namespace vexlora::storage::http
