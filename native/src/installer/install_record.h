#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/file_system.h"
#include "platform/system_error.h"

// The install record: the files the installer put into an install folder, as it left them, so
// that a later run knows which files are its own and unchanged since (docs/install-record.md).
namespace vexlora::installer {

struct RecordedFile {
    std::string path;  // relative to the install folder, parts separated by "/"
    std::uint64_t size = 0;
    std::string etag;  // of the object installed; empty when the listing gave none
    std::optional<std::chrono::sys_time<std::chrono::milliseconds>> last_modified;
    platform::FileTime given{};  // the file's modification time as the installer left it
};

struct InstallRecord {
    std::vector<RecordedFile> files;
    // The serial of the signed release installed last (a build with release keys).
    std::optional<std::uint64_t> release_serial;
    // platform::path_identity of a path → its file
    std::unordered_map<std::string, std::size_t> by_identity;
    // The paths of lines left out because the installer may not act on them (one leaving the
    // folder, say): their files count as the user's.
    std::vector<std::string> dropped_paths;

    [[nodiscard]] const RecordedFile* find(const std::string& identity) const;
    // The bytes of all recorded files together.
    [[nodiscard]] std::uint64_t total_size() const;
};

// The record's path: at the top of the install folder, under a name that release keys never take
// (release_relative_path passes it over).
[[nodiscard]] std::string install_record_path(const std::string& install_folder);

// Whether a relative path (in the inventory's form) names the install record.
[[nodiscard]] bool is_install_record(std::string_view relative_path);

// The text of the record; empty when there is none or it cannot be read.
[[nodiscard]] std::string read_install_record_text(const std::string& install_folder);

// Nothing for a text that is not a record of this format: a run then goes without one. A line
// whose path is not an installable one (is_installable_path) is dropped, the others kept.
[[nodiscard]] std::optional<InstallRecord> parse_install_record(std::string_view text);

// Warns on `err` of each line of the record that was dropped, naming its path.
void print_dropped_lines(std::FILE* err, const InstallRecord& record);

// A record's text, built a file at a time without a list of the files first. Given the text of
// the record as it was, it holds a copy only from the first line that differs: a run over a large
// release that changed nothing compares the record line by line and writes nothing.
class InstallRecordText {
public:
    explicit InstallRecordText(std::string_view before = {});

    // A file whose ETag the format cannot hold (a tab or a line break in it) is left out: a file
    // not in the record is never removed.
    void add(std::string_view path, std::uint64_t size, std::string_view etag,
             std::optional<std::chrono::sys_time<std::chrono::milliseconds>> last_modified,
             platform::FileTime given);
    void add(const RecordedFile& file);
    // Ends the text with the serial of the signed release installed.
    void add_release_serial(std::uint64_t serial);

    // The whole text; nothing when it is the text given at the start.
    [[nodiscard]] std::optional<std::string> changed_text() const;
    // The bytes of the files in the text together.
    [[nodiscard]] std::uint64_t total_size() const { return total_size_; }

private:
    void append(std::string_view text);

    std::string_view before_;
    std::size_t matched_ = 0;  // the length of the start of `before_` that the text repeats
    bool diverged_ = false;    // once set, the text is in `text_`
    std::string text_;
    fmt::memory_buffer line_;
    std::uint64_t total_size_ = 0;
};

// The record's text for these files (see InstallRecordText::add for the files left out).
[[nodiscard]] std::string format_install_record(const std::vector<RecordedFile>& files);

// Replaces the record with `text` in one step (a work file first, then a rename), hidden where
// the file system hides files.
[[nodiscard]] std::expected<void, platform::SystemError> write_install_record(
    const std::string& install_folder, const std::string& text);

// The work file a new record is written to before it replaces the record.
[[nodiscard]] std::string pending_install_record_path(const std::string& install_folder);

// Writes `text` to the pending record, hidden and through to the disk, for a commit to put in
// place as its last step.
[[nodiscard]] std::expected<void, platform::SystemError> write_pending_install_record(
    const std::string& install_folder, const std::string& text);

}  // namespace vexlora::installer
