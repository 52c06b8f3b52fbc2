/*
 * Answers the web view's requests for a custom URI scheme from GResource data. register_with ties
 * the scheme to a web context, after which WebKit calls serve for each request. serve looks the
 * request path up in the map given at construction and replies with the file or a 404, both under
 * the same content security policy. The static helpers build and recognise addresses from the same
 * scheme constant.
 */
#include "shell/page_scheme_gtk.h"

#include <utility>

#include <fmt/format.h>

#include "shell/page_files.h"

namespace vexlora::shell::detail::gtk {
namespace {

// Handed to WebKit through data(), so it must stay a view of a whole literal, which ends in a zero
// byte.
constexpr std::string_view scheme = "vexlora";

}  // namespace

PageScheme::PageScheme(std::map<std::string, std::string> files,
                       std::string content_security_policy)
    : files_(std::move(files)), content_security_policy_(std::move(content_security_policy)) {}

void PageScheme::register_with(WebKitWebContext* web_context) {
    webkit_web_context_register_uri_scheme(
        web_context, scheme.data(),
        +[](WebKitURISchemeRequest* request, gpointer data) {
            static_cast<const PageScheme*>(data)->serve(request);
        },
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context), scheme.data());
}

// The slash before the page matters: address("index.html") has the path "/index.html", the form in
// which the map's keys are written.
std::string PageScheme::address(std::string_view page) {
    return fmt::format("{}://localhost/{}", scheme, page);
}

bool PageScheme::serves(const char* uri) {
    // Comparing up to "://" keeps out a longer scheme name that merely begins with this one.
    return uri != nullptr && std::string_view(uri).starts_with(fmt::format("{}://", scheme));
}

std::string PageScheme::pages_pattern() {
    return fmt::format("{}://*/*", scheme);
}

void PageScheme::serve(WebKitURISchemeRequest* request) const {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    const auto file = files_.find(path);
    GBytes* bytes =
        file == files_.end()
            ? nullptr
            : g_resources_lookup_data(file->second.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // The stream and the length below are both taken from a GBytes, so a reply without content
    // needs an empty one.
    if (bytes == nullptr) {
        bytes = g_bytes_new_static("", 0);
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy_.c_str());
    // The response takes ownership of the headers, so they are not released with the other objects
    // below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    if (file == files_.end()) {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
    } else {
        webkit_uri_scheme_response_set_content_type(response, page_content_type(path));
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace vexlora::shell::detail::gtk
