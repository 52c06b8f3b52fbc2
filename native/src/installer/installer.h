#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "installer/progress.h"
#include "storage/s3_client.h"
#include "tasks/runtime.h"

namespace vexlora::installer {

// Everything that names the object store. Built-in defaults come from the build; each value can
// be replaced at run time through the VEXLORA_S3_* environment variables.
struct StorageSettings {
    std::string endpoint_url;
    std::string region;
    std::string access_key_id;
    std::string secret_access_key;
    std::string bucket;
    std::string release_prefix;
    // "virtual" (the bucket in the host name) or "path" (the bucket as the first path segment).
    std::string addressing = "virtual";
    // PEM file of certificate authorities trusted beside the system's store; empty for none.
    std::string ca_file{};
    // A build with release keys: the key of the signed manifest in the bucket, and, when set,
    // the URL of a manifest on a plain HTTPS origin, which is then used instead of the store.
    std::string manifest_key = "APP_RELEASES/release.manifest";
    std::string release_url{};
    // A request that receives nothing for this long fails. Fixed for users; tests shorten it.
    std::chrono::milliseconds idle_timeout{30'000};
    // How long the store is waited for, through connection failures and silence, before the run
    // gives up (see DownloadJob::store_wait).
    std::chrono::milliseconds store_wait{120'000};
    // A file of at least this many MiB is fetched in parallel parts; empty for the default,
    // kPartsFromMib. A whole number from 1 on.
    std::string parts_from_mib{};

    // Built-in defaults overridden by VEXLORA_S3_ENDPOINT, VEXLORA_S3_REGION, VEXLORA_S3_BUCKET,
    // VEXLORA_S3_PREFIX, VEXLORA_S3_ACCESS_KEY_ID, VEXLORA_S3_SECRET_ACCESS_KEY,
    // VEXLORA_S3_ADDRESSING, VEXLORA_S3_CA_FILE, VEXLORA_S3_MANIFEST_KEY and VEXLORA_RELEASE_URL;
    // store_wait by VEXLORA_S3_WAIT_SECONDS (whole seconds, 1 to 3600; another value is passed
    // over); parts_from_mib by VEXLORA_PARTS_FROM_MIB.
    [[nodiscard]] static StorageSettings from_environment();
};

// Files of this many MiB and more are fetched in parallel parts unless the setting says otherwise.
inline constexpr std::uint64_t kPartsFromMib = 64;

// The storage client's configuration for `settings`; fails, before anything is sent, on a
// setting that cannot be used as given. The cause of a request that got no answer is traced to
// `err`.
[[nodiscard]] std::expected<storage::ClientConfig, std::string> storage_client_config(
    const StorageSettings& settings, std::FILE* err);

// The publisher's release keys the program was built with (VEXLORA_RELEASE_PUBLIC_KEYS), in the
// setting's form; empty for a build without them. Nothing at run time changes them.
[[nodiscard]] std::string built_in_release_public_keys();

// Whether a text of release keys names any key: a build with keys installs and starts only what
// they sign.
[[nodiscard]] bool has_release_keys(std::string_view release_public_keys);

// The programs that signed installations of this process have checked, so that only such a
// program is started, and only while it still has the bytes the release lists. Safe to share
// between threads.
class LaunchGuard {
  public:
    // Remembers `path` as the program of a signed release whose bytes have this size and
    // SHA-256.
    void allow(const std::string& path, const std::string& sha256, std::uint64_t size);
    // Succeeds when `path` is a remembered program and hashing it now gives its release's
    // SHA-256; the failure is the user-facing message.
    [[nodiscard]] std::expected<void, std::string> check(const std::string& path) const;

  private:
    mutable std::mutex mutex_;
    struct Program {
        std::string sha256;
        std::uint64_t size = 0;
    };
    std::unordered_map<std::string, Program> programs_;
};

// What one installation needs from the program around it.
struct InstallServices {
    std::shared_ptr<ProgressSink> progress;  // receives every progress payload
    tasks::Runtime* runtime = nullptr;       // runs the download tasks
    StorageSettings settings;
    std::FILE* out = stdout;  // console trace
    std::FILE* err = stderr;  // warnings
    // Whether a successful installation enters itself in the system's list of installed programs
    // (off for publishers who manage that entry themselves).
    bool register_app = true;
    // With keys, only a release they sign is installed (docs/release-manifest.md); without, the
    // release prefix is listed and trusted as it is.
    std::string release_public_keys = built_in_release_public_keys();
    // Where the highest serial installed into each folder is kept beside the folder's own copy,
    // and the manifest kept for the next run's conditional request; nothing for nowhere.
    std::optional<std::string> state_folder = default_state_folder();
    // Told the program of each signed installation; may be empty.
    std::shared_ptr<LaunchGuard> launch_guard{};

    [[nodiscard]] static std::optional<std::string> default_state_folder();
};

// Installs or brings up to date the release in `install_path`. Blocks the calling thread (a task
// of the runtime) until done. Success is "Приложение успешно установлено!|{count}|{app path}";
// a failure is the user-facing message.
[[nodiscard]] std::expected<std::string, std::string> install_application(
    const InstallServices& services, const std::string& install_path);

}  // namespace vexlora::installer
