/*
 * Tests the dialog command against a fake window system and a hand-driven main thread. The
 * dispatch defined here only queues tasks, and DialogServices only records the dialogs requested.
 * A test can therefore stop between the page's call, the opening of the dialog and its closing,
 * and check at each point what has been answered. Answers are collected in the fixture through the
 * responder's callback.
 */
#include "shell/plugins.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "shell/main_thread.h"

namespace vexlora::shell::detail {

// The main thread of these tests: tasks wait until the test runs them.
std::deque<std::function<void()>> main_thread_tasks;

// Stands in for the real main loop; the urgency is ignored and tasks run in the order they came.
void dispatch(std::function<void()> task, Urgency) {
    main_thread_tasks.push_back(std::move(task));
}

namespace {

void run_main_thread() {
    while (!main_thread_tasks.empty()) {
        // The task leaves the queue before it runs, so it may dispatch more work; the loop then
        // runs that as well.
        auto task = std::move(main_thread_tasks.front());
        main_thread_tasks.pop_front();
        task();
    }
}

// Records the dialogs asked for and keeps each one open until the test closes it.
class DialogServices final : public NativeServices {
  public:
    struct Dialog {
        bool folder;
        std::string title;
        // Calling this plays the user's part: a path is a choice, nullopt a cancel.
        std::function<void(std::optional<std::string>)> close;
    };

    void choose_path(bool folder, const std::string& title,
                     std::function<void(std::optional<std::string>)> chosen) override {
        dialogs.push_back({folder, title, std::move(chosen)});
    }
    std::string home_folder() override { return "C:\\Users\\user"; }
    std::expected<void, std::string> open_url(const std::string&) override { return {}; }

    std::vector<Dialog> dialogs;
};

class DialogCommandTest : public ::testing::Test {
  protected:
    // The queue is global and outlives the fixture, while a queued task may still refer to this
    // fixture's services.
    void TearDown() override { main_thread_tasks.clear(); }

    // Calls the dialog command as the page would; its answer, once there, goes to `answers`.
    void call(nlohmann::json args) {
        // The invocation dies when this function returns, so a later answer arrives only if the
        // command moved the responder out. The window has a null app, which the dialog command
        // does not use.
        Invocation invocation{
            "plugin:dialog|open", std::move(args), WindowContext("main", nullptr),
            Responder([this](CallResult result) { answers.push_back(std::move(result)); })};
        commands.at("plugin:dialog|open")(invocation);
    }

    // Must be declared before commands: members are initialised in this order, and the commands
    // keep a reference to the services.
    DialogServices services;
    std::map<std::string, PluginCommand> commands = plugin_commands({Plugin::dialog}, services);
    std::vector<CallResult> answers;
};

TEST_F(DialogCommandTest, OpensTheDialogAfterTheCallReturnsAndAnswersWhenItCloses) {
    const struct {
        const char* name;
        nlohmann::json args;
        bool folder;
        std::string title;
        std::optional<std::string> chosen;  // nothing: the user cancels
        nlohmann::json answer;
    } cases[] = {
        {"a folder", {{"directory", true}, {"title", "Папка установки"}}, true, "Папка установки",
         "C:\\Программы\\Vexlora", "C:\\Программы\\Vexlora"},
        {"a file, cancelled", {{"directory", false}}, false, "", std::nullopt, nullptr},
        {"no options", nlohmann::json::object(), false, "", "C:\\a.txt", "C:\\a.txt"},
        {"null options", {{"directory", nullptr}, {"title", nullptr}}, false, "", std::nullopt,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the counts of 1 below hold only if the previous case's
        // records are gone.
        services.dialogs.clear();
        answers.clear();
        call(c.args);
        // The call has returned, but its task is still queued, so neither a dialog nor an answer
        // may exist yet.
        EXPECT_TRUE(services.dialogs.empty()) << "the dialog opened inside the page's call";
        EXPECT_TRUE(answers.empty());
        run_main_thread();
        ASSERT_EQ(services.dialogs.size(), 1u);
        EXPECT_EQ(services.dialogs[0].folder, c.folder);
        EXPECT_EQ(services.dialogs[0].title, c.title);
        EXPECT_TRUE(answers.empty()) << "answered before the user chose";
        services.dialogs[0].close(c.chosen);
        ASSERT_EQ(answers.size(), 1u);
        // A cancelled dialog is a successful answer holding JSON null, not an error.
        EXPECT_EQ(answers[0], CallResult(c.answer));
    }
}

// Arguments are checked in the order directory, title, and the first mismatch is reported. With
// directory true and title 5, the first passes and the error names title.
TEST_F(DialogCommandTest, OptionsOfAnotherTypeAreAnErrorAnswerAndOpenNothing) {
    const struct {
        nlohmann::json args;
        std::string error;
    } cases[] = {
        {{{"directory", "yes"}},
         "invalid args `directory` for command `plugin:dialog|open`: expected boolean, got string"},
        {{{"directory", 1}},
         "invalid args `directory` for command `plugin:dialog|open`: expected boolean, got number"},
        {{{"directory", true}, {"title", 5}},
         "invalid args `title` for command `plugin:dialog|open`: expected string, got number"},
        {{{"title", {{"text", "x"}}}},
         "invalid args `title` for command `plugin:dialog|open`: expected string, got object"},
        {nlohmann::json::array({true}),
         "invalid args for command `plugin:dialog|open`: expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        answers.clear();
        call(c.args);
        // Runs whatever was queued, so that a dialog merely postponed would show up in the next
        // check.
        run_main_thread();
        EXPECT_TRUE(services.dialogs.empty());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], CallResult(std::unexpected(c.error)));
    }
}

}  // namespace
}  // namespace vexlora::shell::detail
