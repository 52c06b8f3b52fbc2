#include "installer/progress.h"

#include "installer/messages.h"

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

std::uint8_t TransferTable::begin(const std::string& file_name, double total_mb) {
    std::lock_guard lock(mutex_);
    std::uint8_t slot = 0;
    while (slot < kParallelTransfers && rows_.contains(slot)) {
        ++slot;
    }
    rows_.emplace(slot, DownloadInfo{slot, file_name, 0, 0.0, total_mb, "downloading"});
    return slot;
}

void TransferTable::update(std::uint8_t slot, std::uint8_t percent, double downloaded_mb) {
    std::lock_guard lock(mutex_);
    if (const auto row = rows_.find(slot); row != rows_.end()) {
        row->second.percent = percent;
        row->second.downloaded_mb = downloaded_mb;
        row->second.status = "downloading";
    }
}

void TransferTable::end(std::uint8_t slot) {
    std::lock_guard lock(mutex_);
    rows_.erase(slot);
    ++ended_;
}

void TransferTable::report(ProgressSink& sink, std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<DownloadInfo> snapshot;
    snapshot.reserve(rows_.size());
    for (const auto& [slot, row] : rows_) {
        snapshot.push_back(row);
    }
    sink.report({overall_percent(ended_, total_files_), std::string(message), std::nullopt,
                 std::nullopt, std::move(snapshot), std::nullopt});
}

TransferProgress on_transfer_progress(TransferReporting reporting, std::uint8_t slot) {
    return [reporting = std::move(reporting), slot](std::uint8_t percent, double downloaded_mb) {
        reporting.table->update(slot, percent, downloaded_mb);
        reporting.table->report(*reporting.sink, messages::kDownloading);
    };
}

}  // namespace vexlora::installer
