#pragma once

#include <string_view>

// The texts this module shows to the user and writes to the console.
namespace vexlora::app::messages {

inline constexpr std::string_view kNoWindowInThisBuild =
    "Окно установщика в этой сборке для Windows пока недоступно; запустите установку без окна: "
    "vexlora-installer.exe --silent --dir <папка>";

// The window on Windows cannot be shown without the system web view. The first part names what
// went wrong with it; then the error code, Microsoft's download page and the log's path.
inline constexpr std::string_view kWebViewRuntimeNotFound =
    "не найден компонент Microsoft Edge WebView2 Runtime";
inline constexpr std::string_view kWebViewRuntimeFailed =
    "не запустился компонент Microsoft Edge WebView2 Runtime";
inline constexpr std::string_view kWebViewDataFolderFailed =
    "не удалось создать папку данных для компонента Microsoft Edge WebView2 Runtime";
inline constexpr const char* kWindowCannotStart =
    "Не удалось открыть окно установщика: {} (код ошибки 0x{:08X}).\n"
    "Установите Microsoft Edge WebView2 Runtime со страницы Microsoft: {}\n"
    "Установить без окна: vexlora-installer.exe --silent --dir <папка>";
inline constexpr const char* kLogIsAt = "\nЖурнал: {}";
inline constexpr std::string_view kWebViewRuntimeDownloadUrl =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
inline constexpr std::string_view kOfferDownloadPage = "Открыть страницу загрузки в браузере?";
// The caption of the program's message boxes.
inline constexpr std::string_view kMessageBoxCaption = "Vexlora";

}  // namespace vexlora::app::messages
