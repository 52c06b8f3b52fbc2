#include "platform/console.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <thread>

#include "platform/wide_text.h"

namespace vexlora::platform {

namespace {

bool has_standard_handle(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Switches a console to the escape sequences the live progress line uses.
void enable_escape_sequences(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

}  // namespace

void prepare_console() {
    // A windowed program started from a console gets no standard streams of its own; one started
    // with redirected streams (by a script or a test) keeps them as they are.
    if (!has_standard_handle(STD_OUTPUT_HANDLE) && !has_standard_handle(STD_ERROR_HANDLE) &&
        AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::FILE* ignored = nullptr;
        _wfreopen_s(&ignored, L"CONOUT$", L"w", stdout);
        _wfreopen_s(&ignored, L"CONOUT$", L"w", stderr);
    }
    // Lines end in a line feed alone, as on every other system, not in the C runtime's CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
    enable_escape_sequences(STD_OUTPUT_HANDLE);
    enable_escape_sequences(STD_ERROR_HANDLE);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return {argv, argv + argc};
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(from_wide(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

bool is_terminal(std::FILE* stream) {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

// The C runtime here has no streams of one's own making, so the stream is the writing end of a
// pipe and a thread hands what arrives at the reading end on.
struct CallbackStream::Forwarder {
    int read_end = -1;
    std::thread thread;
};

CallbackStream::CallbackStream(std::function<void(std::string_view)> write)
    : write_(std::move(write)), forwarder_(std::make_unique<Forwarder>()) {
    int ends[2];
    if (_pipe(ends, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) {
        // Out of handles: the lines are lost, as they are for a program without a console.
        stream_ = _wfopen(L"NUL", L"wb");
        return;
    }
    forwarder_->read_end = ends[0];
    stream_ = _fdopen(ends[1], "wb");
    std::setvbuf(stream_, nullptr, _IOLBF, 4096);
    forwarder_->thread = std::thread([this] {
        char buffer[4096];
        int received = 0;
        while ((received = _read(forwarder_->read_end, buffer, sizeof buffer)) > 0) {
            write_(std::string_view(buffer, static_cast<std::size_t>(received)));
        }
    });
}

CallbackStream::~CallbackStream() {
    std::fclose(stream_);  // the reader sees the end and stops
    if (forwarder_->thread.joinable()) {
        forwarder_->thread.join();
        _close(forwarder_->read_end);
    }
}

}  // namespace vexlora::platform
