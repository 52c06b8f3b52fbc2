#include "platform/process.h"

#include <windows.h>

#include <optional>

#include "platform/wide_text.h"

namespace vexlora::platform {

namespace {

// One argument as the C runtime's command-line parser (CommandLineToArgvW) reads it back: in
// double quotes, with the backslashes that precede a quote, or the closing quote, doubled.
void append_quoted(std::wstring& command_line, std::wstring_view argument) {
    command_line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
        } else {
            if (c == L'"') {
                command_line.append(backslashes + 1, L'\\');
            }
            backslashes = 0;
        }
        command_line += c;
    }
    command_line.append(backslashes, L'\\');
    command_line += L'"';
}

}  // namespace

std::expected<ProcessId, SystemError> spawn_detached(const SpawnOptions& options) {
    const auto program = to_wide(options.program, "CreateProcessW");
    if (!program) {
        return std::unexpected(program.error());
    }
    std::wstring command_line;
    for (const auto& argument : options.arguments) {
        const auto wide = to_wide(argument, "CreateProcessW");
        if (!wide) {
            return std::unexpected(wide.error());
        }
        if (!command_line.empty()) {
            command_line += L' ';
        }
        append_quoted(command_line, *wide);
    }
    std::optional<std::wstring> folder;
    if (!options.working_folder.empty()) {
        auto wide = to_wide(options.working_folder, "CreateProcessW");
        if (!wide) {
            return std::unexpected(wide.error());
        }
        folder = std::move(*wide);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No environment: it is inherited, and so is the current directory unless one is given. The
    // standard handles are inherited too; there is no new console and nothing is waited for.
    if (!CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, folder ? folder->c_str() : nullptr,
                        &startup, &process)) {
        return std::unexpected(last_system_error("CreateProcessW"));
    }
    // Nothing to reap on Windows: closing both handles lets the system free the process's
    // record when it ends.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<ProcessId>(process.dwProcessId);
}

}  // namespace vexlora::platform
