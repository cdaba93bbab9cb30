// Waits on a condition with a deadline, for tests of any subsystem.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mmfw_test {

// True once pred holds, polling every 5 ms until the deadline. The default
// deadline is for a hang: what takes a second on a quiet machine may take
// tens of seconds on a busy one under the sanitizers, and a minute was
// outlasted at load 80 to 150 (discovery's first pass with its device
// providers, a screen's first enumeration).
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(240))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace mmfw_test
