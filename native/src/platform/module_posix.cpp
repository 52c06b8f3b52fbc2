#include "platform/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/file_system.h"

namespace vexlora::platform {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A file in memory: the loader needs a path, and a file on disk could be swapped by someone else
// between writing and loading.
std::expected<int, SystemError> memory_file(const char* name) {
    // Kernels that may forbid running memory files want the permission asked for; older ones
    // know no such flag and refuse it.
    int descriptor = memfd_create(name, MFD_CLOEXEC | MFD_EXEC);
    if (descriptor < 0 && errno == EINVAL) {
        descriptor = memfd_create(name, MFD_CLOEXEC);
    }
    if (descriptor < 0) {
        return std::unexpected(last_system_error("memfd_create"));
    }
    return descriptor;
}

// A file of the user's own in `folder` that no one can open by name: it is created exclusively
// and unlinked at once.
std::expected<int, SystemError> unnamed_file(const std::string& folder, const char* name) {
    std::string path = fmt::format("{}/{}-module-XXXXXX", folder, name);
    const int descriptor = mkostemp(path.data(), O_CLOEXEC);
    if (descriptor < 0) {
        return std::unexpected(last_system_error("mkostemp"));
    }
    ::unlink(path.c_str());
    return descriptor;
}

// Where the module may go when memory files may not hold code: the user's private run-time
// folder first, as temporary folders are sometimes mounted without the right to run code.
std::vector<std::string> temporary_folders() {
    std::vector<std::string> folders;
    if (auto runtime = environment_variable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        folders.push_back(std::move(*runtime));
    }
    auto temporary = environment_variable("TMPDIR");
    folders.push_back(temporary && !temporary->empty() ? std::move(*temporary) : "/tmp");
    return folders;
}

std::expected<void, SystemError> write_image(const std::string& path,
                                             std::span<const unsigned char> image) {
    auto file = OutputFile::create(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    return file->write_all({reinterpret_cast<const char*>(image.data()), image.size()});
}

// Writes the image into the empty file `descriptor` and loads it from there.
std::expected<void*, std::string> load_from(int descriptor, std::span<const unsigned char> image) {
    // Named by the process number rather than "self": debuggers and profilers read the path from
    // the loader's list and open it from their own process.
    const std::string path = fmt::format("/proc/{}/fd/{}", ::getpid(), descriptor);
    if (auto written = write_image(path, image); !written) {
        ::close(descriptor);
        return std::unexpected(written.error().text());
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        ::close(descriptor);
        return std::unexpected(dlerror());
    }
    // The loader knows modules by path: a closed descriptor's number, reused for the next module,
    // would make it hand back this one. So the descriptor stays open as long as the module.
    return module;
}

std::string load_failure(const char* name, std::string_view reason) {
    return fmt::format("cannot load the {} module: {}", name, reason);
}

}  // namespace

std::expected<void*, std::string> load_module_image(std::span<const unsigned char> image,
                                                    const char* name, const char* symbol) {
    std::string failures;
    const auto attempt = [&](std::string_view where,
                             std::expected<int, SystemError> file) -> void* {
        std::expected<void*, std::string> module =
            file ? load_from(*file, image) : std::unexpected(file.error().text());
        if (!module) {
            failures +=
                fmt::format("{}{}: {}", failures.empty() ? "" : "; ", where, module.error());
        }
        return module.value_or(nullptr);
    };
    void* module = attempt("in memory", memory_file(name));
    // Some systems refuse to run code from memory files (vm.memfd_noexec=2, security policies).
    for (const auto& folder : temporary_folders()) {
        if (module != nullptr) {
            break;
        }
        module = attempt(folder, unnamed_file(folder, name));
    }
    if (module == nullptr) {
        return std::unexpected(load_failure(name, failures));
    }
    void* address = dlsym(module, symbol);
    if (address == nullptr) {
        return std::unexpected(load_failure(name, fmt::format("no symbol {}", symbol)));
    }
    return address;
}

}  // namespace vexlora::platform
