// What the transport and node tests share: the runtime the node stands on,
// one RSA key for every node of a test program (making one per transport
// would cost seconds), node configurations for the rig's namespaces, and an
// owner that records every event the node raises.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/node.h"
#include "net/peer.h"
#include "net/transport.h"
#include "netcrypto/crypto.h"
#include "rig/netns_rig.h"
#include "runtime/nethandle.h"
#include "runtime/nethost.h"
#include "runtime/netpool_registry.h"
#include "runtime/netqueue.h"
#include "runtime/netruntime.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace node_fixture {

inline void runtime_start()
{
    ASSERT_EQ(netruntime_init(0), 0);
}

inline void runtime_stop()
{
    netruntime_term();
}

// The runtime of a whole test program: register one with
// ::testing::AddGlobalTestEnvironment.
class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { runtime_start(); }
    void TearDown() override { runtime_stop(); }
};

constexpr uint32_t GROUP_FLAGS = NETSTREAM_NODE_GROUP | NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_ADMIT_KEY;
constexpr uint32_t CONNECT_FLAGS = NETSTREAM_NODE_CONNECT | NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_ADMIT_KEY;

// Polls done every 5 ms for up to ms milliseconds of real time: a deadline
// for hangs, by default long enough for a machine many times slower.
inline bool wait_until(const std::function<bool()>& done, int ms = 60000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

inline EVP_PKEY* shared_key()
{
    static EVP_PKEY* key = netcrypto_rsa_generate();
    return key;
}

// One event the node raised.
struct Event {
    enum Kind { interface, peer, data } kind;
    netxid endpoint_id;
    int32_t code;
    uint32_t argument;
    std::vector<uint8_t> record;
};

// The node's owner: records events, answers peer events with a chosen
// refusal.
class Owner {
public:
    netstream_callback_context context() { return {nullptr, reinterpret_cast<uint64_t>(this)}; }

    // Peer events with this code are refused (answer 1); -1 refuses none.
    std::atomic<int32_t> refuse_peer_event{-1};

    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(lock_);
        events_.clear();
    }
    size_t count(Event::Kind kind, int32_t code)
    {
        std::lock_guard<std::mutex> hold(lock_);
        size_t n = 0;
        for (const Event& e : events_)
            n += e.kind == kind && e.code == code;
        return n;
    }
    // Waits up to ms for count(kind, code) >= n: a deadline for hangs.
    bool wait_for(Event::Kind kind, int32_t code, size_t n, int ms = 60000)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            size_t c = 0;
            for (const Event& e : events_)
                c += e.kind == kind && e.code == code;
            return c >= n;
        });
    }

    static int32_t on_interface(const netxid* id, int32_t event, const void* record, uint64_t length,
                                const netstream_callback_context* ctx)
    {
        return self(ctx)->add(Event::interface, id, event, 0, record, length);
    }
    static int32_t on_peer(const netxid* id, int32_t event, uint32_t argument, const void* record, uint64_t length,
                           const netstream_callback_context* ctx)
    {
        Owner* o = self(ctx);
        // Decided before the event is seen: a test woken by it may change
        // the refusal for the events after it.
        const bool refuse = o->refuse_peer_event.load() == event;
        o->add(Event::peer, id, event, argument, record, length);
        return refuse ? 1 : 0;
    }
    static int32_t on_data(const netxid* id, const netqueue_entry* batch, uint64_t count,
                           const netstream_callback_context* ctx)
    {
        for (uint64_t i = 0; i < count; ++i)
            self(ctx)->add(Event::data, &batch[i].sender, 0, batch[i].type, batch[i].payload, batch[i].length);
        return 0;
    }

private:
    static Owner* self(const netstream_callback_context* ctx) { return reinterpret_cast<Owner*>(ctx->handle); }
    int32_t add(Event::Kind kind, const netxid* id, int32_t code, uint32_t argument, const void* record,
                uint64_t length)
    {
        Event e{kind, {}, code, argument, {}};
        if (id)
            e.endpoint_id = *id;
        if (record && length)
            e.record.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + length);
        {
            std::lock_guard<std::mutex> hold(lock_);
            events_.push_back(std::move(e));
        }
        changed_.notify_all();
        return 0;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A configuration with the owner's callbacks, the shared key and a fixed
// network key and instance id (instance byte 0 = instance).
inline netstream_node_config config(Owner* owner, uint32_t flags, uint8_t instance = 1)
{
    netstream_node_config c{};
    c.group_base_port = NETSTREAM_GROUP_BASE_PORT;
    c.adapter_index = -1;
    c.key_capability = 0x3;
    c.flags = flags;
    c.announce_class = 1;
    std::memset(c.network_key.raw, 0x5A, 32);
    netxid_normalize(&c.network_key);
    c.instance_id.raw[0] = instance;
    c.instance_id.raw[31] = 0x77;
    netxid_normalize(&c.instance_id);
    c.rsa_key = shared_key();
    c.on_interface = Owner::on_interface;
    c.on_peer = Owner::on_peer;
    c.on_data = Owner::on_data;
    if (owner)
        c.context = owner->context();
    return c;
}

// The adapter record of the calling thread's namespace with that IPv4
// address (network order); false when there is none.
inline bool adapter_with(uint32_t address, nethost_adapter* out)
{
    nethost_adapter* list = nullptr;
    if (nethost_adapters_list(&list, 13) != 0)
        return false;
    bool found = false;
    for (nethost_adapter* a = list; a; a = a->next) {
        if (a->address == address) {
            *out = *a;
            out->next = nullptr;
            found = true;
        }
    }
    nethost_adapters_free(&list);
    return found;
}

// Waits until every node's veth0 carries its address (a veth pair takes a
// moment to report carrier; the adapter list shows an interface without
// carrier without address), for at most a minute: a bound for a link that
// never comes up, not for a slow machine. False when one never does.
inline bool links_up(const netrig::Rig& rig)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < rig.size(); ++i) {
        bool up = false;
        while (!up) {
            rig.run_in(i, [&] {
                nethost_adapter a{};
                up = adapter_with(rig.node(i).address_be, &a);
            });
            if (up)
                break;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

// A rig made and its links up: the rig's own error, or which link never
// came up.
inline ::testing::AssertionResult rig_up(const netrig::Rig& rig)
{
    if (!rig.ok())
        return ::testing::AssertionFailure() << rig.error();
    if (!links_up(rig))
        return ::testing::AssertionFailure() << "a veth0 of " << rig.size() << " never came up";
    return ::testing::AssertionSuccess();
}

// Node of the rig namespace the calling thread is in, restricted to its
// veth0 with NETSTREAM_NODE_CONFIGURED. port: the adapter record's port (a
// nonzero port makes the transport bind the configured unicast port).
inline netstream_node_config veth_config(Owner* owner, const netrig::Node& n, uint32_t flags, uint16_t port = 0)
{
    netstream_node_config c = config(owner, flags | NETSTREAM_NODE_CONFIGURED, static_cast<uint8_t>(n.index + 1));
    nethost_adapter a{};
    EXPECT_TRUE(adapter_with(n.address_be, &a)) << "no adapter with " << n.address;
    a.port = port;
    c.adapters[0] = a;
    return c;
}

// The node object of a handle (for looking inside; valid while the node is).
inline netstream_node* node_of(uint64_t handle)
{
    auto* node = static_cast<netstream_node*>(nethandle_acquire(netstream_node_table(), handle));
    if (node)
        nethandle_release(netstream_node_table(), handle);
    return node;
}

// Every transport of the node, in table order.
inline std::vector<netstream_transport*> transports_of(uint64_t handle)
{
    std::vector<netstream_transport*> out;
    netstream_node* node = node_of(handle);
    if (!node)
        return out;
    for (nettable_item* it = nettable_next(node->transports, nullptr, 1); it;
         it = nettable_next(node->transports, it, 1))
        out.push_back(netstream_transport_of(it));
    return out;
}

// The transport bound to that IPv4 address (network order), or nullptr.
inline netstream_transport* transport_at(uint64_t handle, uint32_t address)
{
    for (netstream_transport* t : transports_of(handle))
        if (t->adapter.address == address)
            return t;
    return nullptr;
}

// A peer candidate at address:port (port in host order).
inline netstream_peer_candidate candidate(uint32_t address_be, uint16_t port, uint8_t id, bool waits = true)
{
    netstream_peer_candidate c{};
    c.waits_for_key = waits ? 1 : 0;
    c.source.address = address_be;
    c.source.port = htons(port);
    c.first_seen = c.source;
    c.endpoint_id.raw[0] = 0xE1;
    c.endpoint_id.raw[1] = id;
    std::memcpy(c.endpoint_id.raw + 2, &address_be, 4);
    c.endpoint_id.raw[6] = static_cast<uint8_t>(port >> 8);
    c.endpoint_id.raw[7] = static_cast<uint8_t>(port);
    netxid_normalize(&c.endpoint_id);
    c.instance_id.raw[0] = id;
    netxid_normalize(&c.instance_id);
    c.node_group_id.raw[0] = 0x6E;
    c.node_group_id.raw[1] = id;
    netxid_normalize(&c.node_group_id);
    if (!waits) {
        c.key.key_mode = 1;
        c.key.key_length = 16;
        std::memset(c.key.key, 0xA5, 16);
    }
    return c;
}

// Runs fn on a thread inside node i's namespace and fails the test when the
// namespace cannot be entered.
inline void in_ns(const netrig::Rig& rig, int i, const std::function<void()>& fn)
{
    ASSERT_TRUE(rig.run_in(i, fn)) << "cannot enter " << rig.node(i).ns;
}

} // namespace node_fixture

// A rig of n namespaces whose veth0 links are up; skips without root.
#define NODE_RIG(rig, n)   \
    NETRIG_REQUIRE_ROOT(); \
    netrig::Rig rig(n);    \
    ASSERT_TRUE(node_fixture::rig_up(rig))
