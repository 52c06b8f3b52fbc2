/*
 * Runs each task once through GLib's main loop at a priority matching its urgency. The source owns
 * a heap copy of the task, which the destroy callback deletes after the run.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <utility>

namespace vexlora::shell::detail {

void dispatch(std::function<void()> task, Urgency urgency) {
    g_idle_add_full(
        urgency == Urgency::idle ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vexlora::shell::detail
