#include "test_certificates.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "test_files.h"

extern char** environ;

namespace vexlora::testing {

TestCertificates::TestCertificates()
    : owned_(std::make_unique<TempFolder>()), folder_(owned_->path().string()) {
    std::string script = "tests/support/make_test_certificates.sh";
    char* argv[] = {script.data(), folder_.data(), nullptr};
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv, environ) == 0) {
        waitpid(pid, &status, 0);
    }
    if (status != 0) {
        std::fprintf(stderr, "test certificates: %s failed\n", script.c_str());
        std::abort();
    }
}

TestCertificates::~TestCertificates() = default;

std::string TestCertificates::file(const char* name) const {
    return folder_ + "/" + name;
}

}  // namespace vexlora::testing
