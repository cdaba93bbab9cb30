// Waits on a condition with a deadline, for tests of any subsystem.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mmfw_test {

// True once pred holds, polling every 5 ms until the deadline.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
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
