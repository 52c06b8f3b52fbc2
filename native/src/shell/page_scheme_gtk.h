#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <string_view>

// The scheme that serves the embedded page files.
namespace vexlora::shell::detail::gtk {

class PageScheme {
  public:
    // `files` maps a served path ("/index.html") to the compiled-in resource holding the file.
    PageScheme(std::map<std::string, std::string> files, std::string content_security_policy);
    PageScheme(const PageScheme&) = delete;
    PageScheme& operator=(const PageScheme&) = delete;

    // Serves the files, each with the content security policy, to every view of `web_context`,
    // as a secure origin. The scheme must outlive the context.
    void register_with(WebKitWebContext* web_context);

    // The address of the embedded page `page` ("index.html").
    [[nodiscard]] static std::string address(std::string_view page);
    // Whether `uri` is a page the scheme serves.
    [[nodiscard]] static bool serves(const char* uri);
    // The pattern of every page the scheme serves, for user scripts.
    [[nodiscard]] static std::string pages_pattern();

  private:
    void serve(WebKitURISchemeRequest* request) const;

    std::map<std::string, std::string> files_;
    std::string content_security_policy_;
};

}  // namespace vexlora::shell::detail::gtk
