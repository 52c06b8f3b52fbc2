#pragma once

#include <string_view>

// The texts this module shows to the user and writes to the console.
namespace vexlora::desktop::messages {

inline constexpr std::string_view kDesktopNotFound = "Не удалось найти рабочий стол";
inline constexpr std::string_view kCreatingShortcut = "Создание ярлыка: ";
inline constexpr std::string_view kShortcutCreated = "✅ Ярлык создан: ";
inline constexpr std::string_view kLaunchFailed = "Не удалось запустить приложение: ";
// The installer starts programs with the user's rights only; the shortcut asks for more.
inline constexpr std::string_view kNeedsAdministrator =
    "приложение запрашивает права администратора, а установщик запускает программы только с "
    "правами пользователя; запустите его ярлыком на рабочем столе";
inline constexpr std::string_view kUnquotablePath =
    "имя файла Windows не может содержать двойную кавычку (\") или оканчиваться обратной косой "
    "чертой (\\)";

// How the list of installed programs names the app and its publisher (as the program's version
// information does).
inline constexpr std::string_view kAppDisplayName = "Vexlora";
inline constexpr std::string_view kAppPublisher = "tarniq";

// What a link file cannot hold, after the "lnk:" kind.
inline constexpr std::string_view kLinkTextNotUtf8 = "lnk:текст не в кодировке UTF-8";
inline constexpr std::string_view kLinkFieldTooLong = "lnk:имя или путь не помещается в ярлык";

}  // namespace vexlora::desktop::messages
