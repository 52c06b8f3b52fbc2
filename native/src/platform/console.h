#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexlora::platform {

// Prepares standard input, output and error for a program that may start without a console (a
// windowed program on Windows): when it has no standard streams but was started from a console,
// they are connected to that console; console output is UTF-8, and a line ends in a line feed
// alone. Call first in main.
void prepare_console();

// The program's arguments as UTF-8, the program's own name first. On Windows they come from the
// wide command line, whatever the system's code page.
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);

// Whether `stream` is an interactive console or terminal.
[[nodiscard]] bool is_terminal(std::FILE* stream);

// A C stream whose text goes to a function instead of a file, a line at a time (line-buffered),
// so that code which writes to a FILE* can be given one. `write` may be called from another
// thread than the writer's; everything written has been handed over once the stream is destroyed.
class CallbackStream {
  public:
    explicit CallbackStream(std::function<void(std::string_view)> write);
    ~CallbackStream();
    CallbackStream(const CallbackStream&) = delete;
    CallbackStream& operator=(const CallbackStream&) = delete;

    [[nodiscard]] std::FILE* get() const { return stream_; }

  private:
    struct Forwarder;

    std::function<void(std::string_view)> write_;
    std::unique_ptr<Forwarder> forwarder_;
    std::FILE* stream_ = nullptr;
};

}  // namespace vexlora::platform
