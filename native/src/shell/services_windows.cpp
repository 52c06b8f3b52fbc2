#include "shell/services_windows.h"

#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "platform/system_error.h"
#include "platform/wide_text.h"
#include "shell/com_windows.h"

namespace vexlora::shell::detail::windows {
namespace {

// The path the user picked, or nothing when the dialog was cancelled or failed.
std::optional<std::string> show_open_dialog(HWND owner, bool folder, const std::string& title) {
    ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put())))) {
        return std::nullopt;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    options |= FOS_FORCEFILESYSTEM;
    if (folder) {
        options |= FOS_PICKFOLDERS;
    }
    dialog->SetOptions(options);
    if (const auto wide_title = platform::to_wide(title, "SetTitle");
        wide_title && !wide_title->empty()) {
        dialog->SetTitle(wide_title->c_str());
    }
    ComPtr<IShellItem> item;
    if (FAILED(dialog->Show(owner)) || FAILED(dialog->GetResult(item.put()))) {
        return std::nullopt;
    }
    PWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        return std::nullopt;
    }
    std::string chosen = platform::from_wide(path);
    CoTaskMemFree(path);
    return chosen;
}

}  // namespace

void Services::choose_path(bool folder, const std::string& title,
                           std::function<void(std::optional<std::string>)> chosen) {
    // Show runs the dialog's own message loop, which keeps the window and its tasks going.
    chosen(show_open_dialog(owner_, folder, title));
}

std::string Services::home_folder() {
    PWSTR path = nullptr;
    std::string home;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &path))) {
        home = platform::from_wide(path);
    }
    CoTaskMemFree(path);
    return home;
}

std::expected<void, std::string> Services::open_url(const std::string& url) {
    const auto wide_url = platform::to_wide(url, "ShellExecuteExW");
    if (!wide_url) {
        return std::unexpected(wide_url.error().text());
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = owner_;
    info.lpVerb = L"open";
    info.lpFile = wide_url->c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
        return std::unexpected(
            platform::system_error_text(static_cast<int>(GetLastError())));
    }
    return {};
}

}  // namespace vexlora::shell::detail::windows
