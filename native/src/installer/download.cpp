#include "installer/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "installer/content_check.h"
#include "installer/messages.h"
#include "installer/work_files.h"
#include "platform/file_system.h"

namespace vexlora::installer {

namespace {

using Clock = std::chrono::steady_clock;

// When a transfer stops waiting for the store: `bound` after it began, and again after each
// storage::kChunkSize bytes it has received since. Bytes that trickle in now and then do not
// keep it waiting for ever; a transfer whose bytes flow again waits afresh.
class StoreWait {
  public:
    StoreWait(std::chrono::milliseconds bound, std::function<void(Clock::time_point)> moved)
        : bound_(bound), moved_(std::move(moved)) {
        restart();
    }

    void heard(std::size_t bytes) {
        heard_ += bytes;
        since_restart_ += bytes;
        if (since_restart_ >= storage::kChunkSize) {
            restart();
        }
    }

    [[nodiscard]] Clock::time_point gives_up_at() const { return gives_up_at_; }
    [[nodiscard]] bool over() const { return Clock::now() >= gives_up_at_; }
    // Every byte heard so far, whatever became of it.
    [[nodiscard]] std::uint64_t heard() const { return heard_; }

  private:
    void restart() {
        since_restart_ = 0;
        gives_up_at_ = Clock::now() + bound_;
        moved_(gives_up_at_);
    }

    std::chrono::milliseconds bound_;
    std::function<void(Clock::time_point)> moved_;
    Clock::time_point gives_up_at_;
    std::uint64_t heard_ = 0;
    std::uint64_t since_restart_ = 0;
};

// A file's percentage: 50 while a body of unknown length arrives, as nothing better is known.
std::uint8_t file_percent(std::uint64_t received, std::uint64_t expected) {
    if (expected == 0) {
        return received == 0 ? 0 : 50;
    }
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, received * 100 / expected));
}

// Writes the body into the partial file as it arrives, digests it for the content check the
// answer allows, and reports each chunk. One receiver serves every request of one fetch: a 206
// answer appends to what the file holds, a 200 answer starts the file again.
class FileReceiver final : public storage::ObjectReceiver {
  public:
    FileReceiver(const FilePlan& plan, const ReleaseEntry& object, bool cross_check,
                 TransferProgress& progress, StoreWait& wait)
        : partial_path_(plan.partial_path),
          object_(object),
          cross_check_(cross_check),
          progress_(progress),
          wait_(wait),
          listed_size_(plan.size),
          expected_(plan.size),
          received_(plan.kept),
          shown_percent_(file_percent(plan.kept, plan.size)) {}

    bool on_start(const storage::ObjectHead& head) override {
        const bool continues = head.status == 206;
        if (continues && head.range_start != received_) {
            failure_ = fmt::format(
                fmt::runtime(messages::kReadFailed),
                storage::Error{storage::Error::Kind::response, 0, {}, {}}.description());
            return false;
        }
        // A store that ignores If-Match would append another version's bytes to this one's.
        if (continues && head.etag && !object_.etag.empty() && *head.etag != object_.etag) {
            failure_ = fmt::format(fmt::runtime(messages::kObjectChanged), object_.key);
            return false;
        }
        if (!continues && received_ > 0) {
            // The store ignored the range: the file starts again from zero, and its row with it.
            received_ = 0;
            show(0);
        }
        // The first answer of a fetch, and every one that starts the file again, decides the
        // check; a continuation carries the same ETag (If-Match), so the check stands.
        if (!continues || !check_chosen_) {
            if (!choose_check(head)) {
                return false;
            }
        }
        expected_ = head.content_length ? received_ + *head.content_length : listed_size_;
        // The file of an answer that broke is closed first: Windows opens a file being written
        // only once.
        if (!close_file()) {
            return false;
        }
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
        wait_.heard(bytes.size());
        if (received_ + bytes.size() > expected_) {
            failure_ = fmt::format(fmt::runtime(messages::kReadFailed),
                                   fmt::format(fmt::runtime(messages::kBodyTooLong), expected_));
            return false;
        }
        if (const auto written = file_->write_all(bytes); !written) {
            failure_ = fmt::format(fmt::runtime(messages::kWriteFailed), written.error().text());
            return false;
        }
        if (verifier_) {
            verifier_->update(bytes);
        }
        if (release_digest_) {
            release_digest_->update(bytes);
        }
        received_ += bytes.size();
        show(file_percent(received_, expected_));
        return true;
    }

    // For a partial file that an earlier run received whole: checks it as its listing allows.
    std::expected<void, std::string> check_kept_file() {
        if (!choose_check(storage::ObjectHead{})) {
            return std::unexpected(*failure_);
        }
        return {};
    }

    // Closes the file; fails when closing does (the last writes may fail only then) or when the
    // body that ended is shorter than expected. Then tells whether the bytes are the object's,
    // as far as the checks the answer allowed can tell.
    std::expected<ContentVerifier::Verdict, std::string> finish() {
        if (!close_file()) {
            return std::unexpected(*failure_);
        }
        if (received_ != expected_) {
            return std::unexpected(fmt::format(
                fmt::runtime(messages::kReadFailed),
                fmt::format(fmt::runtime(messages::kBodyTooShort), received_, expected_)));
        }
        auto verdict = ContentVerifier::Verdict::matches;
        if (verifier_) {
            const auto judged = std::move(*verifier_).verdict();
            verifier_.reset();
            if (!judged) {
                return std::unexpected(
                    fmt::format(fmt::runtime(messages::kReadFailed), judged.error()));
            }
            verdict = *judged;
        }
        // A signed release's SHA-256 holds besides whatever the store's checks said.
        if (release_digest_) {
            const auto digest = std::move(*release_digest_).finish();
            release_digest_.reset();
            if (!digest) {
                return std::unexpected(
                    fmt::format(fmt::runtime(messages::kReadFailed), digest.error()));
            }
            differs_from_release_ = storage::crypto::to_hex(*digest) != object_.sha256;
            if (differs_from_release_) {
                verdict = ContentVerifier::Verdict::differs;
            }
        }
        // An empty body, or one of unknown length, has not shown its end yet.
        if (verdict != ContentVerifier::Verdict::differs && shown_percent_ != 100) {
            show(100);
        }
        return verdict;
    }

    [[nodiscard]] std::uint64_t received() const { return received_; }
    // The checks the last answer allowed.
    [[nodiscard]] const ContentChecks& checks() const { return checks_; }
    // Whether the bytes failed the SHA-256 of the signed release.
    [[nodiscard]] bool differs_from_release() const { return differs_from_release_; }
    // Why the receiver stopped the transfer, if it did.
    [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

  private:
    // Closes the file being written, if one is; fails when closing does.
    bool close_file() {
        if (!file_) {
            return true;
        }
        auto closed = std::move(*file_).close();
        file_.reset();
        if (!closed) {
            failure_ = fmt::format(fmt::runtime(messages::kWriteFailed), closed.error().text());
            return false;
        }
        return true;
    }

    // Starts the digest of the check `head` allows, first over the bytes the partial file keeps
    // (read back once), so that every byte of the file is checked, not only those that arrive.
    bool choose_check(const storage::ObjectHead& head) {
        check_chosen_ = true;
        checks_ = available_content_checks(head, object_.etag);
        auto verifier = ContentVerifier::start(checks_, cross_check_);
        if (!verifier) {
            failure_ = fmt::format(fmt::runtime(messages::kReadFailed), verifier.error());
            return false;
        }
        verifier_ = std::move(*verifier);
        release_digest_.reset();
        if (!object_.sha256.empty()) {
            auto digest = storage::crypto::Hasher::start(storage::crypto::HashAlgorithm::sha256);
            if (!digest) {
                failure_ = fmt::format(fmt::runtime(messages::kReadFailed), digest.error());
                return false;
            }
            release_digest_.emplace(std::move(*digest));
        }
        if ((verifier_ || release_digest_) && received_ > 0) {
            const auto kept = platform::read_file_start(
                partial_path_, received_, [&](std::string_view bytes) {
                    if (verifier_) {
                        verifier_->update(bytes);
                    }
                    if (release_digest_) {
                        release_digest_->update(bytes);
                    }
                });
            if (!kept) {
                failure_ = fmt::format(fmt::runtime(messages::kReadFailed), kept.error().text());
                return false;
            }
        }
        return true;
    }

    void show(std::uint8_t percent) {
        shown_percent_ = percent;
        progress_(percent, received_);
    }

    const std::string& partial_path_;
    const ReleaseEntry& object_;
    bool cross_check_;
    TransferProgress& progress_;
    StoreWait& wait_;
    std::uint64_t listed_size_;
    std::uint64_t expected_;
    std::uint64_t received_;
    std::uint8_t shown_percent_;
    bool check_chosen_ = false;
    ContentChecks checks_;
    std::optional<ContentVerifier> verifier_;
    std::optional<storage::crypto::Hasher> release_digest_;
    bool differs_from_release_ = false;
    std::optional<platform::OutputFile> file_;
    std::optional<std::string> failure_;
};

bool is_broken_body(const storage::Error& error) {
    return error.kind == storage::Error::Kind::body ||
           error.kind == storage::Error::Kind::body_stalled;
}

// Whether waiting for the store may mend the failure.
bool worth_waiting(const storage::Error& error) {
    return error.transient() || is_broken_body(error);
}

// `waited_out`: the store was waited for until the transfer gave up.
std::string describe_failure(const storage::Error& error, const std::string& object_key,
                             bool waited_out) {
    if (error.kind == storage::Error::Kind::service && error.http_status == 412) {
        return fmt::format(fmt::runtime(messages::kObjectChanged), object_key);
    }
    const std::string failure =
        is_broken_body(error)
            ? fmt::format(fmt::runtime(messages::kReadFailed), error.description())
            : fmt::format(fmt::runtime(messages::kDownloadFailed), object_key, error.description());
    return failure + store_failure_advice(error, waited_out);
}

// What the content checks made of one fetch's bytes, and which checks they were.
struct FetchOutcome {
    ContentVerifier::Verdict verdict;
    ContentChecks checks;
    bool differs_from_release = false;
};

// What a transfer is told about its waiting for the store.
struct WaitSettings {
    std::chrono::milliseconds bound;
    std::function<void(Clock::time_point)> gives_up_at;
};

// Streams the object into the plan's partial file, continuing a body that breaks from where it
// broke and retrying what may pass while the store is waited for. Succeeds with what the content
// checks made of the file's bytes.
std::expected<FetchOutcome, std::string> fetch_file(const storage::Client& client,
                                                    const std::string& bucket,
                                                    const ReleaseEntry& object,
                                                    const FilePlan& plan, bool cross_check,
                                                    TransferProgress& progress,
                                                    const WaitSettings& waiting) {
    StoreWait wait(waiting.bound, waiting.gives_up_at);
    FileReceiver receiver(plan, object, cross_check, progress, wait);
    // An earlier run may have received the whole body and ended before moving it into place.
    const bool complete = plan.kept == plan.size && plan.kept > 0;
    if (complete) {
        if (auto checked = receiver.check_kept_file(); !checked) {
            return std::unexpected(checked.error());
        }
    }
    // Failed attempts in a row that brought no byte, which back off ever longer.
    for (int fruitless = 0; !complete;) {
        storage::GetObjectOptions options;
        // Without an ETag nothing tells that the bytes kept belong to the object as it is now,
        // so such an object starts again from its first byte; a signed release's objects are
        // judged by their SHA-256, whatever the continuation brings.
        if (receiver.received() > 0 && !version_tag(object).empty()) {
            options.offset = receiver.received();
            if (!object.etag.empty()) {
                options.if_match = object.etag;
            }
        }
        options.give_up_at = wait.gives_up_at();
        const auto heard_before = wait.heard();
        const auto result = client.get_object(bucket, object.key, receiver, options);
        if (receiver.failure()) {
            return std::unexpected(*receiver.failure());
        }
        if (result) {
            break;
        }
        if (!worth_waiting(result.error()) || wait.over()) {
            return std::unexpected(
                describe_failure(result.error(), object.key, worth_waiting(result.error())));
        }
        if (wait.heard() > heard_before) {
            fruitless = 0;
        } else {
            std::this_thread::sleep_for(
                std::min<Clock::duration>(client.retry_delay(++fruitless),
                                          wait.gives_up_at() - Clock::now()));
        }
    }
    auto verdict = receiver.finish();
    if (!verdict) {
        return std::unexpected(verdict.error());
    }
    return FetchOutcome{*verdict, receiver.checks(), receiver.differs_from_release()};
}

// Fetches the object into the plan's partial file, and once more from its first byte when the
// bytes fail the content check (bytes continued onto are never trusted twice), this time with
// the MD5 ETag beside a checksum; then gives the complete file the object's modification time,
// which it keeps when it is moved into place.
std::expected<void, std::string> download_file(const storage::Client& client,
                                               const std::string& bucket,
                                               const ReleaseEntry& object, const FilePlan& plan,
                                               TransferProgress progress,
                                               const WaitSettings& waiting, std::FILE* warnings) {
    FilePlan fetch = plan;
    for (int fetches = 1;; ++fetches) {
        const auto outcome =
            fetch_file(client, bucket, object, fetch, fetches > 1, progress, waiting);
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
        if (outcome->verdict == ContentVerifier::Verdict::md5_overrules_checksum) {
            fmt::print(warnings, fmt::runtime(messages::kChecksumOverruledWarning),
                       storage::checksum_name(outcome->checks.checksum->algorithm), object.key);
            std::fflush(warnings);
        }
        if (outcome->verdict != ContentVerifier::Verdict::differs) {
            break;
        }
        if (const auto removed = platform::remove_file(plan.partial_path); !removed) {
            return std::unexpected(
                fmt::format(fmt::runtime(messages::kWriteFailed), removed.error().text()));
        }
        if (fetches == kMaxContentFetches) {
            return std::unexpected(
                outcome->differs_from_release
                    ? fmt::format(messages::kFileDiffersFromRelease, plan.target_path)
                    : describe_content_mismatch(object.key, outcome->checks));
        }
        fetch.kept = 0;
        // The row starts again from zero before the new body's first bytes arrive.
        progress(0, 0);
    }
    // Where the time cannot be set the file is still right, and is fetched again by a run that
    // finds it older than its object.
    if (object.last_modified) {
        if (const auto timed =
                platform::set_modification_time(plan.partial_path, *object.last_modified);
            !timed) {
            fmt::print(warnings, fmt::runtime(messages::kModificationTimeWarning), plan.target_path,
                       timed.error().text());
            std::fflush(warnings);
        }
    }
    return {};
}

}  // namespace

FilePlan plan_file(std::string target_path, const ReleaseEntry& object) {
    FilePlan plan;
    plan.partial_path = partial_file_path(target_path, version_tag(object), object.size);
    plan.target_path = std::move(target_path);
    plan.size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, object.size));
    // Without an ETag nothing tells whether a partial body belongs to this version.
    if (!version_tag(object).empty() && plan.size > 0) {
        const auto present = platform::file_size(plan.partial_path);
        plan.kept = present && *present <= plan.size ? *present : 0;
    }
    return plan;
}

std::expected<void, std::string> download_task(const DownloadJob& job) {
    const auto permit = job.transfer_permits->acquire();
    auto& table = *job.reporting.table;
    const FilePlan& plan = job.plan;
    const std::uint8_t slot = table.begin(
        job.file_name, static_cast<double>(plan.size) / kBytesPerMB,
        file_percent(plan.kept, plan.size), static_cast<double>(plan.kept) / kBytesPerMB);
    table.report(*job.reporting.sink, messages::kDownloading);
    const WaitSettings waiting{job.store_wait, [&table, slot](Clock::time_point moment) {
                                   table.gives_up_at(slot, moment);
                               }};
    auto result = download_file(*job.client, job.bucket, job.object, plan,
                                on_transfer_progress(job.reporting, slot, plan.kept), waiting,
                                job.warnings);
    table.end(slot);
    table.report(*job.reporting.sink, messages::kDownloading);
    return result;
}

}  // namespace vexlora::installer
