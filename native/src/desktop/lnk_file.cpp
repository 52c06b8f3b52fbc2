#include "desktop/lnk_file.h"

#include <algorithm>
#include <limits>

#include "desktop/messages.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace vexlora::desktop {

namespace {

constexpr std::uint32_t kHasLinkTargetIdList = 0x01;
constexpr std::uint32_t kHasLinkInfo = 0x02;
constexpr std::uint32_t kHasName = 0x04;
constexpr std::uint32_t kHasRelativePath = 0x08;
constexpr std::uint32_t kHasWorkingDir = 0x10;
constexpr std::uint32_t kIsUnicode = 0x80;
constexpr std::uint32_t kFileAttributeDirectory = 0x10;
constexpr std::uint32_t kFileAttributeNormal = 0x80;
constexpr std::uint32_t kShowNormal = 1;

constexpr std::uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Size 0x14, type 0x1F, sort index 0x50 and the computer folder's CLSID.
constexpr std::uint8_t kComputerItem[20] = {0x14, 0x00, 0x1F, 0x50, 0xE0, 0x4F, 0xD0,
                                            0x20, 0xEA, 0x3A, 0x69, 0x10, 0xA2, 0xD8,
                                            0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
constexpr std::size_t kMaxSize = std::numeric_limits<std::uint16_t>::max();

constexpr std::size_t kWriteSize = 8 * 1024;

using Kind = ShortcutError::Kind;

class Bytes {
  public:
    void u8(std::uint8_t value) { bytes_.push_back(value); }
    void u16(std::uint16_t value) {
        u8(value & 0xFF);
        u8(value >> 8);
    }
    void u32(std::uint32_t value) {
        u16(value & 0xFFFF);
        u16(value >> 16);
    }
    void zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }
    void append(std::span<const std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    void utf16(std::u16string_view text) {
        for (const char16_t unit : text) {
            u16(unit);
        }
    }
    std::size_t size() const { return bytes_.size(); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
};

void header(Bytes& out, std::uint32_t flags, std::uint32_t attributes, std::uint32_t size) {
    out.u32(76);
    out.append(kLinkClsid);
    out.u32(flags);
    out.u32(attributes);
    out.zeros(3 * 8);  // creation, access and write times
    out.u32(size);
    out.u32(0);  // icon index
    out.u32(kShowNormal);
    out.u16(0);            // hot key
    out.zeros(2 + 4 + 4);  // reserved
}

void drive_item(Bytes& out, char drive) {
    out.u16(25);
    out.u8(0x2F);
    out.u8(static_cast<std::uint8_t>(drive));
    out.u8(':');
    out.u8('\\');
    out.zeros(19);
}

std::expected<void, ShortcutError> file_entry_item(Bytes& out, std::string_view name,
                                                   bool is_file) {
    const auto wide = platform::utf8_to_utf16(name);
    if (!wide) {
        return std::unexpected(ShortcutError::format(Kind::not_utf8));
    }
    const bool ascii = std::ranges::all_of(name, [](char c) { return (c & 0x80) == 0; });
    const std::size_t long_name_size = 2 * (wide->size() + 1);
    const std::size_t primary_name_size = ascii ? name.size() + 1 : long_name_size;
    const std::size_t extension_size = 24 + long_name_size;
    const std::size_t item_size = 14 + primary_name_size + extension_size;
    if (item_size > kMaxSize) {
        return std::unexpected(ShortcutError::format(Kind::too_long));
    }
    out.u16(static_cast<std::uint16_t>(item_size));
    out.u8((is_file ? 0x32 : 0x31) | (ascii ? 0x00 : 0x04));
    out.u8(0);
    out.u32(0);  // file size
    out.u32(0);  // modification time
    out.u16(is_file ? 0x20 : 0x10);
    if (ascii) {
        out.append({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
        out.u8(0);
    } else {
        out.utf16(*wide);
        out.u16(0);
    }
    out.u16(static_cast<std::uint16_t>(extension_size));
    out.u16(8);  // version
    out.u32(0xBEEF0004);
    out.u32(0);  // creation time
    out.u32(0);  // access time
    out.u16(0x2A);
    out.u32(0);
    out.utf16(*wide);
    out.u16(0);
    out.u16(0x14);
    return {};
}

std::expected<void, ShortcutError> id_list(Bytes& out, const FileLink& link) {
    Bytes items;
    if (link.drive) {
        items.append(kComputerItem);
        drive_item(items, *link.drive);
    }
    for (std::size_t i = 0; i < link.components.size(); ++i) {
        const bool is_file = i + 1 == link.components.size();
        if (auto added = file_entry_item(items, link.components[i], is_file); !added) {
            return added;
        }
    }
    if (2 + items.size() > kMaxSize) {
        return std::unexpected(ShortcutError::format(Kind::too_long));
    }
    out.u16(static_cast<std::uint16_t>(2 + items.size()));
    out.append(items.take());
    out.u16(0);
    return {};
}

std::expected<void, ShortcutError> string_data(Bytes& out, std::string_view text) {
    const auto wide = platform::utf8_to_utf16(text);
    if (!wide) {
        return std::unexpected(ShortcutError::format(Kind::not_utf8));
    }
    if (wide->size() > kMaxSize) {
        return std::unexpected(ShortcutError::format(Kind::too_long));
    }
    out.u16(static_cast<std::uint16_t>(wide->size()));
    out.utf16(*wide);
    return {};
}

std::expected<std::vector<std::uint8_t>, ShortcutError> build(const FolderLink&) {
    Bytes out;
    header(out, kIsUnicode, kFileAttributeDirectory, 0);
    return out.take();
}

std::expected<std::vector<std::uint8_t>, ShortcutError> build(const FileLink& link) {
    Bytes out;
    header(out, kHasLinkTargetIdList | kHasRelativePath | kHasWorkingDir | kIsUnicode,
           kFileAttributeNormal, static_cast<std::uint32_t>(link.size));
    // The parts are written in list order; the first failure is the one reported.
    for (auto written : {id_list(out, link), string_data(out, link.relative_path),
                         string_data(out, link.working_dir)}) {
        if (!written) {
            return std::unexpected(written.error());
        }
    }
    return out.take();
}

}  // namespace

std::string ShortcutError::text() const {
    switch (kind) {
        case Kind::not_utf8:
            return std::string(messages::kLinkTextNotUtf8);
        case Kind::too_long:
            return std::string(messages::kLinkFieldTooLong);
        case Kind::io:
            break;
    }
    return "io:" + cause.text();
}

std::expected<std::vector<std::uint8_t>, ShortcutError> build_lnk_file(
    const LinkDescription& link) {
    return std::visit([](const auto& target) { return build(target); }, link);
}

std::expected<void, ShortcutError> write_lnk_file(const std::string& path,
                                                  std::span<const std::uint8_t> bytes) {
    auto file = platform::OutputFile::create(path);
    if (!file) {
        return std::unexpected(ShortcutError::io(std::move(file.error())));
    }
    // Written in slices, so that a failure leaves the slices before it in the file.
    while (!bytes.empty()) {
        const auto slice = bytes.first(std::min(bytes.size(), kWriteSize));
        if (auto written =
                file->write_all({reinterpret_cast<const char*>(slice.data()), slice.size()});
            !written) {
            return std::unexpected(ShortcutError::io(std::move(written.error())));
        }
        bytes = bytes.subspan(slice.size());
    }
    if (auto closed = std::move(*file).close(); !closed) {
        return std::unexpected(ShortcutError::io(std::move(closed.error())));
    }
    return {};
}

std::optional<std::string> lnk_working_dir(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    const auto read = [&](std::size_t width) -> std::optional<std::uint32_t> {
        if (bytes.size() - at < width) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (std::size_t index = 0; index < width; ++index) {
            value |= static_cast<std::uint32_t>(bytes[at + index]) << (8 * index);
        }
        at += width;
        return value;
    };
    constexpr std::size_t kHeaderSize = 76;
    constexpr std::size_t kFlagsOffset = 20;
    if (bytes.size() < kHeaderSize || read(4) != kHeaderSize ||
        !std::ranges::equal(bytes.subspan(4, 16), kLinkClsid)) {
        return std::nullopt;
    }
    at = kFlagsOffset;
    const std::uint32_t flags = *read(4);
    at = kHeaderSize;
    if (flags & kHasLinkTargetIdList) {
        const auto size = read(2);
        if (!size || bytes.size() - at < *size) {
            return std::nullopt;
        }
        at += *size;
    }
    if (flags & kHasLinkInfo) {
        // The size counts its own four bytes.
        const auto size = read(4);
        if (!size || *size < 4 || bytes.size() - at + 4 < *size) {
            return std::nullopt;
        }
        at += *size - 4;
    }
    const std::size_t unit = (flags & kIsUnicode) ? 2 : 1;
    for (const std::uint32_t string_flag : {kHasName, kHasRelativePath, kHasWorkingDir}) {
        if (!(flags & string_flag)) {
            continue;
        }
        const auto count = read(2);
        if (!count || (bytes.size() - at) / unit < *count) {
            return std::nullopt;
        }
        if (string_flag == kHasWorkingDir) {
            std::u16string text;
            for (std::uint32_t index = 0; index < *count; ++index) {
                text.push_back(static_cast<char16_t>(*read(unit)));
            }
            return platform::utf16_to_utf8(text);
        }
        at += *count * unit;
    }
    return std::nullopt;
}

}  // namespace vexlora::desktop
