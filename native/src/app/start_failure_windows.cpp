#include "app/start_failure.h"

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

#include <cstdio>

#include "app/messages.h"
#include "platform/wide_text.h"

namespace vexlora::app {

namespace {

bool has_standard_error() {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void open_in_browser(std::string_view url) {
    const auto wide = platform::to_wide(url, "ShellExecuteExW");
    if (!wide) {
        return;
    }
    // ShellExecuteExW may hand the address to a shell extension, which needs COM on this thread
    // (the window, which initialises it, never started).
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    execute.fMask = SEE_MASK_NOASYNC;
    execute.lpVerb = L"open";
    execute.lpFile = wide->c_str();
    execute.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&execute);
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
}

}  // namespace

void report_start_failure(std::string_view message, std::string_view help_url,
                          platform::RunLog& log) {
    log.write(fmt::format("{}\n", message));
    if (has_standard_error()) {
        fmt::print(stderr, "{}\n", message);
        std::fflush(stderr);
        return;
    }
    const bool offers_page = !help_url.empty();
    const std::string text = offers_page
                                 ? fmt::format("{}\n\n{}", message, messages::kOfferDownloadPage)
                                 : std::string(message);
    const auto wide_text = platform::to_wide(text, "MessageBoxW");
    const auto caption = platform::to_wide(messages::kMessageBoxCaption, "MessageBoxW");
    if (!wide_text || !caption) {
        return;
    }
    const int answer = MessageBoxW(nullptr, wide_text->c_str(), caption->c_str(),
                                   (offers_page ? MB_YESNO : MB_OK) | MB_ICONERROR);
    if (offers_page && answer == IDYES) {
        open_in_browser(help_url);
    }
}

}  // namespace vexlora::app
