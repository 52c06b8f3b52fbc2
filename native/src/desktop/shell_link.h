#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/system_error.h"

namespace vexlora::desktop {

// A link to a folder: the header alone, with the directory attribute and no target details.
struct FolderLink {};

// A link to a file. Texts are UTF-8.
struct FileLink {
    // The drive letter of a drive-absolute target ('C' for C:\...). Without one the ID list holds
    // only the file-entry items of `components`.
    std::optional<char> drive;
    // The folders below the drive or root, then the file name, in path order.
    std::vector<std::string> components;
    // The file's size in bytes; the link keeps the low 32 bits.
    std::uint64_t size = 0;
    std::string relative_path;
    std::string working_dir;
};

using LinkDescription = std::variant<FolderLink, FileLink>;

// Why a link could not be made: the operating-system error behind it.
struct ShortcutError {
    platform::SystemError cause;

    // "io:" followed by the system's text for the error.
    [[nodiscard]] std::string text() const;
};

// The bytes of a Windows shell link (.lnk) file for `link`: the 76-byte header, then for a file
// the target ID list (computer and drive items when there is a drive, one file-entry item per
// component) and the RELATIVE_PATH and WORKING_DIR strings, and nothing after them.
// Fails with EILSEQ when a text is not UTF-8, and with ENAMETOOLONG when a name, a string or the
// ID list does not fit the format's 16-bit sizes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ShortcutError> build_shell_link(
    const LinkDescription& link);

// Creates `path`, or truncates the file there, and writes `bytes` to it through an 8 KiB buffer.
// After a failed write the file stays as far as it was written.
[[nodiscard]] std::expected<void, ShortcutError> write_shell_link(
    const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace vexlora::desktop
