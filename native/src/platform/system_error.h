#pragma once

#include <string>
#include <string_view>

namespace vexlora::platform {

// A failed operating-system call: the error code and the call that produced it.
struct SystemError {
    int code = 0;
    std::string call;

    // The system's message followed by " (os error N)", the form users are shown.
    [[nodiscard]] std::string text() const;
    // Whether the call failed for lack of rights: a file or folder the user may only read, or
    // a read-only volume.
    [[nodiscard]] bool is_access_denied() const;
    // Whether the call failed because another process holds the file: open without leave to
    // share it (Windows), or running as a program.
    [[nodiscard]] bool is_in_use() const;
    // Whether a program could not be started because it asks for administrator rights, which
    // only an elevated start gives (Windows' ERROR_ELEVATION_REQUIRED; never on POSIX).
    [[nodiscard]] bool is_elevation_required() const;
};

// The system's message for `code` followed by " (os error N)".
[[nodiscard]] std::string system_error_text(int code);

// The calling thread's last error (errno) for the named call.
[[nodiscard]] SystemError last_system_error(std::string_view call);

}  // namespace vexlora::platform
