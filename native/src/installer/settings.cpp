#include <fmt/format.h>

#include <charconv>

#include "installer/build_defaults.h"
#include "installer/installer.h"
#include "installer/messages.h"
#include "platform/environment.h"
#include "platform/program_data.h"
#include "storage/http.h"

namespace vexlora::installer {

StorageSettings StorageSettings::from_environment() {
    // Only our own variables count: the usual AWS_* variables and profile files of other tools
    // never redirect the installer to another store or identity.
    const auto setting = [](const char* variable, const char* built_in) {
        return platform::environment_variable(variable).value_or(built_in);
    };
    StorageSettings settings{
        setting("VEXLORA_S3_ENDPOINT", build_defaults::kEndpoint),
        setting("VEXLORA_S3_REGION", build_defaults::kRegion),
        setting("VEXLORA_S3_ACCESS_KEY_ID", build_defaults::kAccessKeyId),
        setting("VEXLORA_S3_SECRET_ACCESS_KEY", build_defaults::kSecretAccessKey),
        setting("VEXLORA_S3_BUCKET", build_defaults::kBucket),
        setting("VEXLORA_S3_PREFIX", build_defaults::kReleasePrefix),
        setting("VEXLORA_S3_ADDRESSING", build_defaults::kAddressing),
        setting("VEXLORA_S3_CA_FILE", build_defaults::kCaFile),
        setting("VEXLORA_S3_MANIFEST_KEY", build_defaults::kManifestKey),
        setting("VEXLORA_RELEASE_URL", build_defaults::kReleaseUrl),
    };
    // Publishers who script installs may want a failure sooner, or a longer wait on poor links.
    if (const auto wait = platform::environment_variable("VEXLORA_S3_WAIT_SECONDS")) {
        int seconds = 0;
        const auto [end, error] = std::from_chars(wait->data(), wait->data() + wait->size(), seconds);
        if (error == std::errc() && end == wait->data() + wait->size() && seconds >= 1 &&
            seconds <= 3600) {
            settings.store_wait = std::chrono::seconds(seconds);
        }
    }
    settings.parts_from_mib = setting("VEXLORA_PARTS_FROM_MIB", "");
    return settings;
}

std::expected<storage::ClientConfig, std::string> storage_client_config(
    const StorageSettings& settings, std::FILE* err) {
    storage::ClientConfig config;
    config.endpoint_url = settings.endpoint_url;
    config.region = settings.region;
    config.idle_timeout = settings.idle_timeout;
    config.retry_window = settings.store_wait;
    if (!settings.access_key_id.empty() || !settings.secret_access_key.empty()) {
        config.credentials =
            storage::Credentials{settings.access_key_id, settings.secret_access_key};
    }
    if (settings.addressing == "path") {
        config.addressing = storage::Addressing::path;
    } else if (settings.addressing != "virtual") {
        return std::unexpected(
            fmt::format(fmt::runtime(messages::kBadAddressing), settings.addressing));
    }
    if (!settings.ca_file.empty()) {
        auto authorities = storage::http::read_authorities(settings.ca_file);
        if (!authorities) {
            return std::unexpected(fmt::format(fmt::runtime(messages::kBadCaFile), settings.ca_file,
                                               authorities.error()));
        }
        config.extra_authorities = std::move(*authorities);
    }
    config.on_connection_failure = [err](std::string_view cause) {
        fmt::print(err, fmt::runtime(messages::kTraceConnectionFailure), cause);
        std::fflush(err);
    };
    return config;
}

bool has_release_keys(std::string_view release_public_keys) {
    return release_public_keys.find_first_not_of(";, \t\r\n") != std::string_view::npos;
}

std::optional<std::string> InstallServices::default_state_folder() {
    return platform::user_state_folder();
}

}  // namespace vexlora::installer
