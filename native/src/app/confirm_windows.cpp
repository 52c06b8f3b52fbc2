#include "app/confirm.h"

#include <windows.h>

#include <fmt/format.h>

#include "app/messages.h"
#include "platform/wide_text.h"

namespace vexlora::app {

Answer ask_to_uninstall(const std::string& folder) {
    const auto text =
        platform::to_wide(fmt::format(fmt::runtime(messages::kUninstallQuestion), folder), "");
    const auto caption = platform::to_wide(messages::kMessageBoxCaption, "");
    if (!text || !caption) {
        return Answer::cannot_ask;
    }
    switch (MessageBoxW(nullptr, text->c_str(), caption->c_str(),
                        MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND)) {
    case IDYES:
        return Answer::yes;
    case 0:  // no box could be shown
        return Answer::cannot_ask;
    default:
        return Answer::no;
    }
}

}  // namespace vexlora::app
