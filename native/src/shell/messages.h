#pragma once

#include <string_view>

// What the shell says to the user.
namespace vexlora::shell::messages {

// The window on Windows cannot be shown without the system web view. The first part names what
// went wrong with it; then the error code and Microsoft's download page.
inline constexpr std::string_view kWebViewRuntimeNotFound =
    "не найден компонент Microsoft Edge WebView2 Runtime";
inline constexpr std::string_view kWebViewRuntimeUnusable =
    "компонент Microsoft Edge WebView2 Runtime установлен, но его не удалось использовать";
inline constexpr std::string_view kWebViewRuntimeFailed =
    "не запустился компонент Microsoft Edge WebView2 Runtime";
inline constexpr std::string_view kWebViewRuntimeSilent =
    "компонент Microsoft Edge WebView2 Runtime не показал страницу установщика за 30 секунд";
inline constexpr std::string_view kWebViewDataFolderFailed =
    "не удалось создать папку данных для компонента Microsoft Edge WebView2 Runtime";
inline constexpr const char* kWindowCannotStart =
    "Не удалось открыть окно установщика: {} (код ошибки 0x{:08X}).\n"
    "Скачайте и запустите установщик Microsoft Edge WebView2 Runtime по ссылке Microsoft: {}\n"
    "Установить без окна: vexlora-installer.exe --silent --dir <папка>";
inline constexpr std::string_view kWebViewRuntimeDownloadUrl =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// Starts the trace line of an error that a handler of the web view's calls let out; its cause
// follows.
inline constexpr const char* kHandlerFailed = "⚠️ Сбой в обработчике окна: ";

}  // namespace vexlora::shell::messages
