/*
 * Gathers plugins and a router and passes them to whatever window_backend returns; without a
 * backend, both run and generate_context hand back its error text.
 */
#include "shell/shell.h"

#include <utility>

#include "shell/window_backend.h"

namespace vexlora::shell {

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(plugin);
    return *this;
}

Builder& Builder::invoke_handler(Router router) {
    router_ = std::move(router);
    return *this;
}

// Callable only on an rvalue, because it moves the plugins and router out and leaves the builder
// spent.
StartFailure Builder::run(Context context, bool automation) && {
    auto backend = detail::window_backend();
    if (!backend) {
        return {std::move(backend.error()), {}};
    }
    return (*backend)->run(std::move(plugins_), std::move(router_), std::move(context), automation);
}

std::expected<Context, std::string> generate_context() {
    auto backend = detail::window_backend();
    if (!backend) {
        return std::unexpected(std::move(backend.error()));
    }
    return (*backend)->generate_context();
}

}  // namespace vexlora::shell
