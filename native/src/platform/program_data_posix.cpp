#include "platform/program_data.h"

#include "platform/environment.h"
#include "platform/paths.h"

namespace vexlora::platform {

std::optional<std::string> program_data_folder() {
    return std::nullopt;
}

std::optional<std::string> user_state_folder() {
    // The XDG base directories take absolute paths only.
    if (auto state = environment_variable("XDG_STATE_HOME"); state && state->starts_with('/')) {
        return join_path(*state, "vexlora-installer");
    }
    if (auto home = environment_variable("HOME"); home && home->starts_with('/')) {
        return join_path(*home, ".local/state/vexlora-installer");
    }
    return std::nullopt;
}

}  // namespace vexlora::platform
