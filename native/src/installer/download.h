#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "installer/progress.h"
#include "storage/s3_client.h"
#include "tasks/runtime.h"

namespace vexlora::installer {

// Everything one download task owns or shares.
struct DownloadJob {
    std::string file_name;    // relative path, shown to the page
    std::string object_key;   // as listed, prefix included
    std::string target_path;  // install folder joined with file_name
    std::int64_t size = 0;    // from the listing
    std::string bucket;
    std::shared_ptr<const storage::Client> client;
    std::shared_ptr<tasks::Semaphore> transfer_permits;  // kParallelTransfers of them per run
    TransferReporting reporting;
};

// Streams one object into `target_path`, calling `progress` after every chunk written.
[[nodiscard]] std::expected<void, std::string> download_file(
    const storage::Client& client, const std::string& bucket, const std::string& object_key,
    const std::string& target_path, TransferProgress progress, std::int64_t size);

// Waits for a transfer permit, takes the lowest free slot, transfers the file while reporting
// progress, then frees the slot and counts the file as ended, whatever the outcome.
[[nodiscard]] std::expected<void, std::string> download_task(const DownloadJob& job);

}  // namespace vexlora::installer
