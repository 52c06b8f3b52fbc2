/*
 * Builds the shell's Context from two embedded JSON resources, the configuration and the
 * capability. Each is loaded and parsed first, then parse_context copies their members into plain
 * structs, and the table of page files is added last. Failures of any step come back as an error
 * string, with the JSON library's exceptions turned into one at the end.
 */
#include "shell/context.h"

#include <fmt/format.h>

#include "shell/resources.h"

namespace vexlora::shell::detail {
namespace {

using Json = nlohmann::ordered_json;

std::expected<Json, std::string> resource_json(const std::string& path) {
    auto text = resources::text(path);
    if (!text) {
        return std::unexpected(text.error());
    }
    // With exceptions turned off, a syntax error yields a discarded value, which has to be tested
    // before use.
    Json json = Json::parse(*text, nullptr, false);
    if (json.is_discarded()) {
        return std::unexpected(fmt::format("{}: not valid JSON", path));
    }
    return json;
}

// Maps request paths to resource paths: a child named index.html gets the key "/index.html" and
// the page folder's path followed by "/index.html" as its value.
std::map<std::string, std::string> embedded_page_files() {
    std::map<std::string, std::string> files;
    for (const auto& name : resources::children(resources::page_folder)) {
        files.emplace(fmt::format("/{}", name), fmt::format("{}/{}", resources::page_folder, name));
    }
    return files;
}

// Expects an array of pairs, each a directive name and its list of sources. For example,
// [["default-src", ["'self'"]], ["img-src", ["'self'", "data:"]]] becomes "default-src 'self';
// img-src 'self' data:".
std::string content_security_policy(const Json& directives) {
    std::string policy;
    for (const auto& directive : directives) {
        if (!policy.empty()) {
            policy += "; ";
        }
        policy += directive.at(0).get<std::string>();
        for (const auto& source : directive.at(1)) {
            policy += ' ';
            policy += source.get<std::string>();
        }
    }
    return policy;
}

// Members read with at() are required and throw when absent. Those read with value() fall back to
// the given default when absent, but still throw if present with the wrong type.
Context parse_context(const Json& config, const Json& capability) {
    Context context;
    context.identity = Identity{
        config.at("productName").get<std::string>(),
        config.at("version").get<std::string>(),
        config.at("identifier").get<std::string>(),
        config.at("package").at("name").get<std::string>(),
        config.at("package").at("authors").get<std::vector<std::string>>(),
        config.at("package").at("description").get<std::string>(),
        config.at("bundle").at("icons").get<std::vector<std::string>>(),
    };
    const Json& app = config.at("app");
    for (const auto& window : app.at("windows")) {
        context.windows.push_back(WindowConfig{
            window.at("label").get<std::string>(),
            window.at("url").get<std::string>(),
            window.at("title").get<std::string>(),
            window.at("width").get<int>(),
            window.at("height").get<int>(),
            window.value("center", false),
            window.value("resizable", true),
            window.value("devtools", false),
        });
    }
    context.global_bridge = app.value("withGlobalBridge", false);
    context.content_security_policy = content_security_policy(app.at("security").at("csp"));
    context.capability = Capability{
        capability.at("identifier").get<std::string>(),
        capability.at("windows").get<std::vector<std::string>>(),
        capability.at("permissions").get<std::vector<std::string>>(),
    };
    return context;
}

}  // namespace

std::expected<Context, std::string> read_context() {
    auto config = resource_json(resources::shell_config);
    if (!config) {
        return std::unexpected(config.error());
    }
    auto capability = resource_json(resources::capability);
    if (!capability) {
        return std::unexpected(capability.error());
    }
    // nlohmann reports a missing member or a wrong type by throwing; it stays inside this module.
    try {
        // Both calls to at() and get() throw from inside parse_context, so it must stay within
        // this try block.
        Context context = parse_context(*config, *capability);
        context.page_files = embedded_page_files();
        return context;
    } catch (const Json::exception& error) {
        return std::unexpected(fmt::format("invalid shell configuration: {}", error.what()));
    }
}

}  // namespace vexlora::shell::detail
