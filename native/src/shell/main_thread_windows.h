#pragma once

#include <windows.h>

// The main thread's task queue over the window's message loop. Windows builds only.
namespace vexlora::shell::detail::windows {

// Tasks dispatched before the window exists wait for it; from now on `window` runs them.
void bind_main_thread(HWND window);

// The window procedure's part: true when `message` was the queue's, which it has handled.
bool handle_main_thread_message(HWND window, UINT message, WPARAM wparam);

}  // namespace vexlora::shell::detail::windows
