#pragma once

#include <functional>

// The one way onto the main thread, whose event loop runs the window. Each window backend
// implements it over its own loop.
namespace vexlora::shell::detail {

enum class Urgency {
    normal,  // with the window's own work
    idle,    // below redrawing and input, so that a flood of such tasks never starves them
};

// Queues `task` to run on the main thread; any thread may call it, the main thread too.
void dispatch(std::function<void()> task, Urgency urgency = Urgency::normal);

}  // namespace vexlora::shell::detail
