#include "shell/shell.h"

#include <gtest/gtest.h>

#include <optional>

#include "shell/dispatch.h"

namespace vexlora::shell {
namespace {

TEST(GenerateContextTest, BuildsTheCompiledInConfiguration) {
    const auto context = generate_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->identity.product_name, "Vexlora_installer");
    EXPECT_EQ(context->identity.version, VEXLORA_VERSION);
    EXPECT_EQ(context->identity.identifier, "com.tarniq.vexlora.installer");
    EXPECT_EQ(context->identity.bundle_icons.front(), "icons/32x32.png");
    ASSERT_EQ(context->windows.size(), 1u);
    const WindowConfig& window = context->windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Vexlora - Установка");
    EXPECT_EQ(window.width, 600);
    EXPECT_EQ(window.height, 920);
    EXPECT_TRUE(window.center);
    EXPECT_TRUE(window.resizable);
    EXPECT_TRUE(window.devtools);
    EXPECT_TRUE(context->global_bridge);
    // Directive order matters to readers of the header; the configuration keeps it.
    EXPECT_EQ(context->content_security_policy,
              "default-src 'self' 'unsafe-inline' vexlora:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'unsafe-inline' 'unsafe-eval'; connect-src 'self' vexlora:");
    EXPECT_EQ(context->window_icon.width, 256);
    EXPECT_EQ(context->window_icon.height, 256);
    EXPECT_EQ(context->window_icon.rgba.size(), 262144u);
    EXPECT_EQ(context->capability.windows, std::vector<std::string>{"main"});
}

TEST(CheckPermissionTest, GrantsOnlyWhatTheCapabilityAllows) {
    const auto context = generate_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    struct Case {
        const char* window;
        const char* command;
        nlohmann::json args;
        std::optional<std::string> refusal;  // a text the error contains
    };
    const Case cases[] = {
        {"main", "plugin:dialog|open", {{"directory", true}}, std::nullopt},
        {"main", "plugin:event|listen", {{"event", "progress-update"}}, std::nullopt},
        {"main", "plugin:path|home_dir", {}, std::nullopt},
        {"main", "plugin:window|inner_size", {}, std::nullopt},
        {"main", "plugin:window|set_size", {{"width", 10}}, "grants no permission"},
        {"main", "plugin:window|close", {}, "grants no permission"},
        {"main", "plugin:window|set_position", {}, "grants no permission"},
        {"main", "plugin:window|hide", {}, "grants no permission"},
        {"main", "plugin:http|fetch", {{"url", "https://example.com"}}, "grants no permission"},
        {"main",
         "plugin:fs|read_text_file",
         {{"path", "/etc/passwd"}},
         "forbidden path: /etc/passwd"},
        {"main", "plugin:fs|write_file", {{"path", "/tmp/x"}}, "grants no permission"},
        {"main", "plugin:opener|open_url", {{"url", "https://example.com"}}, std::nullopt},
        {"main", "plugin:opener|open_url", {{"url", "HTTP://example.com"}}, std::nullopt},
        {"main", "plugin:opener|open_url", {{"url", "mailto:team@example.com"}}, std::nullopt},
        {"main", "plugin:opener|open_url", {{"url", "tel:+7000"}}, std::nullopt},
        {"main",
         "plugin:opener|open_url",
         {{"url", "file:///etc/passwd"}},
         "not allowed to open url"},
        {"main",
         "plugin:opener|open_url",
         {{"url", "javascript:alert(1)"}},
         "not allowed to open url"},
        {"main", "plugin:opener|open_url", {{"url", "/usr/bin/xterm"}}, "not allowed to open url"},
        {"main", "plugin:opener|open_url", {{"url", 5}}, "not allowed to open url"},
        {"main", "plugin:opener|open_path", {{"path", "/tmp"}}, "grants no permission"},
        {"other", "plugin:dialog|open", {}, "not allowed on window \"other\""},
    };
    for (const auto& c : cases) {
        const auto allowed = check_permission(context->capability, c.window, c.command, c.args);
        if (c.refusal) {
            ASSERT_FALSE(allowed.has_value()) << c.command << " " << c.args;
            EXPECT_NE(allowed.error().find(*c.refusal), std::string::npos) << allowed.error();
            EXPECT_NE(allowed.error().find(c.command), std::string::npos) << allowed.error();
        } else {
            EXPECT_TRUE(allowed.has_value()) << c.command << ": " << allowed.error();
        }
    }
}

TEST(ResponderTest, AnswersExactlyOnceAndRejectsWhenDropped) {
    std::vector<CallResult> answers;
    {
        Responder responder([&](CallResult result) { answers.push_back(std::move(result)); });
        responder.resolve(1);
        responder.reject("late");
        responder.resolve(2);
    }
    {
        Responder moved_from([&](CallResult result) { answers.push_back(std::move(result)); });
        Responder owner = std::move(moved_from);
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], CallResult(1));
    ASSERT_FALSE(answers[1].has_value());
    EXPECT_EQ(answers[1].error(), "the command ended without an answer");
}

class DispatcherTest : public ::testing::Test {
  protected:
    CallResult dispatch(const detail::Dispatcher& dispatcher, std::string command,
                        nlohmann::json args = nlohmann::json::object()) {
        std::optional<CallResult> answer;
        dispatcher.dispatch(Invocation{std::move(command), std::move(args),
                                       WindowContext("main", nullptr),
                                       Responder([&](CallResult r) { answer = std::move(r); })});
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(std::unexpected("no answer"));
    }

    detail::Dispatcher make(std::vector<Plugin> plugins) {
        std::map<std::string, detail::PluginCommand> commands;
        for (const char* name :
             {"plugin:dialog|open", "plugin:window|set_size", "plugin:http|fetch"}) {
            commands.emplace(name, [this, name](Invocation& call) {
                ran.emplace_back(name);
                call.responder.resolve("ran");
            });
        }
        return detail::Dispatcher(generate_context().value().capability, std::move(plugins),
                                  std::move(commands), [this](Invocation& call) {
                                      routed.push_back(call.command);
                                      if (call.command != "install_application") {
                                          return false;
                                      }
                                      call.responder.resolve("routed");
                                      return true;
                                  });
    }

    std::vector<std::string> ran;
    std::vector<std::string> routed;
};

TEST_F(DispatcherTest, SendsEachCallToItsPluginCommandOrTheRouter) {
    const auto all = make({Plugin::opener, Plugin::fs, Plugin::dialog, Plugin::http});
    EXPECT_EQ(dispatch(all, "plugin:dialog|open"), CallResult("ran"));
    EXPECT_EQ(dispatch(all, "install_application"), CallResult("routed"));
    EXPECT_EQ(dispatch(all, "Install_application"),
              CallResult(std::unexpected("Command Install_application not found")));
    // Granted but not offered by this shell.
    EXPECT_EQ(dispatch(all, "plugin:dialog|save"),
              CallResult(std::unexpected("Command plugin:dialog|save not found")));

    // Refused before the command body could run.
    for (const char* refused : {"plugin:window|set_size", "plugin:http|fetch"}) {
        const auto result = dispatch(all, refused);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find("not allowed"), std::string::npos) << result.error();
    }
    EXPECT_EQ(ran, std::vector<std::string>{"plugin:dialog|open"});
    EXPECT_EQ(routed, (std::vector<std::string>{"install_application", "Install_application"}));
}

TEST_F(DispatcherTest, CommandsOfPluginsNotRegisteredAreNotFound) {
    const auto without_dialog = make({Plugin::opener, Plugin::fs, Plugin::http});
    EXPECT_EQ(dispatch(without_dialog, "plugin:dialog|open"),
              CallResult(std::unexpected("Command plugin:dialog|open not found")));
    EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace vexlora::shell
