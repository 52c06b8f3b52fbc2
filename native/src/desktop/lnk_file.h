#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

// Why a link could not be made.
struct ShortcutError {
    enum class Kind {
        io,        // the operating system refused: `cause` tells why
        not_utf8,  // a text is not UTF-8, so it has no UTF-16 form
        too_long,  // a name, a string or the ID list does not fit the format's 16-bit sizes
    };

    [[nodiscard]] static ShortcutError io(platform::SystemError cause) {
        return {Kind::io, std::move(cause)};
    }
    [[nodiscard]] static ShortcutError format(Kind kind) { return {kind, {}}; }

    Kind kind = Kind::io;
    platform::SystemError cause;  // for Kind::io

    // "io:" followed by the system's text for the error, or "lnk:" followed by what the link
    // could not hold.
    [[nodiscard]] std::string text() const;
};

// The bytes of a Windows shell link (.lnk) file for `link`: the 76-byte header, then for a file
// the target ID list (computer and drive items when there is a drive, one file-entry item per
// component) and the RELATIVE_PATH and WORKING_DIR strings, and nothing after them.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ShortcutError> build_lnk_file(
    const LinkDescription& link);

// Creates `path`, or truncates the file there, and writes `bytes` to it 8 KiB at a time. After a
// failed write the file stays as far as it was written.
[[nodiscard]] std::expected<void, ShortcutError> write_lnk_file(
    const std::string& path, std::span<const std::uint8_t> bytes);

// The working folder that a shell link names (its WORKING_DIR string), in UTF-8; nothing when the
// bytes are not a shell link or name none.
[[nodiscard]] std::optional<std::string> lnk_working_dir(std::span<const std::uint8_t> bytes);

}  // namespace vexlora::desktop
