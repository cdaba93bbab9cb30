// Ends the process with the step it was at when a test has not got past it
// within its limit, for tests of any subsystem: a call that blocks for good
// then fails the test with a message rather than hanging until the runner
// kills it. The limit is for a hang, not for speed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace mmfw_test {

class watchdog {
public:
    std::atomic<const char*> step{"set-up"};

    explicit watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> hold(lock_);
              if (!done_cv_.wait_for(hold, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: no end after %lld s, stuck at: %s\n",
                               static_cast<long long>(limit.count()), step.load());
                  std::fflush(stderr);
                  std::abort();
              }
          })
    {
    }
    ~watchdog()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace mmfw_test
