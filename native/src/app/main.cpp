#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "app/installer_app.h"

int main(int argc, char** argv) {
    CLI::App cli{"Installs the current release of Vexlora into a folder."};
    cli.set_version_flag("--version", VEXLORA_VERSION);
    vexlora::app::Options options;
    cli.add_flag("--automation", options.automation,
                 "Let a WebDriver session control the window (end-to-end tests)");
    CLI11_PARSE(cli, argc, argv);

    if (auto ran = vexlora::app::run_installer(options); !ran) {
        fmt::print(stderr, "{}\n", ran.error());
        return 101;
    }
    return 0;
}
