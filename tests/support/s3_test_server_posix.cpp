#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "s3_test_server_channel.h"
#include "test_certificates.h"

extern char** environ;

namespace vexlora::testing {

namespace {

// A child process that reads commands on its standard input and answers on its standard output.
class ChildProcessChannel final : public ServerChannel {
  public:
    explicit ChildProcessChannel(const TestCertificates* tls) {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
            fail_test_server("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);

        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
        environment.emplace_back(std::string("S3_TEST_ACCESS_KEY_ID=") +
                                 S3TestServer::kAccessKeyId);
        environment.emplace_back(std::string("S3_TEST_SECRET_ACCESS_KEY=") +
                                 S3TestServer::kSecretAccessKey);
        environment.emplace_back("NODE_NO_WARNINGS=1");
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        std::vector<std::string> arguments = {"node", "--openssl-legacy-provider",
                                              "tests/s3/server.js"};
        if (tls != nullptr) {
            arguments.insert(arguments.end(), {"--key", tls->key(), "--cert", tls->certificate(),
                                               "--ca", tls->authority()});
        }
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int spawned =
            posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        if (spawned != 0) {
            fail_test_server("cannot start node");
        }
        to_server_ = fdopen(input[1], "w");
        from_server_ = fdopen(output[0], "r");
    }

    // Closing its standard input stops the server.
    ~ChildProcessChannel() override {
        std::fclose(to_server_);
        int status = 0;
        waitpid(pid_, &status, 0);
        std::fclose(from_server_);
    }

    nlohmann::json ready() override { return nlohmann::json::parse(read_line(), nullptr, false); }

    nlohmann::json send(const nlohmann::json& command) override {
        const std::string json = command.dump();
        std::fputs(json.c_str(), to_server_);
        std::fputc('\n', to_server_);
        std::fflush(to_server_);
        return nlohmann::json::parse(read_line(), nullptr, false);
    }

  private:
    std::string read_line() {
        std::string line;
        for (int c = std::fgetc(from_server_); c != EOF && c != '\n';
             c = std::fgetc(from_server_)) {
            line += static_cast<char>(c);
        }
        return line;
    }

    pid_t pid_ = -1;
    std::FILE* to_server_ = nullptr;
    std::FILE* from_server_ = nullptr;
};

}  // namespace

std::string server_path(const std::string& path) {
    return path;
}

std::unique_ptr<ServerChannel> start_test_server(const TestCertificates* tls) {
    return std::make_unique<ChildProcessChannel>(tls);
}

}  // namespace vexlora::testing
