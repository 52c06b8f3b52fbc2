#include "storage/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/system_error.h"
#include "storage/messages.h"

namespace vexlora::storage::http {

namespace {

void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

struct Transfer {
    CURL* handle;
    Receiver& receiver;
    ResponseHead head;
    bool head_seen = false;
    bool stopped = false;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response head (also after a 100 Continue): forget the previous one's fields.
        transfer.head = {};
        return line.size();
    }
    if (trim(line).empty()) {
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && !transfer.head_seen) {
            transfer.head_seen = true;
            transfer.head.status = status;
            if (!transfer.receiver.on_head(transfer.head)) {
                transfer.stopped = true;
                return 0;
            }
        }
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return line.size();
    }
    const auto name = line.substr(0, colon);
    const auto value = trim(line.substr(colon + 1));
    if (equals_ignoring_case(name, "content-length")) {
        std::uint64_t length = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), length);
        if (error == std::errc() && end == value.data() + value.size()) {
            transfer.head.content_length = length;
        }
    } else if (equals_ignoring_case(name, "content-range")) {
        transfer.head.content_range = std::string(value);
    } else {
        note_content_header(transfer.head, name, value);
    }
    return line.size();
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.receiver.on_body(std::string_view(data, size * count))) {
        transfer.stopped = true;
        return 0;
    }
    return size * count;
}

// A handshake that fails without a system error was refused by the TLS protocol itself (no
// common version, a fatal alert); one with a system error broke on the way and may pass later.
bool refused_handshake(CURL* handle) {
    long os_error = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_error);
    return os_error == 0;
}

// A proxy that turns the tunnel down itself (authentication, policy) says so with a 4xx answer;
// a 5xx answer tells of trouble beyond it that may pass.
bool refused_by_proxy(CURL* handle) {
    long connect_status = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    return connect_status >= 400 && connect_status < 500;
}

Failure classify(CURLcode code, const Transfer& transfer) {
    if (transfer.stopped) {
        return Failure::stopped;
    }
    if (transfer.head_seen) {
        return code == CURLE_OPERATION_TIMEDOUT ? Failure::body_stalled : Failure::body_broken;
    }
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return Failure::construction;
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return Failure::refused;
        case CURLE_SSL_CONNECT_ERROR:
            return refused_handshake(transfer.handle) ? Failure::refused : Failure::dispatch;
        default:
            return refused_by_proxy(transfer.handle) ? Failure::refused : Failure::dispatch;
    }
}

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string openssl_reason() {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return reason != nullptr ? reason : "unreadable certificate";
}

}  // namespace

class Authorities {
  public:
    std::vector<std::unique_ptr<X509, X509Free>> certificates;
};

std::expected<std::shared_ptr<const Authorities>, std::string> read_authorities(
    const std::string& pem_file) {
    const std::unique_ptr<std::FILE, FileClose> file(std::fopen(pem_file.c_str(), "rb"));
    if (!file) {
        return std::unexpected(platform::system_error_text(errno));
    }
    std::string pem;
    char buffer[16 * 1024];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
        pem.append(buffer, read);
    }
    if (std::ferror(file.get()) != 0) {
        return std::unexpected(platform::system_error_text(errno));
    }
    const std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    auto authorities = std::make_shared<Authorities>();
    ERR_clear_error();
    for (;;) {
        std::unique_ptr<X509, X509Free> certificate(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (certificate) {
            authorities->certificates.push_back(std::move(certificate));
            continue;
        }
        // The end of the text shows as a missing start line; anything else is a broken block.
        const unsigned long error = ERR_peek_last_error();
        if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            if (authorities->certificates.empty()) {
                return std::unexpected(messages::kNoPemCertificate);
            }
            return authorities;
        }
        return std::unexpected(openssl_reason());
    }
}

namespace {

// Adds the extra authorities to the store that curl has filled with the system's.
CURLcode add_authorities(CURL*, void* ssl_context, void* user) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    for (const auto& certificate : static_cast<const Authorities*>(user)->certificates) {
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
            ERR_clear_error();
            return CURLE_SSL_CACERT_BADFILE;
        }
    }
    return CURLE_OK;
}

}  // namespace

struct SessionCache::Handle {
    CURLSH* share;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Handle() : share((initialise_curl_once(), curl_share_init())) {
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    }
    ~Handle() { curl_share_cleanup(share); }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Handle*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Handle*>(user)->locks[data].unlock();
    }
};

SessionCache::SessionCache() : handle_(std::make_unique<Handle>()) {}
SessionCache::~SessionCache() = default;

// A connection is one easy handle reused for all its requests: the handle's own connection cache
// keeps the connection alive between requests without any locking. Only TLS sessions are shared.
struct Connection::Handle {
    std::shared_ptr<SessionCache> sessions;  // outlives the easy handle that uses it
    CURLSH* share;
    CURL* easy;
    explicit Handle(std::shared_ptr<SessionCache> shared)
        : sessions(std::move(shared)),
          share(sessions->handle_->share),
          easy((initialise_curl_once(), curl_easy_init())) {}
    ~Handle() { curl_easy_cleanup(easy); }
};

Connection::Connection(std::shared_ptr<SessionCache> sessions)
    : handle_(std::make_unique<Handle>(std::move(sessions))) {}
Connection::~Connection() = default;

std::expected<long, TransportError> send(Connection& connection, const Request& request,
                                         Receiver& receiver, const TransportOptions& options) {
    CURL* handle = connection.handle_->easy;
    if (handle == nullptr) {
        return std::unexpected(TransportError{Failure::construction, "curl_easy_init failed"});
    }
    curl_easy_reset(handle);

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* extended = curl_slist_append(headers.list, line.c_str());
        if (extended == nullptr) {
            return std::unexpected(TransportError{Failure::construction, "out of memory"});
        }
        headers.list = extended;
    }
    // A body goes at once: waiting for "100 Continue" costs a round trip per upload.
    if (!request.body.empty()) {
        curl_slist* extended = curl_slist_append(headers.list, "Expect:");
        if (extended == nullptr) {
            return std::unexpected(TransportError{Failure::construction, "out of memory"});
        }
        headers.list = extended;
    }

    Transfer transfer{handle, receiver, {}};
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "PUT" || request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    // The path goes out exactly as it was signed: a key may hold "." or ".." segments.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>((options.idle_timeout.count() + 999) / 1000));
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 128L * 1024L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_SHARE, connection.handle_->share);
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (options.extra_authorities) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, add_authorities);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, options.extra_authorities.get());
    }

    const CURLcode code = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        return std::unexpected(TransportError{classify(code, transfer), std::move(detail)});
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Only a proxy asks for its own authentication (a tunnel's refusal failed above already).
    if (status == 407) {
        return std::unexpected(TransportError{
            Failure::refused, fmt::format(fmt::runtime(messages::kProxyRefused), status)});
    }
    return status;
}

}  // namespace vexlora::storage::http
