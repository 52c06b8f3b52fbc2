#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexlora::platform {

// Appends `relative` to `folder` with one backslash between them, except when the folder is
// empty, already ends with '/' or '\', or is a bare drive such as "C:". Forward slashes inside
// `relative` stay as they are.
[[nodiscard]] std::string join_windows_path(std::string_view folder, std::string_view relative);

// This platform's rule: the Windows rule above on Windows; elsewhere only '/' separates, so one
// '/' is added unless the folder is empty or already ends with '/'.
[[nodiscard]] std::string join_path(std::string_view folder, std::string_view relative);

// Everything before the last separator of `path`, or nothing when it has none. On Windows both
// '/' and '\' separate; elsewhere only '/'.
[[nodiscard]] std::optional<std::string> parent_folder(std::string_view path);

// `path` as the platform's users write it: on Windows with "\\" for every "/", elsewhere as it is.
[[nodiscard]] std::string native_separators(std::string path);

// `path` as an absolute path: a relative one is taken from the current folder (on Windows, also a
// drive-relative or root-relative one, and "." and ".." parts are resolved), so that it names the
// same folder once the process has moved elsewhere and in a shortcut. A path that is absolute
// already, a "\\?\" one included, stays as it is.
[[nodiscard]] std::string absolute_path(const std::string& path);

// The form under which this platform's file systems tell paths apart: the path itself where
// letter case counts; on Windows, whose file systems ignore it, the upper-case form, so that
// paths that name the same file have the same form.
[[nodiscard]] std::string path_identity(std::string path);

}  // namespace vexlora::platform
