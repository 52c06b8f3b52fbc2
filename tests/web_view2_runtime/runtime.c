// A WebView2 runtime for the tests: EmbeddedBrowserWebView.dll with the part of the WebView2 COM
// API that the installer's window uses, backed by a headless Chromium that driver.mjs runs on
// the Linux side. The DLL talks to the driver over one loopback connection (the port in
// VEXLORA_TEST_WEB_VIEW_PORT), one line per message: a verb, then numbers or hexadecimal UTF-8.
// What it keeps of WebView2's documented behaviour, and what it does not, is in README.md.
//
// Completion handlers and events are raised on the thread that created the environment, through
// a message-only window of its own, so never from inside the call that asked for them: the
// program's message loop delivers them, as it does for the real runtime.
#define COBJMACROS
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
// After windows.h, which they need.
#include <WebView2.h>
#include <ws2tcpip.h>

#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------------------------------------
// Objects: a vtable, a reference count, the interfaces they answer to and how they end.

typedef void (*Slot)(void);

typedef struct Object {
    const void* vtable;
    LONG references;
    const IID* const* interfaces;  // null-terminated; IUnknown is implied
    void (*destroy)(struct Object* self);
} Object;

static HRESULT STDMETHODCALLTYPE not_implemented(void) { return E_NOTIMPL; }

static HRESULT STDMETHODCALLTYPE object_query(Object* self, REFIID id, void** out) {
    if (out == NULL) {
        return E_POINTER;
    }
    bool known = IsEqualIID(id, &IID_IUnknown);
    for (const IID* const* listed = self->interfaces; !known && *listed != NULL; ++listed) {
        known = IsEqualIID(id, *listed);
    }
    if (!known) {
        *out = NULL;
        return E_NOINTERFACE;
    }
    InterlockedIncrement(&self->references);
    *out = self;
    return S_OK;
}

static ULONG STDMETHODCALLTYPE object_add_ref(Object* self) {
    return (ULONG)InterlockedIncrement(&self->references);
}

static ULONG STDMETHODCALLTYPE object_release(Object* self) {
    const LONG left = InterlockedDecrement(&self->references);
    if (left == 0) {
        if (self->destroy != NULL) {
            self->destroy(self);
        }
        free(self);
    }
    return (ULONG)left;
}

// Every slot of a vtable answers E_NOTIMPL until the methods this runtime implements are set;
// the first three are IUnknown's.
static void fill_vtable(void* vtable, size_t size) {
    Slot* slots = (Slot*)vtable;
    for (size_t index = 0; index < size / sizeof(Slot); ++index) {
        slots[index] = (Slot)not_implemented;
    }
    slots[0] = (Slot)object_query;
    slots[1] = (Slot)object_add_ref;
    slots[2] = (Slot)object_release;
}

static void* new_object(size_t size, const void* vtable, const IID* const* interfaces,
                        void (*destroy)(Object*)) {
    Object* object = calloc(1, size);
    object->vtable = vtable;
    object->references = 1;
    object->interfaces = interfaces;
    object->destroy = destroy;
    return object;
}

static void release(void* object) {
    if (object != NULL) {
        IUnknown_Release((IUnknown*)object);
    }
}

// A handler's Invoke is the slot after IUnknown's three.
typedef HRESULT(STDMETHODCALLTYPE* CompletedInvoke)(IUnknown* handler, HRESULT result, void* value);
typedef HRESULT(STDMETHODCALLTYPE* EventInvoke)(IUnknown* handler, void* sender, void* args);

static Slot invoke_slot(IUnknown* handler) { return (*(Slot* const*)handler)[3]; }

// ---------------------------------------------------------------------------------------------
// Text: wide strings handed out with CoTaskMemAlloc, UTF-8 and hexadecimal on the wire.

static LPWSTR task_copy(LPCWSTR text) {
    const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    LPWSTR copy = CoTaskMemAlloc(bytes);
    if (copy != NULL) {
        memcpy(copy, text, bytes);
    }
    return copy;
}

static HRESULT hand_out(LPCWSTR text, LPWSTR* out) {
    if (out == NULL) {
        return E_POINTER;
    }
    *out = task_copy(text != NULL ? text : L"");
    return *out != NULL ? S_OK : E_OUTOFMEMORY;
}

static LPWSTR wide_copy(LPCWSTR text) { return _wcsdup(text != NULL ? text : L""); }

static char* utf8_of(LPCWSTR text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char* bytes = malloc((size_t)length + 1);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, length, NULL, NULL);
    bytes[length > 0 ? length - 1 : 0] = '\0';
    return bytes;
}

static char* hex_of_bytes(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char* bytes = data;
    char* hex = malloc(size * 2 + 2);
    for (size_t index = 0; index < size; ++index) {
        hex[2 * index] = digits[bytes[index] >> 4];
        hex[2 * index + 1] = digits[bytes[index] & 15];
    }
    // An empty field is one "-", so that fields stay separated.
    if (size == 0) {
        strcpy(hex, "-");
    } else {
        hex[size * 2] = '\0';
    }
    return hex;
}

static char* hex_of_wide(LPCWSTR text) {
    char* utf8 = utf8_of(text != NULL ? text : L"");
    char* hex = hex_of_bytes(utf8, strlen(utf8));
    free(utf8);
    return hex;
}

static int hex_digit(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    return digit >= 'a' && digit <= 'f' ? digit - 'a' + 10 : 0;
}

static LPWSTR wide_of_hex(const char* hex) {
    if (hex == NULL || strcmp(hex, "-") == 0) {
        return wide_copy(L"");
    }
    const size_t size = strlen(hex) / 2;
    char* utf8 = malloc(size + 1);
    for (size_t index = 0; index < size; ++index) {
        utf8[index] = (char)(hex_digit(hex[2 * index]) * 16 + hex_digit(hex[2 * index + 1]));
    }
    utf8[size] = '\0';
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
    LPWSTR text = malloc(sizeof(wchar_t) * (size_t)length);
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text, length);
    free(utf8);
    return text;
}

// WebView2's filter patterns: `*` matches any run of characters, `?` exactly one.
static bool wildcard_match(LPCWSTR pattern, LPCWSTR text) {
    if (*pattern == L'\0') {
        return *text == L'\0';
    }
    if (*pattern == L'*') {
        for (LPCWSTR rest = text;; ++rest) {
            if (wildcard_match(pattern + 1, rest)) {
                return true;
            }
            if (*rest == L'\0') {
                return false;
            }
        }
    }
    return *text != L'\0' && (*pattern == L'?' || *pattern == *text) &&
           wildcard_match(pattern + 1, text + 1);
}

// ---------------------------------------------------------------------------------------------
// Faults on request: VEXLORA_TEST_WEB_VIEW_FAULTS lists methods, comma-separated, each failing
// with E_FAIL, all its calls or, written "Method:N", its first N. Besides the methods of the API,
// "ScriptAdded" reports E_FAIL to the completion handler of AddScriptToExecuteOnDocumentCreated,
// and "EnvironmentCreated" never reports the environment.

static bool fault(const char* method) {
    static char faults[512];
    static int calls[32];
    if (faults[0] == '\0' &&
        GetEnvironmentVariableA("VEXLORA_TEST_WEB_VIEW_FAULTS", faults, sizeof faults) == 0) {
        strcpy(faults, ",");
    }
    int index = 0;
    for (const char* entry = faults; *entry != '\0' && index < 32; ++index) {
        const size_t length = strcspn(entry, ",:");
        if (length == strlen(method) && strncmp(entry, method, length) == 0) {
            const int limit = entry[length] == ':' ? atoi(entry + length + 1) : 0;
            return limit == 0 || calls[index]++ < limit;
        }
        entry += strcspn(entry, ",");
        entry += *entry == ',' ? 1 : 0;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The connection to the driver and the runtime's own window on the UI thread.

enum { received_line = WM_APP + 1, connection_lost };
// The runtime's window's timer that reports a browser process gone; the others are Deferred calls.
enum { browser_exit_timer = 1 };

static struct {
    SOCKET socket;
    CRITICAL_SECTION send_lock;
    HWND window;
    DWORD ui_thread;           // the thread of the environment: its objects are used on it alone
    struct WebView* web_view;  // the current one; a runtime here hosts one page
    // Counts the browser processes: the objects of an environment whose browser process ended
    // are closed for good.
    unsigned generation;
    int handlers_running;  // the program's handlers this runtime is inside now
    // The program's window and its procedure, which the focus model stands in front of. The web
    // view's own window (modelled by the program's, with its messages held back) takes the focus
    // with MoveFocus, the frame hearing no WM_SETFOCUS then, and the page has the keys only
    // after a MoveFocus. When the window was left for another one, Windows gives the focus back
    // to the web view's window, and again the frame hears no WM_SETFOCUS.
    HWND parent;
    WNDPROC parent_procedure;
    bool web_view_focused;  // the web view's window has the Win32 focus
    bool page_focused;      // and the page takes the keys
    bool moving_focus;      // within MoveFocus
    bool restore_focus;     // the focus comes back to the web view's window
    int dpi;  // the monitor's DPI after a WM_DPICHANGED the driver asked for; 0 before
} runtime = {INVALID_SOCKET, {0}, NULL, 0, NULL, 0, 0, NULL, NULL, false, false, false, false, 0};

static void send_line(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(NULL, 0, format, arguments);
    va_end(arguments);
    char* line = malloc((size_t)length + 2);
    va_start(arguments, format);
    vsnprintf(line, (size_t)length + 1, format, arguments);
    va_end(arguments);
    line[length] = '\n';
    EnterCriticalSection(&runtime.send_lock);
    for (int sent = 0; sent < length + 1 && runtime.socket != INVALID_SOCKET;) {
        const int now = send(runtime.socket, line + sent, length + 1 - sent, 0);
        if (now <= 0) {
            break;
        }
        sent += now;
    }
    LeaveCriticalSection(&runtime.send_lock);
    free(line);
}

// Reads lines on its own thread and hands each to the UI thread.
static DWORD WINAPI read_lines(void* unused) {
    (void)unused;
    size_t capacity = 1 << 16;
    size_t used = 0;
    char* buffer = malloc(capacity);
    for (;;) {
        if (capacity - used < 4096) {
            capacity *= 2;
            buffer = realloc(buffer, capacity);
        }
        const int got = recv(runtime.socket, buffer + used, (int)(capacity - used), 0);
        if (got <= 0) {
            break;
        }
        used += (size_t)got;
        char* start = buffer;
        for (char* end; (end = memchr(start, '\n', used - (size_t)(start - buffer))) != NULL;
             start = end + 1) {
            *end = '\0';
            PostMessageW(runtime.window, received_line, 0, (LPARAM)_strdup(start));
        }
        used -= (size_t)(start - buffer);
        memmove(buffer, start, used);
    }
    free(buffer);
    PostMessageW(runtime.window, connection_lost, 0, 0);
    return 0;
}

static HRESULT connect_to_driver(void) {
    char port[16];
    const DWORD length = GetEnvironmentVariableA("VEXLORA_TEST_WEB_VIEW_PORT", port, sizeof port);
    if (length == 0 || length >= sizeof port) {
        return E_FAIL;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return E_FAIL;
    }
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)atoi(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const SOCKET connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connection == INVALID_SOCKET ||
        connect(connection, (struct sockaddr*)&address, sizeof address) != 0) {
        const int error = WSAGetLastError();
        if (connection != INVALID_SOCKET) {
            closesocket(connection);
        }
        return HRESULT_FROM_WIN32(error);
    }
    const BOOL immediate = TRUE;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, (const char*)&immediate, sizeof immediate);
    runtime.socket = connection;
    return S_OK;
}

// A completion handler to be called later, from the message loop, with an object.
typedef struct Deferred {
    IUnknown* handler;
    HRESULT result;
    IUnknown* object;
} Deferred;

// A browser process takes a while to start: environments and controllers complete after
// VEXLORA_TEST_WEB_VIEW_START_MS milliseconds (400 without it).
static UINT start_delay_ms(void) {
    char value[16];
    const DWORD length = GetEnvironmentVariableA("VEXLORA_TEST_WEB_VIEW_START_MS", value, sizeof value);
    return length == 0 || length >= sizeof value ? 400 : (UINT)atoi(value);
}

static void complete_after_start(IUnknown* handler, HRESULT result, IUnknown* object) {
    Deferred* deferred = calloc(1, sizeof *deferred);
    IUnknown_AddRef(handler);
    deferred->handler = handler;
    deferred->result = result;
    deferred->object = object;
    // The call's own address names its timer; no address is browser_exit_timer.
    SetTimer(runtime.window, (UINT_PTR)deferred, start_delay_ms(), NULL);
}

static void run_deferred_call(Deferred* deferred) {
    ++runtime.handlers_running;
    ((CompletedInvoke)invoke_slot(deferred->handler))(deferred->handler, deferred->result,
                                                      deferred->object);
    --runtime.handlers_running;
    release(deferred->handler);
    release(deferred->object);
    free(deferred);
}

// ---------------------------------------------------------------------------------------------
// Event arguments: one structure for every kind, each kind with its own vtable.

typedef struct Args {
    Object base;
    LPWSTR uri;
    LPWSTR method;
    LPWSTR source;
    LPWSTR json;
    bool is_string;
    BOOL user_initiated;
    BOOL cancel;
    BOOL handled;
    BOOL success;
    int status;  // web error status, or the process failure kind
    int context;
    UINT64 navigation_id;
    IUnknown* request;
    IUnknown* response;
    IUnknown* new_window;
} Args;

static void destroy_args(Object* object) {
    Args* args = (Args*)object;
    free(args->uri);
    free(args->method);
    free(args->source);
    free(args->json);
    release(args->request);
    release(args->response);
    release(args->new_window);
}

#define ARGS(This) ((Args*)(This))

static HRESULT STDMETHODCALLTYPE args_get_uri(void* This, LPWSTR* uri) {
    return hand_out(ARGS(This)->uri, uri);
}
static HRESULT STDMETHODCALLTYPE args_get_user_initiated(void* This, BOOL* value) {
    *value = ARGS(This)->user_initiated;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE args_get_navigation_id(void* This, UINT64* value) {
    *value = ARGS(This)->navigation_id;
    return S_OK;
}

// The request of WebResourceRequested.
static HRESULT STDMETHODCALLTYPE request_get_uri(ICoreWebView2WebResourceRequest* This, LPWSTR* uri) {
    return args_get_uri(This, uri);
}
static HRESULT STDMETHODCALLTYPE request_get_method(ICoreWebView2WebResourceRequest* This,
                                                    LPWSTR* method) {
    return hand_out(ARGS(This)->method, method);
}

static HRESULT STDMETHODCALLTYPE resource_get_request(
    ICoreWebView2WebResourceRequestedEventArgs* This, ICoreWebView2WebResourceRequest** request) {
    IUnknown_AddRef(ARGS(This)->request);
    *request = (ICoreWebView2WebResourceRequest*)ARGS(This)->request;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE resource_get_response(
    ICoreWebView2WebResourceRequestedEventArgs* This, ICoreWebView2WebResourceResponse** response) {
    if (ARGS(This)->response != NULL) {
        IUnknown_AddRef(ARGS(This)->response);
    }
    *response = (ICoreWebView2WebResourceResponse*)ARGS(This)->response;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE resource_put_response(
    ICoreWebView2WebResourceRequestedEventArgs* This, ICoreWebView2WebResourceResponse* response) {
    if (response != NULL) {
        ICoreWebView2WebResourceResponse_AddRef(response);
    }
    release(ARGS(This)->response);
    ARGS(This)->response = (IUnknown*)response;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE resource_get_context(
    ICoreWebView2WebResourceRequestedEventArgs* This, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
    *context = (COREWEBVIEW2_WEB_RESOURCE_CONTEXT)ARGS(This)->context;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE starting_get_uri(ICoreWebView2NavigationStartingEventArgs* This,
                                                  LPWSTR* uri) {
    return args_get_uri(This, uri);
}
static HRESULT STDMETHODCALLTYPE starting_get_user_initiated(
    ICoreWebView2NavigationStartingEventArgs* This, BOOL* value) {
    return args_get_user_initiated(This, value);
}
static HRESULT STDMETHODCALLTYPE starting_get_redirected(
    ICoreWebView2NavigationStartingEventArgs* This, BOOL* value) {
    (void)This;
    *value = FALSE;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE starting_get_cancel(ICoreWebView2NavigationStartingEventArgs* This,
                                                     BOOL* value) {
    *value = ARGS(This)->cancel;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE starting_put_cancel(ICoreWebView2NavigationStartingEventArgs* This,
                                                     BOOL value) {
    ARGS(This)->cancel = value;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE starting_get_navigation_id(
    ICoreWebView2NavigationStartingEventArgs* This, UINT64* value) {
    return args_get_navigation_id(This, value);
}

static HRESULT STDMETHODCALLTYPE completed_get_success(
    ICoreWebView2NavigationCompletedEventArgs* This, BOOL* value) {
    *value = ARGS(This)->success;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE completed_get_error(
    ICoreWebView2NavigationCompletedEventArgs* This, COREWEBVIEW2_WEB_ERROR_STATUS* value) {
    *value = (COREWEBVIEW2_WEB_ERROR_STATUS)ARGS(This)->status;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE completed_get_navigation_id(
    ICoreWebView2NavigationCompletedEventArgs* This, UINT64* value) {
    return args_get_navigation_id(This, value);
}

static HRESULT STDMETHODCALLTYPE new_window_get_uri(ICoreWebView2NewWindowRequestedEventArgs* This,
                                                    LPWSTR* uri) {
    return args_get_uri(This, uri);
}
static HRESULT STDMETHODCALLTYPE new_window_put_new_window(
    ICoreWebView2NewWindowRequestedEventArgs* This, ICoreWebView2* window) {
    if (window != NULL) {
        ICoreWebView2_AddRef(window);
    }
    release(ARGS(This)->new_window);
    ARGS(This)->new_window = (IUnknown*)window;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE new_window_get_new_window(
    ICoreWebView2NewWindowRequestedEventArgs* This, ICoreWebView2** window) {
    if (ARGS(This)->new_window != NULL) {
        IUnknown_AddRef(ARGS(This)->new_window);
    }
    *window = (ICoreWebView2*)ARGS(This)->new_window;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE new_window_put_handled(
    ICoreWebView2NewWindowRequestedEventArgs* This, BOOL value) {
    ARGS(This)->handled = value;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE new_window_get_handled(
    ICoreWebView2NewWindowRequestedEventArgs* This, BOOL* value) {
    *value = ARGS(This)->handled;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE new_window_get_user_initiated(
    ICoreWebView2NewWindowRequestedEventArgs* This, BOOL* value) {
    return args_get_user_initiated(This, value);
}

static HRESULT STDMETHODCALLTYPE message_get_source(ICoreWebView2WebMessageReceivedEventArgs* This,
                                                    LPWSTR* source) {
    return hand_out(ARGS(This)->source, source);
}
static HRESULT STDMETHODCALLTYPE message_get_json(ICoreWebView2WebMessageReceivedEventArgs* This,
                                                  LPWSTR* json) {
    return hand_out(ARGS(This)->json, json);
}
// The message as posted: the driver sends a string message's own text in `uri`.
static HRESULT STDMETHODCALLTYPE message_try_get_string(
    ICoreWebView2WebMessageReceivedEventArgs* This, LPWSTR* text) {
    if (text == NULL) {
        return E_POINTER;
    }
    if (!ARGS(This)->is_string) {
        *text = NULL;
        return E_INVALIDARG;
    }
    return hand_out(ARGS(This)->uri, text);
}

static HRESULT STDMETHODCALLTYPE failed_get_kind(ICoreWebView2ProcessFailedEventArgs* This,
                                                 COREWEBVIEW2_PROCESS_FAILED_KIND* kind) {
    *kind = (COREWEBVIEW2_PROCESS_FAILED_KIND)ARGS(This)->status;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE move_focus_get_reason(ICoreWebView2MoveFocusRequestedEventArgs* This,
                                                       COREWEBVIEW2_MOVE_FOCUS_REASON* reason) {
    *reason = (COREWEBVIEW2_MOVE_FOCUS_REASON)ARGS(This)->status;
    return S_OK;
}

static ICoreWebView2WebResourceRequestVtbl request_vtable;
static ICoreWebView2MoveFocusRequestedEventArgsVtbl move_focus_vtable;
static ICoreWebView2WebResourceRequestedEventArgsVtbl resource_vtable;
static ICoreWebView2NavigationStartingEventArgsVtbl starting_vtable;
static ICoreWebView2NavigationCompletedEventArgsVtbl completed_vtable;
static ICoreWebView2NewWindowRequestedEventArgsVtbl new_window_vtable;
static ICoreWebView2WebMessageReceivedEventArgsVtbl message_vtable;
static ICoreWebView2ProcessFailedEventArgsVtbl failed_vtable;

static const IID* const request_interfaces[] = {&IID_ICoreWebView2WebResourceRequest, NULL};
static const IID* const resource_interfaces[] = {&IID_ICoreWebView2WebResourceRequestedEventArgs,
                                                 NULL};
static const IID* const starting_interfaces[] = {&IID_ICoreWebView2NavigationStartingEventArgs,
                                                 NULL};
static const IID* const completed_interfaces[] = {&IID_ICoreWebView2NavigationCompletedEventArgs,
                                                  NULL};
static const IID* const new_window_interfaces[] = {&IID_ICoreWebView2NewWindowRequestedEventArgs,
                                                   NULL};
static const IID* const message_interfaces[] = {&IID_ICoreWebView2WebMessageReceivedEventArgs,
                                                NULL};
static const IID* const failed_interfaces[] = {&IID_ICoreWebView2ProcessFailedEventArgs, NULL};
static const IID* const move_focus_interfaces[] = {&IID_ICoreWebView2MoveFocusRequestedEventArgs,
                                                   NULL};

static Args* new_args(const void* vtable, const IID* const* interfaces) {
    return new_object(sizeof(Args), vtable, interfaces, destroy_args);
}

static void fill_args_vtables(void) {
    fill_vtable(&request_vtable, sizeof request_vtable);
    request_vtable.get_Uri = request_get_uri;
    request_vtable.get_Method = request_get_method;

    fill_vtable(&resource_vtable, sizeof resource_vtable);
    resource_vtable.get_Request = resource_get_request;
    resource_vtable.get_Response = resource_get_response;
    resource_vtable.put_Response = resource_put_response;
    resource_vtable.get_ResourceContext = resource_get_context;

    fill_vtable(&starting_vtable, sizeof starting_vtable);
    starting_vtable.get_Uri = starting_get_uri;
    starting_vtable.get_IsUserInitiated = starting_get_user_initiated;
    starting_vtable.get_IsRedirected = starting_get_redirected;
    starting_vtable.get_Cancel = starting_get_cancel;
    starting_vtable.put_Cancel = starting_put_cancel;
    starting_vtable.get_NavigationId = starting_get_navigation_id;

    fill_vtable(&completed_vtable, sizeof completed_vtable);
    completed_vtable.get_IsSuccess = completed_get_success;
    completed_vtable.get_WebErrorStatus = completed_get_error;
    completed_vtable.get_NavigationId = completed_get_navigation_id;

    fill_vtable(&new_window_vtable, sizeof new_window_vtable);
    new_window_vtable.get_Uri = new_window_get_uri;
    new_window_vtable.put_NewWindow = new_window_put_new_window;
    new_window_vtable.get_NewWindow = new_window_get_new_window;
    new_window_vtable.put_Handled = new_window_put_handled;
    new_window_vtable.get_Handled = new_window_get_handled;
    new_window_vtable.get_IsUserInitiated = new_window_get_user_initiated;

    fill_vtable(&message_vtable, sizeof message_vtable);
    message_vtable.get_Source = message_get_source;
    message_vtable.get_WebMessageAsJson = message_get_json;
    message_vtable.TryGetWebMessageAsString = message_try_get_string;

    fill_vtable(&failed_vtable, sizeof failed_vtable);
    failed_vtable.get_ProcessFailedKind = failed_get_kind;

    fill_vtable(&move_focus_vtable, sizeof move_focus_vtable);
    move_focus_vtable.get_Reason = move_focus_get_reason;
    // Both kinds of arguments keep Handled in the same place.
    move_focus_vtable.get_Handled = (__typeof__(move_focus_vtable.get_Handled))new_window_get_handled;
    move_focus_vtable.put_Handled = (__typeof__(move_focus_vtable.put_Handled))new_window_put_handled;
}

// ---------------------------------------------------------------------------------------------
// The response the program makes with CreateWebResourceResponse.

typedef struct Response {
    Object base;
    IStream* content;
    int status;
    LPWSTR reason;
    LPWSTR headers;
} Response;

static void destroy_response(Object* object) {
    Response* response = (Response*)object;
    release(response->content);
    free(response->reason);
    free(response->headers);
}

static HRESULT STDMETHODCALLTYPE response_get_content(ICoreWebView2WebResourceResponse* This,
                                                      IStream** content) {
    Response* response = (Response*)This;
    if (response->content != NULL) {
        IStream_AddRef(response->content);
    }
    *content = response->content;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE response_get_status(ICoreWebView2WebResourceResponse* This,
                                                     int* status) {
    *status = ((Response*)This)->status;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE response_get_reason(ICoreWebView2WebResourceResponse* This,
                                                     LPWSTR* reason) {
    return hand_out(((Response*)This)->reason, reason);
}

static ICoreWebView2WebResourceResponseVtbl response_vtable;
static const IID* const response_interfaces[] = {&IID_ICoreWebView2WebResourceResponse, NULL};

// The whole body, read from the start of the stream.
static char* hex_of_stream(IStream* stream) {
    if (stream == NULL) {
        return hex_of_bytes("", 0);
    }
    size_t used = 0;
    size_t capacity = 1 << 16;
    char* bytes = malloc(capacity);
    const LARGE_INTEGER start = {{0, 0}};
    IStream_Seek(stream, start, STREAM_SEEK_SET, NULL);
    for (;;) {
        if (capacity - used < 65536) {
            capacity *= 2;
            bytes = realloc(bytes, capacity);
        }
        ULONG got = 0;
        if (FAILED(IStream_Read(stream, bytes + used, 65536, &got)) || got == 0) {
            break;
        }
        used += got;
    }
    char* hex = hex_of_bytes(bytes, used);
    free(bytes);
    return hex;
}

// ---------------------------------------------------------------------------------------------
// Settings: every flag is kept and reported to the driver, which records it.

enum Setting {
    setting_script,
    setting_web_message,
    setting_script_dialogs,
    setting_status_bar,
    setting_dev_tools,
    setting_context_menus,
    setting_host_objects,
    setting_zoom_control,
    setting_error_page,
    setting_accelerator_keys,
    setting_password_autosave,
    setting_general_autofill,
    setting_count,
};

typedef struct Settings {
    Object base;
    BOOL values[setting_count];
} Settings;

#define SETTING(Name, index)                                                                  \
    static HRESULT STDMETHODCALLTYPE get_##Name(ICoreWebView2Settings4* This, BOOL* value) { \
        *value = ((Settings*)This)->values[index];                                            \
        return S_OK;                                                                          \
    }                                                                                         \
    static HRESULT STDMETHODCALLTYPE put_##Name(ICoreWebView2Settings4* This, BOOL value) {  \
        ((Settings*)This)->values[index] = value;                                             \
        send_line("setting " #Name " %d", value ? 1 : 0);                                     \
        return S_OK;                                                                          \
    }
SETTING(IsScriptEnabled, setting_script)
SETTING(IsWebMessageEnabled, setting_web_message)
SETTING(AreDefaultScriptDialogsEnabled, setting_script_dialogs)
SETTING(IsStatusBarEnabled, setting_status_bar)
SETTING(AreDevToolsEnabled, setting_dev_tools)
SETTING(AreDefaultContextMenusEnabled, setting_context_menus)
SETTING(AreHostObjectsAllowed, setting_host_objects)
SETTING(IsZoomControlEnabled, setting_zoom_control)
SETTING(IsBuiltInErrorPageEnabled, setting_error_page)
SETTING(AreBrowserAcceleratorKeysEnabled, setting_accelerator_keys)
SETTING(IsPasswordAutosaveEnabled, setting_password_autosave)
SETTING(IsGeneralAutofillEnabled, setting_general_autofill)
#undef SETTING

static ICoreWebView2Settings4Vtbl settings_vtable;
// One object answers for the settings interfaces up to the fourth, each extending the one before.
static const IID* const settings_interfaces[] = {&IID_ICoreWebView2Settings,
                                                 &IID_ICoreWebView2Settings2,
                                                 &IID_ICoreWebView2Settings3,
                                                 &IID_ICoreWebView2Settings4, NULL};

static void fill_settings_vtable(void) {
    fill_vtable(&settings_vtable, sizeof settings_vtable);
#define SETTING(Name)                          \
    settings_vtable.get_##Name = get_##Name; \
    settings_vtable.put_##Name = put_##Name;
    SETTING(IsScriptEnabled)
    SETTING(IsWebMessageEnabled)
    SETTING(AreDefaultScriptDialogsEnabled)
    SETTING(IsStatusBarEnabled)
    SETTING(AreDevToolsEnabled)
    SETTING(AreDefaultContextMenusEnabled)
    SETTING(AreHostObjectsAllowed)
    SETTING(IsZoomControlEnabled)
    SETTING(IsBuiltInErrorPageEnabled)
    SETTING(AreBrowserAcceleratorKeysEnabled)
    SETTING(IsPasswordAutosaveEnabled)
    SETTING(IsGeneralAutofillEnabled)
#undef SETTING
}

// ---------------------------------------------------------------------------------------------
// The web view and its controller.

enum Event {
    event_navigation_starting,
    event_navigation_completed,
    event_web_message,
    event_new_window,
    event_resource,
    event_process_failed,
    event_move_focus,
};

enum { max_registrations = 64, max_filters = 16, max_scripts = 16 };

typedef struct Registration {
    IUnknown* handler;
    enum Event event;
    INT64 token;
} Registration;

typedef struct Filter {
    LPWSTR pattern;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
} Filter;

typedef struct WebView {
    Object base;
    struct Controller* controller;  // not a reference: the controller owns the web view
    Settings* settings;
    LPWSTR source;
    Registration registrations[max_registrations];
    INT64 next_token;
    Filter filters[max_filters];
    IUnknown* script_handlers[max_scripts];  // by script id - 1, until the script is in place
    int scripts;
    UINT64 navigations;
    bool closed;          // by Controller::Close
    unsigned generation;  // of the browser process it lives in
} WebView;

typedef struct Controller {
    Object base;
    WebView* web_view;
    HWND parent;
    RECT bounds;
    BOOL visible;
} Controller;

#define WEB_VIEW(This) ((WebView*)(This))
#define CONTROLLER(This) ((Controller*)(This))
static const HRESULT closed_error = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Whether the objects of the browser process that `generation` counts are gone with it.
static bool exited(unsigned generation) { return generation != runtime.generation; }

static bool gone(const WebView* web_view) {
    return web_view->closed || exited(web_view->generation);
}

// WebView2's objects are single-threaded: a call from another thread fails, and the driver hears
// of it, as does a call on a web view that was closed or whose browser process ended.
static HRESULT on_ui_thread(void) {
    if (GetCurrentThreadId() != runtime.ui_thread) {
        send_line("wrong-thread");
        return RPC_E_WRONG_THREAD;
    }
    return S_OK;
}

static HRESULT usable(const WebView* web_view) {
    const HRESULT thread = on_ui_thread();
    if (FAILED(thread)) {
        return thread;
    }
    return gone(web_view) ? closed_error : S_OK;
}

static HRESULT add_handler(WebView* web_view, enum Event event, void* handler,
                           EventRegistrationToken* token) {
    if (handler == NULL || token == NULL) {
        return E_POINTER;
    }
    const HRESULT state = usable(web_view);
    if (FAILED(state)) {
        return state;
    }
    for (int index = 0; index < max_registrations; ++index) {
        Registration* slot = &web_view->registrations[index];
        if (slot->handler == NULL) {
            IUnknown_AddRef((IUnknown*)handler);
            slot->handler = handler;
            slot->event = event;
            slot->token = ++web_view->next_token;
            token->value = slot->token;
            return S_OK;
        }
    }
    return E_OUTOFMEMORY;
}

static HRESULT remove_handler(WebView* web_view, EventRegistrationToken token) {
    for (int index = 0; index < max_registrations; ++index) {
        Registration* slot = &web_view->registrations[index];
        if (slot->handler != NULL && slot->token == token.value) {
            release(slot->handler);
            slot->handler = NULL;
        }
    }
    return S_OK;  // an unknown token is ignored, as documented
}

// Calls every handler of `event`, in the order they were added, with `sender`; handlers may add or
// remove handlers while they run.
static void raise_from(WebView* web_view, void* sender, enum Event event, void* args) {
    IUnknown* handlers[max_registrations];
    int count = 0;
    for (int index = 0; index < max_registrations; ++index) {
        Registration* slot = &web_view->registrations[index];
        if (slot->handler != NULL && slot->event == event) {
            IUnknown_AddRef(slot->handler);
            handlers[count++] = slot->handler;
        }
    }
    for (int index = 0; index < count; ++index) {
        if (!web_view->closed) {
            ++runtime.handlers_running;
            ((EventInvoke)invoke_slot(handlers[index]))(handlers[index], sender, args);
            --runtime.handlers_running;
        }
        release(handlers[index]);
    }
}

static void raise(WebView* web_view, enum Event event, void* args) {
    raise_from(web_view, web_view, event, args);
}

static void destroy_web_view(Object* object) {
    WebView* web_view = (WebView*)object;
    for (int index = 0; index < max_registrations; ++index) {
        release(web_view->registrations[index].handler);
    }
    for (int index = 0; index < max_filters; ++index) {
        free(web_view->filters[index].pattern);
    }
    for (int index = 0; index < max_scripts; ++index) {
        release(web_view->script_handlers[index]);
    }
    release(web_view->settings);
    free(web_view->source);
    if (runtime.web_view == web_view) {
        runtime.web_view = NULL;
    }
}

static HRESULT STDMETHODCALLTYPE web_view_get_settings(ICoreWebView2* This,
                                                       ICoreWebView2Settings** settings) {
    const HRESULT state = usable(WEB_VIEW(This));
    if (FAILED(state)) {
        return state;
    }
    IUnknown_AddRef((IUnknown*)WEB_VIEW(This)->settings);
    *settings = (ICoreWebView2Settings*)WEB_VIEW(This)->settings;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE web_view_get_source(ICoreWebView2* This, LPWSTR* uri) {
    return hand_out(WEB_VIEW(This)->source, uri);
}

static HRESULT STDMETHODCALLTYPE web_view_navigate(ICoreWebView2* This, LPCWSTR uri) {
    const HRESULT state = usable(WEB_VIEW(This));
    if (FAILED(state)) {
        return state;
    }
    // Only an absolute URI can be navigated to.
    if (uri == NULL || wcschr(uri, L':') == NULL) {
        return E_INVALIDARG;
    }
    if (fault("Navigate")) {
        return E_FAIL;
    }
    char* hex = hex_of_wide(uri);
    send_line("navigate %s", hex);
    free(hex);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE web_view_reload(ICoreWebView2* This) {
    const HRESULT state = usable(WEB_VIEW(This));
    if (FAILED(state)) {
        return state;
    }
    send_line("reload");
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE web_view_add_script(
    ICoreWebView2* This, LPCWSTR script,
    ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    WebView* web_view = WEB_VIEW(This);
    const HRESULT state = usable(web_view);
    if (FAILED(state)) {
        return state;
    }
    if (script == NULL) {
        return E_INVALIDARG;
    }
    if (web_view->scripts == max_scripts) {
        return E_OUTOFMEMORY;
    }
    if (fault("AddScriptToExecuteOnDocumentCreated")) {
        return E_FAIL;
    }
    const int id = ++web_view->scripts;
    if (handler != NULL) {
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler_AddRef(handler);
        web_view->script_handlers[id - 1] = (IUnknown*)handler;
    }
    char* hex = hex_of_wide(script);
    send_line("script %d %s", id, hex);
    free(hex);
    return S_OK;
}

static HRESULT post_message(WebView* web_view, const char* verb, LPCWSTR text) {
    const HRESULT state = usable(web_view);
    if (FAILED(state)) {
        send_line("post-refused %s", verb);
        return state;
    }
    if (text == NULL) {
        return E_INVALIDARG;
    }
    char* hex = hex_of_wide(text);
    send_line("%s %s", verb, hex);
    free(hex);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE web_view_post_json(ICoreWebView2* This, LPCWSTR json) {
    if (fault("PostWebMessageAsJson")) {
        return E_FAIL;
    }
    return post_message(WEB_VIEW(This), "post-json", json);
}

static HRESULT STDMETHODCALLTYPE web_view_post_string(ICoreWebView2* This, LPCWSTR text) {
    return post_message(WEB_VIEW(This), "post-string", text);
}

static HRESULT STDMETHODCALLTYPE web_view_add_filter(ICoreWebView2* This, LPCWSTR uri,
                                                     COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    WebView* web_view = WEB_VIEW(This);
    const HRESULT state = usable(web_view);
    if (FAILED(state)) {
        return state;
    }
    if (uri == NULL) {
        return E_INVALIDARG;
    }
    for (int index = 0; index < max_filters; ++index) {
        if (web_view->filters[index].pattern == NULL) {
            web_view->filters[index].pattern = wide_copy(uri);
            web_view->filters[index].context = context;
            char* hex = hex_of_wide(uri);
            send_line("filter %s %d", hex, (int)context);
            free(hex);
            return S_OK;
        }
    }
    return E_OUTOFMEMORY;
}

#define EVENT(name, Handler, event)                                                           \
    static HRESULT STDMETHODCALLTYPE web_view_add_##name(ICoreWebView2* This, Handler* handler, \
                                                         EventRegistrationToken* token) {     \
        return add_handler(WEB_VIEW(This), event, handler, token);                            \
    }                                                                                         \
    static HRESULT STDMETHODCALLTYPE web_view_remove_##name(ICoreWebView2* This,              \
                                                            EventRegistrationToken token) {   \
        return remove_handler(WEB_VIEW(This), token);                                         \
    }
EVENT(navigation_starting, ICoreWebView2NavigationStartingEventHandler, event_navigation_starting)
EVENT(navigation_completed, ICoreWebView2NavigationCompletedEventHandler,
      event_navigation_completed)
EVENT(web_message, ICoreWebView2WebMessageReceivedEventHandler, event_web_message)
EVENT(new_window, ICoreWebView2NewWindowRequestedEventHandler, event_new_window)
EVENT(resource, ICoreWebView2WebResourceRequestedEventHandler, event_resource)
EVENT(process_failed, ICoreWebView2ProcessFailedEventHandler, event_process_failed)
#undef EVENT

static ICoreWebView2Vtbl web_view_vtable;
static const IID* const web_view_interfaces[] = {&IID_ICoreWebView2, NULL};

static void fill_web_view_vtable(void) {
    fill_vtable(&web_view_vtable, sizeof web_view_vtable);
    web_view_vtable.get_Settings = web_view_get_settings;
    web_view_vtable.get_Source = web_view_get_source;
    web_view_vtable.Navigate = web_view_navigate;
    web_view_vtable.Reload = web_view_reload;
    web_view_vtable.AddScriptToExecuteOnDocumentCreated = web_view_add_script;
    web_view_vtable.PostWebMessageAsJson = web_view_post_json;
    web_view_vtable.PostWebMessageAsString = web_view_post_string;
    web_view_vtable.AddWebResourceRequestedFilter = web_view_add_filter;
    web_view_vtable.add_NavigationStarting = web_view_add_navigation_starting;
    web_view_vtable.remove_NavigationStarting = web_view_remove_navigation_starting;
    web_view_vtable.add_NavigationCompleted = web_view_add_navigation_completed;
    web_view_vtable.remove_NavigationCompleted = web_view_remove_navigation_completed;
    web_view_vtable.add_WebMessageReceived = web_view_add_web_message;
    web_view_vtable.remove_WebMessageReceived = web_view_remove_web_message;
    web_view_vtable.add_NewWindowRequested = web_view_add_new_window;
    web_view_vtable.remove_NewWindowRequested = web_view_remove_new_window;
    web_view_vtable.add_WebResourceRequested = web_view_add_resource;
    web_view_vtable.remove_WebResourceRequested = web_view_remove_resource;
    web_view_vtable.add_ProcessFailed = web_view_add_process_failed;
    web_view_vtable.remove_ProcessFailed = web_view_remove_process_failed;
}

static HRESULT STDMETHODCALLTYPE controller_get_visible(ICoreWebView2Controller* This,
                                                        BOOL* visible) {
    *visible = CONTROLLER(This)->visible;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_put_visible(ICoreWebView2Controller* This,
                                                        BOOL visible) {
    const HRESULT state = usable(CONTROLLER(This)->web_view);
    if (FAILED(state)) {
        return state;
    }
    CONTROLLER(This)->visible = visible;
    send_line("visible %d", visible ? 1 : 0);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_get_bounds(ICoreWebView2Controller* This,
                                                       RECT* bounds) {
    *bounds = CONTROLLER(This)->bounds;
    return S_OK;
}

// The rasterization scale follows the monitor's (ShouldDetectMonitorScaleChanges, which the
// program leaves on): the parent window's DPI, or the one of the last WM_DPICHANGED.
static UINT monitor_dpi(HWND parent) {
    return runtime.dpi != 0 ? (UINT)runtime.dpi : GetDpiForWindow(parent);
}

// The page's viewport follows the bounds at that scale.
static HRESULT STDMETHODCALLTYPE controller_put_bounds(ICoreWebView2Controller* This, RECT bounds) {
    Controller* controller = CONTROLLER(This);
    const HRESULT state = usable(controller->web_view);
    if (FAILED(state)) {
        return state;
    }
    controller->bounds = bounds;
    send_line("bounds %ld %ld %ld %ld %u", bounds.left, bounds.top, bounds.right, bounds.bottom,
              monitor_dpi(controller->parent));
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_move_focus(ICoreWebView2Controller* This,
                                                       COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    const HRESULT state = usable(CONTROLLER(This)->web_view);
    if (FAILED(state)) {
        return state;
    }
    const HWND parent = CONTROLLER(This)->parent;
    runtime.restore_focus = false;
    if (GetFocus() != parent) {
        runtime.moving_focus = true;
        SetFocus(parent);
        runtime.moving_focus = false;
    }
    runtime.web_view_focused = runtime.page_focused = GetFocus() == parent;
    send_line("focus %d", (int)reason);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_add_move_focus(
    ICoreWebView2Controller* This, ICoreWebView2MoveFocusRequestedEventHandler* handler,
    EventRegistrationToken* token) {
    return add_handler(CONTROLLER(This)->web_view, event_move_focus, handler, token);
}

static HRESULT STDMETHODCALLTYPE controller_remove_move_focus(ICoreWebView2Controller* This,
                                                              EventRegistrationToken token) {
    return remove_handler(CONTROLLER(This)->web_view, token);
}

static HRESULT STDMETHODCALLTYPE controller_position_changed(ICoreWebView2Controller* This) {
    const HRESULT state = usable(CONTROLLER(This)->web_view);
    if (FAILED(state)) {
        return state;
    }
    send_line("moved");
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_get_parent(ICoreWebView2Controller* This,
                                                       HWND* parent) {
    *parent = CONTROLLER(This)->parent;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_get_web_view(ICoreWebView2Controller* This,
                                                         ICoreWebView2** web_view) {
    const HRESULT state = usable(CONTROLLER(This)->web_view);
    if (FAILED(state)) {
        return state;
    }
    IUnknown_AddRef((IUnknown*)CONTROLLER(This)->web_view);
    *web_view = (ICoreWebView2*)CONTROLLER(This)->web_view;
    return S_OK;
}

// Close lets go of every handler the program gave; the driver is told how many of them were still
// alive after that, which is the program's own references.
static HRESULT STDMETHODCALLTYPE controller_close(ICoreWebView2Controller* This) {
    WebView* web_view = CONTROLLER(This)->web_view;
    if (web_view->closed) {
        return S_OK;
    }
    web_view->closed = true;
    int alive = 0;
    for (int index = 0; index < max_registrations; ++index) {
        IUnknown* handler = web_view->registrations[index].handler;
        web_view->registrations[index].handler = NULL;
        if (handler != NULL && IUnknown_Release(handler) != 0) {
            ++alive;
        }
    }
    for (int index = 0; index < max_scripts; ++index) {
        IUnknown* handler = web_view->script_handlers[index];
        web_view->script_handlers[index] = NULL;
        if (handler != NULL && IUnknown_Release(handler) != 0) {
            ++alive;
        }
    }
    runtime.web_view_focused = runtime.page_focused = runtime.restore_focus = false;
    send_line("closed %d", alive);
    return S_OK;
}

static void destroy_controller(Object* object) { release(((Controller*)object)->web_view); }

static ICoreWebView2ControllerVtbl controller_vtable;
static const IID* const controller_interfaces[] = {&IID_ICoreWebView2Controller, NULL};

static void fill_controller_vtable(void) {
    fill_vtable(&controller_vtable, sizeof controller_vtable);
    controller_vtable.get_IsVisible = controller_get_visible;
    controller_vtable.put_IsVisible = controller_put_visible;
    controller_vtable.get_Bounds = controller_get_bounds;
    controller_vtable.put_Bounds = controller_put_bounds;
    controller_vtable.MoveFocus = controller_move_focus;
    controller_vtable.add_MoveFocusRequested = controller_add_move_focus;
    controller_vtable.remove_MoveFocusRequested = controller_remove_move_focus;
    controller_vtable.NotifyParentWindowPositionChanged = controller_position_changed;
    controller_vtable.get_ParentWindow = controller_get_parent;
    controller_vtable.Close = controller_close;
    controller_vtable.get_CoreWebView2 = controller_get_web_view;
}

// ---------------------------------------------------------------------------------------------
// The environment.

typedef struct Environment {
    Object base;
    unsigned generation;  // of its browser process
} Environment;

static HRESULT environment_usable(ICoreWebView2Environment* This) {
    const HRESULT thread = on_ui_thread();
    if (FAILED(thread)) {
        return thread;
    }
    return exited(((Environment*)This)->generation) ? closed_error : S_OK;
}

static LRESULT CALLBACK parent_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_SETFOCUS:
        if (runtime.moving_focus || runtime.restore_focus) {
            runtime.restore_focus = false;
            return 0;  // the web view's window has it
        }
        break;
    case WM_KILLFOCUS: {
        const HWND next = (HWND)wparam;
        // Away from the program's windows (to another program, or a dialog): Windows remembers
        // the web view's window as the one to give the focus back to.
        runtime.restore_focus = runtime.web_view_focused && (next == NULL || !IsChild(window, next));
        runtime.web_view_focused = runtime.restore_focus;
        runtime.page_focused = false;
        break;
    }
    case WM_KEYDOWN:
        if (runtime.web_view_focused) {
            send_line("key %u %d", (unsigned)wparam, runtime.page_focused ? 1 : 0);
            return 0;
        }
        break;
    default:
        break;
    }
    return CallWindowProcW(runtime.parent_procedure, window, message, wparam, lparam);
}

static void stand_before(HWND parent) {
    if (runtime.parent != parent) {
        runtime.parent = parent;
        runtime.parent_procedure =
            (WNDPROC)SetWindowLongPtrW(parent, GWLP_WNDPROC, (LONG_PTR)parent_procedure);
    }
}

static HRESULT STDMETHODCALLTYPE environment_create_controller(
    ICoreWebView2Environment* This, HWND parent,
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    const HRESULT state = environment_usable(This);
    if (FAILED(state)) {
        return state;
    }
    if (handler == NULL) {
        return E_POINTER;
    }
    if (!IsWindow(parent)) {
        return E_INVALIDARG;
    }
    WebView* web_view = new_object(sizeof(WebView), &web_view_vtable, web_view_interfaces,
                                   destroy_web_view);
    web_view->settings =
        new_object(sizeof(Settings), &settings_vtable, settings_interfaces, NULL);
    for (int index = 0; index < setting_count; ++index) {
        web_view->settings->values[index] = TRUE;
    }
    web_view->source = wide_copy(L"about:blank");
    web_view->generation = runtime.generation;
    Controller* controller = new_object(sizeof(Controller), &controller_vtable,
                                        controller_interfaces, destroy_controller);
    controller->web_view = web_view;
    controller->parent = parent;
    controller->visible = TRUE;
    web_view->controller = controller;
    runtime.web_view = web_view;
    stand_before(parent);
    send_line("controller %llu", (unsigned long long)(UINT_PTR)parent);
    complete_after_start((IUnknown*)handler, S_OK, (IUnknown*)controller);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE environment_create_response(
    ICoreWebView2Environment* This, IStream* content, int status, LPCWSTR reason,
    LPCWSTR headers, ICoreWebView2WebResourceResponse** out) {
    const HRESULT state = environment_usable(This);
    if (FAILED(state)) {
        return state;
    }
    if (out == NULL) {
        return E_POINTER;
    }
    Response* response =
        new_object(sizeof(Response), &response_vtable, response_interfaces, destroy_response);
    if (content != NULL) {
        IStream_AddRef(content);
    }
    response->content = content;
    response->status = status;
    response->reason = wide_copy(reason);
    response->headers = wide_copy(headers);
    *out = (ICoreWebView2WebResourceResponse*)response;
    return S_OK;
}

static ICoreWebView2EnvironmentVtbl environment_vtable;
static const IID* const environment_interfaces[] = {&IID_ICoreWebView2Environment, NULL};

// ---------------------------------------------------------------------------------------------
// Lines from the driver, on the UI thread.

static char* next_field(char** cursor) {
    char* field = *cursor;
    if (field == NULL) {
        return NULL;
    }
    char* space = strchr(field, ' ');
    if (space != NULL) {
        *space = '\0';
        *cursor = space + 1;
    } else {
        *cursor = NULL;
    }
    return field;
}

static int number_field(char** cursor) {
    const char* field = next_field(cursor);
    return field != NULL ? atoi(field) : 0;
}

static LPWSTR text_field(char** cursor) { return wide_of_hex(next_field(cursor)); }

static bool filtered(const WebView* web_view, LPCWSTR uri, int context) {
    for (int index = 0; index < max_filters; ++index) {
        const Filter* filter = &web_view->filters[index];
        if (filter->pattern != NULL &&
            (filter->context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL ||
             (int)filter->context == context) &&
            wildcard_match(filter->pattern, uri)) {
            return true;
        }
    }
    return false;
}

// resource <id> <uri> <method> <context>: answered with the program's response, or as
// unfiltered or unanswered.
static void request_resource(WebView* web_view, char* cursor) {
    const int id = number_field(&cursor);
    Args* request = new_args(&request_vtable, request_interfaces);
    request->uri = text_field(&cursor);
    request->method = text_field(&cursor);
    const int context = number_field(&cursor);
    if (!filtered(web_view, request->uri, context)) {
        send_line("resource-unfiltered %d", id);
        release(request);
        return;
    }
    Args* args = new_args(&resource_vtable, resource_interfaces);
    args->request = (IUnknown*)request;
    args->context = context;
    raise(web_view, event_resource, args);
    const Response* response = (const Response*)args->response;
    if (response == NULL) {
        send_line("resource-unanswered %d", id);
    } else {
        char* reason = hex_of_wide(response->reason);
        char* headers = hex_of_wide(response->headers);
        char* body = hex_of_stream(response->content);
        send_line("resource-response %d %d %s %s %s", id, response->status, reason, headers, body);
        free(reason);
        free(headers);
        free(body);
    }
    release(args);
}

// navigation-starting <id> <uri> <user initiated>: answered with whether it was cancelled.
static void start_navigation(WebView* web_view, char* cursor) {
    const int id = number_field(&cursor);
    Args* args = new_args(&starting_vtable, starting_interfaces);
    args->uri = text_field(&cursor);
    args->user_initiated = number_field(&cursor) != 0;
    args->navigation_id = ++web_view->navigations;
    raise(web_view, event_navigation_starting, args);
    send_line("navigation-decision %d %d", id, args->cancel ? 1 : 0);
    release(args);
}

// navigation-completed <success> <web error status>
static void complete_navigation(WebView* web_view, char* cursor) {
    Args* args = new_args(&completed_vtable, completed_interfaces);
    args->success = number_field(&cursor) != 0;
    args->status = number_field(&cursor);
    args->navigation_id = web_view->navigations;
    raise(web_view, event_navigation_completed, args);
    release(args);
}

// message <source> <json> <string or empty>: a string message carries its text too.
static void receive_message(WebView* web_view, char* cursor) {
    Args* args = new_args(&message_vtable, message_interfaces);
    args->source = text_field(&cursor);
    args->json = text_field(&cursor);
    args->is_string = number_field(&cursor) != 0;
    args->uri = text_field(&cursor);
    raise(web_view, event_web_message, args);
    release(args);
}

// new-window <id> <uri> <user initiated>: answered with whether the program handled it.
static void request_new_window(WebView* web_view, char* cursor) {
    const int id = number_field(&cursor);
    Args* args = new_args(&new_window_vtable, new_window_interfaces);
    args->uri = text_field(&cursor);
    args->user_initiated = number_field(&cursor) != 0;
    raise(web_view, event_new_window, args);
    send_line("new-window-decision %d %d", id, args->handled ? 1 : 0);
    release(args);
}

static void fail_process(WebView* web_view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    Args* args = new_args(&failed_vtable, failed_interfaces);
    args->status = (int)kind;
    raise(web_view, event_process_failed, args);
    release(args);
}

// The browser process ends: every object of its environment is closed at once, and the program
// hears of it a moment later, as a real runtime notices the process gone.
static void end_browser_process(void) {
    if (runtime.web_view == NULL || exited(runtime.web_view->generation)) {
        return;
    }
    ++runtime.generation;
    SetTimer(runtime.window, browser_exit_timer, 100, NULL);
}

static void report_browser_exit(void) {
    KillTimer(runtime.window, browser_exit_timer);
    if (runtime.web_view != NULL && !runtime.web_view->closed) {
        IUnknown_AddRef((IUnknown*)runtime.web_view);
        WebView* web_view = runtime.web_view;
        fail_process(web_view, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        release(web_view);
    }
}

// dpi-changed <dpi> <left> <top> <right> <bottom>: the window is on a monitor of that DPI, and the
// program gets the WM_DPICHANGED Windows sends, with the rectangle Windows suggests. Answered
// with the window's rectangle after it, its monitor's work area and its small icon's width.
static void change_dpi(WebView* web_view, char* cursor) {
    const int dpi = number_field(&cursor);
    RECT suggested;
    suggested.left = number_field(&cursor);
    suggested.top = number_field(&cursor);
    suggested.right = number_field(&cursor);
    suggested.bottom = number_field(&cursor);
    const HWND parent = web_view->controller->parent;
    runtime.dpi = dpi;
    SendMessageW(parent, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), (LPARAM)&suggested);
    RECT frame = {0};
    GetWindowRect(parent, &frame);
    MONITORINFO monitor = {0};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(parent, MONITOR_DEFAULTTONEAREST), &monitor);
    int icon_width = 0;
    ICONINFO icon = {0};
    const HICON small = (HICON)SendMessageW(parent, WM_GETICON, ICON_SMALL, 0);
    if (small != NULL && GetIconInfo(small, &icon)) {
        BITMAP bitmap = {0};
        GetObjectW(icon.hbmColor != NULL ? icon.hbmColor : icon.hbmMask, sizeof bitmap, &bitmap);
        icon_width = bitmap.bmWidth;
        DeleteObject(icon.hbmColor);
        DeleteObject(icon.hbmMask);
    }
    const RECT* work = &monitor.rcWork;
    send_line("dpi-applied %d %ld %ld %ld %ld %ld %ld %ld %ld %d", dpi, frame.left, frame.top,
              frame.right, frame.bottom, work->left, work->top, work->right, work->bottom,
              icon_width);
}

// move-focus-requested <reason>: Tab left the page; answered with whether the program handled it.
static void request_move_focus(WebView* web_view, char* cursor) {
    Args* args = new_args(&move_focus_vtable, move_focus_interfaces);
    args->status = number_field(&cursor);
    raise_from(web_view, web_view->controller, event_move_focus, args);
    send_line("move-focus-handled %d %d", args->status, args->handled ? 1 : 0);
    release(args);
}

static void script_added(WebView* web_view, char* cursor) {
    const int id = number_field(&cursor);
    if (id < 1 || id > max_scripts || web_view->script_handlers[id - 1] == NULL) {
        return;
    }
    IUnknown* handler = web_view->script_handlers[id - 1];
    web_view->script_handlers[id - 1] = NULL;
    wchar_t text[16];
    swprintf(text, 16, L"%d", id);
    const bool failed = fault("ScriptAdded");
    ((CompletedInvoke)invoke_slot(handler))(handler, failed ? E_FAIL : S_OK, failed ? NULL : text);
    release(handler);
}

static void handle_line(char* line) {
    char* cursor = line;
    const char* verb = next_field(&cursor);
    if (strcmp(verb, "ping") == 0) {
        send_line("pong %d", number_field(&cursor));
        return;
    }
    WebView* web_view = runtime.web_view;
    // Nothing reaches a closed web view, or one whose browser process ended.
    if (web_view == NULL || gone(web_view)) {
        return;
    }
    // The web view may be released by a handler while it runs.
    IUnknown_AddRef((IUnknown*)web_view);
    if (strcmp(verb, "resource") == 0) {
        request_resource(web_view, cursor);
    } else if (strcmp(verb, "navigation-starting") == 0) {
        start_navigation(web_view, cursor);
    } else if (strcmp(verb, "navigation-completed") == 0) {
        complete_navigation(web_view, cursor);
    } else if (strcmp(verb, "source") == 0) {
        free(web_view->source);
        web_view->source = text_field(&cursor);
    } else if (strcmp(verb, "message") == 0) {
        receive_message(web_view, cursor);
    } else if (strcmp(verb, "new-window") == 0) {
        request_new_window(web_view, cursor);
    } else if (strcmp(verb, "script-added") == 0) {
        script_added(web_view, cursor);
    } else if (strcmp(verb, "process-failed") == 0) {
        const int kind = number_field(&cursor);
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
            end_browser_process();
        } else {
            fail_process(web_view, (COREWEBVIEW2_PROCESS_FAILED_KIND)kind);
        }
    } else if (strcmp(verb, "dpi-changed") == 0) {
        change_dpi(web_view, cursor);
    } else if (strcmp(verb, "move-focus-requested") == 0) {
        request_move_focus(web_view, cursor);
    }
    release(web_view);
}

static LRESULT CALLBACK runtime_window_procedure(HWND window, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
    const bool ours =
        message == received_line || message == connection_lost || message == WM_TIMER;
    if (ours && runtime.handlers_running > 0) {
        // A handler of the program runs a message loop of its own, which WebView2 forbids: its
        // events wait until the handler has returned, and the driver hears of it.
        send_line("reentered");
        if (message != WM_TIMER) {  // a timer comes again by itself
            PostMessageW(window, message, wparam, lparam);
        }
        return 0;
    }
    switch (message) {
    case received_line:
        handle_line((char*)lparam);
        free((char*)lparam);
        return 0;
    case WM_TIMER:
        if (wparam == browser_exit_timer) {
            report_browser_exit();
        } else {
            KillTimer(window, wparam);
            run_deferred_call((Deferred*)wparam);
        }
        return 0;
    case connection_lost:
        // The browser is gone with the driver.
        end_browser_process();
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

static bool started(void) {
    if (runtime.window != NULL) {
        return true;
    }
    fill_args_vtables();
    fill_vtable(&response_vtable, sizeof response_vtable);
    response_vtable.get_Content = response_get_content;
    response_vtable.get_StatusCode = response_get_status;
    response_vtable.get_ReasonPhrase = response_get_reason;
    fill_settings_vtable();
    fill_web_view_vtable();
    fill_controller_vtable();
    fill_vtable(&environment_vtable, sizeof environment_vtable);
    environment_vtable.CreateCoreWebView2Controller = environment_create_controller;
    environment_vtable.CreateWebResourceResponse = environment_create_response;
    InitializeCriticalSection(&runtime.send_lock);
    runtime.ui_thread = GetCurrentThreadId();

    WNDCLASSW kind = {0};
    kind.lpfnWndProc = runtime_window_procedure;
    kind.hInstance = GetModuleHandleW(NULL);
    kind.lpszClassName = L"VexloraTestWebViewRuntime";
    RegisterClassW(&kind);
    runtime.window = CreateWindowExW(0, kind.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                     kind.hInstance, NULL);
    return runtime.window != NULL;
}

// The kind of runtime the loader's second argument names: this one is a fixed-version runtime
// when the tests name its folder in WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, else an installed one.
enum { installed_runtime = 0, fixed_version_runtime = 1 };

static int runtime_kind(void) {
    return GetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", NULL, 0) > 1
               ? fixed_version_runtime
               : installed_runtime;
}

// The runtime's entry point, as the program's loader calls it. Arguments the loader would not
// pass are refused, and the driver hears of them.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool first, int second, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == NULL) {
        return E_POINTER;
    }
    if (!started()) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    if (runtime.socket == INVALID_SOCKET) {
        const HRESULT connected = connect_to_driver();
        if (FAILED(connected)) {
            return connected;
        }
        CloseHandle(CreateThread(NULL, 0, read_lines, NULL, 0, NULL));
    }
    void* given_options = NULL;
    if (options != NULL) {
        if (FAILED(IUnknown_QueryInterface(options, &IID_ICoreWebView2EnvironmentOptions,
                                           &given_options))) {
            given_options = NULL;
        }
        release(given_options);
    }
    if (!first || second != runtime_kind() || (options != NULL && given_options == NULL)) {
        send_line("loader-refused %d %d %d", first ? 1 : 0, second, options != NULL ? 1 : 0);
        return E_INVALIDARG;
    }
    char* folder = hex_of_wide(user_data_folder);
    send_line("environment %lu %s", GetCurrentProcessId(), folder);
    free(folder);
    if (fault("EnvironmentCreated")) {
        return S_OK;
    }
    // A browser process of the same user data folder is still ending.
    if (fault("EnvironmentBusy")) {
        complete_after_start((IUnknown*)handler, HRESULT_FROM_WIN32(ERROR_INVALID_STATE), NULL);
        return S_OK;
    }
    Environment* environment = new_object(sizeof(Environment), &environment_vtable,
                                          environment_interfaces, NULL);
    environment->generation = runtime.generation;
    complete_after_start((IUnknown*)handler, S_OK, (IUnknown*)environment);
    return S_OK;
}
