#include <charconv>

#include "installer/build_defaults.h"
#include "installer/installer.h"
#include "platform/environment.h"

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
    return settings;
}

}  // namespace vexlora::installer
