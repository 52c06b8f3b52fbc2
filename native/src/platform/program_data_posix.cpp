#include "platform/program_data.h"

namespace vexlora::platform {

std::optional<std::string> program_data_folder() {
    return std::nullopt;
}

}  // namespace vexlora::platform
