#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>

#include "installer/progress.h"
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
    // A request that receives nothing for this long fails. Fixed for users; tests shorten it.
    std::chrono::milliseconds idle_timeout{30'000};
    // How long the store is waited for, through connection failures and silence, before the run
    // gives up (see DownloadJob::store_wait).
    std::chrono::milliseconds store_wait{120'000};

    // Built-in defaults overridden by VEXLORA_S3_ENDPOINT, VEXLORA_S3_REGION, VEXLORA_S3_BUCKET,
    // VEXLORA_S3_PREFIX, VEXLORA_S3_ACCESS_KEY_ID, VEXLORA_S3_SECRET_ACCESS_KEY,
    // VEXLORA_S3_ADDRESSING, VEXLORA_S3_CA_FILE and VEXLORA_S3_WAIT_SECONDS (whole seconds, 1 to
    // 3600; another value is passed over).
    [[nodiscard]] static StorageSettings from_environment();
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
};

// Installs or brings up to date the release in `install_path`. Blocks the calling thread (a task
// of the runtime) until done. Success is "Приложение успешно установлено!|{count}|{app path}";
// a failure is the user-facing message.
[[nodiscard]] std::expected<std::string, std::string> install_application(
    const InstallServices& services, const std::string& install_path);

}  // namespace vexlora::installer
