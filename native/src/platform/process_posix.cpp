#include "platform/process.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

extern char** environ;

namespace vexlora::platform {

namespace {

// The started process is reaped by a detached thread that waits for that one process id.
// The alternatives were rejected because they are unsafe in a GUI program that also waits for
// its own children:
// - Ignoring SIGCHLD makes the kernel reap every child, so other code's waitpid fails with
//   ECHILD; a SIGCHLD handler replaces whatever handler the toolkit installed (there is one per
//   process) and a handler that waits for "any child" steals other code's exit statuses.
// - A double fork runs its intermediate child in a copy of a multi-threaded process, where only
//   async-signal-safe calls are allowed until exec; posix_spawn is not one of them.
// waitpid on a single pid can only reap the process we started and leaves every other child
// alone. The thread costs a small stack while the program runs; if the installer ends first, the
// program is re-parented and reaped by the system.
void* reap(void* pid) {
    while (waitpid(static_cast<pid_t>(reinterpret_cast<std::intptr_t>(pid)), nullptr, 0) == -1 &&
           errno == EINTR) {
    }
    return nullptr;
}

void start_reaper(pid_t pid) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, std::max<std::size_t>(PTHREAD_STACK_MIN, 64 * 1024));
    pthread_t thread;
    // Without a thread the process still runs; it only stays a zombie after it ends, until the
    // installer exits. That is no reason to report a started program as a failure.
    pthread_create(&thread, &attributes, reap,
                   reinterpret_cast<void*>(static_cast<std::intptr_t>(pid)));
    pthread_attr_destroy(&attributes);
}

class SpawnAttributes {
  public:
    SpawnAttributes() { error_ = posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() {
        if (error_ == 0) {
            posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // A fresh signal state: the installer's threads may block signals or ignore SIGPIPE, and
    // neither belongs to the program being started.
    int reset_signals() {
        if (error_ != 0) {
            return error_;
        }
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        if (int error = posix_spawnattr_setsigmask(&attributes_, &none); error != 0) {
            return error;
        }
        if (int error = posix_spawnattr_setsigdefault(&attributes_, &all); error != 0) {
            return error;
        }
        return posix_spawnattr_setflags(&attributes_,
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
    int error_ = 0;
};

// What the child does before it runs the program.
class SpawnActions {
  public:
    SpawnActions() { error_ = posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() {
        if (error_ == 0) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    int change_folder(const std::string& folder) {
        return error_ != 0 ? error_
                           : posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
    }
    const posix_spawn_file_actions_t* get() const { return error_ == 0 ? &actions_ : nullptr; }

  private:
    posix_spawn_file_actions_t actions_;
    int error_ = 0;
};

bool contains_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

}  // namespace

std::expected<ProcessId, SystemError> spawn_detached(const SpawnOptions& options) {
    if (contains_nul(options.program) || contains_nul(options.working_folder) ||
        std::ranges::any_of(options.arguments, contains_nul)) {
        return std::unexpected(SystemError{EINVAL, "posix_spawn"});
    }
    std::vector<char*> argv;
    argv.reserve(options.arguments.size() + 1);
    for (const auto& argument : options.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    if (int error = attributes.reset_signals(); error != 0) {
        return std::unexpected(SystemError{error, "posix_spawnattr"});
    }
    SpawnActions actions;
    std::string program = options.program;
    if (!options.working_folder.empty()) {
        // The child changes folder before it runs the program, which is found from here.
        if (!program.starts_with('/')) {
            std::error_code ignored;
            program = (std::filesystem::current_path(ignored) / program).string();
        }
        if (int error = actions.change_folder(options.working_folder); error != 0) {
            return std::unexpected(SystemError{error, "posix_spawn_file_actions"});
        }
    }
    pid_t pid = 0;
    // glibc's posix_spawn reports a failed exec (missing file, no permission, not a program) and
    // a failed change of folder as its result, so no process is left over when it fails.
    if (int error = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                argv.data(), environ);
        error != 0) {
        return std::unexpected(SystemError{error, "posix_spawn"});
    }
    start_reaper(pid);
    return pid;
}

}  // namespace vexlora::platform
