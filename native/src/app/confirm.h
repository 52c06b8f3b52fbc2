#pragma once

#include <string>

namespace vexlora::app {

enum class Answer { yes, no, cannot_ask };

// Asks the user once whether to remove the installation in `folder`: a message box on Windows;
// elsewhere a question on the terminal, and no question at all (cannot_ask) when standard input
// is not a terminal, so that a script never waits on an answer nobody can give.
[[nodiscard]] Answer ask_to_uninstall(const std::string& folder);

}  // namespace vexlora::app
