// What the record channel and bind record tests share: a stream core that is
// created but never started (no network), the runtime's default pool for
// the channel records,
// a stream write that records what the pump writes and takes only what a
// test plans, and the stream state reports a core would make.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "net/binding_records.h"
#include "net/record_channel.h"
#include "net/stream_core.h"
#include "node_fixture.h"
#include "runtime/netpool_registry.h"
#include "test_support.h"

namespace recordfix {

// The pump's stream writes. The waits are deadlines for a hang: the pump
// runs on a scheduler thread that a loaded machine may leave waiting for
// seconds.
struct Wire {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint8_t> bytes;      // everything taken, in order
    std::vector<uint64_t> taken;     // bytes taken per call
    std::deque<int64_t> plan;        // per call: bytes to take at most, or -1 to fail; empty = take all

    static Wire& get()
    {
        static Wire wire;
        return wire;
    }
    static int32_t send(const netxid*, const netxid*, int, const void* data, uint64_t* length)
    {
        Wire& w = get();
        std::lock_guard<std::mutex> hold(w.lock);
        int64_t budget = static_cast<int64_t>(*length);
        if (!w.plan.empty()) {
            budget = w.plan.front();
            w.plan.pop_front();
        }
        if (budget < 0) {
            *length = 0;
            w.changed.notify_all();
            return netresult_refused;
        }
        if (static_cast<uint64_t>(budget) < *length)
            *length = static_cast<uint64_t>(budget);
        const auto* b = static_cast<const uint8_t*>(data);
        w.bytes.insert(w.bytes.end(), b, b + *length);
        w.taken.push_back(*length);
        w.changed.notify_all();
        return netresult_ok;
    }
    void reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        bytes.clear();
        taken.clear();
        plan.clear();
    }
    bool wait_bytes(size_t n, int ms = 60000)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return bytes.size() >= n; });
    }
    bool wait_plan_used(int ms = 60000)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return plan.empty(); });
    }
    std::vector<uint8_t> snapshot()
    {
        std::lock_guard<std::mutex> hold(lock);
        return bytes;
    }
};

inline netxid instance_of(uint8_t n)
{
    netxid x{};
    x.raw[0] = 0x1A;
    x.raw[1] = n;
    return *netxid_normalize(&x);
}

// A core that is never started, the host, the recording stream write.
class RecordTest : public ::testing::Test {
protected:
    // What a layer above adds once the core is made, and takes away once the
    // channels are closed: the engine's tests start and stop its daemon
    // host there (which hands the channels its own pool meanwhile).
    virtual void start_above() {}
    virtual void stop_above() {}

    void SetUp() override
    {
        netstream_node_config c = node_fixture::config(nullptr, node_fixture::GROUP_FLAGS);
        c.on_interface = nullptr;
        c.on_peer = nullptr;
        c.on_data = nullptr;
        ASSERT_EQ(netstream_core_create(&c), netresult_ok);
        const netxid pool_name = named(NETPOOL_DEFAULT_NAME);
        pool_ = netpool_open(&pool_name, 0);
        ASSERT_NE(pool_, nullptr);
        binding_records_set_pool(pool_);
        start_above();
        Wire::get().reset();
        p2p_channel_set_send(Wire::send);
        endpoint_ = named("endpoint.record.test");
        stream_ = named("p2p.bnd.strm");
    }
    void TearDown() override
    {
        for (uint64_t h : senders_)
            EXPECT_EQ(p2p_sender_close(h), netresult_ok);
        for (uint64_t h : receivers_)
            EXPECT_EQ(p2p_receiver_close(h), netresult_ok);
        p2p_channel_set_send(nullptr);
        stop_above();
        binding_records_set_pool(nullptr);
        if (pool_)
            netpool_release(pool_);
        EXPECT_EQ(netstream_core_destroy_wait(), netresult_ok);
    }
    uint64_t open_sender(uint64_t limit = 0, bool pump_on_write = false)
    {
        p2p_sender_spec spec{};
        spec.queue_limit = limit;
        spec.pump_on_write = pump_on_write;
        spec.retry_delay_ms = 5;
        spec.scheduler_name = named(NETSCHED_DEFAULT_NAME);
        spec.endpoint_id = endpoint_;
        spec.stream_name = stream_;
        const uint64_t h = p2p_sender_open(&spec);
        if (h)
            senders_.push_back(h);
        return h;
    }
    // The stream state report the core makes, handed to a channel's listener.
    void report_state(netstream_listener_fn listener, uint64_t handle, int32_t state, const netxid& instance)
    {
        netstream_state_report r{};
        r.endpoint_id = endpoint_;
        r.instance = instance;
        r.state = state;
        r.name = stream_;
        r.context[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
        listener(&r, nullptr);
    }
    netpool* pool_ = nullptr;
    netxid endpoint_{};
    netxid stream_{};
    std::vector<uint64_t> senders_;
    std::vector<uint64_t> receivers_;
};

// The TLV encoding of one record, written out by hand: kind, big-endian
// length, value (integers big-endian).
inline void tlv(std::vector<uint8_t>& out, uint8_t kind, const void* value, uint32_t length, bool integer = false)
{
    out.push_back(kind);
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(length >> s));
    const auto* b = static_cast<const uint8_t*>(value);
    for (uint32_t i = 0; i < length; ++i)
        out.push_back(integer ? b[length - 1 - i] : b[i]);
}

} // namespace recordfix
