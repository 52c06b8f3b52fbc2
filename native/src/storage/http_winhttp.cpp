#include <windows.h>
// winhttp.h needs the base types of windows.h first.
#include <winhttp.h>

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_error.h"
#include "platform/wide_text.h"
#include "storage/http.h"

namespace vexlora::storage::http {

namespace {

constexpr DWORD kReadSize = 128 * 1024;

// Closes a WinHTTP handle when it goes out of scope.
class Internet {
  public:
    Internet() = default;
    explicit Internet(HINTERNET handle) : handle_(handle) {}
    ~Internet() { reset(); }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;

    void reset(HINTERNET handle = nullptr) {
        if (handle_ != nullptr) {
            WinHttpCloseHandle(handle_);
        }
        handle_ = handle;
    }
    [[nodiscard]] HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    HINTERNET handle_ = nullptr;
};

TransportError failure(Failure kind, std::string_view call, DWORD code = GetLastError()) {
    return {kind, fmt::format("{}: {}", call, platform::system_error_text(static_cast<int>(code)))};
}

// Both codes come back when a time limit expires, depending on where WinHTTP was waiting.
bool is_timeout(DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

// The failure of a request that has no response head yet.
TransportError failure_before_head(std::string_view call) {
    const DWORD code = GetLastError();
    switch (code) {
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return failure(Failure::construction, call, code);
        // The peer was reached, and its certificate or TLS offer is not acceptable.
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
            return failure(Failure::refused, call, code);
        default:
            return failure(is_timeout(code) ? Failure::timeout : Failure::dispatch, call, code);
    }
}

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path_and_query;
};

std::optional<Target> split_url(const std::wstring& url) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        parts.dwHostNameLength == 0) {
        return std::nullopt;
    }
    Target target;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path_and_query.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    return target;
}

bool ends_with_ignoring_case(std::wstring_view text, std::wstring_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return CompareStringOrdinal(text.data() + text.size() - suffix.size(),
                                static_cast<int>(suffix.size()), suffix.data(),
                                static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

// Names under "localhost" are this machine, but not every resolver knows them: connect to the
// loopback address and keep the name in the Host header, as curl does.
bool is_local_name(std::wstring_view host) {
    return ends_with_ignoring_case(host, L".localhost") ||
           (host.size() == 9 && ends_with_ignoring_case(host, L"localhost"));
}

bool is_loopback(std::wstring_view host) {
    const bool address_127 = host.starts_with(L"127.") &&
                             host.find_first_not_of(L"0123456789.") == std::wstring_view::npos;
    return is_local_name(host) || address_127 || host == L"[::1]" || host == L"::1";
}

// A header of the final response as sent, or nothing when it is missing.
std::optional<std::string> header_value(HINTERNET request, DWORD query) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return std::nullopt;
    }
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return platform::from_wide(text);
}

ResponseHead response_head(HINTERNET request, DWORD status) {
    ResponseHead head;
    head.status = static_cast<long>(status);
    if (const auto length = header_value(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
        std::uint64_t value = 0;
        const auto [end, error] =
            std::from_chars(length->data(), length->data() + length->size(), value);
        if (error == std::errc() && end == length->data() + length->size()) {
            head.content_length = value;
        }
    }
    head.content_range = header_value(request, WINHTTP_QUERY_CONTENT_RANGE);
    return head;
}

// Offers TLS 1.2 at least, and TLS 1.3 where this Windows knows it (older ones refuse the flag).
bool require_tls_1_2(HINTERNET session) {
    for (DWORD protocols :
         {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3,
          WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2}) {
        if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                             sizeof protocols)) {
            return true;
        }
    }
    return false;
}

void set_request_options(HINTERNET request, const Target& target, const TransportOptions& options) {
    // Like curl: no redirects followed, no cookies kept.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    if (is_loopback(target.host)) {
        // A proxy would resolve the name itself instead of reaching this machine.
        WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &direct, sizeof direct);
    }
    const int connect_ms = static_cast<int>(options.connect_timeout.count());
    const int idle_ms = static_cast<int>(options.idle_timeout.count());
    WinHttpSetTimeouts(request, connect_ms, connect_ms, idle_ms, idle_ms);
    // The receive time-out does not cover the wait for the response head; this one does.
    DWORD head_ms = static_cast<DWORD>(idle_ms);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms, sizeof head_ms);
}

std::expected<void, TransportError> read_body(HINTERNET request,
                                              std::optional<std::uint64_t> length,
                                              Receiver& receiver) {
    std::vector<char> buffer(kReadSize);
    std::uint64_t received = 0;
    const auto broken = [](std::string_view call) {
        const DWORD code = GetLastError();
        return std::unexpected(
            failure(is_timeout(code) ? Failure::body_stalled : Failure::body_broken, call, code));
    };
    for (;;) {
        // Waiting for some of the body, not for a full buffer, hands over what arrived before
        // the body fell silent.
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) {
            return broken("WinHttpQueryDataAvailable");
        }
        DWORD read = 0;
        if (available > 0 &&
            !WinHttpReadData(request, buffer.data(), std::min<DWORD>(available, kReadSize), &read)) {
            return broken("WinHttpReadData");
        }
        if (read == 0) {
            break;
        }
        received += read;
        if (!receiver.on_body(std::string_view(buffer.data(), read))) {
            return std::unexpected(TransportError{Failure::stopped, "stopped by the receiver"});
        }
    }
    // WinHTTP ends a body that the server cut short as if it were complete.
    if (length && received != *length) {
        return std::unexpected(
            TransportError{Failure::body_broken,
                           fmt::format("body ended after {} of {} bytes", received, *length)});
    }
    return {};
}

}  // namespace

// Verifying against authorities of our own would need a chain check of our own beside the
// system's; until then this build trusts the Windows certificate store only, and says so rather
// than connect unverified.
std::expected<std::shared_ptr<const Authorities>, std::string> read_authorities(
    const std::string&) {
    return std::unexpected(
        "extra authorities are not supported by the Windows build, which trusts the Windows "
        "certificate store only");
}

// Windows' TLS layer keeps sessions for resumption per process already.
struct SessionCache::Handle {};

SessionCache::SessionCache() : handle_(std::make_unique<Handle>()) {}
SessionCache::~SessionCache() = default;

// A connection is a WinHTTP session of its own: the session's pool keeps the socket alive
// between requests, and no other connection shares it.
struct Connection::Handle {
    Internet session{WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
    Internet server;
    std::wstring server_host;
    INTERNET_PORT server_port = 0;
    // Why the session cannot be used, when it cannot.
    std::optional<TransportError> unusable;

    Handle() {
        if (!session) {
            unusable = failure(Failure::construction, "WinHttpOpen");
        } else if (!require_tls_1_2(session.get())) {
            unusable = failure(Failure::construction, "WinHttpSetOption(SECURE_PROTOCOLS)");
        }
    }

    // The connection handle for `host`:`port`, reused while requests go to the same server.
    HINTERNET connect(const std::wstring& host, INTERNET_PORT port) {
        if (!server || host != server_host || port != server_port) {
            server.reset(WinHttpConnect(session.get(), host.c_str(), port, 0));
            server_host = host;
            server_port = port;
        }
        return server.get();
    }
};

Connection::Connection(std::shared_ptr<SessionCache>) : handle_(std::make_unique<Handle>()) {}
Connection::~Connection() = default;

std::expected<long, TransportError> get(Connection& connection, const Request& request,
                                        Receiver& receiver, const TransportOptions& options) {
    Connection::Handle& handle = *connection.handle_;
    if (handle.unusable) {
        return std::unexpected(*handle.unusable);
    }
    const auto url = platform::to_wide(request.url, "WinHttpCrackUrl");
    if (!url) {
        return std::unexpected(
            failure(Failure::construction, url.error().call, static_cast<DWORD>(url.error().code)));
    }
    const auto target = split_url(*url);
    if (!target) {
        return std::unexpected(failure(Failure::construction, "WinHttpCrackUrl"));
    }
    const HINTERNET server =
        handle.connect(is_local_name(target->host) ? L"127.0.0.1" : target->host, target->port);
    if (server == nullptr) {
        return std::unexpected(failure_before_head("WinHttpConnect"));
    }
    // The path is already percent-encoded and signed as it stands: WinHTTP must neither escape
    // nor canonicalise it, or the request is signed for one path and sent for another.
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (target->secure ? WINHTTP_FLAG_SECURE : 0);
    const Internet http_request(WinHttpOpenRequest(server, L"GET", target->path_and_query.c_str(),
                                                   nullptr, WINHTTP_NO_REFERER,
                                                   WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!http_request) {
        return std::unexpected(failure_before_head("WinHttpOpenRequest"));
    }
    const HINTERNET raw = http_request.get();

    set_request_options(raw, *target, options);

    for (const auto& [name, value] : request.headers) {
        const auto line = platform::to_wide(name + ": " + value, "WinHttpAddRequestHeaders");
        if (!line) {
            return std::unexpected(failure(Failure::construction, line.error().call,
                                           static_cast<DWORD>(line.error().code)));
        }
        if (!WinHttpAddRequestHeaders(raw, line->c_str(), static_cast<DWORD>(line->size()),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
            return std::unexpected(failure(Failure::construction, "WinHttpAddRequestHeaders"));
        }
    }

    if (!WinHttpSendRequest(raw, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0)) {
        return std::unexpected(failure_before_head("WinHttpSendRequest"));
    }
    if (!WinHttpReceiveResponse(raw, nullptr)) {
        return std::unexpected(failure_before_head("WinHttpReceiveResponse"));
    }

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::unexpected(failure(Failure::dispatch, "WinHttpQueryHeaders"));
    }
    const ResponseHead head = response_head(raw, status);
    if (!receiver.on_head(head)) {
        return std::unexpected(TransportError{Failure::stopped, "stopped by the receiver"});
    }

    if (auto body = read_body(raw, head.content_length, receiver); !body) {
        return std::unexpected(std::move(body.error()));
    }
    return static_cast<long>(status);
}

}  // namespace vexlora::storage::http
