/*
 * Words the message shown when the window cannot start because of the web view runtime. The failed
 * step selects a phrase, which is combined with the error code and the download address.
 */
#include "shell/backend_windows.h"

#include <cstdint>

#include <fmt/format.h>

#include "shell/messages.h"

namespace vexlora::shell::detail::windows {
namespace {

std::string_view what_failed(RuntimeFailure::Step step) {
    switch (step) {
    case RuntimeFailure::Step::data_folder:
        return messages::kWebViewDataFolderFailed;
    case RuntimeFailure::Step::not_found:
        return messages::kWebViewRuntimeNotFound;
    case RuntimeFailure::Step::unusable:
        return messages::kWebViewRuntimeUnusable;
    case RuntimeFailure::Step::no_answer:
        return messages::kWebViewRuntimeSilent;
    // These steps have no phrase of their own and share the general one after the switch.
    case RuntimeFailure::Step::load_failed:
    case RuntimeFailure::Step::entry_missing:
    case RuntimeFailure::Step::call_failed:
        break;
    }
    return messages::kWebViewRuntimeFailed;
}

}  // namespace

StartFailure runtime_start_failure(const RuntimeFailure& failure) {
    // The code is printed as unsigned, so -1 would appear as 4294967295. The address is returned
    // twice: inside the text and as a separate field.
    return {fmt::format(fmt::runtime(messages::kWindowCannotStart), what_failed(failure.step),
                        static_cast<std::uint32_t>(failure.code),
                        messages::kWebViewRuntimeDownloadUrl),
            std::string(messages::kWebViewRuntimeDownloadUrl)};
}

}  // namespace vexlora::shell::detail::windows
