#include "storage/proxy_environment.h"

#include <gtest/gtest.h>

namespace {

using vexlora::storage::proxy::server_for;
using vexlora::storage::proxy::Variables;

TEST(ProxyEnvironment, ChoosesTheSchemesProxyUnlessNoProxyCoversTheHost) {
    const Variables both{"http://plain:3128", "http://secure:8080", std::nullopt,
                         " .internal.example , s3.localhost,10.0.0.7"};
    const Variables only_all{std::nullopt, std::nullopt, "all-proxy:1111", ""};
    const Variables everything_direct{std::nullopt, "http://secure:8080", std::nullopt, "*"};
    const struct {
        const char* name;
        const Variables& variables;
        const char* scheme;
        const char* host;
        std::optional<std::string> proxy;  // host:port, or nothing for a direct request
    } cases[] = {
        {"https goes to https_proxy", both, "https", "vexlorapp.s3.example", "secure:8080"},
        {"http goes to http_proxy", both, "http", "vexlorapp.s3.example", "plain:3128"},
        {"scheme in upper case", both, "HTTPS", "store.example", "secure:8080"},
        {"a domain of no_proxy covers its hosts", both, "https", "a.b.internal.example",
         std::nullopt},
        {"the domain itself", both, "https", "internal.example", std::nullopt},
        {"names are compared without case", both, "https", "Vexlorapp.S3.LocalHost", std::nullopt},
        {"a name that only ends alike is not covered", both, "https", "nots3.localhost",
         "secure:8080"},
        {"an address", both, "http", "10.0.0.7", std::nullopt},
        {"another address", both, "http", "10.0.0.70", "plain:3128"},
        {"all_proxy stands in for the scheme's", only_all, "https", "store.example",
         "all-proxy:1111"},
        {"\"*\" sends everything direct", everything_direct, "https", "store.example",
         std::nullopt},
        {"no variable for the scheme", Variables{std::nullopt, "http://secure:8080", {}, ""},
         "http", "store.example", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server = server_for(c.variables, c.scheme, c.host);
        ASSERT_TRUE(server.has_value()) << server.error();
        ASSERT_EQ(server->has_value(), c.proxy.has_value());
        if (c.proxy) {
            EXPECT_EQ((*server)->host + ":" + std::to_string((*server)->port), *c.proxy);
        }
    }
}

TEST(ProxyEnvironment, ReadsUserPasswordAndPortOfTheProxyUrl) {
    const struct {
        const char* url;
        const char* host;
        int port;
        const char* user;
        const char* password;
    } cases[] = {
        {"http://vexlora:proxy-secret@127.0.0.1:3128", "127.0.0.1", 3128, "vexlora",
         "proxy-secret"},
        {"http://us%40er:p%3Ass%25@proxy.example:8080/", "proxy.example", 8080, "us@er", "p:ss%"},
        {"proxy.example", "proxy.example", 1080, "", ""},
        {"HTTP://[::1]:3128", "[::1]", 3128, "", ""},
        {"http://user@[::1]", "[::1]", 1080, "user", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto server = server_for(Variables{std::nullopt, c.url, std::nullopt, ""}, "https",
                                       "store.example");
        ASSERT_TRUE(server.has_value() && server->has_value());
        EXPECT_EQ((*server)->host, c.host);
        EXPECT_EQ((*server)->port, c.port);
        EXPECT_EQ((*server)->user, c.user);
        EXPECT_EQ((*server)->password, c.password);
    }
}

TEST(ProxyEnvironment, RefusesProxyUrlsItCannotUse) {
    for (const char* url : {"socks5://proxy.example:1080", "https://proxy.example",
                            "http://proxy.example:port", "http://proxy.example:70000",
                            "http://:3128", "http://user:password@"}) {
        SCOPED_TRACE(url);
        const auto server =
            server_for(Variables{std::nullopt, url, std::nullopt, ""}, "https", "store.example");
        EXPECT_FALSE(server.has_value());
    }
}

}  // namespace
