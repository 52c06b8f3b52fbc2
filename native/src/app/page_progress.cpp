#include "app/page_progress.h"

#include <nlohmann/json.hpp>

namespace vexlora::app {

std::string progress_json(const installer::ProgressPayload& payload) {
    nlohmann::ordered_json json;
    json["percent"] = payload.percent;
    json["message"] = payload.message;
    if (payload.downloaded_mb) {
        json["downloadedMB"] = *payload.downloaded_mb;
    }
    if (payload.total_mb) {
        json["totalMB"] = *payload.total_mb;
    }
    if (payload.downloads) {
        auto rows = nlohmann::ordered_json::array();
        for (const auto& download : *payload.downloads) {
            nlohmann::ordered_json row;
            // The page keys its rows by this member; it holds the transfer's slot.
            row["threadId"] = download.slot;
            row["fileName"] = download.file_name;
            row["percent"] = download.percent;
            row["downloadedMB"] = download.downloaded_mb;
            row["totalMB"] = download.total_mb;
            row["status"] = download.status;
            rows.push_back(std::move(row));
        }
        json["downloads"] = std::move(rows);
    }
    if (payload.retry_seconds_left) {
        json["retrySecondsLeft"] = *payload.retry_seconds_left;
    }
    if (payload.shortcut) {
        json["shortcutCreated"] = *payload.shortcut == installer::ShortcutOutcome::created;
        json["shortcutAttempted"] = *payload.shortcut != installer::ShortcutOutcome::not_attempted;
    }
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void PageProgress::report(const installer::ProgressPayload& payload) {
    // Progress is fire-and-forget: a failed send never changes the outcome.
    static_cast<void>(app_->emit(kProgressEvent, progress_json(payload)));
}

}  // namespace vexlora::app
