#pragma once

#include <string_view>

// The texts this module shows to the user and writes to the console.
namespace vexlora::app::messages {

// Follows a start failure's message on Windows, whose program may have no console.
inline constexpr const char* kLogIsAt = "\nЖурнал: {}";
// The link downloads the runtime's installer, which the user then runs.
inline constexpr std::string_view kOfferDownloadPage = "Скачать установщик в браузере?";
// The caption of the program's message boxes.
inline constexpr std::string_view kMessageBoxCaption = "Vexlora";

}  // namespace vexlora::app::messages
