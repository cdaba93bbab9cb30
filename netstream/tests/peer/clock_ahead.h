// A clock that runs ahead for the reliable channels, so that the deadlines
// of a lost peer (keep-alive, 30 s give-up, 30 s close) pass in a few real
// seconds: every tick moves it 500 ms ahead and wakes every reliable
// channel, so that the move takes effect at once rather than after the
// channels' real sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "net/channel.h"
#include "net/channel_manager.h"
#include "net/channel_reliable.h"
#include "net/stream_core.h"
#include "net/stream_session.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace clockahead {

inline std::atomic<uint64_t> offset_ms{0};

inline uint64_t ahead_clock(void*) { return nettime_mono_ms() + offset_ms.load(); }

// Runs every reliable channel of every session now.
inline void wake_every_channel()
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return;
    for (nettable_item* it = nettable_next(core->sessions, nullptr, 1); it; it = nettable_next(core->sessions, it, 1)) {
        netstream_session* s = netstream_session_of(it);
        netstream_manager* m = netstream_manager_acquire(s->manager);
        if (!m)
            continue;
        for (nettable* t : {m->low, m->high})
            for (nettable_item* c = nettable_next(t, nullptr, 1); c; c = nettable_next(t, c, 1)) {
                const netstream_channel_slot* slot = netstream_channel_slot_of(c);
                if (slot->type == netstream_channel_reliable && slot->channel.load())
                    netstream_reliable_wake(slot->channel.load());
            }
        netstream_manager_release(m);
    }
    netstream_core_release(core);
}

// Moves the clock 500 ms ahead every 20 ms while it lives. (Half a second
// of protocol time per 20 ms: a report that takes 200 ms to reach a
// listener under load counts 5 s.)
class Ticker {
public:
    Ticker()
    {
        thread_ = std::thread([this] {
            while (ticking_.load()) {
                offset_ms += 500;
                wake_every_channel();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~Ticker()
    {
        ticking_ = false;
        thread_.join();
    }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

private:
    std::atomic<bool> ticking_{true};
    std::thread thread_;
};

} // namespace clockahead
