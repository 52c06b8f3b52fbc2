#include <windows.h>
// The system XML reader and its memory stream need the base types of windows.h first.
#include <shlwapi.h>
#include <xmllite.h>

#include <fmt/format.h>

#include <vector>

#include "platform/wide_text.h"
#include "storage/xml_document.h"

namespace vexlora::storage::xml {

namespace {

// Releases a COM interface when it goes out of scope.
template <typename Interface>
struct Com {
    Interface* pointer = nullptr;
    ~Com() {
        if (pointer != nullptr) {
            pointer->Release();
        }
    }
    Interface* operator->() const { return pointer; }
};

std::string malformed(HRESULT result) {
    return fmt::format("malformed XML (error 0x{:08X})", static_cast<unsigned long>(result));
}

}  // namespace

// Document type declarations are refused (the reader's default), so no entity is ever expanded
// from one.
std::expected<Element, std::string> parse_document(std::string_view document) {
    Com<IStream> stream{SHCreateMemStream(reinterpret_cast<const BYTE*>(document.data()),
                                          static_cast<UINT>(document.size()))};
    Com<IXmlReader> reader;
    if (stream.pointer == nullptr ||
        FAILED(CreateXmlReader(__uuidof(IXmlReader), reinterpret_cast<void**>(&reader.pointer),
                               nullptr))) {
        return std::unexpected("the XML reader is not available");
    }
    if (const HRESULT result = reader->SetInput(stream.pointer); FAILED(result)) {
        return std::unexpected(malformed(result));
    }

    Element root;
    std::vector<Element*> open = {&root};
    XmlNodeType type = XmlNodeType_None;
    HRESULT result = S_OK;
    while ((result = reader->Read(&type)) == S_OK) {
        const WCHAR* value = nullptr;
        UINT length = 0;
        switch (type) {
            case XmlNodeType_Element: {
                if (FAILED(result = reader->GetQualifiedName(&value, &length))) {
                    return std::unexpected(malformed(result));
                }
                Element& element = open.back()->children.emplace_back();
                element.name = platform::from_wide(std::wstring_view(value, length));
                if (!reader->IsEmptyElement()) {
                    open.push_back(&element);
                }
                break;
            }
            case XmlNodeType_EndElement:
                open.pop_back();
                break;
            case XmlNodeType_Text:
            case XmlNodeType_CDATA:
                if (FAILED(result = reader->GetValue(&value, &length))) {
                    return std::unexpected(malformed(result));
                }
                open.back()->text += platform::from_wide(std::wstring_view(value, length));
                break;
            default:
                break;
        }
    }
    if (FAILED(result)) {
        return std::unexpected(malformed(result));
    }
    return root;
}

}  // namespace vexlora::storage::xml
