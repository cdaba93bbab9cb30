// A clock and a main loop of a test's own for AvatarRedrawPace: time moves
// only when the test moves it, and a deferred drawing runs when the clock
// passes its time, so that what a test sees never hangs on the machine's
// speed.
#pragma once

#include <sigc++/signal.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "avatar/avatar_pace.h"

namespace pace_test {

class PaceClock {
public:
    uint64_t now = 1000000;

    void attach(AvatarRedrawPace& pace)
    {
        pace.set_clock_for_test([this] { return now; },
                                [this](uint64_t delay_ms, std::function<void()> work) {
                                    auto signal = std::make_unique<sigc::signal<void()>>();
                                    const sigc::connection connection = signal->connect(std::move(work));
                                    deferred_.push_back({now + delay_ms, std::move(signal), connection});
                                    return connection;
                                });
    }

    // Moves the clock ms on, through the time of every drawing due by
    // then, which runs at its time, earliest first.
    void advance(uint64_t ms)
    {
        const uint64_t until = now + ms;
        for (;;) {
            auto due = deferred_.end();
            for (auto it = deferred_.begin(); it != deferred_.end(); ++it)
                if (it->connection.connected() && it->due <= until && (due == deferred_.end() || it->due < due->due))
                    due = it;
            if (due == deferred_.end())
                break;
            // Taken out first: the drawing may defer another.
            Deferred run = std::move(*due);
            deferred_.erase(due);
            now = std::max(now, run.due);
            run.signal->emit();
            run.connection.disconnect();
        }
        now = until;
    }

    // Drawings deferred and neither run nor cancelled.
    size_t waiting() const
    {
        return size_t(std::count_if(deferred_.begin(), deferred_.end(),
                                    [](const Deferred& d) { return d.connection.connected(); }));
    }

private:
    struct Deferred {
        uint64_t due;
        std::unique_ptr<sigc::signal<void()>> signal;
        sigc::connection connection;
    };
    std::vector<Deferred> deferred_;
};

} // namespace pace_test
