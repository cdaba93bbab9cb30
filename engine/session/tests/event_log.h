// What the engine posts, as a test sees it: a subscriber on the event and
// command topics that keeps every message of the codes it is asked about,
// and waits with a deadline for the ones a test expects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "deam_host.h"
#include "runtime/netcallback.h"
#include "runtime/nettopic.h"

struct event_log {
    struct message {
        uint32_t code;
        std::vector<uint8_t> payload;
        template <typename T>
        T as() const
        {
            T v{};
            std::memcpy(&v, payload.data(), std::min(sizeof v, payload.size()));
            return v;
        }
    };

    std::mutex lock;
    std::condition_variable changed;
    std::vector<message> seen;
    std::set<uint32_t> codes;
    uint64_t event_key = 0;
    uint64_t command_key = 0;
    netxid event_topic{};
    netxid command_topic{};

    static int on_message(const netqueue_entry* m, void** words)
    {
        auto* self = static_cast<event_log*>(words[0]);
        std::lock_guard<std::mutex> hold(self->lock);
        if (!self->codes.count(m->type))
            return 0;
        const auto* p = static_cast<const uint8_t*>(m->payload);
        self->seen.push_back({m->type, std::vector<uint8_t>(p, p + m->length)});
        self->changed.notify_all();
        return 0;
    }

    // Subscribes to both topics of the running host; once attached, only
    // adds the codes.
    bool attach(std::initializer_list<uint32_t> wanted)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            codes.insert(wanted);
        }
        if (event_key && command_key)
            return true;
        deam_host* host = deam_host_current.load();
        if (!host)
            return false;
        event_topic = host->event_topic;
        command_topic = host->command_topic;
        netcallback_spec spec = netcallback_make<nettopic_callback>(on_message, this);
        event_key = nettopic_subscribe(&event_topic, &spec);
        command_key = nettopic_subscribe(&command_topic, &spec);
        return event_key && command_key;
    }
    void detach()
    {
        if (event_key)
            nettopic_unsubscribe(&event_topic, event_key);
        if (command_key)
            nettopic_unsubscribe(&command_topic, command_key);
        event_key = command_key = 0;
    }

    std::vector<message> snapshot()
    {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
    std::vector<uint32_t> codes_seen()
    {
        std::vector<uint32_t> out;
        for (auto& m : snapshot())
            out.push_back(m.code);
        return out;
    }
    // Forgets everything posted before the call: the events and commands
    // still on their way are delivered first, so none of them turns up
    // after the clear.
    void clear()
    {
        settle();
        std::lock_guard<std::mutex> hold(lock);
        seen.clear();
    }
    size_t count(uint32_t code)
    {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (auto& m : seen)
            n += m.code == code;
        return n;
    }
    // Waits until n messages of the code have arrived. The deadline is for a
    // hang, not for speed: a busy machine may take many seconds to build and
    // start the pipelines a message follows. Fails naming what it waited for.
    static constexpr std::chrono::milliseconds hang{120000};
    ::testing::AssertionResult wait_for(uint32_t code, size_t n = 1, std::chrono::milliseconds deadline = hang)
    {
        std::unique_lock<std::mutex> hold(lock);
        size_t k = 0;
        const bool arrived = changed.wait_for(hold, deadline, [&] {
            k = 0;
            for (auto& m : seen)
                k += m.code == code;
            return k >= n;
        });
        if (arrived)
            return ::testing::AssertionSuccess();
        char text[128];
        std::snprintf(text, sizeof text, "%zu of %zu messages 0x%04X within %lld ms", k, n, static_cast<unsigned>(code),
                      static_cast<long long>(deadline.count()));
        return ::testing::AssertionFailure() << text;
    }
    // Everything posted before this call has been delivered (the topics
    // deliver in order), so a check for what did not arrive is sound.
    void settle()
    {
        deam_host* host = deam_host_current.load();
        if (!host)
            return;
        nettopic_wait_delivered(&event_topic, deam_post_event(0x7FFF, nullptr, 0));
        nettopic_wait_delivered(&command_topic, deam_post_command(0x7FFF, nullptr, 0));
    }
};

inline netxid name_of(const char* text)
{
    netxid x{};
    return *netxid_from_str(&x, text);
}
