#pragma once

#include <expected>
#include <string>
#include <vector>

// Paths of the files compiled into the program, shared by the context builder and the window.
// Each window system keeps them its own way (GResource, Windows resources) behind this header.
namespace vexlora::shell::resources {

inline constexpr const char* shell_config = "/vexlora/shell/shell.json";
inline constexpr const char* capability = "/vexlora/shell/capabilities/default.json";
inline constexpr const char* window_icon = "/vexlora/shell/icons/icon.png";
inline constexpr const char* bridge_script = "/vexlora/shell/bridge.js";
// The page files; the program links them in from a bundle of their own.
inline constexpr const char* page_folder = "/vexlora/page";

// The contents of the compiled-in file at `path`; the error names the path.
[[nodiscard]] std::expected<std::string, std::string> text(const std::string& path);

// The names of the compiled-in files directly inside `folder`.
[[nodiscard]] std::vector<std::string> children(const std::string& folder);

}  // namespace vexlora::shell::resources
