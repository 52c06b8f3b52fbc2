// The installed program of the Windows end-to-end test: it notes the folder it was started in,
// in the file vexlora-started there, so that the test sees both that it ran and where.
#include <windows.h>

int main(void) {
    wchar_t folder[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
    char text[4 * MAX_PATH];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, folder, (int)length, text, sizeof text, NULL, NULL);
    const HANDLE marker = CreateFileW(L"vexlora-started", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, NULL);
    if (marker == INVALID_HANDLE_VALUE) {
        return 1;
    }
    DWORD written = 0;
    WriteFile(marker, text, (DWORD)bytes, &written, NULL);
    CloseHandle(marker);
    return 0;
}
