#include "app/context_thread.h"

#include <windows.h>
#include <process.h>

#include <fmt/format.h>

#include "platform/system_error.h"

namespace vexlora::app {
namespace {

constexpr unsigned context_stack_size = 8 * 1024 * 1024;

unsigned __stdcall build(void* data) {
    *static_cast<std::expected<shell::Context, std::string>*>(data) = shell::generate_context();
    return 0;
}

}  // namespace

std::expected<shell::Context, std::string> build_context_on_thread() {
    std::expected<shell::Context, std::string> context = std::unexpected(std::string{});
    const auto thread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, context_stack_size, build, &context, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (thread == nullptr) {
        return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}",
                                           platform::system_error_text(static_cast<int>(_doserrno))));
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    if (!context) {
        return std::unexpected(
            fmt::format("creating the generated shell context failed: {}", context.error()));
    }
    return context;
}

}  // namespace vexlora::app
