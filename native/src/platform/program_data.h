#pragma once

#include <optional>
#include <string>

namespace vexlora::platform {

// The folder in which the program keeps its own files for the user (its log, the web view's
// data): "Vexlora Installer" in the user's local application data on Windows, that is under
// %LOCALAPPDATA% as the environment names it (so that a script may point a run elsewhere) or,
// when it names none, the system's FOLDERID_LocalAppData. Nothing elsewhere: the Linux program
// keeps no files of its own (its output stays on the terminal or in the desktop's journal).
// The folder is not created here.
[[nodiscard]] std::optional<std::string> program_data_folder();

}  // namespace vexlora::platform
