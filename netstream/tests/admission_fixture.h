// What the admission tests share: nodes in rig namespaces with timers cut
// short (a minute of protocol time passes in about a second), and readers of
// the sessions the owner was handed.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "net/admission.h"
#include "net/node.h"
#include "net/peer.h"
#include "net/transport.h"
#include "node_fixture.h"

namespace admission_fixture {

using node_fixture::Event;
using node_fixture::Owner;

using node_fixture::CONNECT_FLAGS;
using node_fixture::GROUP_FLAGS;
using node_fixture::wait_until;

// Timers about fifty times shorter than the defaults; expiry and the connect
// deadline stay long unless a test shortens them, so that no peer expires
// while it is watched and a connect that a loaded machine takes seconds to
// make (public-key work under the sanitizers) is not given up.
inline netstream_node_timing fast_timing()
{
    netstream_node_timing t{};
    t.round_ms = 10;
    t.drain_ms = 20;
    t.expiry_pass_ms = 100;
    t.expiry_ms = 60000;
    t.direct_announce_ms = 200;
    t.announce_ms = 100;
    t.hello_ms = 50;
    t.key_pass_ms = 20;
    t.key_resend_ms = 40;
    t.key_hold_ms = 400;
    t.connect_step_ms = 50;
    t.connect_deadline_ms = 60000;
    t.monitor_ms = 100;
    t.maintenance_ms = 100;
    return t;
}

// A node on node i's veth0 (one transport, plus the any-interface one in
// connect mode with key records), stopped by the destructor.
struct RigNode {
    uint64_t handle = 0;
    netstream_transport* transport = nullptr;

    RigNode(const netrig::Rig& rig, int i, Owner* owner, uint32_t flags,
            const netstream_node_timing& timing = fast_timing(), uint8_t key_capability = 0x3,
            netstream_identity_pins* pins = nullptr)
    {
        node_fixture::in_ns(rig, i, [&] {
            netstream_node_config c = node_fixture::veth_config(owner, rig.node(i), flags);
            c.timing = timing;
            c.key_capability = key_capability;
            c.pins = pins;
            handle = netstream_node_create(&c);
        });
        if (handle)
            transport = node_fixture::transport_at(handle, rig.node(i).address_be);
    }
    ~RigNode() { stop(); }
    void stop()
    {
        if (handle) {
            EXPECT_EQ(netstream_node_stop(handle), netresult_ok);
        }
        handle = 0;
        transport = nullptr;
    }
    netaddr4 unicast() const { return netaddr4{transport->adapter.address, transport->adapter.port}; }
    netaddr4 broadcast() const { return transport->broadcast_bound; }
};

// The session record of the owner's first event 2.
inline std::optional<netstream_session_record> first_session(Owner& owner, uint32_t* argument = nullptr)
{
    for (const Event& e : owner.events()) {
        if (e.kind != Event::peer || e.code != netstream_peer_keyed || e.record.size() != sizeof(netstream_session_record))
            continue;
        netstream_session_record s;
        std::memcpy(&s, e.record.data(), sizeof s);
        if (argument)
            *argument = e.argument;
        return s;
    }
    return std::nullopt;
}

// The 6-byte address record of the owner's first event 3, or empty.
inline std::vector<uint8_t> first_failure(Owner& owner)
{
    for (const Event& e : owner.events())
        if (e.kind == Event::peer && e.code == netstream_peer_failed)
            return e.record;
    return {};
}

inline std::vector<uint8_t> record_of(const netaddr4& a)
{
    std::vector<uint8_t> r(6);
    netaddr4_record(&a, r.data());
    return r;
}

inline uint32_t peer_count(netstream_transport* t)
{
    uint32_t peers = 0;
    uint32_t strangers = 0;
    netstream_peer_counts(t, &peers, &strangers);
    return peers;
}

// Both owners hold a session with each other: the same key, exactly one of
// them the keyer (argument 0 of event 2), the one named by keyer_is_a.
inline void expect_one_session(Owner& a, Owner& b, bool keyer_is_a, uint64_t key_mode)
{
    uint32_t arg_a = 99;
    uint32_t arg_b = 99;
    auto sa = first_session(a, &arg_a);
    auto sb = first_session(b, &arg_b);
    ASSERT_TRUE(sa.has_value());
    ASSERT_TRUE(sb.has_value());
    EXPECT_EQ(arg_a, keyer_is_a ? 0u : 1u);
    EXPECT_EQ(arg_b, keyer_is_a ? 1u : 0u);
    EXPECT_EQ(sa->key.key_mode, key_mode);
    EXPECT_EQ(sb->key.key_mode, key_mode);
    EXPECT_EQ(sa->key.key_length, key_mode == 2 ? 32u : 16u);
    ASSERT_EQ(sa->key.key_length, sb->key.key_length);
    EXPECT_EQ(std::memcmp(sa->key.key, sb->key.key, sa->key.key_length), 0) << "both sides hold the same key";
    EXPECT_FALSE(netxid_is_empty(sa->key.key)) << "a drawn key";
}

} // namespace admission_fixture
