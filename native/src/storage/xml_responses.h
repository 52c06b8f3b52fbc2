#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "storage/s3_client.h"

// Reading the XML documents S3 answers with; each platform supplies its own backend.
namespace vexlora::storage::xml {

// A ListBucketResult document; the error text says why it could not be read.
[[nodiscard]] std::expected<ListObjectsPage, std::string> parse_list_objects(
    std::string_view document);

// The text of the element at `path` (the top-level element's name first), or nothing when the
// document has no such element or is not well-formed.
[[nodiscard]] std::optional<std::string> element_text(std::string_view document,
                                                      std::initializer_list<std::string_view> path);

// The Code of an S3 Error document, or empty when there is none.
[[nodiscard]] std::string error_code(std::string_view document);

}  // namespace vexlora::storage::xml
