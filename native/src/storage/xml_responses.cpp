#include "storage/xml_responses.h"

#include <charconv>

#include "storage/xml_document.h"

namespace vexlora::storage::xml {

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

std::string error_code(std::string_view document) {
    const auto parsed = parse_document(document);
    if (!parsed) {
        return {};
    }
    const Element* error = parsed->child("Error");
    const Element* code = error != nullptr ? error->child("Code") : nullptr;
    return code != nullptr ? code->text : std::string();
}

}  // namespace vexlora::storage::xml
