#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The files the installer keeps in an install folder while it works: the partly received body of
// each download, the installed files kept aside during a commit, the commit's journal and the
// folder's lock file. Their names end with one suffix that the inventory
// never counts and that no installed file may take.
namespace vexlora::installer {

inline constexpr std::string_view kWorkFileSuffix = ".vexlora-tmp";

// Whether a file name (or a relative path) is one of the installer's work files.
[[nodiscard]] bool is_work_file(std::string_view name);

// Where the body of one version of an object is received before it replaces `target_path`:
// beside it, "<target>.<tag>.vexlora-tmp", the tag 16 hexadecimal digits of a hash of the object's
// ETag and size, so that a partial body continues only the same version of the object.
[[nodiscard]] std::string partial_file_path(const std::string& target_path, std::string_view etag,
                                            std::int64_t size);

// Beside the partial body of a file fetched in parts: which of its parts have arrived whole,
// "<target>.<tag>.parts.vexlora-tmp", the tag as the partial body's.
[[nodiscard]] std::string parts_file_path(const std::string& target_path, std::string_view etag,
                                          std::int64_t size);

// A free name beside `target_path` under which a commit keeps the installed file until every
// file of the release is in place, so that it can be put back. A work file, so that the next run
// removes it if it could not be removed at once (a running program on Windows).
[[nodiscard]] std::string set_aside_path(const std::string& target_path);

// Whether `name` is exactly a name that partial_file_path, or else set_aside_path, gives for
// `target_path` (any tag): what a journal read back may name beside its target, and nothing else.
[[nodiscard]] bool is_partial_file_of(std::string_view name, std::string_view target_path);
[[nodiscard]] bool is_set_aside_file_of(std::string_view name, std::string_view target_path);

// The lock file of an install folder.
[[nodiscard]] std::string lock_file_path(const std::string& install_folder);

// The journal of the commit that moves received files into place; it exists only while one runs
// or after one was interrupted.
[[nodiscard]] std::string journal_path(const std::string& install_folder);

}  // namespace vexlora::installer
