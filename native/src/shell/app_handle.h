#pragma once

#include <string_view>

namespace vexlora::shell {

// The running application as commands see it: the shell hands it to them, the page never does.
// Implementations are safe to use from any thread.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends `event` with a JSON payload to every listener of the page, in the order of the calls.
    // Returns false when the event cannot be delivered (for example the window is gone).
    virtual bool emit(std::string_view event, std::string_view json_payload) = 0;

    // Asks the event loop to end the application with `exit_code` and returns at once.
    virtual void request_exit(int exit_code) = 0;
};

}  // namespace vexlora::shell
