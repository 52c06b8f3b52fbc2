#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexlora::platform {

// Appends `relative` to `folder` with `separator` between them, except when the folder is empty,
// already ends with '/' or '\', or is a bare drive such as "C:".
[[nodiscard]] std::string join_path_with(std::string_view folder, std::string_view relative,
                                         char separator);

// Appends `relative` to `folder` with one backslash between them, except when the folder is
// empty, already ends with '/' or '\', or is a bare drive such as "C:". Forward slashes inside
// `relative` stay as they are.
[[nodiscard]] std::string join_windows_path(std::string_view folder, std::string_view relative);

// The same rule with this platform's separator ("\" on Windows, "/" elsewhere).
[[nodiscard]] std::string join_path(std::string_view folder, std::string_view relative);

// Everything before the last separator of `path`, or nothing when it has none. On Windows both
// '/' and '\' separate; elsewhere only '/'.
[[nodiscard]] std::optional<std::string> parent_folder(std::string_view path);

}  // namespace vexlora::platform
