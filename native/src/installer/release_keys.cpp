#include "installer/installer.h"
#include "installer/release_keys.h"

namespace vexlora::installer {

std::string built_in_release_public_keys() {
    // Never from the environment: whoever could set a variable could then sign releases.
    return release_keys::kPublicKeys;
}

}  // namespace vexlora::installer
