#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace vexlora::platform {

// Debug-quoted form of a text: wrapped in double quotes, with backslash, double quote, tab, CR,
// LF and NUL escaped as \\ \" \t \r \n \0, other control or invisible characters as \u{hex}
// and bytes that are not UTF-8 as \x{hex}; everything else, Cyrillic included, unchanged.
// With `escape_single_quote` a single quote is written as \' as well.
[[nodiscard]] std::string debug_quote(std::string_view text, bool escape_single_quote = false);

// The UTF-16 form of a UTF-8 text, or nothing when the text is not valid UTF-8.
[[nodiscard]] std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// The UTF-8 form of a UTF-16 text; a surrogate without its partner becomes U+FFFD.
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view text);

// Whether every surrogate of `text` has its partner, so that it converts to UTF-8 unchanged.
[[nodiscard]] bool is_valid_utf16(std::u16string_view text);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string replace_invalid_utf8(std::string_view text);

// The whole of `text` as a decimal number, or nothing when it is not one or does not fit.
template <typename Number>
[[nodiscard]] std::optional<Number> parse_decimal(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace vexlora::platform
