#include "app/installer_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "recording_app.h"
#include "tasks/runtime.h"

namespace vexlora::app {
namespace {

using testing::RecordingApp;

struct Answer {
    std::promise<shell::CallResult> promise;
    std::future<shell::CallResult> future = promise.get_future();
};

// A call whose answer lands in `answer`.
shell::Invocation make_call(std::string command, nlohmann::json args,
                            std::shared_ptr<shell::AppHandle> app, Answer& answer) {
    return shell::Invocation{std::move(command), std::move(args),
                             shell::WindowContext("main", std::move(app)),
                             shell::Responder([&answer](shell::CallResult result) {
                                 answer.promise.set_value(std::move(result));
                             })};
}

class RouteCommandTest : public ::testing::Test {
  protected:
    RouteCommandTest() {
        commands.install = [this](
                               std::shared_ptr<shell::AppHandle> handle,
                               const std::string& path) -> std::expected<std::string, std::string> {
            std::lock_guard lock(mutex);
            install_paths.push_back(path);
            install_threads.push_back(std::this_thread::get_id());
            EXPECT_NE(handle, nullptr);
            if (path == "/denied") {
                return std::unexpected("Не удалось создать папку: Permission denied (os error 13)");
            }
            return "Приложение успешно установлено!|3|" + path + "/Vexlora.exe";
        };
        commands.launch = [this](std::string_view path) -> std::expected<void, std::string> {
            launched.emplace_back(path);
            if (path == "/missing") {
                return std::unexpected(
                    "Не удалось запустить приложение: No such file (os error 2)");
            }
            return {};
        };
        commands.close = [this](shell::AppHandle& handle) { handle.request_exit(0); };
        commands.spawn = [this](std::function<void()> task) {
            (void)runtime.spawn([task = std::move(task)] {
                task();
                return 0;
            });
        };
    }

    shell::CallResult route(std::string command, nlohmann::json args,
                            std::shared_ptr<shell::AppHandle> handle) {
        Answer answer;
        auto call = make_call(std::move(command), std::move(args), std::move(handle), answer);
        EXPECT_TRUE(route_command(commands, call));
        return answer.future.get();
    }

    shell::CallResult route(std::string command, nlohmann::json args) {
        return route(std::move(command), std::move(args), app);
    }

    tasks::Runtime runtime{2};
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    Commands commands;
    std::mutex mutex;
    std::vector<std::string> install_paths;
    std::vector<std::thread::id> install_threads;
    std::vector<std::string> launched;
};

TEST_F(RouteCommandTest, UnknownNamesAreLeftToTheShellUnanswered) {
    for (const char* name : {"Install_Application", "install_application ", "CLOSE_INSTALLER",
                             "launch", "plugin:dialog|open", ""}) {
        std::atomic<int> answers = 0;
        shell::Invocation call{name, nlohmann::json::object(), shell::WindowContext("main", app),
                               shell::Responder([&](shell::CallResult) { ++answers; })};
        EXPECT_FALSE(route_command(commands, call)) << name;
        EXPECT_EQ(answers, 0) << name;
        call.responder.reject("shell");  // the responder is still usable by the shell
        EXPECT_EQ(answers, 1) << name;
    }
    EXPECT_TRUE(install_paths.empty());
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(app->exit_requests().empty());
}

TEST_F(RouteCommandTest, ArgumentErrorsRejectBeforeTheBodyRuns) {
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string error;
    };
    const Case cases[] = {
        {"launch_application", nlohmann::json::object(),
         "invalid args `appPath` for command `launch_application`: command launch_application "
         "missing required key appPath"},
        {"launch_application",
         {{"apppath", "/x"}},
         "invalid args `appPath` for command `launch_application`: command launch_application "
         "missing required key appPath"},
        {"launch_application",
         {{"appPath", nullptr}},
         "invalid args `appPath` for command `launch_application`: type must be string, but is "
         "null"},
        {"install_application",
         {{"installPath", 42}},
         "invalid args `installPath` for command `install_application`: type must be string, but "
         "is number"},
        {"install_application",
         {{"installPath", {"/a"}}},
         "invalid args `installPath` for command `install_application`: type must be string, but "
         "is array"},
        {"install_application", nlohmann::json::array(),
         "invalid args `installPath` for command `install_application`: command "
         "install_application missing required key installPath"},
    };
    for (const auto& c : cases) {
        const auto result = route(c.command, c.args);
        ASSERT_FALSE(result.has_value()) << c.args;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(install_paths.empty());
    EXPECT_TRUE(launched.empty());
}

TEST_F(RouteCommandTest, CommandsAnswerWithTheirValueOrTheirErrorUnchanged) {
    EXPECT_EQ(route("launch_application", {{"appPath", "  /opt/Vexlora/Vexlora.exe "}}),
              shell::CallResult(nullptr));
    EXPECT_EQ(route("launch_application", {{"appPath", "/missing"}}),
              shell::CallResult(
                  std::unexpected("Не удалось запустить приложение: No such file (os error 2)")));
    EXPECT_EQ(launched, (std::vector<std::string>{"  /opt/Vexlora/Vexlora.exe ", "/missing"}));

    EXPECT_EQ(route("install_application", {{"installPath", " /opt/v "}}),
              shell::CallResult("Приложение успешно установлено!|3| /opt/v /Vexlora.exe"));
    EXPECT_EQ(route("install_application", {{"installPath", "/denied"}}),
              shell::CallResult(
                  std::unexpected("Не удалось создать папку: Permission denied (os error 13)")));
}

TEST_F(RouteCommandTest, InstallRunsOnTheRuntimeAndTwoRunSideBySide) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running = 0;
    commands.install = [&](std::shared_ptr<shell::AppHandle>,
                           const std::string& path) -> std::expected<std::string, std::string> {
        ++running;
        released.wait();
        std::lock_guard lock(mutex);
        install_threads.push_back(std::this_thread::get_id());
        return path;
    };
    Answer first;
    Answer second;
    auto call_one = make_call("install_application", {{"installPath", "/a"}}, app, first);
    auto call_two = make_call("install_application", {{"installPath", "/b"}}, app, second);
    // Both calls return at once, while their installations are still running.
    ASSERT_TRUE(route_command(commands, call_one));
    ASSERT_TRUE(route_command(commands, call_two));
    while (running < 2) {
        std::this_thread::yield();
    }
    release.set_value();
    EXPECT_EQ(first.future.get(), shell::CallResult("/a"));
    EXPECT_EQ(second.future.get(), shell::CallResult("/b"));
    for (const auto id : install_threads) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

// A page loaded again while an installation runs asks for it, shows its last progress and joins
// it: the joining call does not start a second installation and gets the first one's answer, as
// does a later status.
TEST_F(RouteCommandTest, APageLoadedAgainLearnsOfTheRunningInstallationAndJoinsIt) {
    struct Case {
        const char* name;
        std::string path;
        shell::CallResult answer;
        const char* outcome_member;
    };
    const Case cases[] = {
        {"succeeds", "/a", shell::CallResult("done /a"), "result"},
        {"fails", "/failing", shell::CallResult(std::unexpected("failed /failing")), "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Commands fresh;
        // A thread per call, so that the test knows when a call has been taken.
        std::vector<std::jthread> tasks;
        fresh.spawn = [&tasks](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
        std::promise<void> progress_sent;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> bodies = 0;
        fresh.install = [&](std::shared_ptr<shell::AppHandle> handle,
                            const std::string& path) -> std::expected<std::string, std::string> {
            handle->emit("progress-update", R"({"percent":40,"message":"early"})");
            handle->emit("progress-update", R"({"percent":60,"message":"later"})");
            handle->emit("something-else", R"({"percent":99})");
            if (++bodies == 1) {
                progress_sent.set_value();
                released.wait();
            }
            if (path == "/failing") {
                return std::unexpected("failed " + path);
            }
            return "done " + path;
        };
        const auto route_fresh = [&](std::string command, nlohmann::json args) {
            Answer answer;
            auto call = make_call(std::move(command), std::move(args), app, answer);
            EXPECT_TRUE(route_command(fresh, call));
            return answer.future.get();
        };
        EXPECT_EQ(route_fresh("installation_status", nullptr), shell::CallResult(nullptr));

        Answer first;
        auto install_call = make_call("install_application", {{"installPath", c.path}}, app, first);
        ASSERT_TRUE(route_command(fresh, install_call));
        progress_sent.get_future().wait();
        EXPECT_EQ(route_fresh("installation_status", nlohmann::json::object()),
                  shell::CallResult(nlohmann::json{
                      {"installPath", c.path},
                      {"running", true},
                      {"progress", {{"percent", 60}, {"message", "later"}}}}));

        // The page loaded again joins; another folder is an installation of its own.
        Answer joined;
        auto join_call = make_call("install_application", {{"installPath", c.path}}, app, joined);
        ASSERT_TRUE(route_command(fresh, join_call));
        tasks.back().join();
        EXPECT_EQ(joined.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        Answer other;
        auto other_call = make_call("install_application", {{"installPath", "/b"}}, app, other);
        ASSERT_TRUE(route_command(fresh, other_call));
        EXPECT_EQ(other.future.get(), shell::CallResult("done /b"));
        release.set_value();
        EXPECT_EQ(first.future.get(), c.answer);
        EXPECT_EQ(joined.future.get(), c.answer);
        EXPECT_EQ(bodies, 2);

        // Events still reach the window; the status names the installation begun last.
        EXPECT_EQ(app->events().size() % 3, 0U);
        const auto status = route_fresh("installation_status", nullptr);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ((*status)["installPath"], "/b");
        EXPECT_EQ((*status)["running"], false);
        EXPECT_EQ((*status)["result"], "done /b");
        EXPECT_EQ((*status)["progress"]["message"], "later");

        // Once ended, a call into the folder installs again.
        Answer again;
        auto again_call = make_call("install_application", {{"installPath", c.path}}, app, again);
        ASSERT_TRUE(route_command(fresh, again_call));
        EXPECT_EQ(again.future.get(), c.answer);
        EXPECT_EQ(bodies, 3);
        const auto ended = route_fresh("installation_status", nullptr);
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ((*ended)["running"], false);
        EXPECT_EQ((*ended)[c.outcome_member],
                  c.answer ? *c.answer : nlohmann::json(c.answer.error()));
    }
}

TEST_F(RouteCommandTest, CloseAsksTheApplicationToExitWithZero) {
    EXPECT_EQ(route("close_installer", nlohmann::json::object()), shell::CallResult(nullptr));
    EXPECT_EQ(route("close_installer", {{"unexpected", 1}}), shell::CallResult(nullptr));
    EXPECT_EQ(app->exit_requests(), (std::vector<int>{0, 0}));
}

TEST_F(RouteCommandTest, CommandsThatNeedTheApplicationRefuseAContextWithoutIt) {
    const std::string close_error =
        "invalid args `appHandle` for command `close_installer`: command close_installer missing "
        "required key appHandle";
    EXPECT_EQ(route("close_installer", nlohmann::json::object(), nullptr),
              shell::CallResult(std::unexpected(close_error)));
    const auto install = route("install_application", {{"installPath", "/a"}}, nullptr);
    ASSERT_FALSE(install.has_value());
    EXPECT_EQ(install.error(),
              "invalid args `appHandle` for command `install_application`: command "
              "install_application missing required key appHandle");
    EXPECT_TRUE(install_paths.empty());
}

TEST(CloseInstaller, AsksForExitStatusZero) {
    RecordingApp app;
    close_installer(app);
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
    EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace vexlora::app
