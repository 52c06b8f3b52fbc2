#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "app/silent.h"
#include "app/window.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/run_log.h"

namespace {

constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char** argv) {
    vexlora::platform::prepare_console();
    vexlora::platform::use_one_heap_for_all_threads();
    CLI::App cli{"Installs the current release of Vexlora into a folder."};
    cli.set_version_flag("--version", VEXLORA_VERSION);
    bool automation = false;
    cli.add_flag("--automation", automation,
                 "Let a WebDriver session control the window (end-to-end tests)");

    bool silent = false;
    vexlora::app::SilentOptions silent_options;
    auto* silent_flag = cli.add_flag("--silent", silent, "Install without a window and exit");
    auto* dir_option = cli.add_option("--dir", silent_options.install_path,
                                      "Folder to install into (with --silent)");
    auto* events_option = cli.add_option("--events", silent_options.events_file,
                                         "Append every progress event as a JSON line to this file");
    bool skip_registration = false;
    auto* no_register_flag =
        cli.add_flag("--no-register", skip_registration,
                     "Leave the installation out of the list of installed programs (with --silent)");
    bool uninstall = false;
    auto* uninstall_flag = cli.add_flag(
        "--uninstall", uninstall,
        "Remove the installation in the --dir folder; with --silent, without asking first");
    silent_flag->needs(dir_option)->excludes("--automation");
    uninstall_flag->needs(dir_option)->excludes("--automation");
    events_option->needs(silent_flag)->excludes(uninstall_flag);
    no_register_flag->needs(silent_flag)->excludes(uninstall_flag);

    std::vector<std::string> arguments = vexlora::platform::program_arguments(argc, argv);
    std::vector<char*> utf8_argv;
    for (auto& argument : arguments) {
        utf8_argv.push_back(argument.data());
    }
    try {
        cli.parse(static_cast<int>(utf8_argv.size()), utf8_argv.data());
        if (dir_option->count() > 0 && !silent && !uninstall) {
            throw CLI::RequiresError(dir_option->get_name(), "--silent or --uninstall");
        }
    } catch (const CLI::ParseError& error) {
        const int status = cli.exit(error);
        return status == 0 ? 0 : kUsageError;
    }

    // Only a run that does something is logged: not --help, --version or a usage error.
    vexlora::platform::RunLog log(arguments);
    if (uninstall) {
        return vexlora::app::run_uninstall(silent_options.install_path, !silent, log);
    }
    if (silent) {
        silent_options.register_app = !skip_registration;
        return vexlora::app::run_silent(silent_options, log);
    }
    return vexlora::app::run_window(automation, log);
}
