#include "test_certificates.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

namespace vexlora::testing {

namespace {

void openssl(std::vector<std::string> arguments, const std::filesystem::path& folder) {
    arguments.insert(arguments.begin(), "openssl");
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) == 0) {
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        std::fprintf(stderr, "test certificates: openssl %s failed\n", arguments[1].c_str());
        std::abort();
    }
}

void make_authority(const std::string& name, const std::filesystem::path& folder) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj",
             "/CN=Vexlora test " + name},
            folder);
}

// Signs the shared server key's request for `names` with `authority`, valid for `days` (a
// negative count ends the validity before it starts).
void sign(const std::string& out, const std::string& authority, const std::string& names,
          const std::string& days, int serial, const std::filesystem::path& folder) {
    std::ofstream(folder / (out + ".ext")) << "subjectAltName=" << names << "\n";
    openssl({"x509", "-req", "-in", "server.csr", "-CA", authority + ".pem", "-CAkey",
             authority + ".key", "-set_serial", std::to_string(serial), "-days", days, "-extfile",
             out + ".ext", "-out", out + ".pem"},
            folder);
}

}  // namespace

TestCertificates::TestCertificates() {
    const auto& folder = folder_.path();
    make_authority("authority", folder);
    make_authority("stranger", folder);
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "server.key", "-out", "server.csr", "-subj", "/CN=s3.localhost"},
            folder);
    const std::string names = "DNS:s3.localhost,DNS:*.s3.localhost";
    sign("server", "authority", names, "2", 1, folder);
    sign("other-host", "authority", "DNS:other.example", "2", 2, folder);
    sign("expired", "authority", names, "-1", 3, folder);
    sign("untrusted", "stranger", names, "2", 4, folder);
}

}  // namespace vexlora::testing
