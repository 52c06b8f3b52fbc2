#include "app/context_thread.h"

#include <pthread.h>

#include <fmt/format.h>

#include "platform/system_error.h"

namespace vexlora::app {
namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

void* build(void* data) {
    pthread_setname_np(pthread_self(), "shell-context");
    *static_cast<std::expected<shell::Context, std::string>*>(data) = shell::generate_context();
    return nullptr;
}

}  // namespace

std::expected<shell::Context, std::string> build_context_on_thread() {
    std::expected<shell::Context, std::string> context = std::unexpected(std::string{});
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread{};
    if (error == 0) {
        error = pthread_create(&thread, &attributes, build, &context);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}",
                                           platform::system_error_text(error)));
    }
    pthread_join(thread, nullptr);
    if (!context) {
        return std::unexpected(
            fmt::format("creating the generated shell context failed: {}", context.error()));
    }
    return context;
}

}  // namespace vexlora::app
