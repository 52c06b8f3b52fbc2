#include <pugixml.hpp>

#include "storage/xml_document.h"

namespace vexlora::storage::xml {

namespace {

// Copies the nodes in document order without recursion, so that deep nesting cannot exhaust
// the stack.
class Copier final : public pugi::xml_tree_walker {
  public:
    explicit Copier(Element& root) : open_{&root} {}

    bool for_each(pugi::xml_node& node) override {
        open_.resize(static_cast<std::size_t>(depth()) + 1);
        Element& parent = *open_.back();
        switch (node.type()) {
            case pugi::node_element: {
                Element& element = parent.children.emplace_back();
                element.name = node.name();
                open_.push_back(&element);
                break;
            }
            case pugi::node_pcdata:
            case pugi::node_cdata:
                parent.text += node.value();
                break;
            default:
                break;
        }
        return true;
    }

  private:
    // The element at each depth of the current path; a parent stays in place while its
    // children are added, so these pointers stay valid.
    std::vector<Element*> open_;
};

}  // namespace

std::expected<Element, std::string> parse_document(std::string_view document) {
    pugi::xml_document parsed;
    const auto result = parsed.load_buffer(document.data(), document.size(), pugi::parse_default,
                                           pugi::encoding_utf8);
    if (!result) {
        return std::unexpected(std::string("malformed XML: ") + result.description());
    }
    Element root;
    Copier copier(root);
    parsed.traverse(copier);
    return root;
}

}  // namespace vexlora::storage::xml
