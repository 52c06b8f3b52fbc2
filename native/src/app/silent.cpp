#include "app/silent.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "app/page_progress.h"
#include "installer/installer.h"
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
    ConsoleProgress(std::FILE* events, bool terminal) : events_(events) {
        if (terminal) {
            terminal_.emplace();
        }
    }

    void report(const installer::ProgressPayload& payload) override {
        std::lock_guard lock(mutex_);
        if (events_ != nullptr) {
            const std::string json = progress_json(payload);
            std::fwrite(json.data(), 1, json.size(), events_);
            std::fputc('\n', events_);
            std::fflush(events_);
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
    std::FILE* events_;
    std::optional<TerminalProgress> terminal_;
};

// A FILE* for the installer's console lines that keeps them clear of the live line.
class ConsoleStream {
  public:
    ConsoleStream(ConsoleProgress& progress, std::FILE* target)
        : progress_(progress), target_(target) {
        cookie_io_functions_t functions{};
        functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
            auto& self = *static_cast<ConsoleStream*>(cookie);
            self.progress_.write_above(self.target_, std::string_view(data, size));
            return static_cast<ssize_t>(size);
        };
        stream_ = fopencookie(this, "w", functions);
        // Line buffered, so that each console line reaches the screen whole and at once.
        std::setvbuf(stream_, nullptr, _IOLBF, 0);
    }
    ~ConsoleStream() { std::fclose(stream_); }
    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;

    [[nodiscard]] std::FILE* get() const { return stream_; }

  private:
    ConsoleProgress& progress_;
    std::FILE* target_;
    std::FILE* stream_;
};

}  // namespace

int run_silent(const SilentOptions& options) {
    std::FILE* events = nullptr;
    if (options.events_file) {
        events = std::fopen(options.events_file->c_str(), "a");
        if (events == nullptr) {
            fmt::print(stderr, "Не удалось открыть файл событий {}: {}\n", *options.events_file,
                       std::strerror(errno));
            return 1;
        }
    }
    const auto progress = std::make_shared<ConsoleProgress>(events, isatty(STDERR_FILENO) == 1);
    ConsoleStream out(*progress, stdout);
    ConsoleStream err(*progress, stderr);
    std::expected<std::string, std::string> result;
    {
        tasks::Runtime runtime;
        const installer::InstallServices services{progress, &runtime,
                                                  installer::StorageSettings::from_environment(),
                                                  out.get(), err.get()};
        auto task = runtime.spawn(
            [&] { return installer::install_application(services, options.install_path); });
        auto outcome = task.join();
        result = outcome ? std::move(*outcome) : std::unexpected(outcome.error().description());
    }
    progress->end_display();
    if (events != nullptr) {
        std::fclose(events);
    }
    if (!result) {
        fmt::print(stderr, "{}\n", result.error());
        return 1;
    }
    fmt::print(stdout, "{}\n", *result);
    return 0;
}

}  // namespace vexlora::app
