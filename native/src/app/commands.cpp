#include "app/commands.h"

#include <utility>

#include "desktop/desktop.h"

namespace vexlora::app {

Commands installer_commands(std::function<void(std::function<void()>)> spawn) {
    Commands commands;
    commands.launch = desktop::launch_application;
    commands.close = desktop::close_installer;
    commands.spawn = std::move(spawn);
    return commands;
}

}  // namespace vexlora::app
