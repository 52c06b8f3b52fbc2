#include "shell/backend_gtk.h"

namespace vexlora::shell::detail::gtk {

const WindowBackend& backend() {
    static constexpr WindowBackend gtk_backend{&generate_context, &run};
    return gtk_backend;
}

}  // namespace vexlora::shell::detail::gtk
