#pragma once

#include <string_view>

namespace vexlora::shell::detail {

// The MIME type under which the page file at `path` is served.
[[nodiscard]] const char* page_content_type(std::string_view path);

}  // namespace vexlora::shell::detail
