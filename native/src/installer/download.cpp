#include "installer/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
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

// What a transfer is told about its waiting for the store.
struct WaitSettings {
    std::chrono::milliseconds bound;
    std::function<void(Clock::time_point)> gives_up_at;
};

// A file's percentage: 50 while a body of unknown length arrives, as nothing better is known.
std::uint8_t file_percent(std::uint64_t received, std::uint64_t expected) {
    if (expected == 0) {
        return received == 0 ? 0 : 50;
    }
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, received * 100 / expected));
}

// Writes a chunk of a body that holds `expected` bytes, `received` of which have arrived before
// it; the failure as the user is told it, if any.
std::optional<std::string> write_body_chunk(platform::OutputFile& file, std::string_view bytes,
                                            std::uint64_t received, std::uint64_t expected) {
    if (received + bytes.size() > expected) {
        return fmt::format(fmt::runtime(messages::kReadFailed),
                           fmt::format(fmt::runtime(messages::kBodyTooLong), expected));
    }
    if (const auto written = file.write_all(bytes); !written) {
        return fmt::format(fmt::runtime(messages::kWriteFailed), written.error().text());
    }
    return std::nullopt;
}

// Closes a body's file; fails when closing does (the last writes may fail only then) or when
// fewer bytes arrived than expected.
std::expected<void, std::string> close_body(std::optional<platform::OutputFile>& file,
                                            std::uint64_t received, std::uint64_t expected) {
    if (file) {
        auto closed = std::move(*file).close();
        file.reset();
        if (!closed) {
            return std::unexpected(
                fmt::format(fmt::runtime(messages::kWriteFailed), closed.error().text()));
        }
    }
    if (received != expected) {
        return std::unexpected(
            fmt::format(fmt::runtime(messages::kReadFailed),
                        fmt::format(fmt::runtime(messages::kBodyTooShort), received, expected)));
    }
    return {};
}

// Writes the body into the partial file as it arrives, digests it for the content check the
// answer allows, and reports each chunk. One receiver serves every request of one fetch: a 206
// answer appends to what the file holds, a 200 answer starts the file again.
class FileReceiver final : public storage::ObjectReceiver {
  public:
    FileReceiver(const FilePlan& plan, const ReleaseEntry& object, bool cross_check,
                 TransferProgress& progress, StoreWait& wait)
        : target_path_(plan.target_path),
          partial_path_(plan.partial_path),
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
        const std::uint64_t announced =
            head.content_length ? received_ + *head.content_length : listed_size_;
        // A signed release fixes each file's length: a body of another length is not the
        // release's file, and none of it is written, however long the store says it is.
        if (!object_.sha256.empty() && announced != listed_size_) {
            differs_from_release_ = true;
            failure_ = fmt::format(messages::kFileDiffersFromRelease, target_path_);
            return false;
        }
        expected_ = announced;
        // The file of the answer that broke is closed first: Windows opens a file for writing
        // only once at a time.
        if (file_) {
            auto closed = std::move(*file_).close();
            file_.reset();
            if (!closed) {
                failure_ =
                    fmt::format(fmt::runtime(messages::kWriteFailed), closed.error().text());
                return false;
            }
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
        failure_ = write_body_chunk(*file_, bytes, received_, expected_);
        if (failure_) {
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
        if (auto closed = close_body(file_, received_, expected_); !closed) {
            return std::unexpected(closed.error());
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

    const std::string& target_path_;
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

// Whether to try once more after `error`: while the store is waited for, and after a backoff when
// the last attempt brought no byte (`fruitless` such attempts in a row, counted here). Otherwise
// the failure to end the transfer with.
std::optional<std::string> try_again(const storage::Client& client, const storage::Error& error,
                                     const std::string& object_key, const StoreWait& wait,
                                     std::uint64_t heard_before, int& fruitless) {
    if (!worth_waiting(error) || wait.over()) {
        return describe_failure(error, object_key, worth_waiting(error));
    }
    if (wait.heard() > heard_before) {
        fruitless = 0;
    } else {
        std::this_thread::sleep_for(std::min<Clock::duration>(client.retry_delay(++fruitless),
                                                              wait.gives_up_at() - Clock::now()));
    }
    return std::nullopt;
}

// What the content checks made of one fetch's bytes, and which checks they were.
struct FetchOutcome {
    ContentVerifier::Verdict verdict;
    ContentChecks checks;
    bool differs_from_release = false;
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
        if (auto failure =
                try_again(client, result.error(), object.key, wait, heard_before, fruitless)) {
            return std::unexpected(std::move(*failure));
        }
    }
    auto verdict = receiver.finish();
    if (!verdict) {
        return std::unexpected(verdict.error());
    }
    return FetchOutcome{*verdict, receiver.checks(), receiver.differs_from_release()};
}

// Gives the complete file the object's modification time, which it keeps when it is moved into
// place. Where the time cannot be set the file is still right, and is fetched again by a run that
// finds it older than its object.
void give_object_time(const FilePlan& plan, const ReleaseEntry& object, std::FILE* warnings) {
    if (!object.last_modified) {
        return;
    }
    if (const auto timed = platform::set_modification_time(plan.partial_path, *object.last_modified);
        !timed) {
        fmt::print(warnings, fmt::runtime(messages::kModificationTimeWarning), plan.target_path,
                   timed.error().text());
        std::fflush(warnings);
    }
}

// Fetches the object into the plan's partial file, and once more from its first byte when the
// bytes fail the content check (bytes continued onto are never trusted twice), this time with
// the MD5 ETag beside a checksum; then gives the complete file the object's modification time.
// `first_fetch` 2 is the fetch after bytes fetched otherwise failed the check.
std::expected<void, std::string> download_file(const storage::Client& client,
                                               const std::string& bucket,
                                               const ReleaseEntry& object, const FilePlan& plan,
                                               TransferProgress progress,
                                               const WaitSettings& waiting, std::FILE* warnings,
                                               int first_fetch = 1) {
    FilePlan fetch = plan;
    for (int fetches = first_fetch;; ++fetches) {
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
    give_object_time(plan, object, warnings);
    return {};
}

// The parts' work file: a line "parts <size> <part size>", then the bytes each part holds from
// its first on, in the order of the parts, separated by spaces.
std::string parts_text(const PartLayout& layout, const std::vector<std::uint64_t>& held) {
    std::string text = fmt::format("parts {} {}\n", layout.size, layout.part_size);
    for (std::size_t part = 0; part < held.size(); ++part) {
        text += fmt::format("{}{}", part == 0 ? "" : " ", held[part]);
    }
    return text + '\n';
}

// The bytes each part holds by a work file of this layout; nothing for a text of another layout
// or another form (a work file cut short by a crash names no bytes).
std::optional<std::vector<std::uint64_t>> parse_parts_text(std::string_view text,
                                                           const PartLayout& layout) {
    const std::string header = fmt::format("parts {} {}\n", layout.size, layout.part_size);
    if (!text.starts_with(header) || !text.ends_with('\n')) {
        return std::nullopt;
    }
    text.remove_prefix(header.size());
    std::vector<std::uint64_t> held;
    held.reserve(layout.count());
    for (std::size_t part = 0; part < layout.count(); ++part) {
        if (part > 0 && !text.starts_with(' ')) {
            return std::nullopt;
        }
        text.remove_prefix(part > 0 ? 1 : 0);
        std::uint64_t bytes = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
        if (error != std::errc() || bytes > layout.length(part)) {
            return std::nullopt;
        }
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        held.push_back(bytes);
    }
    if (text != "\n") {
        return std::nullopt;
    }
    return held;
}

std::expected<void, platform::SystemError> write_parts_file(const std::string& path,
                                                            const std::string& text) {
    auto file = platform::OutputFile::create(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (auto written = file->write_all(text); !written) {
        return written;
    }
    return std::move(*file).close();
}

// How many bytes of parts arrive between two writes of the parts' work file: what a killed run
// may lose of them, at most.
constexpr std::uint64_t kHeldRecordedEvery = 1024 * 1024;

// About 32 parts a file, and no part below an eighth of the size from which files are cut.
PartLayout part_layout(std::uint64_t size, std::uint64_t parts_from) {
    constexpr std::uint64_t kGranule = 64 * 1024;
    const std::uint64_t wanted = std::max({parts_from / 8, (size + 31) / 32, kGranule});
    return {size, (wanted + kGranule - 1) / kGranule * kGranule};
}

// One file fetched in parts, shared by the transfers that fetch them.
class PartedFetch {
  public:
    explicit PartedFetch(DownloadJob job)
        : job_(std::move(job)),
          layout_(*job_.plan.parts),
          state_(layout_.count(), PartState::waiting),
          held_(job_.plan.parts_held),
          received_(job_.plan.kept) {
        held_.resize(state_.size(), 0);
        for (std::size_t part = 0; part < state_.size(); ++part) {
            if (held_[part] == layout_.length(part)) {
                state_[part] = PartState::whole;
            }
        }
    }

    ~PartedFetch() { close_checker(); }
    PartedFetch(const PartedFetch&) = delete;
    PartedFetch& operator=(const PartedFetch&) = delete;

    // The body of each transfer: takes parts until none is left; the one that shows the row then
    // waits for the others' parts and ends the file.
    std::expected<void, std::string> run_transfer() {
        const auto permit = job_.transfer_permits->acquire();
        auto& table = *job_.reporting.table;
        std::optional<std::uint8_t> own_slot;
        {
            std::lock_guard lock(mutex_);
            if (row_slot_ && (!next_waiting_part() || stopped())) {
                return {};  // nothing left for this transfer
            }
            if (!row_slot_) {
                row_slot_ = table.begin(job_.file_name, static_cast<double>(layout_.size) / kBytesPerMB,
                                        file_percent(received_, layout_.size),
                                        static_cast<double>(received_) / kBytesPerMB);
                progress_ = on_transfer_progress(job_.reporting, *row_slot_, received_);
                checker_ = std::thread([this] { check_in_order(); });
                // Written before any part reaches the partial file: a partial file of parts
                // never stands without the work file that tells its parts apart.
                if (const auto written =
                        write_parts_file(job_.plan.parts_path, parts_text(layout_, held_));
                    !written) {
                    failure_ = fmt::format(fmt::runtime(messages::kCannotCreateFile),
                                           written.error().text());
                }
            } else {
                own_slot = table.take_slot();
            }
        }
        if (!own_slot) {
            table.report(*job_.reporting.sink, messages::kDownloading);
        }
        take_parts();
        if (own_slot) {
            table.release_slot(*own_slot);
            return {};
        }
        auto outcome = finish();
        table.end(*row_slot_);
        table.report(*job_.reporting.sink, messages::kDownloading);
        return outcome;
    }

  private:
    enum class PartState { waiting, running, whole };

    // Receives one part's body at its offset; a continuation appends to what the part holds.
    class PartReceiver final : public storage::ObjectReceiver {
      public:
        // `held`: the bytes the part holds already, from its first on.
        PartReceiver(PartedFetch& fetch, std::size_t part, std::uint64_t held, StoreWait& wait)
            : fetch_(fetch), part_(part), received_(held), wait_(wait) {}

        bool on_start(const storage::ObjectHead& head) override {
            const std::uint64_t offset = fetch_.layout_.offset(part_) + received_;
            if (head.status != 206) {
                refused_ranges_ = true;
                return false;
            }
            if (head.range_start != offset ||
                head.content_length != fetch_.layout_.length(part_) - received_) {
                failure_ = fmt::format(
                    fmt::runtime(messages::kReadFailed),
                    storage::Error{storage::Error::Kind::response, 0, {}, {}}.description());
                return false;
            }
            // A store that ignores If-Match would put another version's bytes into this one.
            if (head.etag && !fetch_.job_.object.etag.empty() &&
                *head.etag != fetch_.job_.object.etag) {
                failure_ = fmt::format(fmt::runtime(messages::kObjectChanged), fetch_.job_.object.key);
                return false;
            }
            if (auto chosen = fetch_.choose_check(head); !chosen) {
                failure_ = chosen.error();
                return false;
            }
            auto file = platform::OutputFile::at(fetch_.job_.plan.partial_path, offset);
            if (!file) {
                failure_ =
                    fmt::format(fmt::runtime(messages::kCannotCreateFile), file.error().text());
                return false;
            }
            file_.emplace(std::move(*file));
            return true;
        }

        bool on_chunk(std::string_view bytes) override {
            wait_.heard(bytes.size());
            failure_ = write_body_chunk(*file_, bytes, received_, fetch_.layout_.length(part_));
            if (failure_) {
                return false;
            }
            received_ += bytes.size();
            fetch_.add_received(part_, bytes.size());
            return true;
        }

        // Closes the part's file; fails when closing does or the part is not whole.
        std::expected<void, std::string> finish() {
            return close_body(file_, received_, fetch_.layout_.length(part_));
        }

        [[nodiscard]] std::uint64_t received() const { return received_; }
        [[nodiscard]] bool refused_ranges() const { return refused_ranges_; }
        [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

      private:
        PartedFetch& fetch_;
        std::size_t part_;
        std::uint64_t received_;
        StoreWait& wait_;
        bool refused_ranges_ = false;
        std::optional<platform::OutputFile> file_;
        std::optional<std::string> failure_;
    };

    // The file's row tells when a part waiting for the store gives up.
    [[nodiscard]] WaitSettings waiting() {
        return {job_.store_wait, [this](Clock::time_point moment) {
                    job_.reporting.table->gives_up_at(*row_slot_, moment);
                }};
    }

    // What became of one part's fetch.
    enum class PartOutcome { whole, failed, ranges_refused };

    [[nodiscard]] bool stopped() const { return failure_.has_value() || ranges_refused_; }

    [[nodiscard]] std::optional<std::size_t> next_waiting_part() const {
        const auto found = std::ranges::find(state_, PartState::waiting);
        return found == state_.end() ? std::nullopt
                                     : std::optional(static_cast<std::size_t>(found - state_.begin()));
    }

    void take_parts() {
        for (;;) {
            std::size_t part = 0;
            {
                std::lock_guard lock(mutex_);
                const auto next = next_waiting_part();
                if (!next || stopped()) {
                    return;
                }
                part = *next;
                state_[part] = PartState::running;
                ++running_;
            }
            const auto outcome = fetch_part(part);
            {
                std::lock_guard lock(mutex_);
                --running_;
                if (outcome == PartOutcome::whole) {
                    state_[part] = PartState::whole;
                    record_held_bytes();
                } else {
                    state_[part] = PartState::waiting;
                    ranges_refused_ = ranges_refused_ || outcome == PartOutcome::ranges_refused;
                    record_held_bytes();
                }
            }
            changed_.notify_all();
        }
    }

    // Fetches one part, continuing its body from where it broke.
    PartOutcome fetch_part(std::size_t part) {
        std::uint64_t held = 0;
        {
            std::lock_guard lock(mutex_);
            held = held_[part];
        }
        const auto settings = waiting();
        StoreWait wait(settings.bound, settings.gives_up_at);
        PartReceiver receiver(*this, part, held, wait);
        for (int fruitless = 0;;) {
            storage::GetObjectOptions options;
            options.offset = layout_.offset(part) + receiver.received();
            options.length = layout_.length(part) - receiver.received();
            if (!job_.object.etag.empty()) {
                options.if_match = job_.object.etag;
            }
            options.give_up_at = wait.gives_up_at();
            const auto heard_before = wait.heard();
            const auto result = job_.client->get_object(job_.bucket, job_.object.key, receiver, options);
            if (receiver.refused_ranges()) {
                return PartOutcome::ranges_refused;
            }
            std::optional<std::string> failure = receiver.failure();
            if (!failure && result) {
                if (auto whole = receiver.finish(); !whole) {
                    failure = whole.error();
                } else {
                    return PartOutcome::whole;
                }
            }
            if (!failure) {
                failure = try_again(*job_.client, result.error(), job_.object.key, wait,
                                    heard_before, fruitless);
                if (!failure) {
                    continue;
                }
            }
            std::lock_guard lock(mutex_);
            failure_ = failure_.value_or(*failure);
            return PartOutcome::failed;
        }
    }

    // The part's bytes have reached the partial file.
    void add_received(std::size_t part, std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        received_ += bytes;
        held_[part] += bytes;
        unrecorded_ += bytes;
        if (unrecorded_ >= kHeldRecordedEvery) {
            record_held_bytes();
        }
        progress_(file_percent(received_, layout_.size), received_);
    }

    // Writes what each part holds into the parts' work file; under the lock. One not written
    // costs a later run only the bytes since the last one that was.
    void record_held_bytes() {
        unrecorded_ = 0;
        static_cast<void>(write_parts_file(job_.plan.parts_path, parts_text(layout_, held_)));
    }

    // Starts the digest of the check that the first answer allows (or, when every part was
    // kept from an earlier run, that the listing allows).
    std::expected<void, std::string> choose_check(const storage::ObjectHead& head) {
        std::lock_guard lock(mutex_);
        if (check_chosen_) {
            return {};
        }
        check_chosen_ = true;
        checks_ = available_content_checks(head, job_.object.etag);
        auto verifier = ContentVerifier::start(checks_, false);
        if (!verifier) {
            return std::unexpected(fmt::format(fmt::runtime(messages::kReadFailed), verifier.error()));
        }
        verifier_ = std::move(*verifier);
        // A signed release's SHA-256 holds besides whatever the store's checks say.
        if (!job_.object.sha256.empty()) {
            auto digest = storage::crypto::Hasher::start(storage::crypto::HashAlgorithm::sha256);
            if (!digest) {
                return std::unexpected(fmt::format(fmt::runtime(messages::kReadFailed), digest.error()));
            }
            release_digest_.emplace(std::move(*digest));
        }
        return {};
    }

    // The checker's thread: reads each part into the check, in their order, once it has arrived
    // whole and the check is chosen, until every part is read, the fetch stops, or it closes with
    // no part left to come. Off the transfers' threads, which go on fetching meanwhile.
    void check_in_order() {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto next_is_whole = [&] {
                return check_chosen_ && checked_ < state_.size() &&
                       state_[checked_] == PartState::whole;
            };
            changed_.wait(lock, [&] { return stopped() || closing_ || next_is_whole(); });
            if (stopped() || !next_is_whole()) {
                return;
            }
            const std::size_t part = checked_;
            lock.unlock();
            const auto read = platform::read_file_range(
                job_.plan.partial_path, layout_.offset(part), layout_.length(part),
                [&](std::string_view bytes) {
                    if (verifier_) {
                        verifier_->update(bytes);
                    }
                    if (release_digest_) {
                        release_digest_->update(bytes);
                    }
                });
            lock.lock();
            if (!read) {
                failure_ = fmt::format(fmt::runtime(messages::kReadFailed), read.error().text());
            }
            ++checked_;
        }
    }

    // Tells the checker that no part is left to come and waits for it to end.
    void close_checker() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        if (checker_.joinable()) {
            checker_.join();
        }
    }

    // Once the other transfers are done: the check's verdict over every part, and the fetch in
    // one stream where the parts could not be fetched as parts or failed the check.
    std::expected<void, std::string> finish() {
        bool ranges_refused = false;
        std::optional<std::string> failure;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return running_ == 0; });
            ranges_refused = ranges_refused_;
            failure = failure_;
        }
        if (ranges_refused || failure) {
            close_checker();
        }
        if (ranges_refused) {
            // The store sends whole objects only: the file starts again from its first byte.
            static_cast<void>(platform::remove_file(job_.plan.parts_path));
            progress_(0, 0);
            FilePlan whole = job_.plan;
            whole.kept = 0;
            return download_file(*job_.client, job_.bucket, job_.object, whole, progress_,
                                 waiting(), job_.warnings);
        }
        if (failure) {
            return std::unexpected(*failure);
        }
        const auto chosen = choose_check(storage::ObjectHead{});
        changed_.notify_all();
        close_checker();
        if (!chosen) {
            return std::unexpected(chosen.error());
        }
        if (failure_) {
            return std::unexpected(*failure_);
        }
        auto verdict = ContentVerifier::Verdict::matches;
        if (verifier_) {
            const auto judged = std::move(*verifier_).verdict();
            verifier_.reset();
            if (!judged) {
                return std::unexpected(fmt::format(fmt::runtime(messages::kReadFailed), judged.error()));
            }
            verdict = *judged;
        }
        if (release_digest_) {
            const auto digest = std::move(*release_digest_).finish();
            release_digest_.reset();
            if (!digest) {
                return std::unexpected(fmt::format(fmt::runtime(messages::kReadFailed), digest.error()));
            }
            if (storage::crypto::to_hex(*digest) != job_.object.sha256) {
                verdict = ContentVerifier::Verdict::differs;
            }
        }
        static_cast<void>(platform::remove_file(job_.plan.parts_path));
        if (verdict == ContentVerifier::Verdict::differs) {
            // Bytes that failed are never trusted again: the file starts again from its first
            // byte, in one stream, checked by the MD5 ETag beside a checksum.
            if (const auto removed = platform::remove_file(job_.plan.partial_path); !removed) {
                return std::unexpected(
                    fmt::format(fmt::runtime(messages::kWriteFailed), removed.error().text()));
            }
            progress_(0, 0);
            FilePlan whole = job_.plan;
            whole.kept = 0;
            return download_file(*job_.client, job_.bucket, job_.object, whole, progress_,
                                 waiting(), job_.warnings, 2);
        }
        if (received_ != layout_.size || file_percent(received_, layout_.size) != 100) {
            progress_(100, layout_.size);
        }
        give_object_time(job_.plan, job_.object, job_.warnings);
        return {};
    }

    const DownloadJob job_;
    const PartLayout layout_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PartState> state_;
    std::vector<std::uint64_t> held_;  // the bytes each part holds from its first on
    std::uint64_t unrecorded_ = 0;     // bytes arrived since the work file was last written
    std::size_t running_ = 0;
    std::uint64_t received_;
    std::optional<std::uint8_t> row_slot_;
    TransferProgress progress_;
    std::optional<std::string> failure_;
    bool ranges_refused_ = false;
    bool check_chosen_ = false;
    ContentChecks checks_;
    std::optional<ContentVerifier> verifier_;
    std::optional<storage::crypto::Hasher> release_digest_;
    std::size_t checked_ = 0;  // parts read into the check so far, from the first on
    bool closing_ = false;      // no part is left to come: the checker ends when it has read all
    std::thread checker_;
};

// The transfer of a file fetched in one stream.
std::expected<void, std::string> download_whole(const DownloadJob& job) {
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

}  // namespace

FilePlan plan_file(std::string target_path, const ReleaseEntry& object, std::uint64_t parts_from) {
    FilePlan plan;
    const std::string version = version_tag(object);
    plan.partial_path = partial_file_path(target_path, version, object.size);
    plan.size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, object.size));
    // Without an ETag nothing tells whether a partial body belongs to this version, nor can its
    // parts come from one version (a signed release's file is judged by its SHA-256).
    if (!version.empty() && plan.size > 0) {
        const auto present = platform::file_size(plan.partial_path);
        plan.kept = present && *present <= plan.size ? *present : 0;
    }
    if (!version.empty() && parts_from > 0 && plan.size >= parts_from) {
        const PartLayout layout = part_layout(plan.size, parts_from);
        plan.parts_path = parts_file_path(target_path, version, object.size);
        const auto text = platform::read_file(plan.parts_path);
        if (text) {
            plan.parts_held = parse_parts_text(*text, layout).value_or(std::vector<std::uint64_t>{});
        } else {
            // A partial body received in one stream holds its parts up to where it stopped.
            for (std::size_t part = 0; part < layout.count(); ++part) {
                const std::uint64_t offset = layout.offset(part);
                plan.parts_held.push_back(
                    plan.kept > offset ? std::min(layout.length(part), plan.kept - offset) : 0);
            }
        }
        if (!platform::file_size(plan.partial_path)) {
            plan.parts_held.clear();
        }
        plan.kept = 0;
        for (const std::uint64_t held : plan.parts_held) {
            plan.kept += held;
        }
        plan.parts = layout;
    }
    plan.target_path = std::move(target_path);
    return plan;
}

std::vector<DownloadTask> download_tasks(DownloadJob job) {
    if (!job.plan.parts) {
        return {[job = std::move(job)] { return download_whole(job); }};
    }
    const auto fetch = std::make_shared<PartedFetch>(std::move(job));
    return std::vector<DownloadTask>(kParallelTransfers, [fetch] { return fetch->run_transfer(); });
}

}  // namespace vexlora::installer
