#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/system_error.h"

namespace vexlora::platform {

// A program to start. The new process inherits the caller's working directory, environment and
// standard streams; it starts with no blocked signals and every signal at its default action.
struct SpawnOptions {
    // The executable's path, used as given: never searched for in PATH, never run by a shell.
    std::string program;
    // The complete argument vector, first element included.
    std::vector<std::string> arguments;
};

using ProcessId = int;

// Starts a process that runs on by itself: the caller never waits for it, it outlives the caller,
// and it is reaped when it ends so that it leaves no zombie behind. Fails with the reason the
// program could not be started (ENOENT, EACCES, ENOEXEC, ...), or EINVAL when the program or an
// argument contains a NUL character; no process exists then.
[[nodiscard]] std::expected<ProcessId, SystemError> spawn_detached(const SpawnOptions& options);

}  // namespace vexlora::platform
