/*
 * Picks a MIME type by comparing the end of the path with a fixed table of extensions.
 */
#include "shell/page_files.h"

#include <array>
#include <utility>

namespace vexlora::shell::detail {

const char* page_content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, const char*>, 8> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".woff2", "font/woff2"},
        {".ico", "image/x-icon"},
    }};
    // The match is case-sensitive, and the dot is part of it: "/app.js" gives text/javascript,
    // while "/app.JS" falls through to the generic binary type.
    for (const auto& [extension, type] : types) {
        if (path.ends_with(extension)) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace vexlora::shell::detail
