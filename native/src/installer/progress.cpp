#include "installer/progress.h"

#include <nlohmann/json.hpp>

#include "installer/messages.h"

namespace vexlora::installer {

std::string ProgressPayload::to_json() const {
    nlohmann::ordered_json json;
    json["percent"] = percent;
    json["message"] = message;
    if (downloaded_mb) {
        json["downloadedMB"] = *downloaded_mb;
    }
    if (total_mb) {
        json["totalMB"] = *total_mb;
    }
    if (downloads) {
        auto rows = nlohmann::ordered_json::array();
        for (const auto& download : *downloads) {
            nlohmann::ordered_json row;
            row["threadId"] = download.thread_id;
            row["fileName"] = download.file_name;
            row["percent"] = download.percent;
            row["downloadedMB"] = download.downloaded_mb;
            row["totalMB"] = download.total_mb;
            row["status"] = download.status;
            rows.push_back(std::move(row));
        }
        json["downloads"] = std::move(rows);
    }
    // Text that is not UTF-8 (a file name from the disk) is shown with U+FFFD, never refused.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_progress(shell::AppHandle& app, std::uint8_t percent, std::string_view message,
                   std::optional<double> downloaded_mb, std::optional<double> total_mb,
                   std::optional<std::vector<DownloadInfo>> downloads) {
    const ProgressPayload payload{percent, std::string(message), downloaded_mb, total_mb,
                                  std::move(downloads)};
    // Progress is fire-and-forget: a failed send never changes the outcome.
    static_cast<void>(app.emit(kProgressEvent, payload.to_json()));
}

std::uint8_t overall_percent(std::uint64_t completed, std::uint64_t total_files) {
    return static_cast<std::uint8_t>(30 + completed * 60 / total_files);
}

void report_downloads(const TransferReporting& reporting, std::string_view message) {
    std::lock_guard active_lock(reporting.active->mutex);
    std::vector<DownloadInfo> snapshot;
    snapshot.reserve(reporting.active->rows.size());
    for (const auto& [slot, row] : reporting.active->rows) {
        snapshot.push_back(row);
    }
    std::lock_guard completed_lock(reporting.completed->mutex);
    const std::uint8_t percent = overall_percent(reporting.completed->count, reporting.total_files);
    emit_progress(*reporting.app, percent, message,
                  static_cast<double>(reporting.active->received_bytes) / kBytesPerMB,
                  static_cast<double>(reporting.active->total_bytes) / kBytesPerMB,
                  std::move(snapshot));
}

TransferProgress on_transfer_progress(TransferReporting reporting, std::uint8_t slot,
                                      std::uint64_t initial_bytes) {
    return [reporting = std::move(reporting), slot, counted = initial_bytes](
               std::uint8_t percent, std::uint64_t file_bytes) mutable {
        {
            std::lock_guard lock(reporting.active->mutex);
            // A file started again from zero takes its bytes back out of the run's sum.
            reporting.active->received_bytes =
                reporting.active->received_bytes - counted + file_bytes;
            counted = file_bytes;
            if (const auto row = reporting.active->rows.find(slot);
                row != reporting.active->rows.end()) {
                row->second.percent = percent;
                row->second.downloaded_mb = static_cast<double>(file_bytes) / kBytesPerMB;
                row->second.status = "downloading";
            }
        }
        report_downloads(reporting, messages::kDownloading);
    };
}

}  // namespace vexlora::installer
