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

// The one question before an uninstall removes anything, and what stops it.
inline constexpr const char* kUninstallQuestion =
    "Удалить Vexlora из папки {}?\nФайлы, добавленные или изменённые вами, останутся.";
inline constexpr std::string_view kTerminalAnswers = " [д/Н] ";
inline constexpr std::string_view kYesAnswers[] = {"д", "Д", "да", "Да", "y", "Y", "yes"};
inline constexpr std::string_view kUninstallDeclined = "Удаление отменено";
inline constexpr std::string_view kCannotAskToUninstall =
    "Некому подтвердить удаление: запустите из терминала или добавьте --silent";

}  // namespace vexlora::app::messages
