#include "installer/download.h"

#include <fmt/format.h>

#include <algorithm>

#include "installer/messages.h"
#include "installer/work_files.h"
#include "platform/file_system.h"
#include "platform/paths.h"

namespace vexlora::installer {

namespace {

std::uint8_t file_percent(std::uint64_t received, std::uint64_t expected) {
    if (expected == 0) {
        return 50;
    }
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, received * 100 / expected));
}

// Writes the body into the partial file as it arrives and reports each chunk. One receiver serves
// every request of a download: a 206 answer appends to what the file holds, a 200 answer starts
// the file again.
class FileReceiver final : public storage::ObjectReceiver {
  public:
    FileReceiver(const std::string& partial_path, TransferProgress progress,
                 std::uint64_t listed_size, std::uint64_t received)
        : partial_path_(partial_path),
          progress_(std::move(progress)),
          listed_size_(listed_size),
          expected_(listed_size),
          received_(received) {}

    bool on_start(const storage::ObjectHead& head) override {
        const bool continues = head.status == 206;
        if (continues && head.range_start != received_) {
            failure_ = fmt::format(
                fmt::runtime(messages::kReadFailed),
                storage::Error{storage::Error::Kind::response, 0, {}, {}}.description());
            return false;
        }
        if (!continues) {
            received_ = 0;
        }
        expected_ = head.content_length ? received_ + *head.content_length : listed_size_;
        auto file = continues ? platform::OutputFile::append(partial_path_)
                              : platform::OutputFile::create(partial_path_);
        if (!file) {
            failure_ = fmt::format(fmt::runtime(messages::kCannotCreateFile), file.error().text());
            return false;
        }
        file_.emplace(std::move(*file));
        return true;
    }

    bool on_chunk(std::string_view bytes) override {
        if (received_ + bytes.size() > expected_) {
            failure_ = fmt::format(fmt::runtime(messages::kReadFailed),
                                   fmt::format(fmt::runtime(messages::kBodyTooLong), expected_));
            return false;
        }
        if (const auto written = file_->write_all(bytes); !written) {
            failure_ = fmt::format(fmt::runtime(messages::kWriteFailed), written.error().text());
            return false;
        }
        received_ += bytes.size();
        progress_(file_percent(received_, expected_), received_);
        return true;
    }

    // Closes the file; fails when closing does (the last writes may fail only then) or when the
    // body that ended is shorter than expected.
    std::expected<void, std::string> finish() {
        if (file_) {
            auto closed = std::move(*file_).close();
            file_.reset();
            if (!closed) {
                return std::unexpected(
                    fmt::format(fmt::runtime(messages::kWriteFailed), closed.error().text()));
            }
        }
        if (received_ != expected_) {
            return std::unexpected(fmt::format(
                fmt::runtime(messages::kReadFailed),
                fmt::format(fmt::runtime(messages::kBodyTooShort), received_, expected_)));
        }
        return {};
    }

    [[nodiscard]] std::uint64_t received() const { return received_; }
    // Why the receiver stopped the transfer, if it did.
    [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

  private:
    const std::string& partial_path_;
    TransferProgress progress_;
    std::uint64_t listed_size_;
    std::uint64_t expected_;
    std::uint64_t received_;
    std::optional<platform::OutputFile> file_;
    std::optional<std::string> failure_;
};

std::string describe_failure(const storage::Error& error, const std::string& object_key) {
    if (error.kind == storage::Error::Kind::body) {
        return fmt::format(fmt::runtime(messages::kReadFailed), error.description());
    }
    if (error.kind == storage::Error::Kind::service && error.http_status == 412) {
        return fmt::format(fmt::runtime(messages::kObjectChanged), object_key);
    }
    return fmt::format(fmt::runtime(messages::kDownloadFailed), object_key, error.description());
}

}  // namespace

std::uint64_t resumable_bytes(const std::string& target_path, const ReleaseEntry& object) {
    // Without an ETag nothing tells whether a partial body belongs to this version.
    if (object.etag.empty() || object.size <= 0) {
        return 0;
    }
    const auto present =
        platform::file_size(partial_file_path(target_path, object.etag, object.size));
    const auto size = static_cast<std::uint64_t>(object.size);
    return present && *present <= size ? *present : 0;
}

std::expected<void, std::string> download_file(const storage::Client& client,
                                               const std::string& bucket,
                                               const ReleaseEntry& object,
                                               const std::string& target_path,
                                               TransferProgress progress) {
    if (const auto parent = platform::parent_folder(target_path); parent && !parent->empty()) {
        if (const auto created = platform::create_folders(*parent); !created) {
            return std::unexpected(fmt::format(fmt::runtime(messages::kCannotCreateFolder), *parent,
                                               created.error().text()));
        }
    }
    const std::string partial = partial_file_path(target_path, object.etag, object.size);
    const auto listed_size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, object.size));
    FileReceiver receiver(partial, std::move(progress), listed_size,
                          resumable_bytes(target_path, object));
    // An earlier run may have received the whole body and ended before moving it into place.
    const bool complete = receiver.received() == listed_size && receiver.received() > 0;
    for (int resumes = 0; !complete; ++resumes) {
        storage::GetObjectOptions options;
        if (receiver.received() > 0) {
            options = {receiver.received(), object.etag};
        }
        const auto result = client.get_object(bucket, object.key, receiver, options);
        if (receiver.failure()) {
            return std::unexpected(*receiver.failure());
        }
        if (result) {
            break;
        }
        const bool may_continue = result.error().kind == storage::Error::Kind::body &&
                                  resumes < kMaxResumes && !object.etag.empty();
        if (!may_continue) {
            return std::unexpected(describe_failure(result.error(), object.key));
        }
    }
    if (const auto finished = receiver.finish(); !finished) {
        return finished;
    }
    if (const auto replaced =
            platform::replace_file(partial, target_path, set_aside_path(target_path));
        !replaced) {
        return std::unexpected(fmt::format(fmt::runtime(messages::kCannotReplaceFile), target_path,
                                           replaced.error().text()));
    }
    return {};
}

std::expected<void, std::string> download_task(const DownloadJob& job) {
    const auto permit = job.transfer_permits->acquire();
    auto& table = *job.reporting.table;
    const std::uint64_t resumed = resumable_bytes(job.target_path, job.object);
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, job.object.size));
    const std::uint8_t slot =
        table.begin(job.file_name, static_cast<double>(job.object.size) / kBytesPerMB,
                    file_percent(resumed, size), static_cast<double>(resumed) / kBytesPerMB);
    table.report(*job.reporting.sink, messages::kDownloading);
    auto result = download_file(*job.client, job.bucket, job.object, job.target_path,
                                on_transfer_progress(job.reporting, slot, resumed));
    table.end(slot);
    table.report(*job.reporting.sink, messages::kDownloading);
    return result;
}

}  // namespace vexlora::installer
