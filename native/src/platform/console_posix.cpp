#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

namespace vexlora::platform {

// A program here always gets its standard streams, and terminals take UTF-8 as it comes.
void prepare_console() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return {argv, argv + argc};
}

bool is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

// fopencookie calls the function in the writing thread; nothing else is needed.
struct CallbackStream::Forwarder {};

CallbackStream::CallbackStream(std::function<void(std::string_view)> write)
    : write_(std::move(write)) {
    cookie_io_functions_t functions{};
    functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        static_cast<CallbackStream*>(cookie)->write_(std::string_view(data, size));
        return static_cast<ssize_t>(size);
    };
    stream_ = fopencookie(this, "w", functions);
    std::setvbuf(stream_, nullptr, _IOLBF, 0);
}

CallbackStream::~CallbackStream() {
    std::fclose(stream_);
}

}  // namespace vexlora::platform
