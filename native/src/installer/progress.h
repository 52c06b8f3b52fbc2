#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

// Progress of an installation as typed values, the shared state behind transfer events and the
// sink that receives them.
namespace vexlora::installer {

inline constexpr double kBytesPerMB = 1024.0 * 1024.0;

// Transfers running at the same time: the permits of the transfer semaphore and the slots 0 to
// kParallelTransfers - 1 of the running rows.
inline constexpr std::uint8_t kParallelTransfers = 4;

// One running transfer.
struct DownloadInfo {
    std::uint8_t slot = 0;
    std::string file_name;
    std::uint8_t percent = 0;
    double downloaded_mb = 0.0;
    double total_mb = 0.0;
    std::string status = "downloading";
};

enum class ShortcutOutcome {
    created,
    failed,
    not_attempted,  // the release has no program to point it at
};

struct ProgressPayload {
    std::uint8_t percent = 0;
    std::string message;
    std::optional<double> downloaded_mb;
    std::optional<double> total_mb;
    std::optional<std::vector<DownloadInfo>> downloads;
    // The number of files to fetch, set on the event that announces the transfers. It is for
    // displays of our own and not part of the page's event.
    std::optional<std::uint64_t> files_to_download;
    // Set on the final event (100 %): what became of the desktop shortcut, so that the success
    // screen claims it only when it is there, and says it failed only when one was attempted.
    std::optional<ShortcutOutcome> shortcut;
    // Set on transfer events while a transfer has heard nothing from the store for
    // kQuietBeforeWaiting or longer: the whole seconds before the first such transfer gives up.
    std::optional<std::uint32_t> retry_seconds_left;

    // A stage event: the percentage and the sentence alone.
    [[nodiscard]] static ProgressPayload stage(std::uint8_t percent, std::string message);
};

// Receives every payload of an installation, from any of its threads. Reporting is
// fire-and-forget: whatever becomes of a payload never changes the installation's outcome.
class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    virtual void report(const ProgressPayload& payload) = 0;
};

// A transfer that has heard nothing from the store for this long is shown as waiting for it.
inline constexpr std::chrono::seconds kQuietBeforeWaiting{5};

// 30 + floor(ended × 60 / total), as 8 bits.
[[nodiscard]] std::uint8_t overall_percent(std::uint64_t ended, std::uint64_t total_files);

// The running transfers by slot, the number of transfers that have ended and the bytes of the
// run's files, under one lock, so that every transfer event shows the rows, the overall
// percentage and the run's figures of one moment.
class TransferTable {
  public:
    // `total_bytes`: the sum of the listed sizes of the files to fetch; `present_bytes`: how much
    // of them partial files from earlier runs already hold.
    TransferTable(std::uint64_t total_files, std::uint64_t total_bytes, std::uint64_t present_bytes)
        : total_files_(total_files), total_bytes_(total_bytes), received_bytes_(present_bytes) {}

    // Puts a row for the file into the lowest free slot and returns the slot; the row starts at
    // what the file already holds. The caller holds a permit of the transfer semaphore, so a slot
    // is free.
    [[nodiscard]] std::uint8_t begin(const std::string& file_name, double total_mb,
                                     std::uint8_t percent, double downloaded_mb);
    // Takes the lowest free slot for another part of a file that has its row in another slot:
    // the slot shows no row. The caller holds a permit of the transfer semaphore.
    [[nodiscard]] std::uint8_t take_slot();
    // Frees a slot taken by take_slot, counting no transfer as ended.
    void release_slot(std::uint8_t slot);
    // Sets the figures of the row in `slot` (a slot without a row is left alone), notes that it
    // heard from the store now, and moves the run's received bytes by the file's change from
    // `previous_bytes` to `file_bytes`.
    void update(std::uint8_t slot, std::uint8_t percent, std::uint64_t file_bytes,
                std::uint64_t previous_bytes);
    // Notes when the transfer in `slot` gives up if it hears nothing more from the store.
    void gives_up_at(std::uint8_t slot, std::chrono::steady_clock::time_point moment);
    // Removes the row in `slot`, frees the slot and counts its transfer as ended, whatever its
    // outcome.
    void end(std::uint8_t slot);
    // Reports the running rows and the overall percentage with `message`, taken and reported
    // under the lock, so that events leave in the order of the moments they show.
    void report(ProgressSink& sink, std::string_view message) const;
    // Reports as `report` does, only while a transfer waits for the store.
    void report_if_waiting(ProgressSink& sink, std::string_view message) const;

  private:
    struct Row {
        DownloadInfo info;
        std::chrono::steady_clock::time_point heard;
        std::chrono::steady_clock::time_point gives_up_at;
    };
    // Whole seconds before the first waiting transfer gives up, while one waits.
    [[nodiscard]] std::optional<std::uint32_t> retry_seconds_left(
        std::chrono::steady_clock::time_point now) const;
    void report_locked(ProgressSink& sink, std::string_view message,
                       std::optional<std::uint32_t> retry_seconds_left) const;
    // The lowest slot that no transfer holds, which it then holds.
    std::uint8_t hold_free_slot();

    mutable std::mutex mutex_;
    std::unordered_map<std::uint8_t, Row> rows_;
    std::uint32_t held_slots_ = 0;  // bit N: a transfer holds slot N, with a row or without
    std::uint64_t ended_ = 0;
    std::uint64_t total_files_;
    std::uint64_t total_bytes_;
    std::uint64_t received_bytes_;
};

// What each download task shares for its transfer events.
struct TransferReporting {
    std::shared_ptr<ProgressSink> sink;
    std::shared_ptr<TransferTable> table;
};

// While it lives, reports the transfers every `period` when one of them waits for the store:
// a transfer that hears nothing sends no event of its own, and the page counts down the time left.
class WaitingReports {
  public:
    explicit WaitingReports(TransferReporting reporting,
                            std::chrono::milliseconds period = std::chrono::milliseconds(500));
    WaitingReports(const WaitingReports&) = delete;
    WaitingReports& operator=(const WaitingReports&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable_any stopped_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The per-chunk progress callback of a transfer: the file's percentage and the bytes its file
// holds so far.
using TransferProgress = std::function<void(std::uint8_t percent, std::uint64_t file_bytes)>;

// The callback of the transfer in `slot` whose file held `initial_bytes` when it started: updates
// its row and the run's received bytes, then reports.
[[nodiscard]] TransferProgress on_transfer_progress(TransferReporting reporting, std::uint8_t slot,
                                                    std::uint64_t initial_bytes);

}  // namespace vexlora::installer
