// What the video window's tests share: the window-test application over a
// daemon host without network, core events posted on the event topic as the
// engine posts them, the window's commands recorded on the command topic and
// its engine calls by a test handler on the engine control signal. Widgets
// are found by their builder ids.
#pragma once

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "deam_service_control.h"
#include "runtime/nettime.h"
#include "services/binder.h"
#include "services/runtime_config.h"
#include "services/tests/core_rig.h"
#include "services/tests/test_engine.h"
#include "window/tests/gtk_test_support.h"
#include "windows/video_window.h"

namespace video_test {

using namespace core_rig;
using window_test::by_id;
using window_test::xdo;
using window_test::wait_until;

const std::string peer_node = "node-b";
const std::string channel = "p2p.bnd.00000000.chnl";

inline void post(uint32_t code, const Payload& p)
{
    ASSERT_NE(deam_post_event(code, p.bytes.data(), p.bytes.size()), 0u) << std::hex << code;
}

// A binding's descriptor as the engine reports it; without a sequence id,
// one of no window's binding.
inline Payload session_desc(const std::string& node, int32_t kind, const std::string& text = "",
                            const ZTRawName& sequence = filled(0x33))
{
    return Payload(804).put(0, kind).id(4, channel).id(140, node).id(276, filled(0x22)).id(412, sequence)
        .text(548, text);
}

// A playback stream's start as the engine reports it: the capability word
// at 4, the playback side at 8.
inline Payload stream_desc(const std::string& stream_name, int32_t caps)
{
    return Payload(420).put<int32_t>(4, caps).put<int32_t>(8, 1).id(284, stream_name);
}

inline std::string text_of(Gtk::Widget& root, const std::string& id)
{
    auto* label = dynamic_cast<Gtk::Label*>(by_id(root, id));
    return label ? label->get_text().raw() : "<no label " + id + ">";
}

inline bool shown(Gtk::Widget& root, const std::string& id)
{
    Gtk::Widget* widget = by_id(root, id);
    return widget && widget->get_visible();
}

class VideoWindowTest : public window_test::GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        ASSERT_TRUE(host.ok);
        // The core's context exists first: the daemon client then finds it
        // and brings up no engine of its own.
        ASSERT_EQ(deam_context_create(), netresult_ok);
        ASSERT_TRUE(commands.subscribed());
        ASSERT_TRUE(engine.connected());
        center = ZTCenterNotify::instance();
        // The local node compares greater than the peer ("node-b").
        ZTConfig::instance()->instance_id = filled(0xEE);
    }
    void TearDown() override
    {
        GtkApp::TearDown();
        deam_context* context = deam_context_current.load();
        deam_context_destroy(&context);
    }

    // The peer's session with one endpoint, announced.
    void announce()
    {
        post(0x8100, Payload(272).id(0, peer_node).id(136, peer_node + ".i"));
        post(0x8102, Payload(280).id(0, peer_node).id(136, "node.userid.field").put<uint64_t>(272, 4).text(280, "Bert"));
        post(0x8103, Payload(420).id(0, peer_node).id(136, "ep1").put<uint32_t>(408, 0x0100000A));
        ASSERT_TRUE(wait_until([&] { return center->find_session(raw(peer_node).data()) != nullptr; }))
            << "the peer's session never came";
    }

    std::shared_ptr<VideoWindow> open()
    {
        auto window = create_window<VideoWindow>(handle(), {});
        if (!window)
            return window;
        if (clock)
            window->clock = clock;
        window->channel_name = raw(channel);
        window->peer_id = raw(peer_node);
        last_result = show_window<VideoWindow>(handle(), window);
        return window;
    }

    size_t count(uint32_t type) { return commands.of_type(type).size(); }

    // The sequence id of the latest bind command; all zero before the first.
    ZTRawName bound_sequence()
    {
        const auto binds = commands.of_type(engine_cmd_bind);
        ZTRawName sequence{};
        if (binds.empty() || binds.back().payload.size() < sizeof(engine_session_desc))
            return sequence;
        engine_session_desc desc;
        std::memcpy(&desc, binds.back().payload.data(), sizeof desc);
        std::memcpy(sequence.data(), desc.addresses.address[engine_address_sequence].raw, sequence.size());
        return sequence;
    }
    // The descriptor of the binding the latest bind command asked for, as
    // the engine reports it to the window that asked.
    Payload own_desc(int32_t kind = 1) { return session_desc(peer_node, kind, "", bound_sequence()); }

    // Waits until the command topic carried n commands of that type.
    ::testing::AssertionResult commands_reach(uint32_t type, size_t n)
    {
        if (wait_until([&] { return count(type) >= n; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited for " << n << " commands 0x" << std::hex << type
                                             << ", saw " << std::dec << count(type);
    }

    ::testing::AssertionResult goes(const std::shared_ptr<VideoWindow>& window)
    {
        if (wait_until([&] { return !window->get_visible(); }) && !get_window<VideoWindow>(handle(), WindowKey{}))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the window stayed";
    }

    HostScope host;
    CommandRecorder commands;
    TestEngine engine;
    std::shared_ptr<ZTCenterNotify> center;
    int last_result = 0;
    // When set, the clock every window open() makes reads.
    std::function<uint64_t()> clock;
};
}  // namespace video_test
