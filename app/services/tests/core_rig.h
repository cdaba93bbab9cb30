// What the in-process tests of the services share: a running daemon host
// (runtime, topics, no network), payloads built at byte offsets, a
// recording subscriber on the command topic and waits with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "deam_host.h"
#include "runtime/netqueue.h"
#include "runtime/nettopic.h"
#include "runtime/netxid.h"
#include "services/media_records.h"

namespace core_rig {

using namespace std::chrono_literals;

// Waits for pred under m, at most deadline; true when it held.
template <class Pred> bool wait_until(std::mutex& m, std::condition_variable& cv, Pred pred,
                                      std::chrono::milliseconds deadline = 10s)
{
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, deadline, pred);
}

inline ZTRawName raw(const std::string& text)
{
    ZTRawName r{};
    std::memcpy(r.data(), text.data(), std::min(text.size(), r.size()));
    return r;
}

inline ZTRawName filled(uint8_t fill)
{
    ZTRawName r;
    r.fill(fill);
    return r;
}

// A payload written at byte offsets.
class Payload {
public:
    explicit Payload(size_t size) : bytes(size, 0) {}

    template <class T> Payload& put(size_t offset, const T& value)
    {
        grow(offset + sizeof value);
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    Payload& text(size_t offset, const std::string& text)
    {
        grow(offset + text.size());
        std::memcpy(bytes.data() + offset, text.data(), text.size());
        return *this;
    }
    // A full identifier record of 32 raw bytes at offset.
    Payload& id(size_t offset, const ZTRawName& name)
    {
        netxid x{};
        std::memcpy(x.raw, name.data(), name.size());
        return put(offset, *netxid_normalize(&x));
    }
    Payload& id(size_t offset, const std::string& name) { return id(offset, raw(name)); }

    std::vector<uint8_t> bytes;

private:
    void grow(size_t size)
    {
        if (bytes.size() < size)
            bytes.resize(size);
    }
};

// Starts the daemon host for the test and stops it after.
class HostScope {
public:
    HostScope() { ok = deam_start(0) >= 0; }
    ~HostScope()
    {
        deam_host* host = deam_host_current.load();
        deam_stop(&host);
    }
    bool ok = false;
};

// Every message of a topic (the command topic unless named), as {type,
// payload}.
class CommandRecorder {
public:
    struct Message {
        uint32_t type;
        std::vector<uint8_t> payload;
    };

    explicit CommandRecorder(const char* topic = NETTOPIC_COMMAND)
    {
        netxid_from_str(&topic_, topic);
        const netcallback_spec spec = netcallback_make(&CommandRecorder::on_message, this);
        key_ = nettopic_subscribe(&topic_, &spec);
    }
    ~CommandRecorder()
    {
        if (key_)
            nettopic_unsubscribe(&topic_, key_);
    }
    CommandRecorder(const CommandRecorder&) = delete;
    CommandRecorder& operator=(const CommandRecorder&) = delete;

    bool subscribed() const { return key_ != 0; }

    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<Message> of_type(uint32_t type)
    {
        std::vector<Message> out;
        for (auto& m : messages())
            if (m.type == type)
                out.push_back(m);
        return out;
    }
    // Waits until n messages of that type came; false at the deadline, which
    // is one for a hang (a loaded machine delivers seconds late).
    bool wait_for(uint32_t type, size_t n, std::chrono::milliseconds deadline = 120s)
    {
        return wait_until(mutex_, cv_, [&] {
            size_t count = 0;
            for (const auto& m : messages_)
                count += m.type == type;
            return count >= n;
        }, deadline);
    }

private:
    static int on_message(const netqueue_entry* entry, void** words)
    {
        auto* self = static_cast<CommandRecorder*>(words[0]);
        const auto* p = static_cast<const uint8_t*>(entry->payload);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->messages_.push_back({entry->type, std::vector<uint8_t>(p, p + entry->length)});
        }
        self->cv_.notify_all();
        return 0;
    }

    netxid topic_{};
    uint64_t key_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
};

} // namespace core_rig
