// Measures the shell under load and at start-up. Needs a display (run under xvfb-run).
//   shell_bench events [THREADS] [TOTAL]  THREADS emitters send TOTAL events as fast as they can;
//                                         prints the longest main-loop stall and the delivery time.
//   shell_bench startup [RUNS]            time from process start to the first painted frame, for
//                                         the shell and for a bare WebKitGTK window, same page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/context_thread.h"
#include "shell/shell.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vexlora;

constexpr const char* page = "shell_bench_page.html";

double ms(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::_Exit(1);
}

shell::Context bench_context(std::string url) {
    auto context = app::build_context_on_thread();
    if (!context) {
        fail(context.error());
    }
    context->windows.front().url = std::move(url);
    context->page_files = {{fmt::format("/{}", page), fmt::format("/vexlora/bench/{}", page)}};
    return std::move(*context);
}

// Gaps between ticks of a 1 ms timer on the main loop while the run lasts: the largest, and when
// the long ones happened.
struct StallMeter {
    static constexpr auto long_gap = std::chrono::milliseconds(10);
    Clock::time_point started = Clock::now();
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    std::vector<std::pair<Clock::duration, Clock::duration>> long_gaps;  // (end, length)
    void start() {
        started = last = Clock::now();
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 1,
            +[](gpointer data) -> gboolean {
                auto* meter = static_cast<StallMeter*>(data);
                const auto now = Clock::now();
                meter->longest = std::max(meter->longest, now - meter->last);
                if (now - meter->last > long_gap) {
                    meter->long_gaps.emplace_back(now - meter->started, now - meter->last);
                }
                meter->last = now;
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
    }
};

int run_events(int threads, int total) {
    StallMeter stalls;
    Clock::time_point started;
    std::atomic<Clock::time_point> emitted{};
    std::vector<std::thread> emitters;
    std::atomic<int> refused = 0;
    shell::Builder builder;
    builder.invoke_handler([&](shell::Invocation& call) {
        if (call.command == "ready") {
            auto app = call.window.app_handle();
            stalls.start();
            started = Clock::now();
            for (int t = 0; t < threads; ++t) {
                const int count = total / threads + (t < total % threads ? 1 : 0);
                emitters.emplace_back([app, t, count, &refused, &emitted] {
                    for (int n = 0; n < count; ++n) {
                        const std::string payload = fmt::format(
                            R"({{"t":{},"n":{},"message":"Загрузка файлов...","percent":42.5}})", t,
                            n);
                        if (!app->emit("bench-event", payload)) {
                            ++refused;
                        }
                    }
                    emitted.store(Clock::now());
                });
            }
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "done") {
            const auto elapsed = Clock::now() - started;
            for (auto& emitter : emitters) {
                emitter.join();
            }
            const int received = call.args.value("received", 0);
            fmt::print("events sent: {} by {} threads (refused by the shell: {})\n", total, threads,
                       refused.load());
            fmt::print("events received by the page: {} ({} lost), per-thread order kept: {}\n",
                       received, total - received, call.args.value("ordered", false));
            fmt::print("time until the page had all events: {:.1f} ms\n", ms(elapsed));
            fmt::print("longest main-loop stall: {:.1f} ms\n", ms(stalls.longest));
            fmt::print("emitters done after: {:.1f} ms\n", ms(emitted.load() - started));
            for (const auto& [end, length] : stalls.long_gaps) {
                fmt::print("  stall of {:.1f} ms ending at {:.1f} ms\n", ms(length), ms(end));
            }
            call.responder.resolve(nullptr);
            call.window.app_handle()->request_exit(received == total ? 0 : 1);
            return true;
        }
        return call.command == "painted" && (call.responder.resolve(nullptr), true);
    });
    g_timeout_add_seconds(
        120,
        +[](gpointer) -> gboolean {
            fail("timed out: events lost");
            return G_SOURCE_REMOVE;
        },
        nullptr);
    fail(std::move(builder)
             .run(bench_context(fmt::format("{}?total={}#events", page, total)), false)
             .reason);
    return 1;
}

// Child modes of the start-up benchmark: print nothing, exit 0 at the first painted frame.
[[noreturn]] void painted() {
    std::_Exit(0);
}

int run_shell_window() {
    shell::Builder builder;
    builder.invoke_handler([](shell::Invocation& call) {
        if (call.command == "painted") {
            painted();
        }
        return false;
    });
    fail(std::move(builder).run(bench_context(page), false).reason);
    return 1;
}

int run_bare_window() {
    gtk_init(nullptr, nullptr);
    GBytes* html = g_resources_lookup_data(fmt::format("/vexlora/bench/{}", page).c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "painted");
    g_signal_connect(content, "script-message-received::painted", G_CALLBACK(+[] { painted(); }),
                     nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 920);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(html, &size));
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), std::string(data, size).c_str(), "file:///");
    gtk_main();
    return 1;
}

double time_child(const char* self, const char* mode) {
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execl(self, self, mode, nullptr);
        std::_Exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(fmt::format("{} run failed", mode));
    }
    return ms(Clock::now() - start);
}

int run_startup(const char* self, int runs) {
    std::vector<double> shell_times;
    std::vector<double> bare_times;
    time_child(self, "bare-window");  // warms the file cache for both
    for (int run = 0; run < runs; ++run) {
        shell_times.push_back(time_child(self, "shell-window"));
        bare_times.push_back(time_child(self, "bare-window"));
    }
    const auto median = [](std::vector<double> times) {
        std::ranges::sort(times);
        return times[times.size() / 2];
    };
    const double shell = median(shell_times);
    const double bare = median(bare_times);
    fmt::print(
        "start to first paint, median of {} runs: shell {:.0f} ms, bare WebKitGTK {:.0f} ms, "
        "ratio {:.2f}\n",
        runs, shell, bare, shell / bare);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "events";
    if (mode == "events") {
        return run_events(argc > 2 ? std::atoi(argv[2]) : 4, argc > 3 ? std::atoi(argv[3]) : 20000);
    }
    if (mode == "startup") {
        return run_startup(argv[0], argc > 2 ? std::atoi(argv[2]) : 7);
    }
    if (mode == "shell-window") {
        return run_shell_window();
    }
    if (mode == "bare-window") {
        return run_bare_window();
    }
    fail("usage: shell_bench events [THREADS] [TOTAL] | startup [RUNS]");
}
