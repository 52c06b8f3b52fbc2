#include "platform/text.h"

#include <fmt/format.h>

#include <optional>

namespace vexlora::platform {

namespace {

struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};

// Decodes one UTF-8 sequence; nothing for a malformed, overlong or surrogate sequence.
std::optional<DecodedChar> decode_utf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t code_point = 0;
    if (lead < 0x80) {
        return DecodedChar{lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < kSmallest[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return std::nullopt;
    }
    return DecodedChar{code_point, length};
}

// Control characters and the invisible format and separator characters that would hide or
// reorder text in a console line.
bool is_invisible(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

}  // namespace

std::string debug_quote(std::string_view text, bool escape_single_quote) {
    std::string quoted = "\"";
    quoted.reserve(text.size() + 2);
    while (!text.empty()) {
        const auto decoded = decode_utf8(text);
        if (!decoded) {
            quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = decoded->code_point;
        switch (c) {
            case '\\':
                quoted += "\\\\";
                break;
            case '"':
                quoted += "\\\"";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\0':
                quoted += "\\0";
                break;
            case '\'':
                quoted += escape_single_quote ? "\\'" : "'";
                break;
            default:
                if (is_invisible(c)) {
                    quoted += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    quoted.append(text.substr(0, decoded->length));
                }
        }
        text.remove_prefix(decoded->length);
    }
    quoted += '"';
    return quoted;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string converted;
    converted.reserve(text.size());
    while (!text.empty()) {
        const auto decoded = decode_utf8(text);
        if (!decoded) {
            return std::nullopt;
        }
        const char32_t c = decoded->code_point;
        if (c < 0x10000) {
            converted += static_cast<char16_t>(c);
        } else {
            converted += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            converted += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        text.remove_prefix(decoded->length);
    }
    return converted;
}

namespace {

struct DecodedUnit {
    std::optional<char32_t> code_point;  // nothing for a lone surrogate
    std::size_t length;
};

DecodedUnit decode_utf16(std::u16string_view text) {
    const char16_t first = text[0];
    if (first < 0xD800 || first > 0xDFFF) {
        return {first, 1};
    }
    if (first <= 0xDBFF && text.size() > 1 && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
        return {0x10000 + ((char32_t(first) - 0xD800) << 10) + (char32_t(text[1]) - 0xDC00), 2};
    }
    return {std::nullopt, 1};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
    std::string converted;
    converted.reserve(text.size());
    while (!text.empty()) {
        const auto decoded = decode_utf16(text);
        append_utf8(converted, decoded.code_point.value_or(0xFFFD));
        text.remove_prefix(decoded.length);
    }
    return converted;
}

bool is_valid_utf16(std::u16string_view text) {
    while (!text.empty()) {
        const auto decoded = decode_utf16(text);
        if (!decoded.code_point) {
            return false;
        }
        text.remove_prefix(decoded.length);
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    while (!text.empty()) {
        if (const auto decoded = decode_utf8(text)) {
            valid.append(text.substr(0, decoded->length));
            text.remove_prefix(decoded->length);
        } else {
            valid += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        }
    }
    return valid;
}

}  // namespace vexlora::platform
