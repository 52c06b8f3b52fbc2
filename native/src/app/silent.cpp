#include "app/silent.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "app/confirm.h"
#include "app/messages.h"
#include "app/page_progress.h"
#include "installer/installer.h"
#include "installer/uninstall.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "tasks/runtime.h"

namespace vexlora::app {

namespace {

// A one-line live view of the installation for a terminal: overall percent, files ended of all,
// the running files and the speed.
class TerminalProgress {
  public:
    void update(const installer::ProgressPayload& payload) {
        const auto now = std::chrono::steady_clock::now();
        percent_ = payload.percent;
        if (!payload.downloads) {
            message_ = payload.message;
            if (payload.files_to_download) {
                total_files_ = *payload.files_to_download;
            }
            draw(now, {}, true);
            return;
        }
        const bool overall_moved = percent_ != drawn_percent_;
        std::map<std::string, double> running;
        for (const auto& row : *payload.downloads) {
            running[row.file_name] = row.downloaded_mb;
        }
        for (const auto& [name, mb] : running) {
            received_mb_ += std::max(0.0, mb - last_mb_[name]);
        }
        for (const auto& [name, mb] : last_mb_) {
            if (!running.contains(name)) {
                ++ended_files_;
            }
        }
        last_mb_ = running;
        if (!started_) {
            started_ = now;
        }
        std::string names;
        for (const auto& [name, mb] : running) {
            names += (names.empty() ? "" : ", ") + name;
        }
        draw(now, names, overall_moved);
    }

    void finish() const { std::fputc('\n', stderr); }

    // Takes the line off the screen so that other output can be written in its place.
    void clear() const { std::fputs("\r\033[K", stderr); }
    void redraw() const {
        std::fputs(line_.c_str(), stderr);
        std::fflush(stderr);
    }

  private:
    // Redraws at most every 100 ms, but at once when the overall state moved.
    void draw(std::chrono::steady_clock::time_point now, const std::string& names, bool moved) {
        if (!moved && now - last_draw_ < std::chrono::milliseconds(100)) {
            return;
        }
        last_draw_ = now;
        drawn_percent_ = percent_;
        std::string line = fmt::format("[{:3}%] ", percent_);
        if (total_files_ > 0) {
            const double seconds =
                started_ ? std::chrono::duration<double>(now - *started_).count() : 0.0;
            line += fmt::format("{}/{} файлов · {:.1f} МБ/с", ended_files_, total_files_,
                                seconds > 0 ? received_mb_ / seconds : 0.0);
            if (!names.empty()) {
                line += " · " + names;
            }
        } else {
            line += message_;
        }
        constexpr std::size_t kWidth = 110;
        if (line.size() > kWidth) {
            line.resize(kWidth);
            // Never leave half of a multi-byte character at the cut.
            while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
                line.pop_back();
            }
            if (!line.empty() && static_cast<unsigned char>(line.back()) >= 0xC0) {
                line.pop_back();
            }
        }
        line_ = std::move(line);
        clear();
        redraw();
    }

    int percent_ = 0;
    int drawn_percent_ = -1;
    std::string line_;
    std::string message_;
    std::uint64_t total_files_ = 0;
    std::uint64_t ended_files_ = 0;
    double received_mb_ = 0.0;
    std::map<std::string, double> last_mb_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::chrono::steady_clock::time_point last_draw_{};
};

// Progress of a run without a window: each payload goes to the events file, as the page's JSON,
// and to the terminal display.
class ConsoleProgress final : public installer::ProgressSink {
  public:
    ConsoleProgress(std::optional<platform::OutputFile> events, bool terminal)
        : events_(std::move(events)) {
        if (terminal) {
            terminal_.emplace();
        }
    }

    void report(const installer::ProgressPayload& payload) override {
        std::lock_guard lock(mutex_);
        if (events_) {
            // A line the file cannot take is lost; the install goes on.
            static_cast<void>(events_->write_all(progress_json(payload) + '\n'));
        }
        if (terminal_) {
            terminal_->update(payload);
        }
    }

    // Writes console text to `target` with the live line taken away and put back afterwards.
    void write_above(std::FILE* target, std::string_view text) {
        std::lock_guard lock(mutex_);
        if (terminal_) {
            terminal_->clear();
        }
        std::fwrite(text.data(), 1, text.size(), target);
        std::fflush(target);
        if (terminal_ && text.ends_with('\n')) {
            terminal_->redraw();
        }
    }

    void end_display() {
        std::lock_guard lock(mutex_);
        if (terminal_) {
            terminal_->finish();
        }
    }

  private:
    std::mutex mutex_;
    std::optional<platform::OutputFile> events_;
    std::optional<TerminalProgress> terminal_;
};

// A line of the run's outcome, on the console and in the log.
void print_line(std::FILE* target, platform::RunLog& log, std::string_view line) {
    const std::string text = fmt::format("{}\n", line);
    fmt::print(target, "{}", text);
    log.write(text);
}

}  // namespace

int run_silent(const SilentOptions& options, platform::RunLog& log) {
    auto settings = installer::StorageSettings::from_environment();
    log.hide({settings.access_key_id, settings.secret_access_key});
    std::optional<platform::OutputFile> events;
    if (options.events_file) {
        auto opened = platform::OutputFile::append(*options.events_file);
        if (!opened) {
            print_line(stderr, log,
                       fmt::format("Не удалось открыть файл событий {}: {}", *options.events_file,
                                   opened.error().text()));
            return 1;
        }
        events.emplace(std::move(*opened));
    }
    const auto progress =
        std::make_shared<ConsoleProgress>(std::move(events), platform::is_terminal(stderr));
    std::expected<std::string, std::string> result;
    {
        // The installer's console lines, kept clear of the live line; all of them are out once
        // the streams are gone, before the result is printed.
        platform::CallbackStream out([&progress = *progress, &log](std::string_view text) {
            progress.write_above(stdout, text);
            log.write(text);
        });
        platform::CallbackStream err([&progress = *progress, &log](std::string_view text) {
            progress.write_above(stderr, text);
            log.write(text);
        });
        tasks::Runtime runtime;
        const installer::InstallServices services{progress, &runtime, std::move(settings),
                                                  out.get(), err.get(), options.register_app};
        auto task = runtime.spawn(
            [&] { return installer::install_application(services, options.install_path); });
        auto outcome = task.join();
        result = outcome ? std::move(*outcome) : std::unexpected(outcome.error().description());
    }
    progress->end_display();
    if (!result) {
        print_line(stderr, log, result.error());
        return 1;
    }
    print_line(stdout, log, *result);
    return 0;
}

int run_uninstall(const std::string& install_path, bool ask, platform::RunLog& log) {
    const installer::ConfirmUninstall confirm = [&]() -> std::expected<void, std::string> {
        if (!ask) {
            return {};
        }
        switch (ask_to_uninstall(install_path)) {
        case Answer::yes:
            return {};
        case Answer::no:
            return std::unexpected(std::string(messages::kUninstallDeclined));
        case Answer::cannot_ask:
            break;
        }
        return std::unexpected(std::string(messages::kCannotAskToUninstall));
    };
    std::expected<installer::UninstallOutcome, std::string> outcome;
    {
        platform::CallbackStream err([&log](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
            log.write(text);
        });
        outcome = installer::uninstall_application(install_path, confirm, err.get());
    }
    if (!outcome) {
        print_line(stderr, log, outcome.error());
        return 1;
    }
    print_line(stdout, log, installer::uninstall_result(*outcome));
    return 0;
}

}  // namespace vexlora::app
