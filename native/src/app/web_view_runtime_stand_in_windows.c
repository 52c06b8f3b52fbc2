// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for the tests of a window
// that cannot start. Each call of its entry point adds to the file VEXLORA_TEST_RUNTIME_RECORD
// names (when set) three lines: where the DLL was loaded from, its first two arguments, and the
// user data folder. Then it fails: at once with the HRESULT (hex) in VEXLORA_TEST_RUNTIME_CALL_RESULT, or,
// when that is 0, by reporting the HRESULT in VEXLORA_TEST_RUNTIME_ANSWER and no environment to
// the handler. Without the variables it fails at once with E_FAIL: it never pretends to work.
#define COBJMACROS
#include <windows.h>
// After windows.h, which it needs.
#include <WebView2.h>

#include <stdbool.h>
#include <stdio.h>
#include <wchar.h>

extern IMAGE_DOS_HEADER __ImageBase;

static HRESULT hresult_from_environment(const wchar_t* name, HRESULT unset) {
    wchar_t value[32];
    const DWORD length = GetEnvironmentVariableW(name, value, 32);
    if (length == 0 || length >= 32) {
        return unset;
    }
    return (HRESULT)wcstoul(value, NULL, 16);
}

static void write_utf8(HANDLE file, const wchar_t* text) {
    char bytes[4 * MAX_PATH];
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, NULL, NULL);
    DWORD written = 0;
    if (length > 1) {
        WriteFile(file, bytes, (DWORD)(length - 1), &written, NULL);
    }
    WriteFile(file, "\n", 1, &written, NULL);
}

static void record(bool first, int second, const wchar_t* user_data_folder) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"VEXLORA_TEST_RUNTIME_RECORD", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return;
    }
    const HANDLE file =
        CreateFileW(path, FILE_APPEND_DATA, 0, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    wchar_t text[MAX_PATH];
    GetModuleFileNameW((HMODULE)&__ImageBase, text, MAX_PATH);
    write_utf8(file, text);
    swprintf(text, MAX_PATH, L"%d %d", first ? 1 : 0, second);
    write_utf8(file, text);
    write_utf8(file, user_data_folder != NULL ? user_data_folder : L"(none)");
    CloseHandle(file);
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool first, int second, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    (void)options;
    record(first, second, user_data_folder);
    const HRESULT at_once = hresult_from_environment(L"VEXLORA_TEST_RUNTIME_CALL_RESULT", E_FAIL);
    if (FAILED(at_once) || handler == NULL) {
        return at_once;
    }
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Invoke(
        handler, hresult_from_environment(L"VEXLORA_TEST_RUNTIME_ANSWER", E_FAIL), NULL);
    return S_OK;
}
