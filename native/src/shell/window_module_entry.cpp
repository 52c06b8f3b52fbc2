#include "shell/backend_gtk.h"

// The one symbol a window module exports.
extern "C" [[gnu::visibility("default")]] const vexlora::shell::detail::WindowBackend*
vexlora_window_backend() {
    return &vexlora::shell::detail::gtk::backend();
}
