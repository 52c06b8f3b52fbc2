#pragma once

#include <string_view>

// The texts this module shows to the user and writes to the console.
namespace vexlora::app::messages {

inline constexpr std::string_view kNoWindowInThisBuild =
    "Окно установщика в этой сборке для Windows пока недоступно; запустите установку без окна: "
    "vexlora-installer.exe --silent --dir <папка>";

}  // namespace vexlora::app::messages
