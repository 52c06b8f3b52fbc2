#include "installer/download.h"

#include <fmt/format.h>

#include "installer/messages.h"
#include "platform/file_system.h"
#include "platform/paths.h"

namespace vexlora::installer {

namespace {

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
    const auto permit = job.transfer_permits->acquire();
    auto& table = *job.reporting.table;
    const std::uint8_t slot =
        table.begin(job.file_name, static_cast<double>(job.size) / kBytesPerMB);
    table.report(*job.reporting.sink, messages::kDownloading);
    auto result = download_file(*job.client, job.bucket, job.object_key, job.target_path,
                                on_transfer_progress(job.reporting, slot), job.size);
    table.end(slot);
    table.report(*job.reporting.sink, messages::kDownloading);
    return result;
}

}  // namespace vexlora::installer
