#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.h"

namespace vexlora::shell {

// The value of a successful page call, or the error string that rejects it unchanged.
using CallResult = std::expected<nlohmann::json, std::string>;

// Answers one page call exactly once, from any thread. A responder destroyed without having
// answered rejects the call, so no page promise is left pending.
class Responder {
  public:
    explicit Responder(std::function<void(CallResult)> deliver);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    ~Responder();

    void resolve(nlohmann::json value);
    void reject(std::string error);

  private:
    std::function<void(CallResult)> deliver_;
};

// What the shell knows about the window a call came from.
class WindowContext {
  public:
    WindowContext(std::string label, std::shared_ptr<AppHandle> app)
        : label_(std::move(label)), app_(std::move(app)) {}

    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] std::shared_ptr<AppHandle> app_handle() const { return app_; }

  private:
    std::string label_;
    std::shared_ptr<AppHandle> app_;
};

// One call of a named command from the page. `args` is the argument object the page passed (an
// empty object when it passed none).
struct Invocation {
    std::string command;
    nlohmann::json args;
    WindowContext window;
    Responder responder;
};

// Receives every page call of a command that is not a plugin command, on the main thread. Returns
// false when it does not know the command; then the shell rejects the call and `call` is left
// untouched. Returns true when it took the call; it then answers through the responder, at once
// or later from any thread.
using Router = std::function<bool(Invocation& call)>;

// The optional plugins whose page-side scripts and commands the shell can offer.
enum class Plugin { opener, fs, dialog, http };

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::vector<std::string> package_authors;
    std::string package_description;
    std::vector<std::string> bundle_icons;
};

struct WindowConfig {
    std::string label;
    std::string url;  // a page path below the embedded page files, e.g. "index.html"
    std::string title;
    int width = 0;  // logical pixels
    int height = 0;
    bool center = false;
    bool resizable = true;
    bool devtools = false;
};

// A 256 x 256 picture as RGBA bytes, row after row.
struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Commands granted to the page of one window and the limits on their arguments.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;  // e.g. "core:default", "dialog:default"
};

// Everything the shell needs to open the window; fixed when the program is built.
struct Context {
    Identity identity;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    bool global_bridge = false;
    Capability capability;
    Icon window_icon;
    // Served path ("/index.html") -> compiled-in resource path holding the file.
    std::map<std::string, std::string> page_files;
};

// Builds the context from the configuration compiled into the program.
[[nodiscard]] std::expected<Context, std::string> generate_context();

// Whether the capability lets the page of `window` call `command` (a "plugin:NAME|COMMAND" name)
// with `args`; the error explains the refusal.
[[nodiscard]] std::expected<void, std::string> check_permission(const Capability& capability,
                                                                const std::string& window,
                                                                const std::string& command,
                                                                const nlohmann::json& args);

// The scheme of `url` in lower case ("https"), or nothing when it has none.
[[nodiscard]] std::string url_scheme(std::string_view url);

// Why the window could not open, as the user is told.
struct StartFailure {
    std::string reason;
    // A page that helps, such as where to get a missing part of the system; may be empty.
    std::string help_url;
};

// Collects the plugins and the router, then runs the window described by a context.
class Builder {
  public:
    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(Router router);

    // Opens the context's windows and runs the event loop on the calling thread; when the loop
    // ends the process exits with the requested status, 0 when the window was closed. It returns
    // only when the window cannot open (no display, no system web view, invalid configuration).
    // `automation` lets WebDriver control the window.
    [[nodiscard]] StartFailure run(Context context, bool automation) &&;

  private:
    std::vector<Plugin> plugins_;
    Router router_;
};

}  // namespace vexlora::shell
