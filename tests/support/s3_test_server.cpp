#include "s3_test_server.h"

#include "test_certificates.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace vexlora::testing {

std::string pattern_bytes(std::uint32_t seed, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((seed * 131 + i * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "S3 test server: %s\n", why.c_str());
    std::abort();
}

}  // namespace

S3TestServer::S3TestServer(const TestCertificates* tls) : tls_(tls) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        fail("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.emplace_back(std::string("S3_TEST_ACCESS_KEY_ID=") + kAccessKeyId);
    environment.emplace_back(std::string("S3_TEST_SECRET_ACCESS_KEY=") + kSecretAccessKey);
    environment.emplace_back("NODE_NO_WARNINGS=1");
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> arguments = {"node", "--openssl-legacy-provider",
                                          "tests/s3/server.js"};
    if (tls_ != nullptr) {
        arguments.insert(arguments.end(), {"--key", tls_->key(), "--cert", tls_->certificate(),
                                           "--ca", tls_->authority()});
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    if (spawned != 0) {
        fail("cannot start node");
    }
    to_server_ = fdopen(input[1], "w");
    from_server_ = fdopen(output[0], "r");

    const auto ready = nlohmann::json::parse(read_line(), nullptr, false);
    if (ready.is_discarded() || !ready.value("ready", false)) {
        fail("did not start");
    }
    port_ = ready.at("port").get<int>();
    endpoint_ = ready.at("endpoint").get<std::string>();
    proxy_endpoint_ = ready.at("proxyEndpoint").get<std::string>();
}

S3TestServer::~S3TestServer() {
    if (to_server_ != nullptr) {
        std::fclose(to_server_);
    }
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (from_server_ != nullptr) {
        std::fclose(from_server_);
    }
}

std::string S3TestServer::read_line() {
    std::string line;
    for (int c = std::fgetc(from_server_); c != EOF && c != '\n'; c = std::fgetc(from_server_)) {
        line += static_cast<char>(c);
    }
    return line;
}

nlohmann::json S3TestServer::command(const nlohmann::json& request) {
    const std::string json = request.dump();
    std::fputs(json.c_str(), to_server_);
    std::fputc('\n', to_server_);
    std::fflush(to_server_);
    const auto answer = nlohmann::json::parse(read_line(), nullptr, false);
    if (answer.is_discarded() || !answer.value("ok", false)) {
        fail("command failed: " + json.substr(0, 200) + " -> " + answer.dump());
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
        list.push_back(std::move(entry));
    }
    command({{"op", "put"}, {"objects", std::move(list)}});
}

void S3TestServer::set_faults(const nlohmann::json& rules) {
    command({{"op", "faults"}, {"rules", rules}});
}

int S3TestServer::start_front(const std::string& certificate, const std::string& max_version) {
    if (tls_ == nullptr) {
        fail("a front needs certificates");
    }
    nlohmann::json request = {{"op", "front"}, {"key", tls_->key()}, {"cert", certificate}};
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
