#include "s3_test_server.h"

#include <cstdio>
#include <cstdlib>

#include "s3_test_server_channel.h"
#include "test_certificates.h"

namespace vexlora::testing {

std::string pattern_bytes(std::uint32_t seed, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((seed * 131 + i * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

void fail_test_server(const std::string& why) {
    std::fprintf(stderr, "S3 test server: %s\n", why.c_str());
    std::abort();
}

S3TestServer::S3TestServer(const TestCertificates* tls)
    : tls_(tls), channel_(start_test_server(tls)) {
    const auto ready = channel_->ready();
    if (ready.is_discarded() || !ready.value("ready", false)) {
        fail_test_server("did not start");
    }
    port_ = ready.at("port").get<int>();
    endpoint_ = ready.at("endpoint").get<std::string>();
    proxy_endpoint_ = ready.at("proxyEndpoint").get<std::string>();
}

S3TestServer::~S3TestServer() = default;

nlohmann::json S3TestServer::command(const nlohmann::json& request) {
    const auto answer = channel_->send(request);
    if (answer.is_discarded() || !answer.value("ok", false)) {
        fail_test_server("command failed: " + request.dump().substr(0, 200) + " -> " +
                         answer.dump());
    }
    return answer;
}

void S3TestServer::put(const std::vector<TestObject>& objects) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& object : objects) {
        nlohmann::json entry = {{"key", object.key}};
        if (object.text) {
            entry["text"] = *object.text;
        } else {
            entry["size"] = object.size;
            entry["seed"] = object.seed;
        }
        if (object.signed_with) {
            entry["signWith"] = *object.signed_with;
        }
        if (object.to_origin) {
            entry["to"] = "origin";
        }
        if (object.flip_byte) {
            entry["flipByte"] = *object.flip_byte;
        }
        list.push_back(std::move(entry));
    }
    command({{"op", "put"}, {"objects", std::move(list)}});
}

S3TestServer::Origin S3TestServer::start_origin(const TestCertificates* tls) {
    nlohmann::json request = {{"op", "origin"}};
    if (tls != nullptr) {
        request["key"] = server_path(tls->key());
        request["cert"] = server_path(tls->certificate());
    }
    const auto answer = command(request);
    return {answer.at("port").get<int>(), answer.at("tlsPort").get<int>()};
}

std::vector<std::string> S3TestServer::take_origin_log() {
    return command({{"op", "originLog"}}).at("requests").get<std::vector<std::string>>();
}

void S3TestServer::put_file(const std::string& key, const std::string& host_path) {
    command({{"op", "put"}, {"objects", {{{"key", key}, {"file", host_path}}}}});
}

void S3TestServer::set_faults(const nlohmann::json& rules) {
    command({{"op", "faults"}, {"rules", rules}});
}

void S3TestServer::start_outage(int ms) {
    command({{"op", "outage"}, {"ms", ms}});
}

int S3TestServer::start_front(const std::string& certificate, const std::string& max_version) {
    if (tls_ == nullptr) {
        fail_test_server("a front needs certificates");
    }
    nlohmann::json request = {
        {"op", "front"}, {"key", server_path(tls_->key())}, {"cert", server_path(certificate)}};
    if (!max_version.empty()) {
        request["maxVersion"] = max_version;
    }
    return command(request).at("port").get<int>();
}

nlohmann::json S3TestServer::take_stats(int front_port) {
    nlohmann::json request = {{"op", "stats"}};
    if (front_port != 0) {
        request["port"] = front_port;
    }
    return command(request).at("stats");
}

}  // namespace vexlora::testing
