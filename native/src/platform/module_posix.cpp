#include "platform/module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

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

std::expected<void, SystemError> write_image(const std::string& path,
                                             std::span<const unsigned char> image) {
    auto file = OutputFile::create(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    return file->write_all({reinterpret_cast<const char*>(image.data()), image.size()});
}

std::string load_failure(const char* name, std::string_view reason) {
    return fmt::format("cannot load the {} module: {}", name, reason);
}

}  // namespace

std::expected<void*, std::string> load_module_image(std::span<const unsigned char> image,
                                                    const char* name, const char* symbol) {
    auto descriptor = memory_file(name);
    if (!descriptor) {
        return std::unexpected(load_failure(name, descriptor.error().text()));
    }
    const std::string path = fmt::format("/proc/self/fd/{}", *descriptor);
    if (auto written = write_image(path, image); !written) {
        ::close(*descriptor);
        return std::unexpected(load_failure(name, written.error().text()));
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        ::close(*descriptor);
        return std::unexpected(load_failure(name, dlerror()));
    }
    // The loader knows modules by path: a closed descriptor's number, reused for the next module,
    // would make it hand back this one. So the descriptor stays open as long as the module.
    void* address = dlsym(module, symbol);
    if (address == nullptr) {
        return std::unexpected(load_failure(name, fmt::format("no symbol {}", symbol)));
    }
    return address;
}

}  // namespace vexlora::platform
