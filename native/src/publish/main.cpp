#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "publish/publish.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char** argv) {
    using namespace vexlora::publish;
    vexlora::platform::prepare_console();
    CLI::App cli{"Signs releases of Vexlora and publishes them to the object store."};
    cli.set_version_flag("--version", VEXLORA_VERSION);
    cli.require_subcommand(1);

    CommonOptions common;
    int expires_in_days = 30;
    const auto add_key_options = [&](CLI::App* command) {
        command->add_option("--key-file", common.key_file,
                            "File with the signing key (else VEXLORA_RELEASE_SIGNING_KEY)");
        command->add_option("--public-keys", common.public_keys,
                            "Further keys whose manifests in the store are trusted (after a change "
                            "of key)");
        command->add_option("--jobs", common.jobs, "Transfers at a time")->check(CLI::Range(1, 64));
    };
    const auto add_changing_options = [&](CLI::App* command) {
        add_key_options(command);
        command->add_flag("--dry-run", common.dry_run, "Say what would be done; change nothing");
    };
    const auto add_expiry_option = [&](CLI::App* command) {
        command->add_option("--expires-in", expires_in_days, "Days the new manifest is trusted")
            ->check(CLI::Range(1, 3660));
    };

    std::string key_out;
    auto* keygen_command = cli.add_subcommand("keygen", "Make a signing key pair");
    keygen_command->add_option("--out", key_out, "File for the private key (made readable by its owner only)")
        ->required();

    PublishOptions publish;
    std::uint64_t part_size_mib = 8;
    auto* publish_command = cli.add_subcommand("publish", "Upload a release folder and make it current");
    publish_command->add_option("folder", publish.folder, "The release's files")->required();
    publish_command->add_option("--version", publish.version, "The release's version")->required();
    publish_command->add_flag("--latest", publish.latest_copy,
                              "Keep the release prefix a full copy, for installers built without a key");
    publish_command->add_option("--part-size", part_size_mib, "MiB per part of a large file")
        ->check(CLI::Range(5, 5120));
    add_changing_options(publish_command);
    add_expiry_option(publish_command);

    auto* list_command = cli.add_subcommand("list", "Show the releases in the store");
    add_key_options(list_command);

    std::string rollback_version;
    auto* rollback_command =
        cli.add_subcommand("rollback", "Make an earlier release current again, with a new serial");
    rollback_command->add_option("--to", rollback_version, "The version to return to")->required();
    bool rollback_latest = false;
    rollback_command->add_flag("--latest", rollback_latest,
                               "Make the release prefix a full copy of that release again");
    add_changing_options(rollback_command);
    add_expiry_option(rollback_command);

    auto* verify_command = cli.add_subcommand(
        "verify", "Check that the store holds every object of the current release, whole");
    add_key_options(verify_command);

    auto* refresh_command =
        cli.add_subcommand("refresh", "Sign the current release again to extend its expiry");
    add_changing_options(refresh_command);
    add_expiry_option(refresh_command);

    PruneOptions prune;
    int grace_hours = 24;
    auto* prune_command =
        cli.add_subcommand("prune", "Remove old manifests and the objects no kept release needs");
    prune_command->add_option("--keep", prune.keep, "Releases kept besides the current one")
        ->required()
        ->check(CLI::NonNegativeNumber);
    prune_command->add_option("--grace-hours", grace_hours,
                              "Keep what was stored, or current, less than this long ago")
        ->check(CLI::NonNegativeNumber);
    add_changing_options(prune_command);

    const std::vector<std::string> arguments = vexlora::platform::program_arguments(argc, argv);
    std::vector<char*> utf8_argv;
    for (const auto& argument : arguments) {
        utf8_argv.push_back(const_cast<char*>(argument.c_str()));
    }
    try {
        cli.parse(static_cast<int>(utf8_argv.size()), utf8_argv.data());
    } catch (const CLI::ParseError& error) {
        const int status = cli.exit(error);
        return status == 0 ? 0 : kUsageError;
    }
    common.expires_in = std::chrono::days(expires_in_days);
    publish.part_size = part_size_mib << 20U;
    prune.grace = std::chrono::hours(grace_hours);

    const Settings settings{vexlora::installer::StorageSettings::from_environment()};
    Outcome outcome;
    if (*keygen_command) {
        outcome = keygen(key_out, stdout);
    } else if (*publish_command) {
        outcome = publish_release(settings, common, publish);
    } else if (*list_command) {
        outcome = list_releases(settings, common);
    } else if (*rollback_command) {
        outcome = roll_back(settings, common, rollback_version, rollback_latest);
    } else if (*verify_command) {
        outcome = verify_release(settings, common);
    } else if (*refresh_command) {
        outcome = refresh_release(settings, common);
    } else {
        outcome = prune_releases(settings, common, prune);
    }
    if (!outcome) {
        fmt::print(stderr, "{}\n", outcome.error().message);
        return outcome.error().usage ? kUsageError : kFailed;
    }
    return 0;
}
