#include "platform/system_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace vexlora::platform {

std::string system_error_text(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, code);
}

std::string SystemError::text() const {
    return system_error_text(code);
}

bool SystemError::is_access_denied() const {
    return code == EACCES || code == EPERM || code == EROFS;
}

bool SystemError::is_in_use() const {
    return code == ETXTBSY || code == EBUSY;
}

bool SystemError::is_elevation_required() const {
    return false;
}

SystemError last_system_error(std::string_view call) {
    return {errno, std::string(call)};
}

}  // namespace vexlora::platform
