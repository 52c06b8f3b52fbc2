#pragma once

#include <chrono>
#include <thread>

namespace vexlora::testing {

// Polls `done` until it holds or ten seconds have passed; the limit only stops a hung test.
template <typename Predicate>
bool eventually(Predicate done) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace vexlora::testing
