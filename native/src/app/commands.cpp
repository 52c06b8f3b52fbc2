#include "app/commands.h"

#include <cstdio>
#include <utility>
#include <variant>

#include "app/page_progress.h"
#include "desktop/desktop.h"
#include "installer/installer.h"

namespace vexlora::app {

void close_installer(shell::AppHandle& app) {
    app.request_exit(0);
}

Commands installer_commands(std::function<tasks::Runtime&()> runtime) {
    Commands commands;
    commands.install = [runtime](std::shared_ptr<shell::AppHandle> app,
                                 const std::string& install_path) {
        const installer::InstallServices services{
            std::make_shared<PageProgress>(std::move(app)), &runtime(),
            installer::StorageSettings::from_environment(), stdout, stderr};
        return installer::install_application(services, install_path);
    };
    commands.launch = desktop::launch_application;
    commands.close = close_installer;
    commands.spawn = [runtime](std::function<void()> task) {
        (void)runtime().spawn([task = std::move(task)] {
            task();
            return std::monostate{};
        });
    };
    return commands;
}

}  // namespace vexlora::app
