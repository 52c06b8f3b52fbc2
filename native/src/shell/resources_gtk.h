#pragma once

namespace vexlora::shell::resources {

// Makes the shell's own files available to GLib's resource lookups (g_resources_lookup_data,
// gdk_pixbuf_new_from_resource); safe to call repeatedly.
void register_shell_resources();

}  // namespace vexlora::shell::resources
