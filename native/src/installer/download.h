#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>

#include "installer/progress.h"
#include "installer/release_listing.h"
#include "storage/s3_client.h"
#include "tasks/runtime.h"

namespace vexlora::installer {

// A file whose bytes fail the content check is fetched this many times in all, each time from its
// first byte after the first: a fault on the way passes, wrong bytes at the source fail the file.
inline constexpr int kMaxContentFetches = 2;

// Where one file is received and what an earlier attempt left of it, worked out once per run.
struct FilePlan {
    std::string target_path;   // install folder joined with the relative path
    std::string partial_path;  // beside the target, named after the object's version
    std::uint64_t size = 0;    // as listed
    std::uint64_t kept = 0;    // bytes of this version already in the partial file
};

// The plan for `object` at `target_path`. Bytes are kept only from a partial file of the same
// version (ETag and size), never more than the size.
[[nodiscard]] FilePlan plan_file(std::string target_path, const ReleaseEntry& object);

// Everything one download task owns or shares.
struct DownloadJob {
    std::string file_name;  // relative path, shown to the page
    ReleaseEntry object;    // key as listed (prefix included), size and ETag
    FilePlan plan;          // the target's folder exists
    std::string bucket;
    std::shared_ptr<const storage::Client> client;
    std::shared_ptr<tasks::Semaphore> transfer_permits;  // kParallelTransfers of them per run
    TransferReporting reporting;
    std::FILE* warnings;  // standard error, or what stands for it
    // How long the transfer waits for the store before it gives up: from its start, and again
    // from each kChunkSize bytes received (see download_task).
    std::chrono::milliseconds store_wait{120'000};
};

// Waits for a transfer permit, takes the lowest free slot, streams the object into its partial
// file while reporting progress after every chunk, and gives the complete file the object's
// modification time once its content is checked; the target is left as it is (the commit moves
// the file into place once every file has arrived). Then frees the slot and counts the file as
// ended, whatever the outcome. A broken body continues from where it broke while the object keeps
// its ETag. Failures that may pass (no connection, no answer, a silent or broken body, a busy
// store) are retried with backoff until `store_wait` has gone by without storage::kChunkSize
// bytes received, so that a network drop is waited through and a body that brings a byte now and
// then still ends; failures that waiting cannot mend end the file at once. The content is checked against the object's full checksum when the store sends one,
// else against its ETag when that is an MD5; bytes that fail the check are fetched again from
// the first byte once, and pass then also when the checksum fails and the MD5 ETag matches (with
// a warning).
[[nodiscard]] std::expected<void, std::string> download_task(const DownloadJob& job);

}  // namespace vexlora::installer
