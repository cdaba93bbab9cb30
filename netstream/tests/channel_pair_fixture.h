// Two channels of one type wired to each other in process: what one sends
// through its send callback the other receives, optionally through a seeded
// impairment stage (impair.h) that drops, duplicates and reorders
// repeatably. Records what each side delivered and reported.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "fixed_keys.h"
#include "net/channel.h"
#include "net/impair.h"
#include "netcrypto/crypto.h"
#include "runtime/nethandle.h"
#include "runtime/nettime.h"
#include "runtime_fixture.h"

namespace pairtest {

// One datagram as a send callback saw it.
struct sent_datagram {
    uint64_t at_ns;
    std::vector<uint8_t> bytes;
    std::thread::id by;  // the thread that sent it
};

// One event.
struct seen_event {
    uint32_t code;
    std::vector<uint8_t> payload;
};

class channel_pair;

// One side of the pair.
struct side {
    channel_pair* pair = nullptr;
    int index = 0;
    uint64_t handle = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> delivered;
    std::vector<uint64_t> delivered_at_ns;
    std::vector<sent_datagram> sent;
    std::vector<uint64_t> send_calls;  // datagrams per call of the send callback
    std::vector<seen_event> events;
    int64_t refuse_code = -1; // the event callback refuses this code
    bool keep_sent = true;
    // Called first by every send of the side, outside the lock that guards
    // it: a test may hold a sender there.
    std::function<void()> before_send;
};

class channel_pair : public ::testing::Test {
protected:
    // How long a test waits for what must happen before calling it a hang:
    // for a machine many times slower than a quiet one, never a measure of
    // speed.
    static constexpr uint64_t hang_ms = 120000;

    void SetUp() override
    {
        ASSERT_EQ(nethandle_tables_create(), netresult_ok);
        sides_[0].pair = sides_[1].pair = this;
        sides_[0].index = 0;
        sides_[1].index = 1;
        fixedkeys::create(&header_key_, &payload_key_);
        deliverer_ = std::thread([this] { deliver_loop(); });
    }
    void TearDown() override
    {
        for (auto& s : sides_)
            drop(&s);
        netimpair_destroy(&stage_);
        {
            std::lock_guard<std::mutex> guard(inbox_lock_);
            stop_ = true;
            inbox_changed_.notify_all();
        }
        deliverer_.join();
        netcrypto_aes_destroy(&header_key_);
        netcrypto_aes_destroy(&payload_key_);
        nethandle_tables_destroy();
    }

    // Lets a side's channel go and waits until it was destroyed.
    void drop(side* s)
    {
        if (!s->handle)
            return;
        const uint64_t h = s->handle;
        netstream_channel_destroy(&s->handle);
        EXPECT_EQ(nethandle_wait_gone(netstream_channel_table(), h), netresult_ok);
    }

    static int on_event(uint16_t, uint32_t code, const netxid*, const netxid*, const void* payload,
                        uint64_t length, void** context)
    {
        auto* s = static_cast<side*>(context[0]);
        std::lock_guard<std::mutex> guard(s->lock);
        const auto* b = static_cast<const uint8_t*>(payload);
        s->events.push_back({code, std::vector<uint8_t>(b, b + length)});
        s->changed.notify_all();
        return s->refuse_code == static_cast<int64_t>(code) ? -1 : 0;
    }
    static int on_data(uint16_t, const netxid*, const void* data, uint64_t length, void** context)
    {
        auto* s = static_cast<side*>(context[0]);
        std::lock_guard<std::mutex> guard(s->lock);
        const auto* b = static_cast<const uint8_t*>(data);
        s->delivered.emplace_back(b, b + length);
        s->delivered_at_ns.push_back(nettime_mono_ns());
        s->changed.notify_all();
        return 0;
    }
    static int on_send(uint16_t, const netqueue_entry* d, uint64_t count, void** context)
    {
        auto* s = static_cast<side*>(context[0]);
        channel_pair* pair = s->pair;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(s->lock);
            hook = s->before_send;
        }
        if (hook)
            hook();
        const uint64_t now = nettime_mono_ns();
        {
            std::lock_guard<std::mutex> guard(s->lock);
            if (s->keep_sent)
                s->send_calls.push_back(count);
            if (s->keep_sent)
                for (uint64_t i = 0; i < count; ++i) {
                    const auto* b = static_cast<const uint8_t*>(d[i].payload);
                    s->sent.push_back({now, std::vector<uint8_t>(b, b + d[i].length), std::this_thread::get_id()});
                }
        }
        for (uint64_t i = 0; i < count; ++i)
            pair->forward(s->index, static_cast<const uint8_t*>(d[i].payload), d[i].length);
        return 0;
    }

    // Hands a datagram from side `from` to the other side: through the
    // impairment stage when there is one, then into the inbox that the
    // delivery thread empties. Nothing here calls into a channel, so a
    // channel that sends while receiving never meets a lock of ours.
    void forward(int from, const uint8_t* data, size_t length)
    {
        if (!wired_)
            return;
        if (stage_ && netimpair_active(stage_)) {
            // The port carries the direction.
            netimpair_submit(stage_, nullptr, data, length, 0, static_cast<uint16_t>(from), nettime_mono_ms());
            return;
        }
        post(1 - from, data, length);
    }

    void post(int to, const uint8_t* data, size_t length)
    {
        std::lock_guard<std::mutex> guard(inbox_lock_);
        inbox_.push_back({to, std::vector<uint8_t>(data, data + length)});
        inbox_changed_.notify_one();
    }

    static void stage_output(void* context, netstream_udp_socket*, const uint8_t* data, size_t length, uint32_t,
                             uint16_t port)
    {
        static_cast<channel_pair*>(context)->post(1 - port, data, length);
    }

    // The delivery thread: hands what waits in the inbox to the channels, in
    // runs of consecutive datagrams for the same side, one run at a time, as
    // a channel manager's slot queue does.
    void deliver_loop()
    {
        std::unique_lock<std::mutex> guard(inbox_lock_);
        while (true) {
            inbox_changed_.wait(guard, [&] { return stop_ || !inbox_.empty(); });
            if (inbox_.empty() && stop_)
                return;
            std::vector<std::pair<int, std::vector<uint8_t>>> batch;
            batch.swap(inbox_);
            busy_ = true;
            guard.unlock();
            for (size_t i = 0; i < batch.size();) {
                size_t j = i;
                std::vector<netqueue_entry> run;
                while (j < batch.size() && batch[j].first == batch[i].first && run.size() < 256) {
                    netqueue_entry e{};
                    e.payload = batch[j].second.data();
                    e.length = batch[j].second.size();
                    run.push_back(e);
                    ++j;
                }
                netstream_channel_receive(target_[batch[i].first].load(), type_, run.data(), run.size());
                if (on_run_)
                    on_run_(batch[i].first, run.data(), run.size());
                i = j;
            }
            guard.lock();
            busy_ = false;
            inbox_changed_.notify_all();
        }
    }

    // Waits until the inbox is empty and the delivery thread idle.
    void settle()
    {
        std::unique_lock<std::mutex> guard(inbox_lock_);
        inbox_changed_.wait_for(guard, std::chrono::milliseconds(hang_ms), [&] { return inbox_.empty() && !busy_; });
    }

    // Puts a seeded impairment stage with its own thread between the sides.
    void impair(const netimpair_config& cfg)
    {
        ASSERT_EQ(netimpair_create(&stage_, &cfg, stage_output, this, true), netresult_ok);
    }

    // The parameters of side i (0 sends to 1 and back): ids 5 and 9.
    netstream_channel_params params(int i, uint32_t type, uint32_t flags = 0)
    {
        netstream_channel_params p{};
        p.on_event = on_event;
        p.on_data = on_data;
        p.send = on_send;
        p.event_context[0] = p.data_context[0] = p.send_context[0] = &sides_[i];
        netxid_from_str(&p.local_node, i == 0 ? "node.a" : "node.b");
        netxid_from_str(&p.peer_node, i == 0 ? "node.b" : "node.a");
        p.local_id = i == 0 ? 5 : 9;
        p.remote_id = i == 0 ? 9 : 5;
        p.send_buffer = 1 << 20;
        p.receive_buffer = 1 << 20;
        p.type = type;
        p.flags = flags | (i == 0 ? NETSTREAM_CHANNEL_INITIATOR : 0);
        p.handshake_interval_ms = 250;
        p.min_rto_ms = 1000;
        p.max_rto_ms = 10000;
        p.header_key.key_mode = 1;
        p.header_key.key_length = 16;
        p.payload_key.key_mode = 2;
        p.payload_key.key_length = 32;
        for (int k = 0; k < 16; ++k)
            p.header_key.key[k] = static_cast<uint8_t>(0x10 + k);
        for (int k = 0; k < 32; ++k)
            p.payload_key.key[k] = static_cast<uint8_t>(0x40 + k);
        type_ = type;
        return p;
    }

    // Creates both sides from their parameters.
    void make(const netstream_channel_params& a, const netstream_channel_params& b)
    {
        sides_[0].handle = netstream_channel_create(&a);
        sides_[1].handle = netstream_channel_create(&b);
        ASSERT_NE(sides_[0].handle, 0u);
        ASSERT_NE(sides_[1].handle, 0u);
        target_[0] = sides_[0].handle;
        target_[1] = sides_[1].handle;
    }

    // Waits up to ms until side i delivered at least n messages.
    bool wait_delivered(int i, size_t n, uint64_t ms)
    {
        std::unique_lock<std::mutex> guard(sides_[i].lock);
        return sides_[i].changed.wait_for(guard, std::chrono::milliseconds(ms),
                                          [&] { return sides_[i].delivered.size() >= n; });
    }

    // Encodes a segment as side 0 would send it (source 5, destination 9).
    std::vector<uint8_t> forge(netstream_segment_header h, const std::vector<uint8_t>& payload,
                               uint16_t destination = 9, uint16_t source = 5)
    {
        h.length = static_cast<uint16_t>(32 + payload.size());
        netstream_segment_route(&h, 0x8123, destination, source);
        std::vector<uint8_t> out(1440);
        size_t n = 0;
        EXPECT_EQ(netstream_segment_encode(&h, payload.data(), payload.size(), header_key_, payload_key_,
                                           out.data(), out.size(), &n),
                  netresult_ok);
        out.resize(n);
        return out;
    }

    // Decodes a datagram that side 0 sent (as side 1 would).
    bool open(const std::vector<uint8_t>& d, netstream_segment_header* h, std::vector<uint8_t>* payload,
              uint16_t local = 9, uint16_t remote = 5)
    {
        netstream_segment_check check{local, remote, 0, 0, type_};
        payload->assign(1440, 0);
        size_t n = 0;
        if (netstream_segment_decode(d.data(), d.size(), header_key_, payload_key_, &check, h, payload->data(),
                                     payload->size(), &n) != netresult_ok)
            return false;
        payload->resize(n);
        return true;
    }

    static std::vector<uint8_t> pattern(size_t n, uint32_t seed)
    {
        std::vector<uint8_t> b(n);
        uint32_t x = seed * 2654435761u + 1;
        for (auto& c : b) {
            x = x * 1103515245u + 12345u;
            c = static_cast<uint8_t>(x >> 16);
        }
        return b;
    }

    netruntime_for_tests runtime_;
    side sides_[2];
    uint32_t type_ = 0;
    std::atomic<bool> wired_{true};
    // Sees each run on the delivery thread right after side `to` took it,
    // while nothing else is handed to that side. Set it before the channels
    // exist.
    std::function<void(int to, const netqueue_entry* run, size_t count)> on_run_;
    std::mutex inbox_lock_;
    std::condition_variable inbox_changed_;
    std::vector<std::pair<int, std::vector<uint8_t>>> inbox_;
    bool busy_ = false;
    std::atomic<uint64_t> target_[2] = {0, 0}; // the sides' handles as the delivery thread sees them
    bool stop_ = false;
    std::thread deliverer_;
    netimpair* stage_ = nullptr;
    netcrypto_aes_ctx* header_key_ = nullptr;
    netcrypto_aes_ctx* payload_key_ = nullptr;
};

} // namespace pairtest
