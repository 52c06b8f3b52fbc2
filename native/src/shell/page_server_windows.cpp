/*
 * Turns a requested URL into a complete HTTP-style answer from the compiled-in files.
 * page_response strips the origin that page_address produces, looks the rest up in the context's
 * page files and reads the resource.
 */
#include "shell/page_server_windows.h"

#include <fmt/format.h>

#include "shell/bridge_protocol.h"
#include "shell/page_files.h"
#include "shell/resources.h"

namespace vexlora::shell::detail::windows {

std::string page_address(std::string_view page) {
    return fmt::format("https://vexlora.invalid/{}", page);
}

PageResponse page_response(const Context& context, std::string_view url) {
    const std::string origin = origin_of(page_address(""));
    std::string_view path = url.starts_with(origin) ? url.substr(origin.size()) : "";
    // "/index.html?v=1#top" is looked up as "/index.html"; without either mark the whole path
    // stays.
    path = path.substr(0, path.find_first_of("?#"));
    const std::string policy =
        fmt::format("Content-Security-Policy: {}", context.content_security_policy);
    const auto file = context.page_files.find(std::string(path));
    if (file != context.page_files.end()) {
        // A listed file whose resource cannot be read falls through to the 404 below.
        if (auto body = resources::text(file->second)) {
            return {200, "OK",
                    fmt::format("Content-Type: {}\r\n{}", page_content_type(path), policy),
                    std::move(*body)};
        }
    }
    return {404, "Not Found", fmt::format("Content-Type: text/plain\r\n{}", policy), {}};
}

}  // namespace vexlora::shell::detail::windows
