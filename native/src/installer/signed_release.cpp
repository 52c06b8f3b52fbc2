#include "installer/signed_release.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "installer/installer.h"
#include "installer/messages.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "storage/crypto.h"

namespace vexlora::installer {

namespace {

constexpr std::string_view kSerialsName = "release-serials";
constexpr std::string_view kManifestsFolder = "manifests";

// Collects a small object (the manifest) whole.
class ManifestReceiver final : public storage::ObjectReceiver {
  public:
    bool on_start(const storage::ObjectHead& head) override {
        etag_ = head.etag.value_or("");
        bytes_.clear();
        return true;
    }
    bool on_chunk(std::string_view bytes) override {
        if (bytes_.size() + bytes.size() > release::kMaxManifestSize) {
            too_large_ = true;
            return false;
        }
        bytes_.append(bytes);
        return true;
    }
    [[nodiscard]] std::string& bytes() { return bytes_; }
    [[nodiscard]] const std::string& etag() const { return etag_; }
    [[nodiscard]] bool too_large() const { return too_large_; }

  private:
    std::string bytes_;
    std::string etag_;
    bool too_large_ = false;
};

std::string refusal_text(const release::ManifestRefusal& refusal) {
    switch (refusal.reason) {
        case release::Refusal::bad_signature:
            return fmt::format(messages::kManifestBadSignature, refusal.detail);
        case release::Refusal::unknown_key:
            return fmt::format(messages::kManifestUnknownKey, refusal.detail);
        case release::Refusal::expired:
            return fmt::format(messages::kManifestExpired, refusal.detail);
        case release::Refusal::unsupported:
            return fmt::format(messages::kManifestUnsupported, refusal.detail);
    }
    return {};
}

// Where the kept copy of a source's manifest lies: named by a hash of where it comes from.
std::optional<std::string> kept_manifest_path(const std::optional<std::string>& state_folder,
                                              const ManifestSource& source) {
    if (!state_folder) {
        return std::nullopt;
    }
    const std::string origin =
        fmt::format("{}\n{}\n{}", source.endpoint, source.bucket, source.manifest_key);
    return platform::join_path(
        platform::join_path(*state_folder, kManifestsFolder),
        storage::crypto::to_hex(storage::crypto::sha256(origin)).substr(0, 16));
}

// A file replaced in one step: a work file first, then a rename over it.
void write_whole(const std::string& path, std::string_view text) {
    if (const auto parent = platform::parent_folder(path)) {
        static_cast<void>(platform::create_folders(*parent));
    }
    const std::string temporary = path + ".tmp";
    auto file = platform::OutputFile::create(temporary);
    if (!file) {
        return;
    }
    const bool written = file->write_all(text).has_value();
    if (std::move(*file).close() && written && platform::replace_file(temporary, path)) {
        return;
    }
    static_cast<void>(platform::remove_file(temporary));
}

// The kept copy: its ETag on the first line, then the signed object as it arrived.
struct KeptManifest {
    std::string etag;
    std::string object;
};

std::optional<KeptManifest> read_kept_manifest(const std::optional<std::string>& path) {
    if (!path) {
        return std::nullopt;
    }
    auto text = platform::read_file(*path);
    const std::size_t line_end = text ? text->find('\n') : std::string::npos;
    if (line_end == std::string::npos || line_end == 0) {
        return std::nullopt;
    }
    return KeptManifest{text->substr(0, line_end), text->substr(line_end + 1)};
}

std::string folder_name(const std::string& install_folder) {
    std::string name = platform::path_identity(install_folder);
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) {
        name.pop_back();
    }
    return name;
}

// Serial, tab, folder, a line each.
std::unordered_map<std::string, std::uint64_t> read_serials(const std::string& path) {
    std::unordered_map<std::string, std::uint64_t> serials;
    const std::string text = platform::read_file(path).value_or("");
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t tab = line.find('\t');
        const auto serial = tab == std::string_view::npos
                                ? std::nullopt
                                : platform::parse_decimal<std::uint64_t>(line.substr(0, tab));
        if (serial) {
            auto& kept = serials[std::string(line.substr(tab + 1))];
            kept = std::max(kept, *serial);
        }
    }
    return serials;
}

struct FetchedManifest {
    std::string object;
    std::string etag;
    bool kept = false;  // the kept copy, which the source says is unchanged
};

// The manifest as the source has it now: asked for with the kept copy's ETag when there is one.
std::expected<FetchedManifest, std::string> fetch_manifest(const storage::Client& client,
                                                           const ManifestSource& source,
                                                           std::optional<KeptManifest> kept) {
    ManifestReceiver receiver;
    storage::GetObjectOptions options;
    if (kept) {
        options.if_none_match = kept->etag;
    }
    const auto fetched = client.get_object(source.bucket, source.manifest_key, receiver, options);
    if (fetched) {
        return FetchedManifest{std::move(receiver.bytes()), receiver.etag()};
    }
    const bool service = fetched.error().kind == storage::Error::Kind::service;
    if (kept && service && fetched.error().http_status == 304) {
        return FetchedManifest{std::move(kept->object), std::move(kept->etag), true};
    }
    if (receiver.too_large()) {
        return std::unexpected(
            fmt::format(messages::kManifestUnsupported,
                        fmt::format(messages::kManifestTooLarge, release::kMaxManifestSize)));
    }
    if (service && fetched.error().http_status == 404) {
        return std::unexpected(fmt::format(messages::kManifestMissing, source.manifest_key));
    }
    return std::unexpected(fmt::format(messages::kListingFailed, fetched.error().description()));
}

bool ends_with_executable_name(std::string_view relative_path) {
    return std::ranges::any_of(kAppExecutableNames, [&](std::string_view name) {
        return relative_path.ends_with(name);
    });
}

std::string object_key(const ManifestSource& source, std::string_view object) {
    const std::size_t slash = source.manifest_key.rfind('/');
    return fmt::format("{}{}",
                       slash == std::string::npos ? std::string_view{}
                                                  : std::string_view(source.manifest_key)
                                                        .substr(0, slash + 1),
                       object);
}

int hex_value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

}  // namespace

std::optional<ManifestSource> origin_source(std::string_view release_url) {
    const std::size_t scheme_end = release_url.find("://");
    const std::string_view scheme =
        scheme_end == std::string_view::npos ? std::string_view{} : release_url.substr(0, scheme_end);
    if ((scheme != "https" && scheme != "http") ||
        release_url.find_first_of("?#") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t path_start = release_url.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos || path_start == scheme_end + 3) {
        return std::nullopt;
    }
    // The client encodes the key for the URL again: escapes are taken as what they stand for.
    std::string key;
    const std::string_view path = release_url.substr(path_start + 1);
    for (std::size_t at = 0; at < path.size(); ++at) {
        if (path[at] != '%') {
            key += path[at];
            continue;
        }
        const int high = at + 2 < path.size() ? hex_value(path[at + 1]) : -1;
        const int low = high >= 0 ? hex_value(path[at + 2]) : -1;
        if (low < 0) {
            return std::nullopt;
        }
        key += static_cast<char>(high * 16 + low);
        at += 2;
    }
    if (key.empty() || key.ends_with('/')) {
        return std::nullopt;
    }
    return ManifestSource{std::string(release_url.substr(0, path_start)), {}, std::move(key)};
}

std::expected<TrustedRelease, std::string> fetch_trusted_release(
    const storage::Client& client, const ManifestSource& source,
    std::span<const release::PublicKey> keys, std::uint64_t serial_floor,
    const std::optional<std::string>& state_folder, std::FILE* out) {
    const auto kept_path = kept_manifest_path(state_folder, source);
    auto fetched = fetch_manifest(client, source, read_kept_manifest(kept_path));
    if (!fetched) {
        return std::unexpected(fetched.error());
    }
    // A kept copy is checked as if it had just arrived: its folder may be written by others, and
    // it may have expired since. One that no longer opens is not the last word: the manifest is
    // then fetched whole.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now());
    auto opened = release::open_signed(fetched->object, keys, now);
    if (!opened && fetched->kept) {
        fetched = fetch_manifest(client, source, std::nullopt);
        if (!fetched) {
            return std::unexpected(fetched.error());
        }
        opened = release::open_signed(fetched->object, keys, now);
    }
    if (!opened) {
        return std::unexpected(refusal_text(opened.error()));
    }
    if (opened->manifest.serial < serial_floor) {
        return std::unexpected(
            fmt::format(messages::kManifestOlder, opened->manifest.serial, serial_floor));
    }
    if (!fetched->kept && kept_path && !fetched->etag.empty() &&
        fetched->etag.find('\n') == std::string::npos) {
        write_whole(*kept_path, fmt::format("{}\n{}", fetched->etag, fetched->object));
    }
    fmt::print(out, messages::kTraceManifest, opened->manifest.version, opened->manifest.serial,
               opened->key_id, opened->manifest.files.size());
    std::fflush(out);
    return TrustedRelease{std::move(opened->manifest), std::move(opened->key_id)};
}

std::expected<Selection, std::string> select_signed_files(const TrustedRelease& release,
                                                          const ManifestSource& source,
                                                          const LocalInventory& inventory,
                                                          const InstallRecord& record,
                                                          const std::string& install_folder) {
    Selection selection;
    std::unordered_map<std::string, std::string> taken;  // identity → path
    selection.release_files.reserve(release.manifest.files.size());
    for (const auto& file : release.manifest.files) {
        const auto relative = release_relative_path(file.path, "");
        if (!relative || *relative != file.path) {
            return std::unexpected(fmt::format(
                messages::kManifestUnsupported,
                fmt::format(messages::kManifestPathRefused, file.path)));
        }
        std::string identity = platform::path_identity(file.path);
        if (const auto [first, fresh] = taken.try_emplace(identity, file.path); !fresh) {
            return std::unexpected(fmt::format(
                messages::kManifestUnsupported,
                fmt::format(messages::kManifestSameFile, first->second, file.path)));
        }
        ReleaseEntry entry{object_key(source, file.object), static_cast<std::int64_t>(file.size),
                           {}, std::nullopt, file.sha256};
        const auto local = inventory.find(identity);
        const RecordedFile* recorded = record.find(identity);
        if (recorded != nullptr) {
            ++selection.recorded_release_files;
        }
        // An unchanged file keeps the hash its record line caches; any other is hashed.
        const bool up_to_date =
            local != inventory.end() && local->second.size == file.size &&
            ((recorded != nullptr && is_unchanged_since(*recorded, local->second) &&
              recorded->etag == version_tag(entry)) ||
             file_sha256(platform::join_path(install_folder, file.path), file.size) ==
                 file.sha256);
        if (ends_with_executable_name(file.path)) {
            selection.app_path = platform::join_path(install_folder, file.path);
        }
        SelectedFile selected{std::move(entry), file.path};
        if (!up_to_date) {
            selection.downloads.push_back(selected);
        }
        selection.release_files.push_back(std::move(selected));
    }
    return selection;
}

std::uint64_t installed_serial(const InstallRecord& record,
                               const std::optional<std::string>& state_folder,
                               const std::string& install_folder) {
    std::uint64_t serial = record.release_serial.value_or(0);
    if (state_folder) {
        const auto serials =
            read_serials(platform::join_path(*state_folder, std::string(kSerialsName)));
        if (const auto kept = serials.find(folder_name(install_folder)); kept != serials.end()) {
            serial = std::max(serial, kept->second);
        }
    }
    return serial;
}

void remember_serial(const std::optional<std::string>& state_folder,
                     const std::string& install_folder, std::uint64_t serial) {
    if (!state_folder) {
        return;
    }
    const std::string path = platform::join_path(*state_folder, std::string(kSerialsName));
    auto serials = read_serials(path);
    auto& kept = serials[folder_name(install_folder)];
    if (kept >= serial && kept != 0) {
        return;
    }
    kept = serial;
    std::string text;
    for (const auto& [folder, folder_serial] : serials) {
        if (folder.find('\n') == std::string::npos) {
            text += fmt::format("{}\t{}\n", folder_serial, folder);
        }
    }
    write_whole(path, text);
}

std::optional<std::string> file_sha256(const std::string& path, std::uint64_t size) {
    if (platform::file_size(path) != size) {
        return std::nullopt;
    }
    auto hasher = storage::crypto::Hasher::start(storage::crypto::HashAlgorithm::sha256);
    if (!hasher ||
        !platform::read_file_start(path, size, [&](std::string_view bytes) { hasher->update(bytes); })) {
        return std::nullopt;
    }
    auto digest = std::move(*hasher).finish();
    return digest ? std::optional(storage::crypto::to_hex(*digest)) : std::nullopt;
}

void LaunchGuard::allow(const std::string& path, const std::string& sha256, std::uint64_t size) {
    const std::lock_guard lock(mutex_);
    programs_.insert_or_assign(path, Program{sha256, size});
}

std::expected<void, std::string> LaunchGuard::check(const std::string& path) const {
    Program program;
    {
        const std::lock_guard lock(mutex_);
        const auto found = programs_.find(path);
        if (found == programs_.end()) {
            return std::unexpected(fmt::format(messages::kProgramNotVerified, path));
        }
        program = found->second;
    }
    if (file_sha256(path, program.size) != program.sha256) {
        return std::unexpected(fmt::format(messages::kProgramDiffersFromRelease, path));
    }
    return {};
}

}  // namespace vexlora::installer
