#include "publish/transfers.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/console.h"
#include "platform/file_system.h"
#include "publish/messages.h"
#include "storage/crypto.h"

namespace vexlora::publish {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

Outcome find_in(const std::string& folder, const std::string& relative,
                std::vector<platform::FolderIdentity>& walking, std::vector<LocalFile>& files) {
    const auto status = platform::entry_status(folder);
    if (!status || status->kind != platform::EntryKind::folder) {
        return std::unexpected(
            Failure{fmt::format(fmt::runtime(messages::kNotAFileOrFolder), folder)});
    }
    if (std::ranges::find(walking, status->identity) != walking.end()) {
        return std::unexpected(Failure{fmt::format(fmt::runtime(messages::kFolderLoop), folder)});
    }
    walking.push_back(status->identity);
    std::vector<std::string> names;
    const auto read = platform::for_each_entry(folder, [&](const std::string& name) {
        names.push_back(name);
    });
    if (!read) {
        return std::unexpected(Failure{
            fmt::format(fmt::runtime(messages::kCannotReadFolder), folder, read.error().text())});
    }
    std::ranges::sort(names);
    for (const std::string& name : names) {
        const std::string location = folder + "/" + name;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const auto entry = platform::entry_status(location);
        if (entry && entry->kind == platform::EntryKind::file) {
            files.push_back({path, location, entry->size, {}, {}, {}});
        } else if (entry && entry->kind == platform::EntryKind::folder) {
            if (auto found = find_in(location, path, walking, files); !found) {
                return found;
            }
        } else {
            return std::unexpected(
                Failure{fmt::format(fmt::runtime(messages::kNotAFileOrFolder), location)});
        }
    }
    walking.pop_back();
    return {};
}

Failure file_failure(const LocalFile& file, const platform::SystemError& error) {
    return {fmt::format(fmt::runtime(messages::kCannotReadFile), file.location, error.text())};
}

Failure digest_failure(const LocalFile& file, const std::string& error) {
    return {fmt::format(fmt::runtime(messages::kCannotReadFile), file.location, error)};
}

std::expected<storage::ObjectChecksum, std::string> checksum_of(storage::ChecksumAlgorithm algorithm,
                                                                std::string_view bytes) {
    auto digest = storage::ChecksumDigest::start(algorithm);
    if (!digest) {
        return std::unexpected(std::move(digest.error()));
    }
    digest->update(bytes);
    return std::move(*digest).finish();
}

Outcome upload_in_parts(const ReleaseStore& store, const LocalFile& file, const std::string& key,
                        std::uint64_t part_size, ProgressLine& progress) {
    const storage::Client& client = store.client();
    auto upload_id =
        client.create_multipart_upload(store.bucket(), key, storage::ChecksumAlgorithm::crc64nvme);
    if (!upload_id) {
        return std::unexpected(store_failure("POST", key, upload_id.error()));
    }
    std::vector<storage::UploadedPart> parts;
    std::string part;
    std::optional<Failure> failure;
    const auto send_part = [&]() {
        auto checksum = checksum_of(storage::ChecksumAlgorithm::crc64nvme, part);
        if (!checksum) {
            failure = digest_failure(file, checksum.error());
            return;
        }
        auto uploaded = client.upload_part(store.bucket(), key, *upload_id,
                                           static_cast<int>(parts.size()) + 1, part, *checksum);
        if (!uploaded) {
            failure = store_failure("PUT", key, uploaded.error());
            return;
        }
        progress.add(0, part.size());
        parts.push_back(std::move(*uploaded));
        part.clear();
    };
    const auto read = platform::read_file_start(file.location, file.size, [&](std::string_view bytes) {
        while (!bytes.empty() && !failure) {
            const std::size_t taken = std::min<std::size_t>(part_size - part.size(), bytes.size());
            part.append(bytes.substr(0, taken));
            bytes.remove_prefix(taken);
            if (part.size() == part_size) {
                send_part();
            }
        }
    });
    if (read && !failure && !part.empty()) {
        send_part();
    }
    if (!read || failure) {
        // The parts stored so far are dropped; a failure to drop them costs only space.
        static_cast<void>(client.abort_multipart_upload(store.bucket(), key, *upload_id));
        return std::unexpected(failure ? std::move(*failure) : file_failure(file, read.error()));
    }
    const auto completed =
        client.complete_multipart_upload(store.bucket(), key, *upload_id, parts, file.crc64nvme);
    if (!completed) {
        static_cast<void>(client.abort_multipart_upload(store.bucket(), key, *upload_id));
        return std::unexpected(store_failure("POST", key, completed.error()));
    }
    return {};
}

}  // namespace

std::expected<std::vector<LocalFile>, Failure> find_files(const std::string& folder) {
    std::vector<LocalFile> files;
    std::vector<platform::FolderIdentity> walking;
    std::string root = folder;
    while (root.size() > 1 && root.ends_with('/')) {
        root.pop_back();
    }
    if (auto found = find_in(root, "", walking, files); !found) {
        return std::unexpected(std::move(found.error()));
    }
    if (files.empty()) {
        return std::unexpected(Failure{fmt::format(fmt::runtime(messages::kEmptyRelease), folder)});
    }
    return files;
}

ProgressLine::ProgressLine(std::FILE* err,
                           std::function<std::string(std::uint64_t, std::uint64_t)> text)
    : err_(err), shown_(platform::is_terminal(err)), text_(std::move(text)) {}

ProgressLine::~ProgressLine() {
    if (shown_) {
        draw(true);
    }
}

void ProgressLine::add(std::uint64_t items, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    items_ += items;
    bytes_ += bytes;
    if (shown_ && std::chrono::steady_clock::now() - drawn_ >= kRedrawEvery) {
        draw(false);
    }
}

void ProgressLine::draw(bool last) {
    drawn_ = std::chrono::steady_clock::now();
    // "\x1b[K" clears what a longer line left.
    fmt::print(err_, "\r{}\x1b[K{}", text_(items_, bytes_), last ? "\n" : "");
    std::fflush(err_);
}

Outcome for_each_in_parallel(std::size_t count, int jobs,
                             const std::function<Outcome(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::optional<Failure>> failures(count);
    {
        std::vector<std::jthread> workers;
        const auto worker_count = std::min<std::size_t>(static_cast<std::size_t>(std::max(jobs, 1)), count);
        for (std::size_t w = 0; w < worker_count; ++w) {
            workers.emplace_back([&] {
                for (std::size_t i; !failed && (i = next++) < count;) {
                    if (auto done = work(i); !done) {
                        failures[i] = std::move(done.error());
                        failed = true;
                    }
                }
            });
        }
    }
    for (auto& failure : failures) {
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
    }
    return {};
}

Outcome hash_files(std::vector<LocalFile>& files, int jobs, ProgressLine& progress) {
    return for_each_in_parallel(files.size(), jobs, [&](std::size_t i) -> Outcome {
        LocalFile& file = files[i];
        auto sha256 = storage::crypto::Hasher::start(storage::crypto::HashAlgorithm::sha256);
        auto crc = storage::ChecksumDigest::start(storage::ChecksumAlgorithm::crc64nvme);
        if (!sha256 || !crc) {
            return std::unexpected(digest_failure(file, sha256 ? crc.error() : sha256.error()));
        }
        const auto read =
            platform::read_file_start(file.location, file.size, [&](std::string_view bytes) {
                sha256->update(bytes);
                crc->update(bytes);
                progress.add(0, bytes.size());
            });
        if (!read) {
            return std::unexpected(file_failure(file, read.error()));
        }
        auto digest = std::move(*sha256).finish();
        auto whole = std::move(*crc).finish();
        if (!digest || !whole) {
            return std::unexpected(digest_failure(file, digest ? whole.error() : digest.error()));
        }
        file.sha256 = storage::crypto::to_hex(*digest);
        file.sha256_checksum = {storage::ChecksumAlgorithm::sha256, storage::crypto::to_base64(*digest)};
        file.crc64nvme = std::move(*whole);
        progress.add(1, 0);
        return {};
    });
}

Outcome upload_file(const ReleaseStore& store, const LocalFile& file, const std::string& key,
                    std::uint64_t part_size, ProgressLine& progress) {
    if (file.size > part_size) {
        return upload_in_parts(store, file, key, part_size, progress);
    }
    auto bytes = platform::read_file(file.location);
    if (!bytes) {
        return std::unexpected(file_failure(file, bytes.error()));
    }
    if (const auto put = store.client().put_object(store.bucket(), key, *bytes, file.sha256_checksum); !put) {
        return std::unexpected(store_failure("PUT", key, put.error()));
    }
    progress.add(0, bytes->size());
    return {};
}

std::string byte_text(std::uint64_t bytes) {
    return fmt::format("{:.1f} МиБ", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace vexlora::publish
