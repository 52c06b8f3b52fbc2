#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/app_handle.h"

// The progress-update event and the shared state behind transfer events.
namespace vexlora::installer {

inline constexpr std::string_view kProgressEvent = "progress-update";
inline constexpr double kBytesPerMB = 1024.0 * 1024.0;

struct DownloadInfo {
    std::uint8_t thread_id = 0;
    std::string file_name;
    std::uint8_t percent = 0;
    double downloaded_mb = 0.0;
    double total_mb = 0.0;
    std::string status = "downloading";
};

struct ProgressPayload {
    std::uint8_t percent = 0;
    std::string message;
    std::optional<double> downloaded_mb;
    std::optional<double> total_mb;
    std::optional<std::vector<DownloadInfo>> downloads;

    // Compact JSON, members in declaration order, unset members left out.
    [[nodiscard]] std::string to_json() const;
};

// Running transfers by slot number (0 to 3), and the bytes of the run's files. Lock before
// CompletedFiles when both are needed.
struct ActiveDownloads {
    std::mutex mutex;
    std::unordered_map<std::uint8_t, DownloadInfo> rows;
    // Bytes of the files to fetch that have been received so far, partial bodies continued from
    // earlier runs included, and the sum of their listed sizes.
    std::uint64_t received_bytes = 0;
    std::uint64_t total_bytes = 0;
};

// Transfers that have ended, successfully or not.
struct CompletedFiles {
    std::mutex mutex;
    std::uint64_t count = 0;
};

// Sends one progress-update event; a failed send is dropped.
void emit_progress(shell::AppHandle& app, std::uint8_t percent, std::string_view message,
                   std::optional<double> downloaded_mb = std::nullopt,
                   std::optional<double> total_mb = std::nullopt,
                   std::optional<std::vector<DownloadInfo>> downloads = std::nullopt);

// What each download task shares for its transfer events.
struct TransferReporting {
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<ActiveDownloads> active;
    std::shared_ptr<CompletedFiles> completed;
    std::uint64_t total_files = 1;
};

// 30 + floor(completed × 60 / total), as 8 bits.
[[nodiscard]] std::uint8_t overall_percent(std::uint64_t completed, std::uint64_t total_files);

// Sends a transfer event: a snapshot of the running transfers, the overall percentage and the
// run's received and total megabytes, all taken and sent under both locks.
void report_downloads(const TransferReporting& reporting, std::string_view message);

// The per-chunk progress callback of a transfer: the file's percentage and the bytes its file
// holds so far.
using TransferProgress = std::function<void(std::uint8_t percent, std::uint64_t file_bytes)>;

// The callback of the transfer in `slot` whose file held `initial_bytes` when it started: updates
// its row and the run's received bytes, then reports.
[[nodiscard]] TransferProgress on_transfer_progress(TransferReporting reporting, std::uint8_t slot,
                                                    std::uint64_t initial_bytes);

}  // namespace vexlora::installer
