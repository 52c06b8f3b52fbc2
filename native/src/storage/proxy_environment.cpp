#include "storage/proxy_environment.h"

#include <algorithm>
#include <charconv>

#include "platform/environment.h"

namespace vexlora::storage::proxy {

namespace {

std::optional<std::string> first_set(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto value = platform::environment_variable(name); value && !value->empty()) {
            return value;
        }
    }
    return std::nullopt;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(), lower);
    return result;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether an entry of no_proxy covers `host`: the same name, or a domain the host lies in.
bool covers(std::string_view entry, std::string_view host) {
    if (entry.starts_with('.')) {
        entry.remove_prefix(1);
    }
    if (entry.empty()) {
        return false;
    }
    return host == entry ||
           (host.size() > entry.size() && host.ends_with(entry) &&
            host[host.size() - entry.size() - 1] == '.');
}

bool bypassed(std::string_view no_proxy, std::string_view host) {
    std::string name = lowered(host);
    if (name.starts_with('[') && name.ends_with(']')) {
        name = name.substr(1, name.size() - 2);
    }
    while (!no_proxy.empty()) {
        const auto comma = no_proxy.find(',');
        const std::string entry = lowered(trimmed(no_proxy.substr(0, comma)));
        if (entry == "*" || covers(entry, name)) {
            return true;
        }
        no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    }
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decoded(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            result += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

// [http://][user[:password]@]host[:port][/]
std::expected<Server, std::string> parse(std::string_view url) {
    if (const auto separator = url.find("://"); separator != std::string_view::npos) {
        if (lowered(url.substr(0, separator)) != "http") {
            return std::unexpected("unsupported proxy scheme \"" +
                                   std::string(url.substr(0, separator)) + "\"");
        }
        url.remove_prefix(separator + 3);
    }
    url = url.substr(0, url.find('/'));
    Server server;
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        const std::string_view user_information = url.substr(0, at);
        const auto colon = user_information.find(':');
        server.user = percent_decoded(user_information.substr(0, colon));
        if (colon != std::string_view::npos) {
            server.password = percent_decoded(user_information.substr(colon + 1));
        }
        url.remove_prefix(at + 1);
    }
    const auto host_end = url.starts_with('[') ? url.find(']') + 1 : url.rfind(':');
    server.host = std::string(url.substr(0, host_end));
    if (host_end != std::string_view::npos && host_end < url.size()) {
        const std::string_view port = url.substr(host_end + 1);
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), server.port);
        if (url[host_end] != ':' || error != std::errc() || end != port.data() + port.size() ||
            server.port <= 0 || server.port > 65535) {
            return std::unexpected("bad proxy port \"" + std::string(port) + "\"");
        }
    }
    if (server.host.empty() || server.host == "[]") {
        return std::unexpected("proxy URL without a host");
    }
    return server;
}

}  // namespace

Variables read_variables() {
    return {first_set({"http_proxy"}), first_set({"https_proxy", "HTTPS_PROXY"}),
            first_set({"all_proxy", "ALL_PROXY"}),
            first_set({"no_proxy", "NO_PROXY"}).value_or("")};
}

std::expected<std::optional<Server>, std::string> server_for(const Variables& variables,
                                                             std::string_view scheme,
                                                             std::string_view host) {
    const std::string lowered_scheme = lowered(scheme);
    const auto& named = lowered_scheme == "https"  ? variables.https
                        : lowered_scheme == "http" ? variables.http
                                                   : std::optional<std::string>();
    const auto& url = named ? named : variables.all;
    if (!url || bypassed(variables.no_proxy, host)) {
        return std::nullopt;
    }
    auto server = parse(*url);
    if (!server) {
        return std::unexpected(server.error());
    }
    return std::optional<Server>(std::move(*server));
}

}  // namespace vexlora::storage::proxy
