#include "platform/run_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "platform/paths.h"
#include "platform/program_data.h"

namespace vexlora::platform {

std::string keep_last_runs(std::string_view log, std::size_t runs) {
    // A run's line starts the log or follows a line feed; walk back over them from the end.
    std::size_t kept_from = std::string_view::npos;
    std::size_t search_end = log.size();
    std::size_t found = 0;
    while (found < runs && search_end > 0) {
        const std::size_t at = log.rfind(RunLog::kRunMarker, search_end - 1);
        if (at == std::string_view::npos) {
            break;
        }
        if (at == 0 || log[at - 1] == '\n') {
            ++found;
            kept_from = at;
        }
        search_end = at;
    }
    return kept_from == std::string_view::npos ? std::string() : std::string(log.substr(kept_from));
}

RunLog::RunLog(const std::vector<std::string>& arguments) {
    const auto folder = program_data_folder();
    if (!folder || !create_folders(*folder)) {
        return;
    }
    std::string path = join_path(*folder, "installer.log");
    // A log that cannot be read (the first run) starts empty.
    const std::string earlier = read_file(path).value_or("");
    auto file = OutputFile::create(path);
    if (!file) {
        return;
    }
    std::string heading =
        fmt::format("{}{:%Y-%m-%d %H:%M:%S} UTC", kRunMarker,
                    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    for (const auto& argument : arguments) {
        heading += ' ' + argument;
    }
    if (!file->write_all(keep_last_runs(earlier, kKeptRuns - 1) + heading + '\n')) {
        return;
    }
    path_ = std::move(path);
    file_.emplace(std::move(*file));
}

void RunLog::hide(std::vector<std::string> secrets) {
    std::lock_guard lock(mutex_);
    std::erase(secrets, std::string());
    secrets_ = std::move(secrets);
}

void RunLog::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!file_) {
        return;
    }
    std::string kept(text);
    for (const auto& secret : secrets_) {
        for (auto at = kept.find(secret); at != std::string::npos; at = kept.find(secret, at + 3)) {
            kept.replace(at, secret.size(), "***");
        }
    }
    // A line the log cannot take is lost; the run goes on.
    static_cast<void>(file_->write_all(kept));
}

}  // namespace vexlora::platform
