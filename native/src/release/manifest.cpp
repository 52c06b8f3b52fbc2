#include "release/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "release/ecdsa.h"
#include "release/messages.h"
#include "storage/crypto.h"

namespace vexlora::release {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSignatureTag = "vexlora-signature";
constexpr std::string_view kAlgorithm = "ecdsa-p256-sha256";
constexpr std::size_t kKeyIdDigits = 16;
constexpr std::size_t kMaxVersionLength = 128;

// DER SubjectPublicKeyInfo of a P-256 key up to its point: SEQUENCE { SEQUENCE { id-ecPublicKey,
// prime256v1 }, BIT STRING of 66 bytes }. Every such key starts with exactly these bytes.
constexpr std::string_view kP256KeyInfoPrefix{
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
    "\x03\x42\x00",
    26};
constexpr std::size_t kPointSize = 65;

std::string key_id(std::string_view key_info) {
    return storage::crypto::to_hex(storage::crypto::sha256(key_info)).substr(0, kKeyIdDigits);
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool has_control_character(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
    });
}

// A relative path with "/" between non-empty parts, none "." or "..".
bool is_relative_path(std::string_view path) {
    if (path.empty() || path.find('\\') != std::string_view::npos || has_control_character(path)) {
        return false;
    }
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// An object's name is appended to the manifest's folder as it is, in a key and in a URL: only
// characters that mean the same in both.
bool is_object_name(std::string_view name) {
    return is_relative_path(name) && std::ranges::all_of(name, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' ||
                      c == '/';
           });
}

template <typename T>
std::expected<T, std::string> member(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        return std::unexpected(fmt::format(messages::kMissingField, name));
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (found->is_string()) {
            return found->template get<std::string>();
        }
    } else {
        if (found->is_number_unsigned()) {
            return found->template get<T>();
        }
    }
    return std::unexpected(fmt::format(messages::kWrongFieldType, name));
}

std::expected<std::chrono::sys_seconds, std::string> time_member(const Json& object,
                                                                 const char* name) {
    auto text = member<std::string>(object, name);
    if (!text) {
        return std::unexpected(text.error());
    }
    const auto time = parse_time(*text);
    if (!time) {
        return std::unexpected(fmt::format(messages::kBadTime, name, *text));
    }
    return *time;
}

std::expected<BlockHashes, std::string> parse_blocks(const Json& object, const std::string& path,
                                                    std::uint64_t file_size) {
    const auto bad = std::unexpected(fmt::format(messages::kBadBlocks, path));
    if (!object.is_object()) {
        return bad;
    }
    const auto block_size = member<std::uint64_t>(object, "size");
    const auto hashes = object.find("sha256");
    if (!block_size || *block_size == 0 || hashes == object.end() || !hashes->is_array()) {
        return bad;
    }
    BlockHashes blocks{*block_size, {}};
    for (const auto& hash : *hashes) {
        if (!hash.is_string() || !is_sha256_hex(hash.get_ref<const std::string&>())) {
            return bad;
        }
        blocks.sha256.push_back(hash.get<std::string>());
    }
    const std::uint64_t expected = file_size / *block_size + (file_size % *block_size != 0);
    if (blocks.sha256.size() != expected) {
        return std::unexpected(
            fmt::format(messages::kBlockCount, path, blocks.sha256.size(), expected));
    }
    return blocks;
}

std::expected<ManifestFile, std::string> parse_file(const Json& object) {
    if (!object.is_object()) {
        return std::unexpected(messages::kFileNotObject);
    }
    auto path = member<std::string>(object, "path");
    auto size = member<std::uint64_t>(object, "size");
    auto sha256 = member<std::string>(object, "sha256");
    if (!path || !size || !sha256) {
        return std::unexpected(!path ? path.error() : !size ? size.error() : sha256.error());
    }
    if (!is_relative_path(*path)) {
        return std::unexpected(fmt::format(messages::kBadPath, Json(*path).dump()));
    }
    if (!is_sha256_hex(*sha256)) {
        return std::unexpected(fmt::format(messages::kBadSha256, *path));
    }
    ManifestFile file{*path, *size, *sha256, content_object_name(*sha256)};
    if (object.contains("object")) {
        auto object_name = member<std::string>(object, "object");
        if (!object_name || !is_object_name(*object_name)) {
            return std::unexpected(fmt::format(messages::kBadObjectName, *path));
        }
        file.object = *object_name;
    }
    if (const auto blocks = object.find("blocks"); blocks != object.end()) {
        auto parsed = parse_blocks(*blocks, file.path, file.size);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        file.blocks = std::move(*parsed);
    }
    return file;
}

Json file_json(const ManifestFile& file) {
    Json json = {{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}};
    if (file.object != content_object_name(file.sha256)) {
        json["object"] = file.object;
    }
    if (file.blocks) {
        json["blocks"] = {{"size", file.blocks->block_size}, {"sha256", file.blocks->sha256}};
    }
    return json;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start <= line.size();) {
        const std::size_t end = std::min(line.find(' ', start), line.size());
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

}  // namespace

std::string content_object_name(std::string_view sha256_hex) {
    return fmt::format("objects/sha256/{}", sha256_hex);
}

std::string serialize(const Manifest& manifest) {
    // One file a line, so that two releases' manifests compare line by line.
    Json head = {{"format", manifest.format},
                 {"version", manifest.version},
                 {"serial", manifest.serial},
                 {"created", format_time(manifest.created)},
                 {"expires", format_time(manifest.expires)}};
    std::string body = head.dump();
    body.pop_back();
    body += ",\"files\":[";
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        body += i == 0 ? "\n" : ",\n";
        body += file_json(manifest.files[i]).dump();
    }
    body += "\n]}\n";
    return body;
}

std::expected<Manifest, std::string> parse(std::string_view body) {
    const Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::unexpected(messages::kNotJson);
    }
    auto format = member<std::uint32_t>(json, "format");
    if (!format) {
        return std::unexpected(format.error());
    }
    if (*format != kManifestFormat) {
        return std::unexpected(fmt::format(messages::kUnknownFormat, *format, kManifestFormat));
    }
    auto version = member<std::string>(json, "version");
    auto serial = member<std::uint64_t>(json, "serial");
    auto created = time_member(json, "created");
    auto expires = time_member(json, "expires");
    if (!version || !serial || !created || !expires) {
        return std::unexpected(!version   ? version.error()
                               : !serial  ? serial.error()
                               : !created ? created.error()
                                          : expires.error());
    }
    if (version->empty() || version->size() > kMaxVersionLength ||
        has_control_character(*version)) {
        return std::unexpected(messages::kBadVersion);
    }
    if (*expires < *created) {
        return std::unexpected(messages::kExpiresBeforeCreated);
    }
    Manifest manifest{*format, *version, *serial, *created, *expires, {}};
    const auto files = json.find("files");
    if (files == json.end() || !files->is_array()) {
        return std::unexpected(messages::kNoFiles);
    }
    std::unordered_set<std::string> paths;
    for (const auto& entry : *files) {
        auto file = parse_file(entry);
        if (!file) {
            return std::unexpected(file.error());
        }
        if (!paths.insert(file->path).second) {
            return std::unexpected(fmt::format(messages::kPathTwice, file->path));
        }
        manifest.files.push_back(std::move(*file));
    }
    return manifest;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    const auto key_info = storage::crypto::from_base64(text);
    if (!key_info) {
        return std::unexpected(fmt::format(messages::kKeyNotBase64, text));
    }
    if (key_info->size() != kP256KeyInfoPrefix.size() + kPointSize ||
        !key_info->starts_with(kP256KeyInfoPrefix)) {
        return std::unexpected(fmt::format(messages::kKeyNotP256, text));
    }
    PublicKey key{key_info->substr(kP256KeyInfoPrefix.size()), key_id(*key_info)};
    if (!ecdsa::valid_point(key.point)) {
        return std::unexpected(fmt::format(messages::kKeyOffCurve, text));
    }
    return key;
}

std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view text) {
    std::vector<PublicKey> keys;
    constexpr std::string_view kSeparators = ";, \t\r\n";
    for (std::size_t start = text.find_first_not_of(kSeparators); start != std::string_view::npos;
         start = text.find_first_not_of(kSeparators, start)) {
        const std::size_t end = std::min(text.find_first_of(kSeparators, start), text.size());
        auto key = parse_public_key(text.substr(start, end - start));
        if (!key) {
            return std::unexpected(key.error());
        }
        keys.push_back(std::move(*key));
        start = end;
    }
    if (keys.empty()) {
        return std::unexpected(messages::kNoKeys);
    }
    return keys;
}

std::string public_key_text(std::string_view point) {
    return storage::crypto::to_base64(std::string(kP256KeyInfoPrefix) + std::string(point));
}

std::expected<OpenedManifest, ManifestRefusal> open_signed(std::string_view object,
                                                           std::span<const PublicKey> keys,
                                                           std::chrono::sys_seconds now) {
    if (object.size() > kMaxManifestSize) {
        return std::unexpected(ManifestRefusal{
            Refusal::unsupported, fmt::format(messages::kTooLarge, kMaxManifestSize)});
    }
    const std::size_t line_end = object.find('\n');
    const auto fields = split_fields(object.substr(0, line_end));
    if (line_end == std::string_view::npos || fields.size() != 4 || fields[0] != kSignatureTag) {
        return std::unexpected(ManifestRefusal{Refusal::bad_signature, messages::kNoSignatureLine});
    }
    if (fields[1] != kAlgorithm) {
        return std::unexpected(ManifestRefusal{
            Refusal::bad_signature, fmt::format(messages::kUnknownAlgorithm, fields[1])});
    }
    const auto key = std::ranges::find(keys, fields[2], &PublicKey::id);
    if (key == keys.end()) {
        return std::unexpected(ManifestRefusal{Refusal::unknown_key, std::string(fields[2])});
    }
    const std::string_view body = object.substr(line_end + 1);
    const auto signature = storage::crypto::from_base64(fields[3]);
    if (!signature || !ecdsa::verify(key->point, body, *signature)) {
        return std::unexpected(ManifestRefusal{Refusal::bad_signature, key->id});
    }
    auto manifest = parse(body);
    if (!manifest) {
        return std::unexpected(ManifestRefusal{Refusal::unsupported, manifest.error()});
    }
    if (now > manifest->expires + kClockSkew) {
        return std::unexpected(
            ManifestRefusal{Refusal::expired, format_time(manifest->expires)});
    }
    return OpenedManifest{std::move(*manifest), key->id};
}

std::string signed_object(std::string_view key_id, std::string_view raw_signature,
                          std::string_view body) {
    return fmt::format("{} {} {} {}\n{}", kSignatureTag, kAlgorithm, key_id,
                       storage::crypto::to_base64(raw_signature), body);
}

std::string format_time(std::chrono::sys_seconds time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::optional<std::chrono::sys_seconds> parse_time(std::string_view text) {
    // Exactly "YYYY-MM-DDTHH:MM:SSZ": one spelling for each time.
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) {
            return std::nullopt;
        }
    }
    const auto number = [text](std::size_t at, std::size_t digits) {
        int value = 0;
        std::from_chars(text.data() + at, text.data() + at + digits, value);
        return value;
    };
    const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                           std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                           std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    const int hours = number(11, 2);
    const int minutes = number(14, 2);
    const int seconds = number(17, 2);
    if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(hours) +
           std::chrono::minutes(minutes) + std::chrono::seconds(seconds);
}

}  // namespace vexlora::release
