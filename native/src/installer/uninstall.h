#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>

// Removing an installation by its install record (docs/install-record.md), and entering an
// installation in the system's list of installed programs, which is what offers that removal.
namespace vexlora::installer {

struct UninstallOutcome {
    std::size_t removed_files = 0;
    // Files left in the folder because the user added or changed them (or they could not be
    // removed; a warning named each of those).
    std::size_t kept_files = 0;
};

// Asked once everything is checked, before anything is removed; an error ends the uninstall with
// that text and nothing removed.
using ConfirmUninstall = std::function<std::expected<void, std::string>()>;

// Removes from `install_path` the files the record shows as installed and unchanged since, the
// folders that leaves empty, the installer's work files, the record, the Desktop shortcut when it
// starts in the folder, the entry in the list of installed programs when it names the folder, and
// the folder itself once empty. Files the user added or changed stay. Fails, removing nothing,
// when the folder has no usable record, another installer holds it, or a file to remove is in use
// (the installed program runs). Trouble with the shortcut, the entry or a single file is a warning
// on `err`.
[[nodiscard]] std::expected<UninstallOutcome, std::string> uninstall_application(
    const std::string& install_path, const ConfirmUninstall& confirm, std::FILE* err);

// The result line of a finished uninstall.
[[nodiscard]] std::string uninstall_result(const UninstallOutcome& outcome);

// Enters the installation in the list of installed programs, with the size of its files as the
// record has them; a failure is a warning on `err`, never a failed installation.
void register_installation(const std::string& install_path,
                           const std::optional<std::string>& app_path,
                           std::uint64_t installed_bytes, std::FILE* err);

}  // namespace vexlora::installer
