#include "tinyproxy.h"

#include "s3_test_server_channel.h"
#include "test_factory_windows.h"

namespace vexlora::testing {

struct Tinyproxy::Process {
    std::string id;  // the factory's
};

Tinyproxy::Tinyproxy(const std::string& config) : process_(std::make_unique<Process>()) {
    const auto started = factory_post("/proxies", nlohmann::json{{"config", config}}.dump());
    if (started.is_discarded() || !started.value("ok", false)) {
        fail_test_server("the factory started no tinyproxy: " + started.dump());
    }
    process_->id = started.at("id").get<std::string>();
    port_ = started.at("port").get<int>();
}

Tinyproxy::~Tinyproxy() {
    static_cast<void>(factory_post("/proxies/" + process_->id + "/stop", ""));
}

std::vector<std::string> Tinyproxy::requests() const {
    return factory_post("/proxies/" + process_->id, "")
        .value("requests", std::vector<std::string>());
}

}  // namespace vexlora::testing
