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

// The folder in which the program keeps what it must remember for the user between runs (the
// releases installed for a signed build): program_data_folder() on Windows, the user's state
// folder on Linux ($XDG_STATE_HOME, else ~/.local/state, then "vexlora-installer"). Not created
// here.
[[nodiscard]] std::optional<std::string> user_state_folder();

}  // namespace vexlora::platform
