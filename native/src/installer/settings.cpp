#include "installer/build_defaults.h"
#include "installer/installer.h"
#include "platform/environment.h"
#include "platform/program_data.h"

namespace vexlora::installer {

StorageSettings StorageSettings::from_environment() {
    // Only our own variables count: the usual AWS_* variables and profile files of other tools
    // never redirect the installer to another store or identity.
    const auto setting = [](const char* variable, const char* built_in) {
        return platform::environment_variable(variable).value_or(built_in);
    };
    return {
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
}

std::string built_in_release_public_keys() {
    // Never from the environment: whoever could set a variable could then sign releases.
    return build_defaults::kReleasePublicKeys;
}

bool has_release_keys(std::string_view release_public_keys) {
    return release_public_keys.find_first_not_of(";, \t\r\n") != std::string_view::npos;
}

std::optional<std::string> InstallServices::default_state_folder() {
    return platform::user_state_folder();
}

}  // namespace vexlora::installer
