#include "installer/install_record.h"

#include <fmt/format.h>

#include <algorithm>

#include "installer/inventory.h"
#include "installer/messages.h"
#include "installer/work_files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace vexlora::installer {

namespace {

constexpr std::string_view kRecordName = ".vexlora-record";
constexpr std::string_view kRecordHeader = "vexlora install record 1";
// The last line of a signed release's record; no file line starts so (its size comes first).
constexpr std::string_view kReleaseSerialField = "release-serial\t";

// "size<TAB>given<TAB>last-modified<TAB>etag<TAB>path": the path last, as only it may hold any
// character but a tab or a line break.
std::optional<RecordedFile> parse_line(std::string_view line) {
    std::string_view fields[5];
    for (std::size_t index = 0; index < 4; ++index) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) {
            return std::nullopt;
        }
        fields[index] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    fields[4] = line;
    const auto size = platform::parse_decimal<std::uint64_t>(fields[0]);
    const auto given = platform::parse_decimal<std::int64_t>(fields[1]);
    if (!size || !given || fields[4].empty()) {
        return std::nullopt;
    }
    RecordedFile file{std::string(fields[4]), *size, std::string(fields[3]), std::nullopt,
                      platform::FileTime(std::chrono::nanoseconds(*given))};
    if (!fields[2].empty()) {
        const auto last_modified = platform::parse_decimal<std::int64_t>(fields[2]);
        if (!last_modified) {
            return std::nullopt;
        }
        file.last_modified = std::chrono::sys_time<std::chrono::milliseconds>(
            std::chrono::milliseconds(*last_modified));
    }
    return file;
}

}  // namespace

const RecordedFile* InstallRecord::find(const std::string& identity) const {
    const auto found = by_identity.find(identity);
    return found == by_identity.end() ? nullptr : &files[found->second];
}

std::uint64_t InstallRecord::total_size() const {
    std::uint64_t bytes = 0;
    for (const auto& file : files) {
        bytes += file.size;
    }
    return bytes;
}

void print_dropped_lines(std::FILE* err, const InstallRecord& record) {
    for (const auto& path : record.dropped_paths) {
        fmt::print(err, fmt::runtime(messages::kDroppedRecordLineWarning), platform::debug_quote(path));
    }
    std::fflush(err);
}

std::string install_record_path(const std::string& install_folder) {
    return platform::join_path(install_folder, std::string(kRecordName));
}

bool is_install_record(std::string_view relative_path) {
    return platform::path_identity(std::string(relative_path)) ==
           platform::path_identity(std::string(kRecordName));
}

std::string read_install_record_text(const std::string& install_folder) {
    // A link in the record's place is no record: it is never read through.
    const std::string path = install_record_path(install_folder);
    if (const auto status = platform::link_status(path);
        !status || status->kind != platform::EntryKind::file) {
        return {};
    }
    return platform::read_file(path).value_or("");
}

std::optional<InstallRecord> parse_install_record(std::string_view text) {
    const std::size_t header_end = text.find('\n');
    if (header_end == std::string_view::npos || text.substr(0, header_end) != kRecordHeader) {
        return std::nullopt;
    }
    text.remove_prefix(header_end + 1);
    InstallRecord record;
    const auto lines = static_cast<std::size_t>(std::ranges::count(text, '\n'));
    record.files.reserve(lines);
    record.by_identity.reserve(lines);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt;  // every line ends with a line break
        }
        const std::string_view line = text.substr(0, end);
        if (line.starts_with(kReleaseSerialField) && end + 1 == text.size()) {
            record.release_serial =
                platform::parse_decimal<std::uint64_t>(line.substr(kReleaseSerialField.size()));
            if (!record.release_serial) {
                return std::nullopt;
            }
            break;
        }
        auto file = parse_line(line);
        if (!file) {
            return std::nullopt;
        }
        text.remove_prefix(end + 1);
        if (!is_installable_path(file->path)) {
            record.dropped_paths.push_back(std::move(file->path));
            continue;
        }
        record.by_identity.insert_or_assign(platform::path_identity(file->path),
                                            record.files.size());
        record.files.push_back(std::move(*file));
    }
    return record;
}

InstallRecordText::InstallRecordText(std::string_view before) : before_(before) {
    append(fmt::format("{}\n", kRecordHeader));
}

void InstallRecordText::add(
    std::string_view path, std::uint64_t size, std::string_view etag,
    std::optional<std::chrono::sys_time<std::chrono::milliseconds>> last_modified,
    platform::FileTime given) {
    if (etag.find_first_of("\t\n") != std::string_view::npos) {
        return;
    }
    line_.clear();
    auto out = std::back_inserter(line_);
    fmt::format_to(out, "{}\t{}\t", size, given.time_since_epoch().count());
    if (last_modified) {
        fmt::format_to(out, "{}", last_modified->time_since_epoch().count());
    }
    fmt::format_to(out, "\t{}\t{}\n", etag, path);
    append(std::string_view(line_.data(), line_.size()));
    total_size_ += size;
}

void InstallRecordText::add(const RecordedFile& file) {
    add(file.path, file.size, file.etag, file.last_modified, file.given);
}

void InstallRecordText::add_release_serial(std::uint64_t serial) {
    append(fmt::format("{}{}\n", kReleaseSerialField, serial));
}

void InstallRecordText::append(std::string_view text) {
    if (!diverged_ && before_.substr(matched_).starts_with(text)) {
        matched_ += text.size();
        return;
    }
    if (!diverged_) {
        diverged_ = true;
        text_.assign(before_.substr(0, matched_));
    }
    text_ += text;
}

std::optional<std::string> InstallRecordText::changed_text() const {
    if (!diverged_) {
        if (matched_ == before_.size()) {
            return std::nullopt;
        }
        return std::string(before_.substr(0, matched_));
    }
    return text_;
}

std::string format_install_record(const std::vector<RecordedFile>& files) {
    InstallRecordText text;
    for (const auto& file : files) {
        text.add(file);
    }
    return text.changed_text().value_or("");
}

std::string pending_install_record_path(const std::string& install_folder) {
    return fmt::format("{}{}", install_record_path(install_folder), kWorkFileSuffix);
}

std::expected<void, platform::SystemError> write_pending_install_record(
    const std::string& install_folder, const std::string& text) {
    const std::string pending = pending_install_record_path(install_folder);
    // One left by an interrupted run may be hidden, which Windows will not open for writing anew.
    static_cast<void>(platform::remove_file(pending));
    auto file = platform::OutputFile::create(pending);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto written = file->write_all(text);
    if (written) {
        written = file->sync();
    }
    if (auto closed = std::move(*file).close(); written && !closed) {
        written = closed;
    }
    if (written) {
        written = platform::hide_file(pending);
    }
    if (!written) {
        static_cast<void>(platform::remove_file(pending));
    }
    return written;
}

std::expected<void, platform::SystemError> write_install_record(const std::string& install_folder,
                                                               const std::string& text) {
    auto written = write_pending_install_record(install_folder, text);
    if (written) {
        written = platform::replace_file(pending_install_record_path(install_folder),
                                         install_record_path(install_folder));
    }
    if (!written) {
        static_cast<void>(platform::remove_file(pending_install_record_path(install_folder)));
    }
    return written;
}

}  // namespace vexlora::installer
