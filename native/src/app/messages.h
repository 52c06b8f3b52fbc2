#pragma once

#include <string_view>

// The texts this module shows to the user and writes to the console.
namespace vexlora::app::messages {

// Follows a start failure's message on Windows, whose program may have no console.
inline constexpr const char* kLogIsAt = "\nЖурнал: {}";
inline constexpr std::string_view kOfferDownloadPage = "Открыть страницу загрузки в браузере?";
// The caption of the program's message boxes.
inline constexpr std::string_view kMessageBoxCaption = "Vexlora";

}  // namespace vexlora::app::messages
