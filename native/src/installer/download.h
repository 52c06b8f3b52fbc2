#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "installer/progress.h"
#include "installer/release_listing.h"
#include "storage/s3_client.h"
#include "tasks/runtime.h"

namespace vexlora::installer {

// Everything one download task owns or shares.
struct DownloadJob {
    std::string file_name;    // relative path, shown to the page
    ReleaseEntry object;      // key as listed (prefix included), size and ETag
    std::string target_path;  // install folder joined with file_name
    std::string bucket;
    std::shared_ptr<const storage::Client> client;
    std::shared_ptr<tasks::Semaphore> transfer_permits;  // kParallelTransfers of them per run
    TransferReporting reporting;
};

// A broken body is asked for again from where it broke this many times at most; a body that keeps
// breaking still ends, one that breaks now and then completes.
inline constexpr int kMaxResumes = 8;

// The bytes of `object` that an earlier attempt left beside `target_path` and that a download
// continues from: those of the same version (ETag and size), never more than its size.
[[nodiscard]] std::uint64_t resumable_bytes(const std::string& target_path,
                                            const ReleaseEntry& object);

// Streams one object into a file beside `target_path`, calling `progress` after every chunk
// written, and moves it over `target_path` once it is complete. Until then `target_path` keeps
// what it held. A broken body continues from where it broke while the object keeps its ETag.
[[nodiscard]] std::expected<void, std::string> download_file(const storage::Client& client,
                                                             const std::string& bucket,
                                                             const ReleaseEntry& object,
                                                             const std::string& target_path,
                                                             TransferProgress progress);

// Waits for a transfer permit, takes the lowest free slot, transfers the file while reporting
// progress, then frees the slot and counts the file as ended, whatever the outcome.
[[nodiscard]] std::expected<void, std::string> download_task(const DownloadJob& job);

}  // namespace vexlora::installer
