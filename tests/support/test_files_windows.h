#pragma once

// Test helpers for trees deeper than std::filesystem reaches on Windows (MAX_PATH).

#include <windows.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/wide_text.h"

namespace vexlora::testing {

// Removes `folder` and everything in it through the program's own file calls.
inline void remove_tree(const std::string& folder) {
    std::vector<std::string> names;
    static_cast<void>(
        platform::for_each_entry(folder, [&](const std::string& name) { names.push_back(name); }));
    for (const auto& name : names) {
        const std::string path = folder + "\\" + name;
        const auto status = platform::entry_status(path);
        if (status && status->kind == platform::EntryKind::folder) {
            remove_tree(path);
        } else {
            static_cast<void>(platform::remove_file(path));
        }
    }
    RemoveDirectoryW(platform::to_wide_path(folder, "RemoveDirectoryW")->c_str());
}

}  // namespace vexlora::testing
