#include "shell/backend_windows.h"

#include <windows.h>
// After windows.h, which they need.
#include <WebView2.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "platform/wide_text.h"
#include "shell/bridge_protocol.h"
#include "shell/com_windows.h"
#include "shell/dispatch.h"
#include "shell/main_thread.h"
#include "shell/window_app_handle.h"
#include "shell/main_thread_windows.h"
#include "shell/page_server_windows.h"
#include "shell/plugins.h"
#include "shell/resources.h"
#include "shell/services_windows.h"
#include "shell/webview2_runtime_windows.h"
#include "shell/window_frame.h"

namespace vexlora::shell::detail::windows {
namespace {

constexpr const wchar_t* window_class = L"VexloraInstallerWindow";
constexpr int program_icon = 1;
// The page's own background (--bg-primary in styles.css), shown until the page paints, so that
// the window does not flash white at start.
constexpr BYTE page_background_red = 0xF8;
constexpr BYTE page_background_green = 0xF9;
constexpr BYTE page_background_blue = 0xFA;
constexpr int logical_dpi = 96;
// Timers of the window; the main-thread queue uses id 1.
constexpr UINT_PTR start_timer = 2;
constexpr UINT_PTR resend_timer = 3;
constexpr UINT_PTR environment_retry_timer = 4;
// A runtime that has not shown the page by then is not going to.
constexpr UINT start_time_limit_ms = 30'000;
// A message the web view refuses is offered again at this pace, for about ten seconds.
constexpr UINT resend_interval_ms = 100;
constexpr int resend_attempts = 100;
// The runtime refuses a new environment while the browser process of one just closed is still
// ending (the installer reopened at once); a moment later it takes it.
constexpr HRESULT browser_still_ending = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
constexpr UINT environment_retry_delay_ms = 1'000;
#ifdef NDEBUG
constexpr bool release_build = true;
#else
constexpr bool release_build = false;
#endif

std::wstring wide(std::string_view text) {
    return platform::to_wide(text, "").value_or(std::wstring{});
}

// A string the web view handed out, freed with CoTaskMemFree.
std::string take_string(LPWSTR text) {
    std::string utf8 = text == nullptr ? std::string{} : platform::from_wide(text);
    CoTaskMemFree(text);
    return utf8;
}

// The one window, its web view and their main-thread state. It lives until the process ends.
class Window final : public PageTransport {
  public:
    Window(Context context, std::vector<Plugin> plugins, Router router, std::string bridge_script)
        : context_(std::move(context)),
          plugins_(std::move(plugins)),
          router_(std::move(router)),
          bridge_script_(std::move(bridge_script)) {}

    // Asks the web view runtime `library` for an environment; the rest follows on the
    // message loop.
    [[nodiscard]] std::optional<StartFailure> start_web_view(RuntimeLibrary library);
    // Creates the window, hidden, and the web view in it once the environment is there; the
    // error says why the window could not be made.
    [[nodiscard]] std::optional<StartFailure> create();
    // Shows the window and runs the message loop. The process ends there, unless the web view
    // fails to start: then the failure is returned.
    [[nodiscard]] StartFailure show_and_run();

    // Main thread: closes the window, and with it the process, with `code`.
    void end(int code);

    // Messages keep their order: while one waits to be offered again, later ones wait behind it.
    void post(std::string message) override {
        unsent_.push_back(std::move(message));
        if (unsent_.size() == 1) {
            send_waiting();
        }
    }

  private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

    // Asks the runtime for an environment, reported to environment_created.
    [[nodiscard]] std::expected<void, RuntimeFailure> request_environment();
    void environment_created(HRESULT result, ICoreWebView2Environment* environment);
    void create_controller();
    void controller_created(HRESULT result, ICoreWebView2Controller* controller);
    void configure_web_view();
    void keep_the_page_at_home();
    void route_calls();
    void watch_processes();
    void restart_web_view();
    void fit_web_view();
    void fit_to_monitor();
    void follow_dpi_change(int dpi, const RECT& suggested);
    void load_icons(int dpi);
    void keep_focus_in_page();
    void open_new_window_in_browser(ICoreWebView2NewWindowRequestedEventArgs* args);
    void focus_page();
    void send_waiting();
    void fail(RuntimeFailure failure);

    const std::string page_origin_ = origin_of(page_address(""));
    Context context_;
    const WindowConfig& config_ = context_.windows.front();
    std::vector<Plugin> plugins_;
    Router router_;
    std::string bridge_script_;
    std::shared_ptr<WindowAppHandle> app_ = std::make_shared<WindowAppHandle>(
        [this](std::string_view event, std::string_view json_payload) {
            return protocol_.emit(event, json_payload);
        },
        [this](int code) { end(code); });
    BridgeProtocol protocol_{*this, page_origin_,
                             [this](std::string command, nlohmann::json args, Responder responder) {
                                 dispatcher_->dispatch(Invocation{
                                     std::move(command), std::move(args),
                                     WindowContext(config_.label, app_), std::move(responder)});
                             }};
    std::unique_ptr<Services> services_;
    std::unique_ptr<Dispatcher> dispatcher_;
    HWND window_ = nullptr;
    RuntimeLibrary library_;
    bool environment_retried_ = false;
    HICON icons_[2] = {nullptr, nullptr};  // by ICON_SMALL, ICON_BIG
    std::deque<std::string> unsent_;
    int resends_left_ = resend_attempts;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> web_view_;
    std::optional<RuntimeFailure> failure_;
    int exit_code_ = 0;
};

std::optional<StartFailure> Window::create() {
    if (failure_) {  // the runtime failed at once
        return runtime_start_failure(*failure_);
    }
    const HINSTANCE program = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_kind{};
    window_kind.cbSize = sizeof(window_kind);
    window_kind.lpfnWndProc = &Window::procedure;
    window_kind.hInstance = program;
    window_kind.hIcon = static_cast<HICON>(
        LoadImageW(program, MAKEINTRESOURCEW(program_icon), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                   GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    window_kind.hIconSm = static_cast<HICON>(LoadImageW(
        program, MAKEINTRESOURCEW(program_icon), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
        GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    window_kind.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_kind.hbrBackground =
        CreateSolidBrush(RGB(page_background_red, page_background_green, page_background_blue));
    window_kind.lpszClassName = window_class;
    if (RegisterClassExW(&window_kind) == 0) {
        return StartFailure{platform::system_error_text(static_cast<int>(GetLastError())), {}};
    }

    // The web view is a child window: the frame's background is not painted over it.
    DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    if (!config_.resizable) {
        style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    }
    // Made hidden where the system puts new windows; sized for the monitor that turns out to be.
    window_ = CreateWindowExW(0, window_class, wide(config_.title).c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              program, this);
    if (window_ == nullptr) {
        return StartFailure{platform::system_error_text(static_cast<int>(GetLastError())), {}};
    }
    fit_to_monitor();
    bind_main_thread(window_);
    SetTimer(window_, start_timer, start_time_limit_ms, nullptr);
    services_ = std::make_unique<Services>(window_);
    dispatcher_ = std::make_unique<Dispatcher>(context_.capability, plugins_,
                                               plugin_commands(plugins_, *services_),
                                               std::move(router_));
    if (environment_) {  // the runtime answered before the window was there
        create_controller();
    }
    return std::nullopt;
}

std::optional<StartFailure> Window::start_web_view(RuntimeLibrary library) {
    library_ = std::move(library);
    auto requested = request_environment();
    // No message loop runs yet: the moment the runtime needs is waited here.
    if (!requested && requested.error().code == browser_still_ending && !environment_retried_) {
        environment_retried_ = true;
        Sleep(environment_retry_delay_ms);
        requested = request_environment();
    }
    if (!requested) {
        return runtime_start_failure(requested.error());
    }
    return std::nullopt;
}

std::expected<void, RuntimeFailure> Window::request_environment() {
    auto data_folder = user_data_folder();
    if (!data_folder) {
        return std::unexpected(data_folder.error());
    }
    const auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [this](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
            environment_created(result, environment);
            return S_OK;
        });
    return create_environment(library_, *data_folder, handler.get());
}

void Window::environment_created(HRESULT result, ICoreWebView2Environment* environment) {
    if (result == browser_still_ending && !environment_retried_) {
        environment_retried_ = true;
        if (window_ != nullptr) {
            SetTimer(window_, environment_retry_timer, environment_retry_delay_ms, nullptr);
            return;
        }
        // Answered before the message loop runs: it is waited for here.
        Sleep(environment_retry_delay_ms);
        if (auto requested = request_environment(); !requested) {
            fail(requested.error());
        }
        return;
    }
    if (FAILED(result) || environment == nullptr) {
        fail({RuntimeFailure::Step::call_failed, FAILED(result) ? result : E_POINTER});
        return;
    }
    environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
    if (window_ != nullptr) {
        create_controller();
    }
}

void Window::create_controller() {
    const auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [this](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
            controller_created(result, controller);
            return S_OK;
        });
    if (const HRESULT started = environment_->CreateCoreWebView2Controller(window_, handler.get());
        FAILED(started)) {
        fail({RuntimeFailure::Step::call_failed, started});
    }
}

void Window::controller_created(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) {
        fail({RuntimeFailure::Step::call_failed, FAILED(result) ? result : E_POINTER});
        return;
    }
    controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
    if (const HRESULT got = controller_->get_CoreWebView2(web_view_.put()); FAILED(got)) {
        fail({RuntimeFailure::Step::call_failed, got});
        return;
    }
    if (const auto painted =
            controller_.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
        painted->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{
            255, page_background_red, page_background_green, page_background_blue});
    }
    fit_web_view();
    configure_web_view();
    keep_the_page_at_home();
    route_calls();
    watch_processes();
    keep_focus_in_page();
    if (failure_) {
        return;
    }
    if (const HRESULT navigated = web_view_->Navigate(wide(page_address(config_.url)).c_str());
        FAILED(navigated)) {
        fail({RuntimeFailure::Step::call_failed, navigated});
        return;
    }
    // Keys go to the page from the start, not only after a first click.
    focus_page();
    send_waiting();
}

// Tab past the page's last element (or Shift+Tab before its first) hands the focus to the host,
// which has no other control: it goes round into the page again.
void Window::keep_focus_in_page() {
    EventRegistrationToken token{};
    controller_->add_MoveFocusRequested(
        make_handler<ICoreWebView2MoveFocusRequestedEventHandler,
                     IID_ICoreWebView2MoveFocusRequestedEventHandler>(
            [this](ICoreWebView2Controller*, ICoreWebView2MoveFocusRequestedEventArgs* args)
                -> HRESULT {
                COREWEBVIEW2_MOVE_FOCUS_REASON reason{};
                if (SUCCEEDED(args->get_Reason(&reason))) {
                    args->put_Handled(TRUE);
                    dispatch([this, reason] {
                        if (controller_) {
                            controller_->MoveFocus(reason);
                        }
                    });
                }
                return S_OK;
            })
            .get(),
        &token);
}

void Window::configure_web_view() {
    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(web_view_->get_Settings(settings.put()))) {
        return;
    }
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDevToolsEnabled(config_.devtools && !release_build);
    // Reload, print, find and zoom keys belong to a browser, not to an installer.
    if (const auto keys = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
        keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
    if (const auto autofill = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
        autofill->put_IsGeneralAutofillEnabled(FALSE);
        autofill->put_IsPasswordAutosaveEnabled(FALSE);
    }
    // A page without its bridge could do nothing: that ends the start as a runtime failure.
    if (context_.global_bridge) {
        const HRESULT added = web_view_->AddScriptToExecuteOnDocumentCreated(
            wide(bridge_script_).c_str(),
            make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                         IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                [this](HRESULT result, LPCWSTR) -> HRESULT {
                    if (FAILED(result)) {
                        fail({RuntimeFailure::Step::call_failed, result});
                    }
                    return S_OK;
                })
                .get());
        if (FAILED(added)) {
            fail({RuntimeFailure::Step::call_failed, added});
        }
    }
}

// The page files are answered by the program under a fixed origin that never resolves, and the
// web view may go nowhere else.
void Window::keep_the_page_at_home() {
    EventRegistrationToken token{};
    web_view_->AddWebResourceRequestedFilter(wide(page_origin_ + "/*").c_str(),
                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    web_view_->add_WebResourceRequested(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler,
                     IID_ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                ComPtr<ICoreWebView2WebResourceRequest> request;
                LPWSTR uri = nullptr;
                if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(&uri))) {
                    return S_OK;
                }
                const PageResponse page = page_response(context_, take_string(uri));
                ComPtr<IStream> body = ComPtr<IStream>::adopt(
                    SHCreateMemStream(reinterpret_cast<const BYTE*>(page.body.data()),
                                      static_cast<UINT>(page.body.size())));
                ComPtr<ICoreWebView2WebResourceResponse> response;
                if (SUCCEEDED(environment_->CreateWebResourceResponse(
                        body.get(), page.status, wide(page.reason).c_str(),
                        wide(page.headers).c_str(), response.put()))) {
                    args->put_Response(response.get());
                }
                return S_OK;
            })
            .get(),
        &token);
    web_view_->add_NavigationStarting(
        make_handler<ICoreWebView2NavigationStartingEventHandler,
                     IID_ICoreWebView2NavigationStartingEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                LPWSTR uri = nullptr;
                args->get_Uri(&uri);
                if (origin_of(take_string(uri)) != page_origin_) {
                    args->put_Cancel(TRUE);
                } else {
                    protocol_.page_loading();
                }
                return S_OK;
            })
            .get(),
        &token);
    web_view_->add_NavigationCompleted(
        make_handler<ICoreWebView2NavigationCompletedEventHandler,
                     IID_ICoreWebView2NavigationCompletedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                BOOL succeeded = FALSE;
                if (SUCCEEDED(args->get_IsSuccess(&succeeded)) && succeeded) {
                    KillTimer(window_, start_timer);
                    protocol_.page_ready();
                }
                return S_OK;
            })
            .get(),
        &token);
    web_view_->add_NewWindowRequested(
        make_handler<ICoreWebView2NewWindowRequestedEventHandler,
                     IID_ICoreWebView2NewWindowRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                open_new_window_in_browser(args);
                return S_OK;
            })
            .get(),
        &token);
}

void Window::route_calls() {
    EventRegistrationToken token{};
    web_view_->add_WebMessageReceived(
        make_handler<ICoreWebView2WebMessageReceivedEventHandler,
                     IID_ICoreWebView2WebMessageReceivedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                LPWSTR source = nullptr;
                LPWSTR message = nullptr;
                if (SUCCEEDED(args->get_Source(&source)) &&
                    SUCCEEDED(args->TryGetWebMessageAsString(&message))) {
                    const std::string origin = origin_of(take_string(source));
                    protocol_.receive(origin, take_string(message));
                } else {
                    CoTaskMemFree(source);
                }
                return S_OK;
            })
            .get(),
        &token);
}

// No window but this one: a web link meant for a new window (target=_blank, window.open) opens
// in the user's browser, anything else nowhere.
void Window::open_new_window_in_browser(ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Uri(&uri))) {
        return;
    }
    const std::string address = take_string(uri);
    if (const std::string scheme = url_scheme(address); scheme == "http" || scheme == "https") {
        // The shell may run a message loop of its own, which no WebView2 handler may do.
        dispatch([this, address] { static_cast<void>(services_->open_url(address)); });
    }
}

// The window's frame for the configured size in logical pixels at `dpi`: where the work area of
// `monitor` holds it, else as much as it holds, centred there; with the work area.
struct FittedFrame {
    PixelRect frame;
    PixelRect work;
};

std::optional<FittedFrame> fitted_frame(HWND window, const WindowConfig& config, HMONITOR monitor,
                                        int dpi) {
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    RECT thickness{};
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (dpi == 0 || !AdjustWindowRectExForDpi(&thickness, style, FALSE, 0, dpi) ||
        !GetMonitorInfoW(monitor, &info)) {
        return std::nullopt;
    }
    const PixelRect work{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
    return FittedFrame{window_frame(work, dpi, config.width, config.height,
                                    {-thickness.left, -thickness.top, thickness.right,
                                     thickness.bottom}),
                       work};
}

void Window::fit_to_monitor() {
    const auto dpi = static_cast<int>(GetDpiForWindow(window_));
    load_icons(dpi);
    const auto fitted =
        fitted_frame(window_, config_, MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), dpi);
    if (!fitted) {
        return;  // the size the system chose stays
    }
    const PixelRect& frame = fitted->frame;
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    if (!config_.center) {
        flags |= SWP_NOMOVE;
    }
    SetWindowPos(window_, nullptr, frame.left, frame.top, frame.width(), frame.height(), flags);
}

// On another monitor's scale the window keeps the configured size in logical pixels as far as
// that monitor's work area holds it (the system's suggestion only scales the old size), and the
// suggested position as far as the window stays on that work area.
void Window::follow_dpi_change(int dpi, const RECT& suggested) {
    load_icons(dpi);
    const auto fitted =
        fitted_frame(window_, config_, MonitorFromRect(&suggested, MONITOR_DEFAULTTONEAREST), dpi);
    if (!fitted) {
        SetWindowPos(window_, nullptr, suggested.left, suggested.top,
                     suggested.right - suggested.left, suggested.bottom - suggested.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    const PixelRect& frame = fitted->frame;
    const PixelRect& work = fitted->work;
    const int left = std::clamp(static_cast<int>(suggested.left), work.left,
                                work.right - frame.width());
    const int top = std::clamp(static_cast<int>(suggested.top), work.top,
                               work.bottom - frame.height());
    SetWindowPos(window_, nullptr, left, top, frame.width(), frame.height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// The title bar's and the taskbar's icons drawn for the window's scale, not the system's.
void Window::load_icons(int dpi) {
    const HINSTANCE program = GetModuleHandleW(nullptr);
    constexpr std::pair<WPARAM, std::pair<int, int>> kinds[] = {
        {ICON_SMALL, {SM_CXSMICON, SM_CYSMICON}},
        {ICON_BIG, {SM_CXICON, SM_CYICON}},
    };
    for (const auto& [kind, metrics] : kinds) {
        const auto icon = static_cast<HICON>(LoadImageW(
            program, MAKEINTRESOURCEW(program_icon), IMAGE_ICON,
            GetSystemMetricsForDpi(metrics.first, static_cast<UINT>(dpi)),
            GetSystemMetricsForDpi(metrics.second, static_cast<UINT>(dpi)), LR_DEFAULTCOLOR));
        if (icon == nullptr) {
            continue;
        }
        SendMessageW(window_, WM_SETICON, kind, reinterpret_cast<LPARAM>(icon));
        HICON& held = icons_[kind == ICON_BIG ? 1 : 0];
        if (held != nullptr) {
            DestroyIcon(held);
        }
        held = icon;
    }
}

// A page whose render process ended is loaded again; it is a new document to the protocol. A
// browser process that ended takes the environment with it: the web view is made anew.
void Window::watch_processes() {
    EventRegistrationToken token{};
    web_view_->add_ProcessFailed(
        make_handler<ICoreWebView2ProcessFailedEventHandler,
                     IID_ICoreWebView2ProcessFailedEventHandler>(
            [this](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                if (FAILED(args->get_ProcessFailedKind(&kind))) {
                    return S_OK;
                }
                if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
                    if (const HRESULT reloaded = sender->Reload(); FAILED(reloaded)) {
                        fail({RuntimeFailure::Step::call_failed, reloaded});
                    }
                } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                    // Not from inside the dead web view's own handler.
                    dispatch([this] { restart_web_view(); });
                }
                return S_OK;
            })
            .get(),
        &token);
}

void Window::restart_web_view() {
    if (controller_) {
        controller_->Close();
    }
    web_view_.reset();
    controller_.reset();
    environment_.reset();
    // What the old document was not given is for it alone; the new one asks for the state of
    // the installation when it loads.
    unsent_.clear();
    resends_left_ = resend_attempts;
    KillTimer(window_, resend_timer);
    protocol_.page_loading();
    SetTimer(window_, start_timer, start_time_limit_ms, nullptr);
    if (auto requested = request_environment(); !requested) {
        fail(requested.error());
    }
}

// Only while the window is the active one: the focus is not taken from the folder dialog, or
// from the program the user switched to.
void Window::focus_page() {
    if (controller_ && GetActiveWindow() == window_) {
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
}

// Offers the waiting messages in order; one the web view refuses is offered again later, and a
// web view that refuses for long ends the window as a failed runtime.
void Window::send_waiting() {
    KillTimer(window_, resend_timer);
    while (!unsent_.empty() && web_view_) {
        const HRESULT posted = web_view_->PostWebMessageAsJson(wide(unsent_.front()).c_str());
        if (FAILED(posted)) {
            if (--resends_left_ == 0) {
                fail({RuntimeFailure::Step::call_failed, posted});
                return;
            }
            SetTimer(window_, resend_timer, resend_interval_ms, nullptr);
            return;
        }
        resends_left_ = resend_attempts;
        unsent_.pop_front();
    }
}

void Window::fit_web_view() {
    RECT bounds{};
    if (controller_ && GetClientRect(window_, &bounds)) {
        controller_->put_Bounds(bounds);
    }
}

// The first failure is the one to tell: the calls that fail after it only follow from it.
void Window::fail(RuntimeFailure failure) {
    if (failure_) {
        return;
    }
    failure_ = failure;
    if (window_ != nullptr) {
        DestroyWindow(window_);  // which ends the message loop
    }
}

void Window::end(int code) {
    exit_code_ = code;
    DestroyWindow(window_);
}

StartFailure Window::show_and_run() {
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (failure_) {
        return runtime_start_failure(*failure_);
    }
    // Running tasks are abandoned with the process rather than waited for.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_code_);
}

LRESULT CALLBACK Window::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* created = static_cast<Window*>(
            reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
        created->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
    }
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr || handle_main_thread_message(window, message, wparam)) {
        return self == nullptr ? DefWindowProcW(window, message, wparam, lparam) : 0;
    }
    return self->handle(message, wparam, lparam);
}

LRESULT Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_SIZE:
        // A minimised window's page neither paints nor runs its timers at full pace.
        if (controller_) {
            controller_->put_IsVisible(wparam != SIZE_MINIMIZED);
        }
        fit_web_view();
        return 0;
    case WM_SETFOCUS:
        focus_page();
        return 0;
    case WM_ACTIVATE:
        // Windows gives the focus back to the web view's own window, which the page does not
        // take as its focus, and the frame hears no WM_SETFOCUS: the page is given it here.
        if ((LOWORD(wparam) == WA_ACTIVE || LOWORD(wparam) == WA_CLICKACTIVE) &&
            HIWORD(wparam) == 0 && controller_) {
            focus_page();
            return 0;
        }
        return DefWindowProcW(window_, message, wparam, lparam);
    case WM_MOVE:
    case WM_MOVING:
        // Pop-ups of the page (a select's list) are placed from the window's position.
        if (controller_) {
            controller_->NotifyParentWindowPositionChanged();
        }
        return DefWindowProcW(window_, message, wparam, lparam);
    case WM_TIMER:
        if (wparam == start_timer) {
            KillTimer(window_, start_timer);
            fail({RuntimeFailure::Step::no_answer, HRESULT_FROM_WIN32(ERROR_TIMEOUT)});
        } else if (wparam == resend_timer) {
            send_waiting();
        } else if (wparam == environment_retry_timer) {
            KillTimer(window_, environment_retry_timer);
            if (auto requested = request_environment(); !requested) {
                fail(requested.error());
            }
        }
        return 0;
    case WM_DPICHANGED:
        follow_dpi_change(HIWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
        return 0;
    case WM_DESTROY:
        protocol_.close();
        if (controller_) {
            controller_->Close();
        }
        PostQuitMessage(exit_code_);
        return 0;
    default:
        return DefWindowProcW(window_, message, wparam, lparam);
    }
}

}  // namespace

StartFailure run(std::vector<Plugin> plugins, Router router, Context context, bool) {
    if (context.windows.size() != 1) {
        return {"the configuration must describe exactly one window", {}};
    }
    auto script_template = resources::text(resources::bridge_script);
    if (!script_template) {
        return {std::move(script_template.error()), {}};
    }
    // Looked for before anything else, so that a machine without the runtime hears so at once.
    const auto runtime = find_runtime_library();
    if (!runtime) {
        return runtime_start_failure(runtime.error());
    }
    // The web view's objects belong to this thread's single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    auto* window = new Window(
        std::move(context), std::move(plugins), std::move(router),
        bridge_script(std::move(*script_template), "windows", origin_of(page_address(""))));
    // The runtime first: without one, no window flashes up before the message.
    if (auto failed = window->start_web_view(std::move(*runtime))) {
        return std::move(*failed);
    }
    if (auto failed = window->create()) {
        return std::move(*failed);
    }
    return window->show_and_run();
}

}  // namespace vexlora::shell::detail::windows
