#include "test_certificates.h"

#include "s3_test_server_channel.h"
#include "test_factory_windows.h"
#include "test_files.h"

namespace vexlora::testing {

// The factory makes the files with the host's openssl and removes them when it ends.
TestCertificates::TestCertificates() {
    const auto made = factory_post("/certificates", "");
    if (made.is_discarded() || !made.value("ok", false)) {
        fail_test_server("the factory made no certificates: " + made.dump());
    }
    folder_ = from_factory_path(made.at("folder").get<std::string>());
}

TestCertificates::~TestCertificates() = default;

std::string TestCertificates::file(const char* name) const {
    return folder_ + "\\" + name;
}

}  // namespace vexlora::testing
