// A program for the launch tests: it writes the command line it was given and its working
// folder, as UTF-8 lines, to the file that VEXLORA_LAUNCH_PROBE_OUTPUT names, and ends.
#include <windows.h>

#include <string>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/wide_text.h"

int main() {
    const auto output = vexlora::platform::environment_variable("VEXLORA_LAUNCH_PROBE_OUTPUT");
    if (!output) {
        return 2;
    }
    std::wstring folder(MAX_PATH, L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    const std::string record = vexlora::platform::from_wide(GetCommandLineW()) + "\n" +
                               vexlora::platform::from_wide(folder) + "\n";
    // Written under another name and renamed, so that the test never reads half a record.
    const std::string partial = *output + ".partial";
    {
        auto file = vexlora::platform::OutputFile::create(partial);
        if (!file || !file->write_all(record)) {
            return 1;
        }
    }
    const auto from = vexlora::platform::to_wide(partial, "MoveFileExW");
    const auto to = vexlora::platform::to_wide(*output, "MoveFileExW");
    return from && to && MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
