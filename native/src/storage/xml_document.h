#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// The parsed form of a small XML document; each platform supplies its own parser.
namespace vexlora::storage::xml {

// An element with the text directly inside it (character data and CDATA sections joined).
struct Element {
    std::string name;  // the qualified name, as written
    std::string text;
    std::vector<Element> children;

    // The first child element with this name, or null.
    [[nodiscard]] const Element* child(std::string_view wanted) const;
};

// The top-level elements of a UTF-8 document, as children of an unnamed root; the error text
// says why the document is not well-formed.
[[nodiscard]] std::expected<Element, std::string> parse_document(std::string_view document);

}  // namespace vexlora::storage::xml
