/*
 * Delivers exactly one answer per call: the first resolve or reject wins, and destruction without
 * either rejects.
 */
#include "shell/shell.h"

#include <utility>

namespace vexlora::shell {

Responder::Responder(std::function<void(CallResult)> deliver) : deliver_(std::move(deliver)) {}

Responder::~Responder() {
    if (deliver_) {
        reject("the command ended without an answer");
    }
}

void Responder::resolve(nlohmann::json value) {
    // Emptying the member before the call makes any later or nested answer do nothing.
    if (auto deliver = std::exchange(deliver_, nullptr)) {
        deliver(std::move(value));
    }
}

void Responder::reject(std::string error) {
    if (auto deliver = std::exchange(deliver_, nullptr)) {
        deliver(std::unexpected(std::move(error)));
    }
}

}  // namespace vexlora::shell
