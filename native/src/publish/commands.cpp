#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "publish/messages.h"
#include "publish/publish.h"
#include "publish/release_store.h"
#include "publish/transfers.h"
#include "release/signing.h"
#include "storage/crypto.h"

namespace vexlora::publish {

namespace {

constexpr const char* kSigningKeyVariable = "VEXLORA_RELEASE_SIGNING_KEY";
// A manifest about to expire within this is flagged by verify.
constexpr auto kExpiryWarning = std::chrono::days(7);

template <typename... Args>
Failure failure(const char* text, Args&&... args) {
    return {fmt::format(fmt::runtime(text), std::forward<Args>(args)...)};
}

template <typename... Args>
void say(std::FILE* stream, const char* text, Args&&... args) {
    fmt::print(stream, "{}\n", fmt::format(fmt::runtime(text), std::forward<Args>(args)...));
    std::fflush(stream);
}

std::chrono::sys_seconds now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The signing key and the keys a manifest read from the store may be signed by: the signing
// key's own and any given with --public-keys.
struct Keys {
    std::optional<release::SigningKey> signing;
    std::vector<release::PublicKey> trusted;
};

std::expected<std::string, Failure> signing_key_text(const CommonOptions& common) {
    if (!common.key_file) {
        if (auto text = platform::environment_variable(kSigningKeyVariable)) {
            return std::move(*text);
        }
        return std::unexpected(Failure{messages::kNoSigningKey, true});
    }
    const std::string& path = *common.key_file;
    std::error_code error;
    const auto permissions = std::filesystem::status(path, error).permissions();
    using std::filesystem::perms;
    if (!error && (permissions & (perms::group_all | perms::others_all)) != perms::none) {
        return std::unexpected(failure(messages::kKeyFileOpenToOthers, path));
    }
    auto text = platform::read_file(path);
    if (!text) {
        return std::unexpected(failure(messages::kCannotReadKey, path, text.error().text()));
    }
    return std::move(*text);
}

std::expected<Keys, Failure> load_keys(const CommonOptions& common, bool signing_required) {
    Keys keys;
    if (!common.public_keys.empty()) {
        auto given = release::parse_public_keys(common.public_keys);
        if (!given) {
            return std::unexpected(Failure{
                fmt::format(fmt::runtime(messages::kBadPublicKeys), given.error()), true});
        }
        keys.trusted = std::move(*given);
    }
    const bool key_given = common.key_file || platform::environment_variable(kSigningKeyVariable);
    if (signing_required || key_given) {
        auto text = signing_key_text(common);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        auto key = release::SigningKey::from_pem(*text);
        if (!key) {
            return std::unexpected(failure(messages::kBadSigningKey, key.error()));
        }
        auto own = release::parse_public_key(key->public_text());
        if (!own) {
            return std::unexpected(failure(messages::kBadSigningKey, own.error()));
        }
        keys.trusted.push_back(std::move(*own));
        keys.signing = std::move(*key);
    }
    if (keys.trusted.empty()) {
        return std::unexpected(Failure{messages::kNoTrustedKey, true});
    }
    return keys;
}

// What the commands that read the store start from.
struct Session {
    ReleaseStore store;
    Keys keys;
};

std::expected<Session, Failure> open_session(const Settings& settings, const CommonOptions& common,
                                             bool signing_required) {
    auto keys = load_keys(common, signing_required);
    if (!keys) {
        return std::unexpected(std::move(keys.error()));
    }
    auto store = ReleaseStore::open(settings, common.err);
    if (!store) {
        return std::unexpected(std::move(store.error()));
    }
    return Session{std::move(*store), std::move(*keys)};
}

// The serial the next manifest gets: above the current one's and above every archived one's.
std::expected<std::uint64_t, Failure> next_serial(const Session& session,
                                                  const std::optional<release::Manifest>& current) {
    auto archived = session.store.archived_serials();
    if (!archived) {
        return std::unexpected(std::move(archived.error()));
    }
    std::uint64_t highest = current ? current->serial : 0;
    if (!archived->empty()) {
        highest = std::max(highest, archived->back());
    }
    return highest + 1;
}

// Signs the manifest and makes it current: first its copy under releases/, then the one write
// that switches every installer to it.
Outcome sign_and_switch(const Session& session, const release::Manifest& manifest) {
    const std::string body = release::serialize(manifest);
    // What an installer would refuse is never signed.
    if (auto read_back = release::parse(body); !read_back) {
        return std::unexpected(failure(messages::kBadRelease, read_back.error()));
    }
    auto signed_object = session.keys.signing->sign(body);
    if (!signed_object) {
        return std::unexpected(failure(messages::kBadSigningKey, signed_object.error()));
    }
    if (auto archived = session.store.write(session.store.archive_key(manifest.serial), *signed_object);
        !archived) {
        return archived;
    }
    return session.store.write(session.store.manifest_key(), *signed_object);
}

std::expected<release::Manifest, Failure> current_manifest(const Session& session) {
    auto current = read_manifest(session.store, session.store.manifest_key(), session.keys.trusted);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    if (!*current) {
        return std::unexpected(failure(messages::kNoCurrentRelease, session.store.manifest_key()));
    }
    return std::move(**current);
}

// The SHA-256 of 64 hexadecimal digits as the store sends it, base64 of its bytes.
std::string sha256_checksum_value(std::string_view hex) {
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        raw += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    }
    return storage::crypto::to_base64(raw);
}

// Whether the store holds the file's object: of its size, and with its SHA-256 (or, of a file
// uploaded in parts, its CRC-64/NVME when known) where the store keeps one; an object of the
// right size but other bytes is written again.
std::expected<bool, Failure> stored_whole(const ReleaseStore& store, const std::string& key,
                                          std::uint64_t size, std::string_view sha256_hex,
                                          const storage::ObjectChecksum* crc64nvme = nullptr) {
    auto head = store.head(key);
    if (!head) {
        return std::unexpected(std::move(head.error()));
    }
    if (!*head || (*head)->content_length != size) {
        return false;
    }
    const auto& checksum = (*head)->checksum;
    if (checksum && checksum->algorithm == storage::ChecksumAlgorithm::sha256) {
        return checksum->value == sha256_checksum_value(sha256_hex);
    }
    return !checksum || crc64nvme == nullptr || checksum->algorithm != crc64nvme->algorithm ||
           *checksum == *crc64nvme;
}

// A file of the release as the copy for installers without a key needs it.
struct CopiedFile {
    std::string path;
    std::uint64_t size = 0;
    // What the store keeps with an object of these bytes: their SHA-256, and for a file uploaded
    // in parts its CRC-64/NVME.
    storage::ObjectChecksum sha256;
    std::optional<storage::ObjectChecksum> crc64nvme;
};

// Keeps the release prefix a full copy of the release: writes what differs (by the checksum the
// store keeps with each object) with `write(i, key, progress)`, then removes what the release no
// longer has.
Outcome copy_to_latest(const Session& session, const CommonOptions& common,
                       const std::vector<CopiedFile>& files,
                       const std::function<Outcome(std::size_t, const std::string&, ProgressLine&)>& write) {
    const ReleaseStore& store = session.store;
    const std::string& prefix = store.latest_prefix();
    auto present = store.list(prefix);
    if (!present) {
        return std::unexpected(std::move(present.error()));
    }
    std::vector<std::size_t> to_write;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto head = store.head(prefix + files[i].path);
        if (!head) {
            return std::unexpected(std::move(head.error()));
        }
        const bool same = *head && (*head)->content_length == files[i].size && (*head)->checksum &&
                          ((*head)->checksum == files[i].sha256 ||
                           (*head)->checksum == files[i].crc64nvme);
        if (!same) {
            to_write.push_back(i);
            total += files[i].size;
        }
    }
    std::set<std::string> release_keys;
    for (const CopiedFile& file : files) {
        release_keys.insert(prefix + file.path);
    }
    std::vector<std::string> to_remove;
    for (const auto& object : *present) {
        if (!release_keys.contains(*object.key)) {
            to_remove.push_back(*object.key);
        }
    }
    if (common.dry_run) {
        say(common.out, messages::kWouldCopyLatest, prefix, to_write.size(), to_remove.size());
        return {};
    }
    ProgressLine progress(common.err, [&](std::uint64_t done, std::uint64_t bytes) {
        return fmt::format(fmt::runtime(messages::kProgressUploading), done, to_write.size(),
                           byte_text(bytes), byte_text(total));
    });
    auto written = for_each_in_parallel(to_write.size(), common.jobs, [&](std::size_t i) {
        auto done = write(to_write[i], prefix + files[to_write[i]].path, progress);
        progress.add(1, 0);
        return done;
    });
    if (!written) {
        return written;
    }
    auto removed = for_each_in_parallel(to_remove.size(), common.jobs, [&](std::size_t i) {
        return store.remove(to_remove[i]);
    });
    if (!removed) {
        return removed;
    }
    say(common.out, messages::kLatestCopied, prefix, to_write.size(), to_remove.size());
    return {};
}

// The copy of a release folder, written from the local files.
Outcome copy_files_to_latest(const Session& session, const CommonOptions& common,
                             const PublishOptions& options, const std::vector<LocalFile>& files) {
    std::vector<CopiedFile> copied;
    for (const LocalFile& file : files) {
        copied.push_back({file.path, file.size, file.sha256_checksum, file.crc64nvme});
    }
    return copy_to_latest(session, common, copied,
                          [&](std::size_t i, const std::string& key, ProgressLine& progress) {
                              return upload_file(session.store, files[i], key, options.part_size,
                                                 progress);
                          });
}

// The copy of a release in the store, copied by the store from the release's objects.
Outcome copy_manifest_to_latest(const Session& session, const CommonOptions& common,
                                const release::Manifest& manifest) {
    std::vector<CopiedFile> copied;
    for (const auto& file : manifest.files) {
        copied.push_back({file.path,
                          file.size,
                          {storage::ChecksumAlgorithm::sha256, sha256_checksum_value(file.sha256)},
                          std::nullopt});
    }
    const ReleaseStore& store = session.store;
    return copy_to_latest(session, common, copied,
                          [&](std::size_t i, const std::string& key, ProgressLine& progress) -> Outcome {
                              const auto& file = manifest.files[i];
                              const std::string source = store.object_key(file);
                              if (auto done = store.client().copy_object(
                                      store.bucket(), source, key, storage::ChecksumAlgorithm::sha256);
                                  !done) {
                                  return std::unexpected(store_failure("COPY", source, done.error()));
                              }
                              progress.add(0, file.size);
                              return {};
                          });
}

std::string date_text(std::chrono::sys_seconds time) { return release::format_time(time); }

}  // namespace

Outcome keygen(const std::string& key_file, std::FILE* out) {
    auto pair = release::generate_key_pair();
    if (!pair) {
        return std::unexpected(failure(messages::kBadSigningKey, pair.error()));
    }
    std::error_code exists;
    if (std::filesystem::exists(std::filesystem::symlink_status(key_file, exists))) {
        return std::unexpected(failure(messages::kKeyFileExists, key_file));
    }
    auto file = platform::OutputFile::create(key_file);
    if (!file) {
        return std::unexpected(failure(messages::kCannotWriteKey, key_file, file.error().text()));
    }
    // Only the owner's before any byte of the key is written.
    std::error_code error;
    std::filesystem::permissions(key_file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 error);
    if (error) {
        static_cast<void>(std::move(*file).close());
        static_cast<void>(platform::remove_file(key_file));
        return std::unexpected(failure(messages::kCannotWriteKey, key_file, error.message()));
    }
    if (auto written = file->write_all(pair->private_pem); !written) {
        return std::unexpected(failure(messages::kCannotWriteKey, key_file, written.error().text()));
    }
    if (auto closed = std::move(*file).close(); !closed) {
        return std::unexpected(failure(messages::kCannotWriteKey, key_file, closed.error().text()));
    }
    fmt::print(out, fmt::runtime(messages::kKeyWritten), key_file, pair->public_text);
    return {};
}

Outcome publish_release(const Settings& settings, const CommonOptions& common,
                        const PublishOptions& options) {
    auto session = open_session(settings, common, true);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    auto files = find_files(options.folder);
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }
    std::uint64_t total = 0;
    for (const LocalFile& file : *files) {
        total += file.size;
    }
    {
        ProgressLine progress(common.err, [&](std::uint64_t done, std::uint64_t bytes) {
            return fmt::format(fmt::runtime(messages::kProgressHashing), done, files->size(),
                               byte_text(bytes));
        });
        if (auto hashed = hash_files(*files, common.jobs, progress); !hashed) {
            return hashed;
        }
    }
    auto current = read_manifest(session->store, session->store.manifest_key(), session->keys.trusted);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    auto serial = next_serial(*session, *current);
    if (!serial) {
        return std::unexpected(std::move(serial.error()));
    }
    release::Manifest manifest;
    manifest.version = options.version;
    manifest.serial = *serial;
    manifest.created = now();
    manifest.expires = manifest.created + common.expires_in;
    for (const LocalFile& file : *files) {
        manifest.files.push_back(
            {file.path, file.size, file.sha256, release::content_object_name(file.sha256)});
    }
    if (auto valid = release::parse(release::serialize(manifest)); !valid) {
        return std::unexpected(failure(messages::kBadRelease, valid.error()));
    }

    // One upload per distinct content; the store keeps what an earlier release uploaded.
    std::vector<const LocalFile*> distinct;
    std::set<std::string> seen;
    for (const LocalFile& file : *files) {
        if (seen.insert(file.sha256).second) {
            distinct.push_back(&file);
        }
    }
    std::vector<char> missing(distinct.size(), 0);
    const auto key_of = [&](const LocalFile& file) {
        return session->store.object_key({file.path, file.size, file.sha256,
                                          release::content_object_name(file.sha256)});
    };
    auto checked = for_each_in_parallel(distinct.size(), common.jobs, [&](std::size_t i) -> Outcome {
        auto stored = stored_whole(session->store, key_of(*distinct[i]), distinct[i]->size,
                                   distinct[i]->sha256, &distinct[i]->crc64nvme);
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
        missing[i] = *stored ? 0 : 1;
        return {};
    });
    if (!checked) {
        return checked;
    }
    std::vector<const LocalFile*> to_upload;
    std::uint64_t upload_bytes = 0;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        if (missing[i] != 0) {
            to_upload.push_back(distinct[i]);
            upload_bytes += distinct[i]->size;
        }
    }
    const std::size_t already = distinct.size() - to_upload.size();
    if (common.dry_run) {
        for (const LocalFile* file : to_upload) {
            say(common.out, messages::kWouldUpload, file->path, byte_text(file->size));
        }
        if (options.latest_copy) {
            if (auto copied = copy_files_to_latest(*session, common, options, *files); !copied) {
                return copied;
            }
        }
        say(common.out, messages::kWouldPublish, options.version, *serial, files->size(),
            to_upload.size(), byte_text(upload_bytes), already);
        return {};
    }
    {
        ProgressLine progress(common.err, [&](std::uint64_t done, std::uint64_t bytes) {
            return fmt::format(fmt::runtime(messages::kProgressUploading), done, to_upload.size(),
                               byte_text(bytes), byte_text(upload_bytes));
        });
        auto uploaded = for_each_in_parallel(to_upload.size(), common.jobs, [&](std::size_t i) {
            auto done = upload_file(session->store, *to_upload[i], key_of(*to_upload[i]),
                                    options.part_size, progress);
            progress.add(1, 0);
            return done;
        });
        if (!uploaded) {
            return uploaded;
        }
    }
    if (options.latest_copy) {
        if (auto copied = copy_files_to_latest(*session, common, options, *files); !copied) {
            return copied;
        }
    }
    // Last: until this write every installer sees the release before, whole.
    if (auto switched = sign_and_switch(*session, manifest); !switched) {
        return switched;
    }
    say(common.out, messages::kPublished, options.version, *serial, files->size(), to_upload.size(),
        byte_text(upload_bytes), already);
    return {};
}

Outcome list_releases(const Settings& settings, const CommonOptions& common) {
    auto session = open_session(settings, common, false);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    auto current = read_manifest(session->store, session->store.manifest_key(), session->keys.trusted);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    auto serials = session->store.archived_serials();
    if (!serials) {
        return std::unexpected(std::move(serials.error()));
    }
    say(common.out, messages::kListHeader);
    const auto show = [&](const release::Manifest& manifest) {
        std::uint64_t size = 0;
        for (const auto& file : manifest.files) {
            size += file.size;
        }
        const bool is_current = *current && (*current)->serial == manifest.serial;
        say(common.out, messages::kListLine, is_current ? "*" : " ", manifest.serial,
            manifest.version, date_text(manifest.created), date_text(manifest.expires),
            manifest.files.size(), byte_text(size));
    };
    bool current_shown = false;
    for (auto serial = serials->rbegin(); serial != serials->rend(); ++serial) {
        const std::string key = session->store.archive_key(*serial);
        auto manifest = read_manifest(session->store, key, session->keys.trusted);
        if (!manifest) {
            say(common.out, messages::kUnreadableArchive, key, manifest.error().message);
            continue;
        }
        if (!*manifest) {
            continue;  // removed since it was listed
        }
        current_shown = current_shown || (*current && (*current)->serial == (*manifest)->serial);
        show(**manifest);
    }
    if (*current && !current_shown) {
        show(**current);
    }
    return {};
}

Outcome roll_back(const Settings& settings, const CommonOptions& common, const std::string& version,
                  bool latest_copy) {
    auto session = open_session(settings, common, true);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    auto current = current_manifest(*session);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    auto serials = session->store.archived_serials();
    if (!serials) {
        return std::unexpected(std::move(serials.error()));
    }
    std::optional<release::Manifest> target;
    for (auto serial = serials->rbegin(); serial != serials->rend() && !target; ++serial) {
        auto manifest = read_manifest(session->store, session->store.archive_key(*serial),
                                      session->keys.trusted);
        if (manifest && *manifest && (*manifest)->version == version) {
            target = std::move(**manifest);
        }
    }
    if (!target) {
        return std::unexpected(failure(messages::kNoSuchRelease, version));
    }
    // Every object must still be there: a release pruned away cannot come back by a signature.
    for (const auto& file : target->files) {
        auto stored = stored_whole(session->store, session->store.object_key(file), file.size,
                                   file.sha256);
        if (!stored) {
            return std::unexpected(std::move(stored.error()));
        }
        if (!*stored) {
            return std::unexpected(failure(messages::kRollbackObjectMissing, version, file.path,
                                           session->store.object_key(file)));
        }
    }
    const std::uint64_t serial = std::max(current->serial, serials->empty() ? 0 : serials->back()) + 1;
    target->serial = serial;
    target->created = now();
    target->expires = target->created + common.expires_in;
    if (latest_copy) {
        if (auto copied = copy_manifest_to_latest(*session, common, *target); !copied) {
            return copied;
        }
    }
    if (common.dry_run) {
        say(common.out, messages::kWouldRollBack, version, serial);
        return {};
    }
    if (auto switched = sign_and_switch(*session, *target); !switched) {
        return switched;
    }
    say(common.out, messages::kRolledBack, version, serial, current->version, current->serial);
    return {};
}

Outcome refresh_release(const Settings& settings, const CommonOptions& common) {
    auto session = open_session(settings, common, true);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    auto current = current_manifest(*session);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    auto serial = next_serial(*session, *current);
    if (!serial) {
        return std::unexpected(std::move(serial.error()));
    }
    release::Manifest refreshed = *current;
    refreshed.serial = *serial;
    refreshed.created = now();
    refreshed.expires = refreshed.created + common.expires_in;
    if (common.dry_run) {
        say(common.out, messages::kWouldRefresh, refreshed.version, refreshed.serial,
            date_text(refreshed.expires));
        return {};
    }
    if (auto switched = sign_and_switch(*session, refreshed); !switched) {
        return switched;
    }
    say(common.out, messages::kRefreshed, refreshed.version, refreshed.serial,
        date_text(refreshed.expires));
    return {};
}

namespace {

// Digests an object's bytes as they arrive.
class HashingReceiver final : public storage::ObjectReceiver {
  public:
    HashingReceiver(storage::crypto::Hasher hasher, ProgressLine& progress)
        : hasher_(std::move(hasher)), progress_(progress) {}
    bool on_start(const storage::ObjectHead&) override { return true; }
    bool on_chunk(std::string_view bytes) override {
        hasher_.update(bytes);
        size += bytes.size();
        progress_.add(0, bytes.size());
        return true;
    }
    std::expected<std::string, std::string> sha256() && {
        auto digest = std::move(hasher_).finish();
        if (!digest) {
            return digest;
        }
        return storage::crypto::to_hex(*digest);
    }
    std::uint64_t size = 0;

  private:
    storage::crypto::Hasher hasher_;
    ProgressLine& progress_;
};

}  // namespace

Outcome verify_release(const Settings& settings, const CommonOptions& common) {
    auto session = open_session(settings, common, false);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    auto current = current_manifest(*session);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    std::vector<const release::ManifestFile*> objects;
    std::set<std::string> seen;
    for (const auto& file : current->files) {
        if (seen.insert(file.object).second) {
            objects.push_back(&file);
        }
    }
    std::atomic<std::size_t> bad{0};
    std::mutex report;
    {
        ProgressLine progress(common.err, [&](std::uint64_t done, std::uint64_t bytes) {
            return fmt::format(fmt::runtime(messages::kProgressChecking), done, objects.size(),
                               byte_text(bytes));
        });
        auto checked = for_each_in_parallel(objects.size(), common.jobs, [&](std::size_t i) -> Outcome {
            const release::ManifestFile& file = *objects[i];
            const std::string key = session->store.object_key(file);
            auto hasher = storage::crypto::Hasher::start(storage::crypto::HashAlgorithm::sha256);
            if (!hasher) {
                return std::unexpected(Failure{hasher.error()});
            }
            HashingReceiver receiver(std::move(*hasher), progress);
            const auto got = session->store.client().get_object(session->store.bucket(), key, receiver);
            progress.add(1, 0);
            const auto complain = [&](const char* text, auto&&... args) {
                ++bad;
                const std::lock_guard lock(report);
                say(common.err, text, args...);
            };
            if (!got) {
                if (got.error().kind == storage::Error::Kind::service &&
                    got.error().http_status == 404) {
                    complain(messages::kObjectMissing, file.path, key);
                    return {};
                }
                return std::unexpected(store_failure("GET", key, got.error()));
            }
            const std::uint64_t size = receiver.size;
            auto sha256 = std::move(receiver).sha256();
            if (!sha256) {
                return std::unexpected(Failure{sha256.error()});
            }
            if (size != file.size) {
                complain(messages::kObjectSizeDiffers, file.path, key, size, file.size);
            } else if (*sha256 != file.sha256) {
                complain(messages::kObjectHashDiffers, file.path, key);
            }
            return {};
        });
        if (!checked) {
            return checked;
        }
    }
    if (bad > 0) {
        return std::unexpected(failure(messages::kVerifyFailed, bad.load(), objects.size()));
    }
    if (now() + kExpiryWarning > current->expires) {
        say(common.err, messages::kExpiresSoon, date_text(current->expires));
    }
    say(common.out, messages::kVerified, current->version, current->serial,
        date_text(current->expires), objects.size());
    return {};
}

Outcome prune_releases(const Settings& settings, const CommonOptions& common,
                       const PruneOptions& options) {
    auto session = open_session(settings, common, false);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    const ReleaseStore& store = session->store;
    auto current = current_manifest(*session);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    auto serials = store.archived_serials();
    if (!serials) {
        return std::unexpected(std::move(serials.error()));
    }
    // Read every archived manifest: the newest `keep`, the current one, and any that was current
    // within the grace period stay; an archive that cannot be read is kept, and so are the
    // objects it may name, since nothing can tell which those are.
    std::map<std::uint64_t, release::Manifest> manifests;
    for (const std::uint64_t serial : *serials) {
        auto manifest = read_manifest(store, store.archive_key(serial), session->keys.trusted);
        if (!manifest) {
            return std::unexpected(std::move(manifest.error()));
        }
        if (*manifest) {
            manifests.emplace(serial, std::move(**manifest));
        }
    }
    const auto grace_start = now() - options.grace;
    std::set<std::uint64_t> kept{current->serial};
    int newest = 0;
    for (auto it = manifests.rbegin(); it != manifests.rend(); ++it) {
        if (newest++ < options.keep) {
            kept.insert(it->first);
        }
        // Superseded within the grace period: installers may still be fetching its files.
        const auto successor = manifests.upper_bound(it->first);
        if (successor != manifests.end() && successor->second.created > grace_start) {
            kept.insert(it->first);
        }
    }
    std::set<std::string> needed;
    for (const auto& file : current->files) {
        needed.insert(store.object_key(file));
    }
    std::vector<std::string> manifests_to_remove;
    std::vector<std::string> kept_versions;
    for (const auto& [serial, manifest] : manifests) {
        if (kept.contains(serial)) {
            kept_versions.push_back(fmt::format("{} ({})", manifest.version, serial));
            for (const auto& file : manifest.files) {
                needed.insert(store.object_key(file));
            }
        } else {
            manifests_to_remove.push_back(store.archive_key(serial));
        }
    }
    auto stored = store.list(store.objects_prefix());
    if (!stored) {
        return std::unexpected(std::move(stored.error()));
    }
    std::vector<std::string> objects_to_remove;
    std::uint64_t freed = 0;
    for (const auto& object : *stored) {
        const bool recent = !object.last_modified ||
                            std::chrono::floor<std::chrono::seconds>(*object.last_modified) > grace_start;
        if (!needed.contains(*object.key) && !recent) {
            objects_to_remove.push_back(*object.key);
            freed += static_cast<std::uint64_t>(object.size.value_or(0));
        }
    }
    std::string kept_text;
    for (const auto& version : kept_versions) {
        kept_text += (kept_text.empty() ? "" : ", ") + version;
    }
    if (common.dry_run) {
        for (const auto& key : manifests_to_remove) {
            say(common.out, messages::kWouldDelete, key);
        }
        for (const auto& key : objects_to_remove) {
            say(common.out, messages::kWouldDelete, key);
        }
        say(common.out, messages::kWouldPrune, manifests_to_remove.size(), objects_to_remove.size(),
            byte_text(freed), kept_text);
        return {};
    }
    // Manifests first: a manifest never outlives an object it names, and objects left over
    // after a failure only take space.
    if (auto removed = for_each_in_parallel(manifests_to_remove.size(), common.jobs,
                                            [&](std::size_t i) { return store.remove(manifests_to_remove[i]); });
        !removed) {
        return removed;
    }
    if (auto removed = for_each_in_parallel(objects_to_remove.size(), common.jobs,
                                            [&](std::size_t i) { return store.remove(objects_to_remove[i]); });
        !removed) {
        return removed;
    }
    say(common.out, messages::kPruned, manifests_to_remove.size(), objects_to_remove.size(),
        byte_text(freed), kept_text);
    return {};
}

}  // namespace vexlora::publish
