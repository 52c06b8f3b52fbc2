#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace vexlora::platform {

// The program's log, installer.log in program_data_folder(): what each run wrote to the console
// (trace lines, warnings, failures), for a program started without one. It keeps only the last
// kKeptRuns runs, each beginning with a line that starts with kRunMarker. Where the platform
// keeps no program folder, or the log cannot be written, it takes every text and keeps none: a
// run never fails for its log.
class RunLog {
  public:
    static constexpr std::size_t kKeptRuns = 5;
    static constexpr std::string_view kRunMarker = "=== ";

    // A log that keeps nothing.
    RunLog() = default;
    // Opens the log for this run, whose arguments (program name first) open its section.
    explicit RunLog(const std::vector<std::string>& arguments);
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Every later text has each of `secrets` (the storage credentials) replaced by "***": the
    // log stays on the disk.
    void hide(std::vector<std::string> secrets);
    // Appends `text` as it is; safe from any thread.
    void write(std::string_view text);

    // The log's file, or nothing when none is kept.
    [[nodiscard]] const std::optional<std::string>& path() const { return path_; }

  private:
    std::mutex mutex_;
    std::optional<std::string> path_;
    std::optional<OutputFile> file_;
    std::vector<std::string> secrets_;
};

// `log` without all but its last `runs` runs; text before the first run's line is dropped too.
[[nodiscard]] std::string keep_last_runs(std::string_view log, std::size_t runs);

}  // namespace vexlora::platform
