#include "app/installer_app.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/context_thread.h"
#include "tasks/runtime.h"

namespace vexlora::app {
namespace {

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return argument_error(command, key,
                          fmt::format("command {} missing required key {}", command, key));
}

// The value of `key` as a string, taken unchanged, or the argument error.
std::expected<std::string, std::string> string_argument(const shell::Invocation& call,
                                                        const char* key) {
    const auto found = call.args.is_object() ? call.args.find(key) : call.args.end();
    if (found == call.args.end()) {
        return std::unexpected(missing_key(call.command, key));
    }
    if (!found->is_string()) {
        return std::unexpected(argument_error(
            call.command, key, fmt::format("type must be string, but is {}", found->type_name())));
    }
    return found->get<std::string>();
}

void answer(shell::Responder& responder, std::expected<std::string, std::string> result) {
    if (result) {
        responder.resolve(std::move(*result));
    } else {
        responder.reject(std::move(result.error()));
    }
}

void route_install(const Commands& commands, shell::Invocation call) {
    // Shared so that the task stays copyable for the runtime's queue.
    auto shared = std::make_shared<shell::Invocation>(std::move(call));
    commands.spawn([install = commands.install, installations = commands.installations,
                    shared]() mutable {
        shell::Invocation& call = *shared;
        auto app = call.window.app_handle();
        if (!app) {
            call.responder.reject(missing_key(call.command, "appHandle"));
            return;
        }
        auto install_path = string_argument(call, "installPath");
        if (!install_path) {
            call.responder.reject(std::move(install_path.error()));
            return;
        }
        if (!install) {
            return;
        }
        auto reporting = installations.begin(*install_path, std::move(app), call.responder);
        if (!reporting) {
            return;  // joined the installation into that folder that runs already
        }
        auto outcome = install(std::move(reporting), *install_path);
        installations.end(*install_path, outcome);
        answer(call.responder, std::move(outcome));
    });
}

void route_launch(const Commands& commands, shell::Invocation& call) {
    auto app_path = string_argument(call, "appPath");
    if (!app_path) {
        call.responder.reject(std::move(app_path.error()));
        return;
    }
    if (!commands.launch) {
        return;
    }
    if (auto launched = commands.launch(*app_path); !launched) {
        call.responder.reject(std::move(launched.error()));
        return;
    }
    call.responder.resolve(nullptr);
}

void route_close(const Commands& commands, shell::Invocation& call) {
    auto app = call.window.app_handle();
    if (!app) {
        call.responder.reject(missing_key(call.command, "appHandle"));
        return;
    }
    if (commands.close) {
        commands.close(*app);
        call.responder.resolve(nullptr);
    }
}

void route_status(const Commands& commands, shell::Invocation& call) {
    call.responder.resolve(commands.installations.status());
}

}  // namespace

bool route_command(const Commands& commands, shell::Invocation& call) {
    if (call.command == "install_application") {
        route_install(commands, std::move(call));
    } else if (call.command == "launch_application") {
        route_launch(commands, call);
    } else if (call.command == "close_installer") {
        route_close(commands, call);
    } else if (call.command == "installation_status") {
        route_status(commands, call);
    } else {
        return false;
    }
    return true;
}

shell::StartFailure run_installer(const Options& options, platform::RunLog& log) {
    // Created on the first installation and never destroyed before the process ends, so that
    // running installations are abandoned with the process rather than waited for.
    std::unique_ptr<tasks::Runtime> runtime;
    Commands commands = installer_commands(
        [&runtime]() -> tasks::Runtime& {
            if (!runtime) {
                runtime = std::make_unique<tasks::Runtime>();
            }
            return *runtime;
        },
        log);

    shell::Builder builder;
    builder.plugin(shell::Plugin::opener)
        .plugin(shell::Plugin::fs)
        .plugin(shell::Plugin::dialog)
        .plugin(shell::Plugin::http)
        .invoke_handler([commands = std::move(commands)](shell::Invocation& call) {
            return route_command(commands, call);
        });

    auto context = build_context_on_thread();
    if (!context) {
        return {std::move(context.error()), {}};
    }
    shell::StartFailure failure = std::move(builder).run(std::move(*context), options.automation);
    // A failure that comes with a page to help is worded for the user already.
    if (failure.help_url.empty()) {
        failure.reason = fmt::format("error while running the installer: {}", failure.reason);
    }
    return failure;
}

}  // namespace vexlora::app
