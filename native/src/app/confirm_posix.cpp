#include "app/confirm.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "app/messages.h"
#include "platform/console.h"

namespace vexlora::app {

Answer ask_to_uninstall(const std::string& folder) {
    if (!platform::is_terminal(stdin)) {
        return Answer::cannot_ask;
    }
    fmt::print(stderr, fmt::runtime(messages::kUninstallQuestion), folder);
    fmt::print(stderr, "{}", messages::kTerminalAnswers);
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return Answer::no;
    }
    for (const auto yes : messages::kYesAnswers) {
        if (answer == yes) {
            return Answer::yes;
        }
    }
    return Answer::no;
}

}  // namespace vexlora::app
