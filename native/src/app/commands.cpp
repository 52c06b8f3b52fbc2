#include "app/commands.h"

#include <cstdio>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/page_progress.h"
#include "desktop/desktop.h"
#include "installer/installer.h"
#include "platform/console.h"

namespace vexlora::app {

void close_installer(shell::AppHandle& app) {
    app.request_exit(0);
}

Commands installer_commands(std::function<tasks::Runtime&()> runtime, platform::RunLog& log) {
    Commands commands;
    // A build with release keys starts only a program that an installation of this process has
    // checked, and only while it still has the release's bytes.
    const auto launch_guard = std::make_shared<installer::LaunchGuard>();
    commands.install = [runtime, &log, launch_guard](std::shared_ptr<shell::AppHandle> app,
                                                     const std::string& install_path) {
        auto settings = installer::StorageSettings::from_environment();
        log.hide({settings.access_key_id, settings.secret_access_key});
        const auto console_and_log = [&log](std::FILE* console) {
            return [console, &log](std::string_view text) {
                std::fwrite(text.data(), 1, text.size(), console);
                log.write(text);
            };
        };
        std::expected<std::string, std::string> result;
        {
            // All the installer's lines are out once the streams are gone.
            platform::CallbackStream out(console_and_log(stdout));
            platform::CallbackStream err(console_and_log(stderr));
            installer::InstallServices services{
                std::make_shared<PageProgress>(std::move(app)), &runtime(), std::move(settings),
                out.get(), err.get()};
            services.launch_guard = launch_guard;
            result = installer::install_application(services, install_path);
        }
        log.write(fmt::format("{}\n", result ? *result : result.error()));
        return result;
    };
    commands.launch = [launch_guard](std::string_view app_path) -> std::expected<void, std::string> {
        if (installer::has_release_keys(installer::built_in_release_public_keys())) {
            if (auto checked = launch_guard->check(std::string(app_path)); !checked) {
                return std::unexpected(checked.error());
            }
        }
        return desktop::launch_application(app_path);
    };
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
