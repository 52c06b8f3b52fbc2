#include "storage/xml_responses.h"

#include <charconv>
#include <chrono>
#include <optional>

#include "storage/xml_document.h"

namespace vexlora::storage::xml {

namespace {

// "YYYY-MM-DDTHH:MM:SS[.fff...]Z", the form in which S3 lists times, in UTC.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> parse_utc_time(
    std::string_view text) {
    const auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        int value = 0;
        if (at + digits > text.size()) {
            return std::nullopt;
        }
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + digits, value);
        return error == std::errc() && end == text.data() + at + digits ? std::optional(value)
                                                                         : std::nullopt;
    };
    constexpr std::string_view kSeparators = "--T::";
    constexpr std::size_t kSeparatorAt[] = {4, 7, 10, 13, 16};
    for (std::size_t i = 0; i < kSeparators.size(); ++i) {
        if (kSeparatorAt[i] >= text.size() || text[kSeparatorAt[i]] != kSeparators[i]) {
            return std::nullopt;
        }
    }
    const auto year = number(0, 4);
    const auto month = number(5, 2);
    const auto day = number(8, 2);
    const auto hour = number(11, 2);
    const auto minute = number(14, 2);
    const auto second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !text.ends_with('Z')) {
        return std::nullopt;
    }
    std::chrono::milliseconds fraction{0};
    if (const std::string_view rest = text.substr(19, text.size() - 20); !rest.empty()) {
        if (rest.size() < 2 || rest[0] != '.') {
            return std::nullopt;
        }
        // Milliseconds from the first three digits; finer ones are dropped.
        const std::string digits = (std::string(rest.substr(1)) + "00").substr(0, 3);
        int value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + 3, value);
        if (error != std::errc() || end != digits.data() + 3 ||
            rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        fraction = std::chrono::milliseconds(value);
    }
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) +
           std::chrono::minutes(*minute) + std::chrono::seconds(*second) + fraction;
}

}  // namespace

const Element* Element::child(std::string_view wanted) const {
    for (const Element& element : children) {
        if (element.name == wanted) {
            return &element;
        }
    }
    return nullptr;
}

std::expected<ListObjectsPage, std::string> parse_list_objects(std::string_view document) {
    const auto parsed = parse_document(document);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    const Element* root = parsed->child("ListBucketResult");
    if (root == nullptr) {
        return std::unexpected("no ListBucketResult element");
    }
    ListObjectsPage page;
    for (const Element& contents : root->children) {
        if (contents.name != "Contents") {
            continue;
        }
        if (!page.contents) {
            page.contents.emplace();
        }
        ListedObject object;
        if (const Element* key = contents.child("Key")) {
            object.key = key->text;
        }
        if (const Element* size = contents.child("Size")) {
            const std::string_view text = size->text;
            std::int64_t value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size()) {
                return std::unexpected("invalid Size: " + std::string(text));
            }
            object.size = value;
        }
        if (const Element* etag = contents.child("ETag")) {
            object.etag = etag->text;
        }
        if (const Element* modified = contents.child("LastModified")) {
            object.last_modified = parse_utc_time(modified->text);
        }
        page.contents->push_back(std::move(object));
    }
    if (const Element* truncated = root->child("IsTruncated")) {
        const std::string_view text = truncated->text;
        if (text != "true" && text != "false") {
            return std::unexpected("invalid IsTruncated: " + std::string(text));
        }
        page.is_truncated = text == "true";
    }
    if (const Element* token = root->child("NextContinuationToken")) {
        page.next_continuation_token = token->text;
    }
    return page;
}

std::optional<std::string> element_text(std::string_view document,
                                        std::initializer_list<std::string_view> path) {
    const auto parsed = parse_document(document);
    if (!parsed) {
        return std::nullopt;
    }
    const Element* element = &*parsed;
    for (const std::string_view name : path) {
        element = element->child(name);
        if (element == nullptr) {
            return std::nullopt;
        }
    }
    return element->text;
}

std::string error_code(std::string_view document) {
    return element_text(document, {"Error", "Code"}).value_or("");
}

}  // namespace vexlora::storage::xml
