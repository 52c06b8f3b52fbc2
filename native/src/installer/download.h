#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/progress.h"
#include "installer/release_listing.h"
#include "storage/s3_client.h"
#include "tasks/runtime.h"

namespace vexlora::installer {

// A file whose bytes fail the content check is fetched this many times in all, each time from its
// first byte after the first: a fault on the way passes, wrong bytes at the source fail the file.
inline constexpr int kMaxContentFetches = 2;

// How a file fetched in parts is cut: parts of one size (the last one shorter), many more than
// the transfers that fetch them, so that the content check, which reads the bytes in their
// order, follows close behind the parts that have arrived instead of reading the whole file
// once the last one has.
struct PartLayout {
    std::uint64_t size = 0;
    std::uint64_t part_size = 1;

    [[nodiscard]] std::size_t count() const {
        return static_cast<std::size_t>((size + part_size - 1) / part_size);
    }
    [[nodiscard]] std::uint64_t offset(std::size_t part) const { return part * part_size; }
    [[nodiscard]] std::uint64_t length(std::size_t part) const {
        return std::min(part_size, size - offset(part));
    }
};

// Where one file is received and what an earlier attempt left of it, worked out once per run.
struct FilePlan {
    std::string target_path;   // install folder joined with the relative path
    std::string partial_path;  // beside the target, named after the object's version
    std::uint64_t size = 0;    // as listed
    std::uint64_t kept = 0;    // bytes of this version already in the partial file
    // For a file fetched in parts: its parts, the bytes the partial file holds of each from its
    // first on, and the work file that says so.
    std::optional<PartLayout> parts;
    std::vector<std::uint64_t> parts_held;
    std::string parts_path;
};

// The plan for `object` at `target_path`. Bytes are kept only from a partial file of the same
// version (ETag and size), never more than the size. An object of `parts_from` bytes or more
// with an ETag is fetched in parts; a partial file kept from a fetch in one stream keeps what it
// holds of each part.
[[nodiscard]] FilePlan plan_file(std::string target_path, const ReleaseEntry& object,
                                 std::uint64_t parts_from);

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
    // How long a transfer waits for the store before it gives up: from its start, and again
    // from each storage::kChunkSize bytes received (see download_tasks).
    std::chrono::milliseconds store_wait{120'000};
};

// One transfer of a download: a task's body.
using DownloadTask = std::function<std::expected<void, std::string>()>;

// The transfers that fetch the job's file. Each waits for a transfer permit and takes the lowest
// free slot. A file streams into its partial file while its row reports progress after every
// chunk, and is given the object's modification time once its content is checked; the target is
// left as it is (the commit moves the file into place once every file has arrived). The slot is
// then freed and the file counted as ended, whatever the outcome. A broken body continues from
// where it broke while the object keeps its ETag. Failures that may pass (no connection, no answer,
// a silent or broken body, a busy store) are retried with backoff until `store_wait` has gone by
// without storage::kChunkSize bytes received, so that a network drop is waited through and a body
// that brings a byte now and then still ends; failures that waiting cannot mend end the file at
// once. The content is checked against the object's
// full checksum when the store sends one, else against its ETag when that is an MD5; bytes that
// fail the check are fetched again from the first byte once, in one stream, and pass then also
// when the checksum fails and the MD5 ETag matches (with a warning).
//
// A file planned in parts gets kParallelTransfers transfers, which take its parts in order, each
// part asked for by a Range with If-Match, written at its offset and continued on its own when it
// breaks. The first to start shows the file's row, with the bytes of all parts, and stays until
// the last part has arrived; the others show no row and end when no part is left to take. The
// parts' work file says how much of each part has arrived (written again after each megabyte),
// so that a later run fetches only the rest. The check reads the bytes back in their order while later parts still arrive. A store
// that answers a Range with the whole object has the file fetched again in one stream. The
// outcome of the file is that of the transfer that showed its row; the others succeed.
[[nodiscard]] std::vector<DownloadTask> download_tasks(DownloadJob job);

}  // namespace vexlora::installer
