#include "installer/download.h"

#include <fmt/format.h>

#include "installer/messages.h"
#include "platform/file_system.h"
#include "platform/paths.h"

namespace vexlora::installer {

namespace {

constexpr std::uint8_t kSlots = 4;

// Writes the body into the target file as it arrives and reports each chunk.
class FileReceiver final : public storage::ObjectReceiver {
  public:
    FileReceiver(const std::string& target_path, TransferProgress progress, std::int64_t size)
        : target_path_(target_path), progress_(std::move(progress)), listed_size_(size) {}

    bool on_start(std::optional<std::uint64_t> content_length) override {
        expected_ = content_length.value_or(static_cast<std::uint64_t>(listed_size_));
        auto file = platform::OutputFile::create(target_path_);
        if (!file) {
            failure_ = fmt::format(fmt::runtime(messages::kCannotCreateFile), file.error().text());
            return false;
        }
        file_.emplace(std::move(*file));
        return true;
    }

    bool on_chunk(std::string_view bytes) override {
        if (const auto written = file_->write_all(bytes); !written) {
            failure_ = fmt::format(fmt::runtime(messages::kWriteFailed), written.error().text());
            return false;
        }
        received_ += bytes.size();
        const auto percent =
            static_cast<std::uint8_t>(expected_ == 0 ? 50 : received_ * 100 / expected_);
        progress_(percent, static_cast<double>(received_) / kBytesPerMB);
        return true;
    }

    // Why the receiver stopped the transfer, if it did.
    [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

  private:
    const std::string& target_path_;
    TransferProgress progress_;
    std::int64_t listed_size_;
    std::uint64_t expected_ = 0;
    std::uint64_t received_ = 0;
    std::optional<platform::OutputFile> file_;
    std::optional<std::string> failure_;
};

std::uint8_t take_lowest_free_slot(const DownloadJob& job) {
    std::lock_guard lock(job.reporting.active->mutex);
    auto& rows = job.reporting.active->rows;
    std::uint8_t slot = 0;
    while (slot < kSlots && rows.contains(slot)) {
        ++slot;
    }
    rows.emplace(slot, DownloadInfo{slot, job.file_name, 0, 0.0,
                                    static_cast<double>(job.size) / kBytesPerMB, "downloading"});
    return slot;
}

void finish_transfer(const DownloadJob& job, std::uint8_t slot) {
    std::lock_guard active_lock(job.reporting.active->mutex);
    job.reporting.active->rows.erase(slot);
    std::lock_guard completed_lock(job.reporting.completed->mutex);
    ++job.reporting.completed->count;
}

}  // namespace

std::expected<void, std::string> download_file(const storage::Client& client,
                                               const std::string& bucket,
                                               const std::string& object_key,
                                               const std::string& target_path,
                                               TransferProgress progress, std::int64_t size) {
    if (const auto parent = platform::parent_folder(target_path); parent && !parent->empty()) {
        if (const auto created = platform::create_folders(*parent); !created) {
            return std::unexpected(fmt::format(fmt::runtime(messages::kCannotCreateFolder), *parent,
                                               created.error().text()));
        }
    }
    FileReceiver receiver(target_path, std::move(progress), size);
    const auto result = client.get_object(bucket, object_key, receiver);
    if (receiver.failure()) {
        return std::unexpected(*receiver.failure());
    }
    if (!result) {
        if (result.error().kind == storage::Error::Kind::body) {
            return std::unexpected(
                fmt::format(fmt::runtime(messages::kReadFailed), result.error().description()));
        }
        return std::unexpected(fmt::format(fmt::runtime(messages::kDownloadFailed), object_key,
                                           result.error().description()));
    }
    return {};
}

std::expected<void, std::string> download_task(const DownloadJob& job) {
    const auto permit = job.pool->acquire();
    const std::uint8_t slot = take_lowest_free_slot(job);
    report_downloads(job.reporting, messages::kDownloading);
    auto result = download_file(*job.client, job.bucket, job.object_key, job.target_path,
                                on_transfer_progress(job.reporting, slot), job.size);
    finish_transfer(job, slot);
    report_downloads(job.reporting, messages::kDownloading);
    return result;
}

}  // namespace vexlora::installer
