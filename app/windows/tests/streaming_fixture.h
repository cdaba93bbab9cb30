// What the tests of the statistics, totals and chooser windows share: the
// window-test application over a running daemon host with its daemon
// context (commands are posted and recorded), core events posted as the
// engine posts them, and peers announced to the notification centre.
#pragma once

#include <gtest/gtest.h>

#include <gtkmm/label.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "deam_service_control.h"
#include "engine_messages.h"
#include "engine_reports.h"
#include "services/binder.h"
#include "services/center_notify.h"
#include "services/runtime_config.h"
#include "services/tests/core_rig.h"
#include "window/tests/gtk_test_support.h"

namespace streaming_test {

using core_rig::filled;
using core_rig::Payload;
using core_rig::raw;

inline ZTRawName channel_name(const char* format, uint32_t n)
{
    netxid x{};
    netxid_format(&x, format, n);
    ZTRawName r;
    std::memcpy(r.data(), x.raw, r.size());
    return r;
}
inline ZTRawName main_channel() { return channel_name("p2p.bnd.%08X.chnl", 0); }
inline ZTRawName broadcast_channel(uint32_t n) { return channel_name("p2m.bnd.%08X.chnl", n); }

inline netxid id_of(const ZTRawName& name)
{
    netxid x{};
    std::memcpy(x.raw, name.data(), name.size());
    return *netxid_normalize(&x);
}

// One second of a binding's statistics: the video mode, flags and bits of
// one direction (the other stays zero), audio bits beside them.
struct ChannelRecord {
    ZTRawName channel = main_channel();
    ZTRawName peer = filled(0x11);
    int32_t kind = 2;
    bool sending = true;
    netvideo_mode mode{1920, 1080, 30, 1};
    int32_t flags = 0;
    uint64_t video_bits = 0;
    uint64_t audio_bits = 0;
    uint64_t connected_ms = 0;
};

inline void post_event(uint32_t code, const void* payload, size_t length)
{
    ASSERT_NE(deam_post_event(code, payload, length), 0u) << std::hex << code;
}

inline void post_channel_statistics(const ChannelRecord& r)
{
    engine_channel_statistics record;
    std::memset(&record, 0, sizeof record);
    record.kind = r.kind;
    record.addresses.address[engine_address_channel] = id_of(r.channel);
    record.addresses.address[engine_address_node] = id_of(r.peer);
    engine_video_statistics& video = r.sending ? record.video_out : record.video_in;
    engine_audio_statistics& audio = r.sending ? record.audio_out : record.audio_in;
    video.local_mode = r.mode;
    video.codec_word = r.flags;
    video.bytes = r.video_bits;
    audio.bytes = r.audio_bits;
    record.bound_ms = r.connected_ms;
    post_event(engine_event_binding_statistics, &record, sizeof record);
}

inline void post_total_statistics(const netvideo_mode& mode, int32_t flags, uint64_t bits, uint64_t elapsed_ms,
                                  uint64_t bindings)
{
    engine_total_statistics record;
    std::memset(&record, 0, sizeof record);
    record.value = flags;
    record.video_mode = mode;
    record.video_bytes = bits;
    record.elapsed_ms = elapsed_ms;
    record.bindings = bindings;
    post_event(engine_event_total_statistics, &record, sizeof record);
}

// Peer events of the notification centre.
constexpr uint32_t event_session_begin = 0x8100;
constexpr uint32_t event_node_field = 0x8102;
constexpr uint32_t event_endpoint_added = 0x8103;
constexpr uint32_t event_endpoint_removed = 0x8104;
constexpr uint32_t event_bind_closed = 0x810A;

// Each peer on an address of its own, 10.x.y.z from its node id (network
// order): the centre holds back a new peer at a listed peer's address.
inline uint32_t peer_address(const ZTRawName& node)
{
    uint32_t hash = 2166136261u;
    for (uint8_t b : node)
        hash = (hash ^ b) * 16777619u;
    return 0x0A | (hash & 0xFFFFFF00u);
}

// Its endpoint, at address (0: its own).
inline Payload peer_endpoint(const ZTRawName& node, uint32_t address = 0)
{
    return Payload(420).id(0, node).id(136, "endpoint.1").put<uint32_t>(408, address ? address : peer_address(node))
        .put<uint16_t>(412, 0x5A5A);
}

// The core's report of a field a peer announced.
inline void post_node_field(const ZTRawName& node, const std::string& field, const std::string& value)
{
    const auto payload = Payload(280).id(0, node).id(136, field).put<uint64_t>(272, value.size()).text(280, value);
    post_event(event_node_field, payload.bytes.data(), payload.bytes.size());
}

// A peer the centre knows: its session, named, with one endpoint (at
// address, 0: its own); with a binder direction, announced before its
// endpoint.
inline void announce_peer(const ZTRawName& node, const std::string& name, const char* direction = nullptr,
                          uint32_t address = 0)
{
    ZTRawName other = node;
    other[31] ^= 0x5A;
    const auto begin = Payload(272).id(0, node).id(136, other);
    post_event(event_session_begin, begin.bytes.data(), begin.bytes.size());
    post_node_field(node, "node.userid.field", name);
    if (direction)
        post_node_field(node, node_binder_direction_field, direction);
    const auto endpoint = peer_endpoint(node, address);
    post_event(event_endpoint_added, endpoint.bytes.data(), endpoint.bytes.size());
}

// The peer's only endpoint goes: the centre reports the peer gone.
inline void post_peer_gone(const ZTRawName& node)
{
    const auto endpoint = peer_endpoint(node);
    post_event(event_endpoint_removed, endpoint.bytes.data(), endpoint.bytes.size());
}

// The core's report that the binding of channel with peer ended.
inline void post_bind_closed(const ZTRawName& channel, const ZTRawName& peer, int32_t kind)
{
    engine_session_desc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.kind = kind;
    desc.addresses.address[engine_address_channel] = id_of(channel);
    desc.addresses.address[engine_address_node] = id_of(peer);
    post_event(event_bind_closed, &desc, sizeof desc);
}

using window_test::background_of;

class StreamingWindows : public window_test::GtkApp {
protected:
    // One host for the process: the centre's receiver subscribes to its
    // event topic once.
    static void SetUpTestSuite() { host = new core_rig::HostScope(); }
    static void TearDownTestSuite()
    {
        delete host;
        host = nullptr;
    }
    void SetUp() override
    {
        GtkApp::SetUp();
        ASSERT_TRUE(host->ok);
        ASSERT_EQ(deam_context_create(), netresult_ok);
        ASSERT_TRUE(commands.subscribed());
        ZTBinder::instance()->reset();
        // Its first use subscribes it to the core's events.
        ASSERT_TRUE(ZTCenterNotify::instance());
    }
    void TearDown() override
    {
        GtkApp::TearDown();
        ZTBinder::instance()->reset();
        deam_context* context = deam_context_current.load();
        deam_context_destroy(&context);
    }

    // Waits until the label shows text; false at the deadline.
    static bool shows(Gtk::Label* label, const std::string& text)
    {
        return label && window_test::wait_until([&] { return label->get_text() == text; });
    }
    // The centre knows node: its announcement went through.
    static bool known(const ZTRawName& node)
    {
        return window_test::wait_until([&] { return bool(ZTCenterNotify::instance()->find_session(node.data())); });
    }
    // A bound channel of the binder, as the main window binds a viewer.
    static void bind(const ZTRawName& channel, const ZTRawName& peer, int32_t kind)
    {
        const auto binder = ZTBinder::instance();
        ASSERT_EQ(binder->open_channel(channel, peer, raw("bnd.seq.00000000000000aa"), kind), 0);
        ASSERT_NE(binder->bind(channel), 0u);
    }

    static inline core_rig::HostScope* host = nullptr;
    core_rig::CommandRecorder commands;
};

}  // namespace streaming_test
