#include "storage/xml_responses.h"

#include <pugixml.hpp>

#include <charconv>

namespace vexlora::storage::xml {

namespace {

std::expected<pugi::xml_document, std::string> load(std::string_view document) {
    pugi::xml_document parsed;
    const auto result = parsed.load_buffer(document.data(), document.size(), pugi::parse_default,
                                           pugi::encoding_utf8);
    if (!result) {
        return std::unexpected(std::string("malformed XML: ") + result.description());
    }
    return parsed;
}

}  // namespace

std::expected<ListObjectsPage, std::string> parse_list_objects(std::string_view document) {
    auto parsed = load(document);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    const pugi::xml_node root = parsed->child("ListBucketResult");
    if (!root) {
        return std::unexpected("no ListBucketResult element");
    }
    ListObjectsPage page;
    for (const pugi::xml_node contents : root.children("Contents")) {
        if (!page.contents) {
            page.contents.emplace();
        }
        ListedObject object;
        if (const pugi::xml_node key = contents.child("Key")) {
            object.key = key.text().get();
        }
        if (const pugi::xml_node size = contents.child("Size")) {
            const std::string_view text = size.text().get();
            std::int64_t value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size()) {
                return std::unexpected("invalid Size: " + std::string(text));
            }
            object.size = value;
        }
        if (const pugi::xml_node etag = contents.child("ETag")) {
            object.etag = etag.text().get();
        }
        page.contents->push_back(std::move(object));
    }
    if (const pugi::xml_node truncated = root.child("IsTruncated")) {
        const std::string_view text = truncated.text().get();
        if (text != "true" && text != "false") {
            return std::unexpected("invalid IsTruncated: " + std::string(text));
        }
        page.is_truncated = text == "true";
    }
    if (const pugi::xml_node token = root.child("NextContinuationToken")) {
        page.next_continuation_token = token.text().get();
    }
    return page;
}

std::string error_code(std::string_view document) {
    auto parsed = load(document);
    if (!parsed) {
        return {};
    }
    return parsed->child("Error").child("Code").text().get();
}

}  // namespace vexlora::storage::xml
