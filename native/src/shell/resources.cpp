#include "shell/resources.h"

#include <mutex>

extern "C" void vexlora_shell_resources_register_resource(void);

namespace vexlora::shell::resources {

void register_shell_resources() {
    static std::once_flag registered;
    std::call_once(registered, [] { vexlora_shell_resources_register_resource(); });
}

}  // namespace vexlora::shell::resources
