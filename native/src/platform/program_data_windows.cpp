#include "platform/program_data.h"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/wide_text.h"

namespace vexlora::platform {

namespace {

std::optional<std::string> local_application_data() {
    if (auto named = environment_variable("LOCALAPPDATA"); named && !named->empty()) {
        return named;
    }
    PWSTR known = nullptr;
    std::optional<std::string> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known))) {
        folder = from_wide(known);
    }
    CoTaskMemFree(known);
    return folder;
}

}  // namespace

std::optional<std::string> program_data_folder() {
    const auto base = local_application_data();
    if (!base) {
        return std::nullopt;
    }
    return join_windows_path(*base, "Vexlora Installer");
}

std::optional<std::string> user_state_folder() {
    return program_data_folder();
}

}  // namespace vexlora::platform
