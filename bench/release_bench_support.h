#pragma once

#include <fstream>
#include <string>

#include "installer/installer.h"

// What the benchmarks of signed releases share.
namespace vexlora::bench {

struct NoProgress final : installer::ProgressSink {
    void report(const installer::ProgressPayload&) override {}
};

// The first line of a file: a fixture's public key.
[[nodiscard]] inline std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace vexlora::bench
