#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The proxy settings of the environment, read the way libcurl reads them, for transports that do
// not read them themselves.
namespace vexlora::storage::proxy {

// The variables as set; an empty one counts as unset.
struct Variables {
    std::optional<std::string> http;   // http_proxy (lower case only: HTTP_PROXY may come from a
                                       // web server's request headers)
    std::optional<std::string> https;  // https_proxy, else HTTPS_PROXY
    std::optional<std::string> all;    // all_proxy, else ALL_PROXY
    std::string no_proxy;              // no_proxy, else NO_PROXY

    // Whether any proxy is named at all; without one the system's own settings apply.
    [[nodiscard]] bool any() const { return http || https || all; }
};

[[nodiscard]] Variables read_variables();

struct Server {
    std::string host;  // a name, an IPv4 address, or an IPv6 address in brackets
    int port = 1080;
    std::string user;  // from the URL's user information, percent-decoding undone
    std::string password;
};

// The proxy for a request to `scheme`://`host`, or nothing when it goes direct: the scheme's
// variable, else all_proxy, unless no_proxy names the host (or one of its parent domains) or is
// "*". Fails with the reason on a proxy URL that cannot be used (a scheme other than http, no
// host, a bad port).
[[nodiscard]] std::expected<std::optional<Server>, std::string> server_for(
    const Variables& variables, std::string_view scheme, std::string_view host);

}  // namespace vexlora::storage::proxy
