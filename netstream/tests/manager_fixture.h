// What the channel manager tests share: the runtime with the schedulers and
// the pool that the stream core would make, an owner that records what its
// channels deliver and report, and helpers that build received datagrams the
// way the node hands them over (the 32-byte datagram header, then the
// encrypted segment).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/channel.h"
#include "net/channel_manager.h"
#include "net/segment.h"
#include "netcrypto/crypto.h"
#include "runtime/nethandle.h"
#include "runtime/nethost.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netruntime.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"

namespace mgrfix {

// The runtime and the named objects the managers and their channels run on.
struct services {
    netxid slot_scheduler;
    netxid channel_scheduler;
    netxid pool_name;
    netpool* pool = nullptr;

    bool start()
    {
        if (netruntime_init(0) != 0)
            return false;
        netxid_from_str(&slot_scheduler, NETSTREAM_MANAGER_SCHEDULER);
        netxid_from_str(&channel_scheduler, NETSTREAM_CHANNEL_SCHEDULER);
        netxid_from_str(&pool_name, NETSTREAM_MANAGER_POOL);
        if (netsched_create(&slot_scheduler) != 0 || netsched_create(&channel_scheduler) != 0)
            return false;
        netpool_desc d{NETSTREAM_MANAGER_POOL_SIZE, NETSTREAM_MANAGER_POOL_GRANULE, 0};
        pool = netpool_create(&d);
        return pool && netpool_register(&pool_name, pool) == netresult_ok;
    }
    // Call once every manager and channel is gone.
    void stop()
    {
        netsched_destroy(&channel_scheduler);
        netsched_destroy(&slot_scheduler);
        netpool_unregister(&pool_name);
        netpool_destroy(&pool);
        netruntime_term();
    }
};

inline netstream_key_block key_block(uint8_t seed, uint64_t mode = 1)
{
    netstream_key_block k{};
    k.key_mode = mode;
    k.key_length = mode == 2 ? 32 : 16;
    for (uint64_t i = 0; i < k.key_length; ++i)
        k.key[i] = static_cast<uint8_t>(seed + i * 7);
    return k;
}

inline std::vector<uint8_t> received(const uint8_t* datagram, size_t length, uint32_t address = 0x0100007F,
                              uint16_t port = 0x3930);
inline std::vector<netqueue_entry> entries_of(const std::vector<std::vector<uint8_t>>& datagrams);

// One message a channel delivered.
struct delivery {
    uint16_t channel;
    std::vector<uint8_t> bytes;
};

// The owner of one manager: records deliveries and events, and hands what
// its channels send to a wire (set by the test).
class owner {
public:
    // The manager that receives what this owner's channels send, as the
    // node would hand it over; 0 cuts the link. Channels send from their own
    // threads, so this is the one thing a test may change while they run.
    std::atomic<uint64_t> link{0};
    // Else (set before the manager exists, never changed after): where the
    // channels' batches go; the remote channel id first.
    std::function<void(uint16_t, const netqueue_entry*, uint64_t)> wire;
    // While set, the data callback waits: deliveries back up in the slot
    // queues.
    std::atomic<bool> hold{false};

    netstream_manager_desc desc(const netstream_key_block& key, const char* local, const char* peer)
    {
        netstream_manager_desc d{};
        d.on_event = on_event;
        d.send = on_send;
        d.on_data = on_data;
        d.event_context[0] = d.send_context[0] = d.data_context[0] = this;
        netxid_from_str(&d.local_node, local);
        netxid_from_str(&d.peer_node, peer);
        d.peer_address = 0x0100007F;
        d.peer_port = 0x3930;
        d.key = key;
        return d;
    }

    std::vector<delivery> deliveries()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return deliveries_;
    }
    // The bytes channel id received, all messages joined.
    std::vector<uint8_t> stream(uint16_t id)
    {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<uint8_t> out;
        for (const delivery& d : deliveries_)
            if (d.channel == id)
                out.insert(out.end(), d.bytes.begin(), d.bytes.end());
        return out;
    }
    size_t events(uint16_t id, uint32_t code)
    {
        std::lock_guard<std::mutex> hold(lock_);
        size_t n = 0;
        for (auto& e : events_)
            n += e.first == id && e.second == code;
        return n;
    }
    // Waits up to ms until pred holds (checked under the owner's lock).
    bool wait(const std::function<bool()>& pred, int ms = 5000)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), pred);
    }
    bool wait_deliveries(size_t n, int ms = 5000)
    {
        return wait([&] { return deliveries_.size() >= n; }, ms);
    }
    bool wait_bytes(uint16_t id, size_t n, int ms = 10000)
    {
        return wait(
            [&] {
                size_t got = 0;
                for (const delivery& d : deliveries_)
                    got += d.channel == id ? d.bytes.size() : 0;
                return got >= n;
            },
            ms);
    }
    bool wait_event(uint16_t id, uint32_t code, int ms = 5000)
    {
        return wait(
            [&] {
                for (auto& e : events_)
                    if (e.first == id && e.second == code)
                        return true;
                return false;
            },
            ms);
    }

    // Callers of wait() read these under the owner's lock.
    std::vector<delivery> deliveries_;
    std::vector<std::pair<uint16_t, uint32_t>> events_;

private:
    static owner* self(void** context) { return static_cast<owner*>(context[0]); }
    static int on_event(uint16_t id, uint32_t code, const netxid*, const netxid*, const void*, uint64_t, void** context)
    {
        owner* o = self(context);
        {
            std::lock_guard<std::mutex> hold(o->lock_);
            o->events_.emplace_back(id, code);
        }
        o->changed_.notify_all();
        return 0;
    }
    static int on_data(uint16_t id, const netxid*, const void* data, uint64_t length, void** context)
    {
        owner* o = self(context);
        while (o->hold.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto* b = static_cast<const uint8_t*>(data);
        {
            std::lock_guard<std::mutex> hold(o->lock_);
            o->deliveries_.push_back({id, std::vector<uint8_t>(b, b + length)});
        }
        o->changed_.notify_all();
        return 0;
    }
    static int on_send(uint16_t remote, const netqueue_entry* d, uint64_t count, void** context)
    {
        owner* o = self(context);
        if (const uint64_t peer = o->link.load()) {
            std::vector<std::vector<uint8_t>> r;
            for (uint64_t i = 0; i < count; ++i)
                r.push_back(received(static_cast<const uint8_t*>(d[i].payload), d[i].length));
            const std::vector<netqueue_entry> e = entries_of(r);
            netstream_demux(peer, e.data(), e.size());
        } else if (o->wire) {
            o->wire(remote, d, count);
        }
        return 0;
    }

    std::mutex lock_;
    std::condition_variable changed_;
};

// A received datagram as the node hands it over: the receive path's
// datagram header (source, port, length) followed by the datagram.
inline std::vector<uint8_t> received(const uint8_t* datagram, size_t length, uint32_t address, uint16_t port)
{
    netudp_datagram h{};
    h.address = address;
    h.port = port;
    h.time_ms = nettime_mono_ms();
    h.length = length;
    std::vector<uint8_t> out(sizeof h + length);
    std::memcpy(out.data(), &h, sizeof h);
    if (length)
        std::memcpy(out.data() + sizeof h, datagram, length);
    return out;
}

// A segment as a peer sends it: header h (its type's fields and flags set)
// routed to dest from the peer's channel sender with the given nonce, under
// the header key hk and payload key pk.
inline std::vector<uint8_t> segment(const netstream_key_block& hk, const netstream_key_block& pk,
                                    netstream_segment_header h, uint16_t nonce, uint16_t dest, uint16_t sender,
                                    const std::string& text)
{
    netcrypto_aes_ctx* h_ctx = netcrypto_aes_create(hk.key, hk.key_length);
    netcrypto_aes_ctx* p_ctx = netcrypto_aes_create(pk.key, pk.key_length);
    h.length = static_cast<uint16_t>(32 + text.size());
    netstream_segment_route(&h, nonce, dest, sender);
    std::vector<uint8_t> out(NETSTREAM_SEGMENT_MAX_SIZE);
    size_t n = 0;
    EXPECT_EQ(netstream_segment_encode(&h, text.data(), text.size(), h_ctx, p_ctx, out.data(), out.size(), &n),
              netresult_ok);
    out.resize(n);
    netcrypto_aes_destroy(&h_ctx);
    netcrypto_aes_destroy(&p_ctx);
    return received(out.data(), out.size());
}

// A one-fragment paced message as a peer sends it: destination dest, sent
// by the peer's channel sender, under the header key hk and payload key pk.
inline std::vector<uint8_t> paced_segment(const netstream_key_block& hk, const netstream_key_block& pk, uint16_t dest,
                                          uint16_t sender, uint16_t message, const std::string& text)
{
    netstream_segment_header h{};
    h.sequence = message;
    netstream_paced_fields f{static_cast<uint32_t>(text.size()), message};
    netstream_paced_fields_set(&h, &f);
    return segment(hk, pk, h, static_cast<uint16_t>(0x8000 | (message * 131 & 0x7FFF)), dest, sender, text);
}

// Entries over a list of received datagrams (type and subtype: the source,
// as the node fills them).
inline std::vector<netqueue_entry> entries_of(const std::vector<std::vector<uint8_t>>& datagrams)
{
    std::vector<netqueue_entry> out;
    for (const auto& d : datagrams) {
        netqueue_entry e{};
        e.type = 0x0100007F;
        e.subtype = 0x3930;
        e.payload = d.empty() ? nullptr : d.data();
        e.length = d.size();
        out.push_back(e);
    }
    return out;
}

// Waits up to ms for a copy of manager's demultiplexer counters taken
// between batches (its outcomes add up to received; see
// netstream_manager_stats), so that counts read while datagrams still flow
// agree with each other. True with that copy in *out; false with the last
// copy when the link never fell quiet.
inline bool settled_stats(uint64_t manager, netstream_demux_stats* out, int ms = 10000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        *out = netstream_demux_stats{};
        if (netstream_manager_stats(manager, out) == netresult_ok &&
            out->received == out->posted + out->malformed + out->unknown + out->mismatch + out->refused)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Default open arguments for a slot.
inline netstream_channel_open_args open_args(uint16_t local, uint16_t remote, const netstream_key_block* payload_key)
{
    netstream_channel_open_args a{};
    a.send_buffer = 1 << 20;
    a.receive_buffer = 1 << 20;
    a.local_id = local;
    a.remote_id = remote;
    a.payload_key = payload_key;
    a.low_table = local < NETSTREAM_LOW_CHANNELS;
    return a;
}

} // namespace mgrfix
