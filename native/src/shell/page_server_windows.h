#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

// The page files as the web view asks for them, under a fixed origin. Windows builds only.
namespace vexlora::shell::detail::windows {

// The address of the embedded page `page` ("index.html"). Its host is a reserved name that never
// resolves, so that nothing but the program can answer for it.
[[nodiscard]] std::string page_address(std::string_view page);

struct PageResponse {
    int status = 0;
    std::string reason;
    std::string headers;  // "Name: value" lines joined by CR LF, as the web view takes them
    std::string body;
};

// The answer to a request for `url`: the page file with its type and the content security
// policy, or 404.
[[nodiscard]] PageResponse page_response(const Context& context, std::string_view url);

}  // namespace vexlora::shell::detail::windows
