#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/system_error.h"

namespace vexlora::platform {

// A program to start. The new process inherits the caller's environment and standard streams,
// and its working directory unless another is given; it starts with no blocked signals and every
// signal at its default action.
struct SpawnOptions {
    // The executable's path, used as given: never searched for in PATH, never run by a shell. A
    // relative path is found from the caller's working directory.
    std::string program;
    // The complete argument vector, first element included.
    std::vector<std::string> arguments;
    // The new process's working directory; empty for the caller's.
    std::string working_folder = {};
};

using ProcessId = int;

// Starts a process that runs on by itself: the caller never waits for it, it outlives the caller,
// and it leaves nothing behind when it ends (POSIX: it is reaped, so no zombie stays). Fails with
// the reason the program could not be started, and no process exists then: ENOENT, EACCES,
// ENOEXEC, ..., or EINVAL when the program or an argument contains a NUL character; on Windows
// ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ERROR_ELEVATION_REQUIRED, ..., or
// ERROR_INVALID_NAME for a NUL. On Windows the command line holds every argument in double
// quotes, written so that the program's C runtime reads the same vector back.
[[nodiscard]] std::expected<ProcessId, SystemError> spawn_detached(const SpawnOptions& options);

}  // namespace vexlora::platform
