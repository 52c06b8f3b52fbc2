/*
 * Decides whether a command from a given window is permitted. check_permission is the entry point:
 * it looks for the window in the capability, then for a permission set that the capability names
 * and that lists the command, and last checks the arguments through check_scope. The first check
 * that fails supplies the error text. The tables are compile-time constants and names are matched
 * exactly, so a command or permission missing from them is refused.
 */
#include "shell/shell.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace vexlora::shell {
namespace {

// The span lets sets of different lengths share one table; it only points at the arrays below,
// which have static storage.
struct PermissionSet {
    std::string_view name;
    std::span<const std::string_view> commands;
};

// The default sets grant read-only queries and the services the page needs; nothing in them
// changes a window or sends an HTTP request.
constexpr std::array<std::string_view, 31> core_default{
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:path|home_dir",
    "plugin:path|resolve_directory",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|basename",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:window|get_all_windows",
    "plugin:window|title",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|scale_factor",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximized",
    "plugin:window|is_minimized",
    "plugin:window|is_visible",
    "plugin:window|is_resizable",
    "plugin:window|theme",
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_size",
    "plugin:webview|webview_position",
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|identifier",
    "plugin:image|from_bytes",
};
constexpr std::array<std::string_view, 5> dialog_default{
    "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask",
    "plugin:dialog|confirm"};
// Granting this set does not open any file: check_scope refuses every command with the fs prefix,
// so the grant only changes which refusal is reported.
constexpr std::array<std::string_view, 5> fs_default{"plugin:fs|read_text_file",
                                                     "plugin:fs|read_file", "plugin:fs|read_dir",
                                                     "plugin:fs|exists", "plugin:fs|stat"};
constexpr std::array<std::string_view, 1> opener_default{"plugin:opener|open_url"};

constexpr std::array<PermissionSet, 4> permission_sets{{
    {"core:default", core_default},
    {"dialog:default", dialog_default},
    {"fs:default", fs_default},
    {"opener:default", opener_default},
}};

// Lower case, because url_scheme returns its result in lower case and the comparison is exact.
constexpr std::array<std::string_view, 4> opener_schemes{"mailto", "tel", "http", "https"};

template <typename Range>
bool contains(const Range& values, std::string_view value) {
    return std::ranges::find(values, value) != std::ranges::end(values);
}

// Gives an empty string for a missing key, a value that is not a string, or arguments that are not
// an object, so callers need no checks of their own.
std::string string_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) {
        return {};
    }
    const auto found = args.find(key);
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

std::expected<void, std::string> check_scope(const std::string& command,
                                             const nlohmann::json& args) {
    if (command.starts_with("plugin:fs|")) {
        // The file-system scope is empty: no path is readable or writable through the shell.
        return std::unexpected(
            fmt::format("{} refused: forbidden path: {} is outside the file-system scope, which is "
                        "empty",
                        command, string_arg(args, "path")));
    }
    if (command == "plugin:opener|open_url") {
        const std::string url = string_arg(args, "url");
        // A URL without a valid scheme yields an empty string, which is not in the list, so a
        // missing or malformed url argument is refused as well.
        if (!contains(opener_schemes, url_scheme(url))) {
            return std::unexpected(fmt::format(
                "{} refused: not allowed to open url {}: the opener admits only mailto, "
                "tel, http and https",
                command, url));
        }
    }
    return {};
}

}  // namespace

std::string url_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return {};
    }
    std::string scheme;
    for (const char c : url.substr(0, colon)) {
        // The cast matters: the character functions are undefined for negative values, which a
        // plain char can hold for non-ASCII bytes.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return {};
        }
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Indexing is valid because a colon at position 0 was ruled out above, so at least one
    // character was added.
    return std::isalpha(static_cast<unsigned char>(scheme[0])) ? scheme : std::string{};
}

std::expected<void, std::string> check_permission(const Capability& capability,
                                                  const std::string& window,
                                                  const std::string& command,
                                                  const nlohmann::json& args) {
    if (!contains(capability.windows, window)) {
        return std::unexpected(fmt::format(
            "{} not allowed on window \"{}\": no capability covers it", command, window));
    }
    // Both conditions must hold for the same set: "plugin:dialog|open" is refused to a capability
    // that names only "core:default", even though another set lists it.
    const bool granted = std::ranges::any_of(permission_sets, [&](const PermissionSet& set) {
        return contains(capability.permissions, set.name) && contains(set.commands, command);
    });
    if (!granted) {
        return std::unexpected(
            fmt::format("{} not allowed: the capability \"{}\" grants no permission for it",
                        command, capability.identifier));
    }
    // Reached only by granted commands, so a scope refusal means the permission itself was there.
    return check_scope(command, args);
}

}  // namespace vexlora::shell
