#include <windows.h>
// winhttp.h needs the base types of windows.h first.
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_error.h"
#include "platform/wide_text.h"
#include "storage/http.h"
#include "storage/messages.h"
#include "storage/proxy_environment.h"
#include "storage/server_certificates_windows.h"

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
    // Gives the handle up without closing it, once something else has closed it.
    HINTERNET release() { return std::exchange(handle_, nullptr); }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    HINTERNET handle_ = nullptr;
};

TransportError failure(Failure kind, std::string_view call, DWORD code = GetLastError()) {
    return {kind,
            fmt::format("{}: {}", call, platform::system_error_text(static_cast<int>(code)))};
}

// Both codes come back when a time limit expires, depending on where WinHTTP was waiting.
bool is_timeout(DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

// What the status callback learns while one request is sent, on the thread that sends it.
struct Exchange {
    // Set when the server's certificate is checked here rather than by WinHTTP alone.
    const Authorities* extra_authorities = nullptr;
    std::wstring host;
    // The flags of WinHTTP's secure-failure notification, when one came.
    DWORD secure_failure = 0;
    // Why the server's certificate was refused here; the callback has closed the request then.
    std::optional<std::string> refusal;
};

// Checks the server's certificate once the TLS handshake is done and before any byte of the
// request is sent: a refused one closes the request, which stops it there.
void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, void* information,
                        DWORD length) {
    if (context == 0) {
        return;
    }
    auto& exchange = *reinterpret_cast<Exchange*>(context);
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && information != nullptr &&
        length >= sizeof(DWORD)) {
        exchange.secure_failure |= *static_cast<const DWORD*>(information);
    } else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST &&
               exchange.extra_authorities != nullptr && !exchange.refusal) {
        PCCERT_CONTEXT certificate = nullptr;
        DWORD size = sizeof certificate;
        if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate,
                                &size)) {
            certificate = nullptr;
        }
        exchange.refusal =
            certificate_refusal(certificate, exchange.host, *exchange.extra_authorities);
        if (certificate != nullptr) {
            CertFreeCertificateContext(certificate);
        }
        if (exchange.refusal) {
            WinHttpCloseHandle(request);
        }
    }
}

// The failure of a request that has no response head yet.
TransportError failure_before_head(std::string_view call, const Exchange& exchange) {
    const DWORD code = GetLastError();
    if (exchange.refusal) {
        return {Failure::refused, fmt::format("{}: {}", call, *exchange.refusal)};
    }
    if (const std::string cause = secure_failure_cause(exchange.secure_failure); !cause.empty()) {
        return {Failure::refused, fmt::format("{}: {} (os error {})", call, cause, code)};
    }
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
    if (const auto all = header_value(request, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
        std::string_view lines = *all;
        while (!lines.empty()) {
            const std::size_t end = std::min(lines.find("\r\n"), lines.size());
            const std::string_view line = lines.substr(0, end);
            lines.remove_prefix(std::min(end + 2, lines.size()));
            if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
                std::string_view value = line.substr(colon + 1);
                value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
                note_content_header(head, line.substr(0, colon), value);
            }
        }
    }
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

// How a request leaves this machine.
struct Route {
    DWORD access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
    std::optional<proxy::Server> proxy;  // for WINHTTP_ACCESS_TYPE_NAMED_PROXY
};

// Through the proxy the environment names for the request, or direct when it names proxies but
// none for this one; otherwise by the system's settings, which a loopback request bypasses (a
// proxy would resolve the name itself instead of reaching this machine).
std::expected<Route, TransportError> route_for(const proxy::Variables& variables,
                                               const Target& target) {
    if (!variables.any()) {
        const DWORD access = is_loopback(target.host) ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                                      : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
        return Route{access, std::nullopt};
    }
    auto server = proxy::server_for(variables, target.secure ? "https" : "http",
                                    platform::from_wide(target.host));
    if (!server) {
        return std::unexpected(TransportError{Failure::construction, server.error()});
    }
    if (!*server) {
        return Route{WINHTTP_ACCESS_TYPE_NO_PROXY, std::nullopt};
    }
    return Route{WINHTTP_ACCESS_TYPE_NAMED_PROXY, std::move(*server)};
}

bool set_text_option(HINTERNET request, DWORD option, const std::string& text) {
    const auto wide = platform::to_wide(text, "WinHttpSetOption");
    return wide && WinHttpSetOption(request, option, const_cast<wchar_t*>(wide->c_str()),
                                    static_cast<DWORD>(wide->size()));
}

// Answers a proxy's 407 with the user and password of its URL, in the strongest scheme the proxy
// offers. False when there is nothing to answer with.
bool answer_proxy_challenge(HINTERNET request, const std::optional<proxy::Server>& proxy) {
    if (!proxy || proxy->user.empty()) {
        return false;
    }
    DWORD offered = 0;
    DWORD first = 0;
    DWORD target = 0;
    if (!WinHttpQueryAuthSchemes(request, &offered, &first, &target)) {
        return false;
    }
    for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                         WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC}) {
        if ((offered & scheme) != 0) {
            const auto user = platform::to_wide(proxy->user, "WinHttpSetCredentials");
            const auto password = platform::to_wide(proxy->password, "WinHttpSetCredentials");
            return user && password &&
                   WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, user->c_str(),
                                         password->c_str(), nullptr);
        }
    }
    return false;
}

// Whether the answer came over TLS from the server itself. A proxy that turns a tunnel down
// answers the CONNECT in plain text, and that answer is all the request gets.
bool came_from_server(HINTERNET request) {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof certificate;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
        certificate == nullptr) {
        return false;
    }
    CertFreeCertificateContext(certificate);
    return true;
}

void set_request_options(HINTERNET request, const TransportOptions& options) {
    // Like curl: no redirects followed, no cookies kept.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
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
            // Wine's WinHTTP cannot tell how much of a chunked body (one sent without
            // Content-Length) is there, and says so with this error; reading it tells.
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
                return broken("WinHttpQueryDataAvailable");
            }
            available = kReadSize;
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

// Windows' TLS layer keeps sessions for resumption per process already; what a client's
// connections share is a WinHTTP session, and with it its pool of kept-alive sockets. A session
// has one way out (requests cannot name their own proxy under Wine), so there is one per route;
// all requests of a client go to one store and take the same one.
struct SessionCache::Handle {
    // With proxy variables set, each request goes the way libcurl would choose for it; without
    // them the system's settings apply: the user's configuration and automatic detection.
    const proxy::Variables proxies = proxy::read_variables();

    // The session for requests that take `route`, opened by the first of them.
    std::expected<HINTERNET, TransportError> session(const Route& route) {
        const std::string proxy_name =
            route.proxy ? fmt::format("{}:{}", route.proxy->host, route.proxy->port) : "";
        const auto wide_name = platform::to_wide(proxy_name, "WinHttpOpen");
        if (!wide_name) {
            return std::unexpected(failure(Failure::construction, wide_name.error().call,
                                           static_cast<DWORD>(wide_name.error().code)));
        }
        const std::lock_guard lock(mutex_);
        Internet& opened = sessions_[{route.access, *wide_name}];
        if (!opened) {
            opened.reset(WinHttpOpen(
                nullptr, route.access,
                route.proxy ? wide_name->c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                0));
            if (!opened) {
                return std::unexpected(failure(Failure::construction, "WinHttpOpen"));
            }
            if (!require_tls_1_2(opened.get())) {
                const DWORD code = GetLastError();
                opened.reset();
                return std::unexpected(
                    failure(Failure::construction, "WinHttpSetOption(SECURE_PROTOCOLS)", code));
            }
        }
        return opened.get();
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<DWORD, std::wstring>, Internet> sessions_;
};

SessionCache::SessionCache() : handle_(std::make_unique<Handle>()) {}
SessionCache::~SessionCache() = default;

// A connection is a connect handle on the client's session, reused while its requests go to the
// same server the same way.
struct Connection::Handle {
    std::shared_ptr<SessionCache> sessions;  // outlives the handles opened on it
    SessionCache::Handle& shared;
    Internet server;
    HINTERNET server_session = nullptr;
    std::wstring server_host;
    INTERNET_PORT server_port = 0;

    explicit Handle(std::shared_ptr<SessionCache> cache)
        : sessions(std::move(cache)), shared(*sessions->handle_) {}

    // The connection handle for `host`:`port` on `session`.
    HINTERNET connect(HINTERNET session, const std::wstring& host, INTERNET_PORT port) {
        if (!server || session != server_session || host != server_host || port != server_port) {
            server.reset(WinHttpConnect(session, host.c_str(), port, 0));
            server_session = session;
            server_host = host;
            server_port = port;
        }
        return server.get();
    }
};

Connection::Connection(std::shared_ptr<SessionCache> sessions)
    : handle_(std::make_unique<Handle>(std::move(sessions))) {}
Connection::~Connection() = default;

std::expected<long, TransportError> send(Connection& connection, const Request& request,
                                         Receiver& receiver, const TransportOptions& options) {
    Connection::Handle& handle = *connection.handle_;
    const auto url = platform::to_wide(request.url, "WinHttpCrackUrl");
    if (!url) {
        return std::unexpected(
            failure(Failure::construction, url.error().call, static_cast<DWORD>(url.error().code)));
    }
    const auto target = split_url(*url);
    if (!target) {
        return std::unexpected(failure(Failure::construction, "WinHttpCrackUrl"));
    }
    const auto route = route_for(handle.shared.proxies, *target);
    if (!route) {
        return std::unexpected(route.error());
    }
    const auto session = handle.shared.session(*route);
    if (!session) {
        return std::unexpected(session.error());
    }
    // A certificate names the host, and a proxy resolves the name itself; only a plain direct
    // request may go to the loopback address in its place.
    const bool by_address = is_local_name(target->host) && !target->secure && !route->proxy;
    const HINTERNET server =
        handle.connect(*session, by_address ? L"127.0.0.1" : target->host, target->port);
    Exchange exchange;
    if (server == nullptr) {
        return std::unexpected(failure_before_head("WinHttpConnect", exchange));
    }
    // The path is already percent-encoded and signed as it stands: WinHTTP must neither escape
    // nor canonicalise it, or the request is signed for one path and sent for another.
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (target->secure ? WINHTTP_FLAG_SECURE : 0);
    const std::wstring method(request.method.begin(), request.method.end());
    Internet http_request(WinHttpOpenRequest(server, method.c_str(), target->path_and_query.c_str(),
                                             nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!http_request) {
        return std::unexpected(failure_before_head("WinHttpOpenRequest", exchange));
    }
    const HINTERNET raw = http_request.get();

    set_request_options(raw, options);
    const auto& proxy = route->proxy;
    if (proxy && !proxy->user.empty() &&
        (!set_text_option(raw, WINHTTP_OPTION_PROXY_USERNAME, proxy->user) ||
         !set_text_option(raw, WINHTTP_OPTION_PROXY_PASSWORD, proxy->password))) {
        return std::unexpected(failure(Failure::construction, "WinHttpSetOption(PROXY_USERNAME)"));
    }
    if (WinHttpSetStatusCallback(raw, on_status,
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                     WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return std::unexpected(failure(Failure::construction, "WinHttpSetStatusCallback"));
    }
    if (target->secure && options.extra_authorities) {
        // Only an authority unknown to the system is left to the check of our own; WinHTTP still
        // refuses an expired or misnamed certificate itself.
        DWORD unknown_authority = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (!WinHttpSetOption(raw, WINHTTP_OPTION_SECURITY_FLAGS, &unknown_authority,
                              sizeof unknown_authority)) {
            return std::unexpected(failure(Failure::construction, "WinHttpSetOption(SECURITY_FLAGS)"));
        }
        exchange.extra_authorities = options.extra_authorities.get();
        exchange.host = target->host;
    }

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

    DWORD status = 0;
    for (bool challenged = false;; challenged = true) {
        // WinHTTP only reads the body; its parameter is not const.
        void* body = request.body.empty() ? WINHTTP_NO_REQUEST_DATA
                                          : const_cast<char*>(request.body.data());
        const auto body_size = static_cast<DWORD>(request.body.size());
        const bool sent = WinHttpSendRequest(raw, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body,
                                             body_size, body_size,
                                             reinterpret_cast<DWORD_PTR>(&exchange));
        if (exchange.refusal) {
            // The callback closed the request.
            static_cast<void>(http_request.release());
            return std::unexpected(failure_before_head("WinHttpSendRequest", exchange));
        }
        if (!sent) {
            return std::unexpected(failure_before_head("WinHttpSendRequest", exchange));
        }
        if (!WinHttpReceiveResponse(raw, nullptr)) {
            return std::unexpected(failure_before_head("WinHttpReceiveResponse", exchange));
        }
        DWORD status_size = sizeof status;
        if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                                 WINHTTP_NO_HEADER_INDEX)) {
            return std::unexpected(failure(Failure::dispatch, "WinHttpQueryHeaders"));
        }
        if (status != HTTP_STATUS_PROXY_AUTH_REQ || challenged ||
            !answer_proxy_challenge(raw, proxy)) {
            break;
        }
    }
    // Only a proxy asks for its own authentication; and over TLS, an answer that did not come
    // from the server is the proxy's refusal of the tunnel.
    if (status == HTTP_STATUS_PROXY_AUTH_REQ ||
        (target->secure && status >= 400 && !came_from_server(raw))) {
        return std::unexpected(TransportError{
            Failure::refused,
            fmt::format(fmt::runtime(target->secure ? messages::kTunnelRefused
                                                    : messages::kProxyRefused),
                        status)});
    }
    const ResponseHead head = response_head(raw, status);
    if (!receiver.on_head(head)) {
        return std::unexpected(TransportError{Failure::stopped, "stopped by the receiver"});
    }

    // The Content-Length of an answer to HEAD is that of the body a GET would have.
    if (request.method == "HEAD") {
        return static_cast<long>(status);
    }
    if (auto body = read_body(raw, head.content_length, receiver); !body) {
        return std::unexpected(std::move(body.error()));
    }
    return static_cast<long>(status);
}

}  // namespace vexlora::storage::http
