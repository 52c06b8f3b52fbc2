#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "app/installer_app.h"
#include "app/silent.h"
#include "platform/memory.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kFatalStartupError = 101;

}  // namespace

int main(int argc, char** argv) {
    vexlora::platform::use_one_heap_for_all_threads();
    CLI::App cli{"Installs the current release of Vexlora into a folder."};
    cli.set_version_flag("--version", VEXLORA_VERSION);
    vexlora::app::Options options;
    cli.add_flag("--automation", options.automation,
                 "Let a WebDriver session control the window (end-to-end tests)");

    bool silent = false;
    vexlora::app::SilentOptions silent_options;
    auto* silent_flag = cli.add_flag("--silent", silent, "Install without a window and exit");
    auto* dir_option = cli.add_option("--dir", silent_options.install_path,
                                      "Folder to install into (with --silent)");
    auto* events_option = cli.add_option("--events", silent_options.events_file,
                                         "Append every progress event as a JSON line to this file");
    silent_flag->needs(dir_option)->excludes("--automation");
    dir_option->needs(silent_flag);
    events_option->needs(silent_flag);

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = cli.exit(error);
        return status == 0 ? 0 : kUsageError;
    }

    if (silent) {
        return vexlora::app::run_silent(silent_options);
    }
    fmt::print(stderr, "{}\n", vexlora::app::run_installer(options));
    return kFatalStartupError;
}
