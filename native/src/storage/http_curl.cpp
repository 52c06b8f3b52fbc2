#include "storage/http.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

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

Failure classify(CURLcode code, const Transfer& transfer) {
    if (transfer.stopped) {
        return Failure::stopped;
    }
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return Failure::construction;
        case CURLE_OPERATION_TIMEDOUT:
            return transfer.head_seen ? Failure::body_broken : Failure::timeout;
        default:
            return transfer.head_seen ? Failure::body_broken : Failure::dispatch;
    }
}

}  // namespace

// A connection is one easy handle reused for all its requests: the handle's own connection cache
// keeps the connection alive between requests without any locking.
struct Connection::Handle {
    CURL* easy;
    Handle() : easy((initialise_curl_once(), curl_easy_init())) {}
    ~Handle() { curl_easy_cleanup(easy); }
};

Connection::Connection() : handle_(std::make_unique<Handle>()) {}
Connection::~Connection() = default;

std::expected<long, TransportError> get(Connection& connection, const Request& request,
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

    Transfer transfer{handle, receiver, {}};
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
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

    const CURLcode code = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        return std::unexpected(TransportError{classify(code, transfer), std::move(detail)});
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace vexlora::storage::http
