#include "desktop/app_entry.h"

namespace vexlora::desktop {

std::expected<void, platform::SystemError> register_app(const AppEntry&) {
    return {};
}

std::expected<bool, platform::SystemError> unregister_app(const std::string&) {
    return false;
}

}  // namespace vexlora::desktop
