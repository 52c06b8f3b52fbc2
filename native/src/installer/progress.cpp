#include "installer/progress.h"

#include "installer/messages.h"

#include <algorithm>

namespace vexlora::installer {

ProgressPayload ProgressPayload::stage(std::uint8_t percent, std::string message) {
    ProgressPayload payload;
    payload.percent = percent;
    payload.message = std::move(message);
    return payload;
}

std::uint8_t overall_percent(std::uint64_t ended, std::uint64_t total_files) {
    return static_cast<std::uint8_t>(30 + ended * 60 / total_files);
}

std::uint8_t TransferTable::hold_free_slot() {
    std::uint8_t slot = 0;
    while (slot < kParallelTransfers && (held_slots_ & (1U << slot)) != 0) {
        ++slot;
    }
    held_slots_ |= 1U << slot;
    return slot;
}

std::uint8_t TransferTable::begin(const std::string& file_name, double total_mb,
                                  std::uint8_t percent, double downloaded_mb) {
    std::lock_guard lock(mutex_);
    const std::uint8_t slot = hold_free_slot();
    const auto now = std::chrono::steady_clock::now();
    rows_.emplace(slot,
                  Row{DownloadInfo{slot, file_name, percent, downloaded_mb, total_mb, "downloading"},
                      now, std::chrono::steady_clock::time_point::max()});
    return slot;
}

std::uint8_t TransferTable::take_slot() {
    std::lock_guard lock(mutex_);
    return hold_free_slot();
}

void TransferTable::release_slot(std::uint8_t slot) {
    std::lock_guard lock(mutex_);
    held_slots_ &= ~(1U << slot);
}

void TransferTable::update(std::uint8_t slot, std::uint8_t percent, std::uint64_t file_bytes,
                           std::uint64_t previous_bytes) {
    std::lock_guard lock(mutex_);
    // A file started again from zero takes its bytes back out of the run's sum.
    received_bytes_ = received_bytes_ - previous_bytes + file_bytes;
    if (const auto row = rows_.find(slot); row != rows_.end()) {
        row->second.info.percent = percent;
        row->second.info.downloaded_mb = static_cast<double>(file_bytes) / kBytesPerMB;
        row->second.info.status = "downloading";
        row->second.heard = std::chrono::steady_clock::now();
    }
}

void TransferTable::gives_up_at(std::uint8_t slot, std::chrono::steady_clock::time_point moment) {
    std::lock_guard lock(mutex_);
    if (const auto row = rows_.find(slot); row != rows_.end()) {
        row->second.gives_up_at = moment;
    }
}

void TransferTable::end(std::uint8_t slot) {
    std::lock_guard lock(mutex_);
    rows_.erase(slot);
    held_slots_ &= ~(1U << slot);
    ++ended_;
}

std::optional<std::uint32_t> TransferTable::retry_seconds_left(
    std::chrono::steady_clock::time_point now) const {
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const auto& [slot, row] : rows_) {
        if (now - row.heard >= kQuietBeforeWaiting &&
            row.gives_up_at != std::chrono::steady_clock::time_point::max()) {
            first = std::min(first.value_or(row.gives_up_at), row.gives_up_at);
        }
    }
    if (!first) {
        return std::nullopt;
    }
    const auto left = std::chrono::ceil<std::chrono::seconds>(*first - now).count();
    return static_cast<std::uint32_t>(std::max<decltype(left)>(0, left));
}

void TransferTable::report_locked(ProgressSink& sink, std::string_view message,
                                  std::optional<std::uint32_t> retry_seconds_left) const {
    std::vector<DownloadInfo> snapshot;
    snapshot.reserve(rows_.size());
    for (const auto& [slot, row] : rows_) {
        snapshot.push_back(row.info);
    }
    ProgressPayload payload{overall_percent(ended_, total_files_),
                            std::string(message),
                            static_cast<double>(received_bytes_) / kBytesPerMB,
                            static_cast<double>(total_bytes_) / kBytesPerMB,
                            std::move(snapshot),
                            std::nullopt,
                            std::nullopt,
                            retry_seconds_left};
    sink.report(payload);
}

void TransferTable::report(ProgressSink& sink, std::string_view message) const {
    std::lock_guard lock(mutex_);
    report_locked(sink, message, retry_seconds_left(std::chrono::steady_clock::now()));
}

void TransferTable::report_if_waiting(ProgressSink& sink, std::string_view message) const {
    std::lock_guard lock(mutex_);
    if (const auto left = retry_seconds_left(std::chrono::steady_clock::now())) {
        report_locked(sink, message, left);
    }
}

WaitingReports::WaitingReports(TransferReporting reporting, std::chrono::milliseconds period)
    : thread_([this, reporting = std::move(reporting), period](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          while (!stopped_.wait_for(lock, stop, period, [&] { return stop.stop_requested(); })) {
              reporting.table->report_if_waiting(*reporting.sink, messages::kDownloading);
          }
      }) {}

TransferProgress on_transfer_progress(TransferReporting reporting, std::uint8_t slot,
                                      std::uint64_t initial_bytes) {
    return [reporting = std::move(reporting), slot, counted = initial_bytes](
               std::uint8_t percent, std::uint64_t file_bytes) mutable {
        reporting.table->update(slot, percent, file_bytes, counted);
        counted = file_bytes;
        reporting.table->report(*reporting.sink, messages::kDownloading);
    };
}

}  // namespace vexlora::installer
