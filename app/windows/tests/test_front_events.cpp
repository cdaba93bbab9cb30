// The main window's reactions to the core's reports, against the real
// notification centre, binder and keep-awake token over a daemon host: the
// discovery status line, a viewer connecting and leaving with the error
// texts as the reason, the own broadcast, a capture source that goes away,
// a gone peer's channels, and the late close of a channel's old binding.
#include <gtest/gtest.h>

#include "front_window_fixture.h"
#include "windows/binding_ends.h"
#include "windows/incoming_windows.h"
#include "windows/statistic_window.h"
#include "windows/total_window.h"
#include "windows/video_window.h"

namespace {

using namespace front_test;
using window_test::wait_until;

class FrontEvents : public FrontWindowTest {
protected:
    // A peer that connected to this node as a viewer on channel.
    void viewer(const ZTRawName& peer, const std::string& name, const ZTRawName& channel, int32_t kind = 2,
                const char* sequence_id = "bnd.seq.00000000000000bb")
    {
        announce_peer(peer, name);
        ASSERT_TRUE(known(peer));
        post_binding(event_viewer_connected, channel, peer, kind, sequence_id);
    }
    // The statistics window that follows channel.
    std::shared_ptr<StatisticWindow> open_incoming(const ZTRawName& channel)
    {
        IncomingWindowsManager::instance()->open(handle(), channel);
        for (const auto& w : app->windows())
            if (auto s = std::dynamic_pointer_cast<StatisticWindow>(w); s && s->key == WindowKey(channel.data()))
                return s;
        return {};
    }
    // Engine answers for the current capture source of each kind and for
    // the first source of each kind.
    void sources(const ZTRawName& current, const ZTRawName& first)
    {
        for (uint32_t code : {0x5415u, 0x5413u}) {
            const ZTRawName id = code == 0x5415 ? current : first;
            engine.answer(code, [id](const core_rig::TestEngine::Call&, uint8_t* answer) {
                const netxid record = id_of(id);
                std::memcpy(answer + 4, &record, sizeof record);
                return 0;
            });
        }
    }
};

TEST_F(FrontEvents, DiscoveryStatesSetTheStatusLineOnceEachAndArmTheNotices)
{
    EXPECT_EQ(window->discovery_status->get_text(), "Initializing...");
    EXPECT_FALSE(window->discovery_notice_armed);
    struct Case {
        int32_t state;
        const char* text;   // the status line after it
        bool image;         // the activity picture shown
        bool armed;         // the notices step armed by now
    } cases[] = {
        {7, "Initializing...", true, false}, // not a state the line knows: nothing
        {1, "Please wait...", false, true},
        {3, "Discovery...", true, true},
        {2, "No connection", false, true},
        {0, "No connection", false, true},
        {3, "Discovery...", true, true},
    };
    window->discovery_image->show();
    int armings = 0;
    for (const auto& c : cases) {
        from_service_thread([&] { window->discovery_state_changed(c.state); });
        EXPECT_EQ(window->discovery_state.load(), c.state);
        EXPECT_EQ(window->discovery_status->get_text(), c.text) << "state " << c.state;
        EXPECT_EQ(window->discovery_image->get_visible(), c.image) << "state " << c.state;
        EXPECT_EQ(window->discovery_notice_armed, c.armed) << "state " << c.state;
        armings += disarm_notices();
    }
    EXPECT_EQ(armings, 1) << "the first known state arms the notices step, once";

    // A repeated state is dropped where it is reported: the line keeps what
    // was drawn on it since, and the notices are not armed again.
    window->discovery_status->set_text("drawn since");
    from_service_thread([&] { window->discovery_state_changed(3); });
    EXPECT_EQ(window->discovery_status->get_text(), "drawn since");
    from_service_thread([&] { window->discovery_state_changed(1); });
    EXPECT_EQ(window->discovery_status->get_text(), "Please wait...");
    EXPECT_FALSE(disarm_notices());

    // Through the core: the window asked for the state when it showed, and
    // the presence service's report reaches the line.
    EXPECT_TRUE(commands.wait_for(0x3901, 1)) << "waited for the discovery request of the show";
    const int32_t state = 2;
    post_event(0x1900, &state, sizeof state);
    EXPECT_TRUE(shows(window->discovery_status, "No connection")) << "waited for the reported state";
}

TEST_F(FrontEvents, AViewerOfKindTwoIsNotifiedBoundAndKeepsTheDisplayAwake)
{
    struct Case {
        const char* name;
        ZTRawName channel;
        int32_t kind;
        int32_t broadcast_channels;
        const char* notice; // empty: none
    } cases[] = {
        {"Anna", main_channel(), 2, 0, "Incoming connection: User 'Anna' connected. Source: Main channel"},
        // The name is the peer's text, shown as written, not read as markup.
        {"<b>Tom & Jerry</b>", main_channel(), 2, 0,
         "Incoming connection: User '<b>Tom & Jerry</b>' connected. Source: Main channel"},
        {"Bert", broadcast_channel(3), 2, 8, "Incoming connection: User 'Bert' connected. Source: Channel 4"},
        {"Carl", main_channel(), 1, 0, ""},
    };
    uint8_t fill = 0x40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZTBinder::instance()->reset();
        window->release_awake();
        ZTConfig::instance()->broadcast_channels = c.broadcast_channels;
        Balloons::instance().clear();
        const ZTRawName peer = filled(++fill);
        viewer(peer, c.name, c.channel, c.kind);
        settle_reports();

        const auto shown = balloons();
        if (*c.notice) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], c.notice);
        } else {
            EXPECT_TRUE(shown.empty());
        }
        const auto channel = ZTBinder::instance()->find_channel(c.channel);
        ASSERT_EQ(bool(channel), c.kind == 2) << "the served viewer's channel is held by the binder";
        if (channel) {
            EXPECT_EQ(channel->state, channel_bound);
            EXPECT_EQ(channel->peer_id, peer);
            EXPECT_EQ(channel->mode, 2);
        }
        EXPECT_EQ(window->holds_awake(), c.kind == 2 && c.broadcast_channels == 0);
    }
    EXPECT_TRUE(commands.wait_for(engine_cmd_bind, 3)) << "each served viewer's channel is bound";
}

TEST_F(FrontEvents, AClosedBindingTellsTheErrorTextsInOrderOnceAndReleasesTheDisplay)
{
    const ZTRawName peer = filled(0x21);
    viewer(peer, "Anna", main_channel());
    ASSERT_TRUE(balloons_reach(1));
    ASSERT_TRUE(wait_until([&] { return window->holds_awake(); }));
    EXPECT_EQ(holders(), 1u);

    // Reported in another order than they are told; a newer text of a kind
    // replaces the older one.
    post_error(0x1102, "Decoder lost.");
    post_error(0x1100, "Old error.");
    post_error(0x1101, "Start failed. No encoder.");
    post_error(0x1100, "Network error.");
    post_bind_closed(main_channel(), peer, 1);
    ASSERT_TRUE(balloons_reach(2));
    EXPECT_EQ(balloons()[1],
              "Information: User 'Anna' disconnected. Source: Main channel. "
              "Network error. Start failed. No encoder. Decoder lost.");
    EXPECT_EQ(take_end_reason(), "") << "the close kept its reason for a later end";
    EXPECT_FALSE(ZTBinder::instance()->find_channel(main_channel())) << "the closed binding is unbound";
    EXPECT_FALSE(window->holds_awake());
    EXPECT_EQ(holders(), 0u);

    // Without a new error: a binding of another kind closes silently, one
    // of kind 2 is told without a reason.
    post_bind_closed(main_channel(), peer, 1);
    post_bind_closed(broadcast_channel(1), peer, 2);
    settle_reports();
    const auto shown = balloons();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2], "Information: User 'Anna' disconnected. Source: Channel 2");
}

// This node watches a streamer's channel. The streamer's drop of the
// binding, the end of its broadcast, its going and the binding's close
// reach the video window and the main window in whichever order the
// network and the engine bring them; the user hears of the end once.
TEST_F(FrontEvents, TheEndOfAWatchedChannelIsToldOnceWhateverTheOrderOfItsReports)
{
    ZTConfig::instance()->instance_id = filled(0xEE);
    const ZTRawName channel = broadcast_channel(2);
    const std::string told = "Information: User 'Anna' disconnected. Source: Channel 3";
    // closed: the close of a binding the peer dropped (kind 2); closed_here:
    // one this node's engine ended (kind 1).
    enum Report { stopping, broadcast_end, endpoint_gone, error, closed, closed_here };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::string notice;
    };
    const Case cases[] = {
        // A streamer of this program drops its viewers' bindings before it
        // tells of the broadcast's end.
        {"the drop, then the broadcast's end", {stopping, broadcast_end, closed}, told},
        {"the broadcast's end after the close", {stopping, closed, broadcast_end}, told},
        {"the broadcast's end before the drop", {stopping, broadcast_end}, told},
        {"the streamer's last endpoint gone, then the close", {endpoint_gone, closed}, told},
        {"the close alone", {stopping, closed}, told},
        // The reason goes with the notice, whichever window tells it: the
        // main window for the engine's close, the video window for the
        // streamer's end or its going.
        {"an error, then the engine's close", {error, closed_here}, told + ". Decoder lost."},
        {"an error, then the broadcast's end", {error, stopping, broadcast_end, closed}, told + ". Decoder lost."},
        {"an error, then the streamer gone", {error, endpoint_gone, closed_here}, told + ". Decoder lost."},
    };
    uint8_t fill = 0x60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZTRawName peer = filled(++fill);
        announce_peer(peer, "Anna");
        ASSERT_TRUE(known(peer));
        const size_t binds = commands.of_type(engine_cmd_bind).size();
        const auto video = create_window<VideoWindow>(handle(), {});
        ASSERT_TRUE(video);
        video->channel_name = channel;
        video->peer_id = peer;
        ASSERT_EQ(show_window<VideoWindow>(handle(), video), 0);
        ASSERT_TRUE(commands.wait_for(engine_cmd_bind, binds + 1));
        // The binding's reports carry the sequence id the window bound with.
        const auto bind = commands.of_type(engine_cmd_bind).back();
        engine_session_desc desc;
        ASSERT_EQ(bind.payload.size(), sizeof desc);
        std::memcpy(&desc, bind.payload.data(), sizeof desc);
        desc.addresses.address[engine_address_node] = id_of(peer);
        Balloons::instance().clear();
        for (const Report report : c.reports) {
            desc.kind = report == closed_here ? 1 : 2;
            if (report == endpoint_gone)
                post_peer_gone(peer);
            else if (report == error)
                post_error(0x1102, "Decoder lost.");
            else
                post_event(report == stopping ? 0x8109 : report == broadcast_end ? 0x810C : 0x810A, &desc,
                           sizeof desc);
        }
        ASSERT_TRUE(wait_until([&] { return !video->get_visible(); })) << "the video window stayed";
        settle_reports();
        EXPECT_EQ(balloons(), std::vector<std::string>{c.notice});
        ZTBinder::instance()->reset();
    }
}

TEST_F(FrontEvents, ErrorTextsReachTheWindowThroughTheMainLoop)
{
    // Kept on the GUI thread only: right after the report nothing is kept,
    // and the main loop brings it in.
    std::thread([&] { window->decoder_failed("Decoder lost."); }).join();
    EXPECT_EQ(take_end_reason(), "");
    drain();
    EXPECT_EQ(take_end_reason(), "Decoder lost.");
}

TEST_F(FrontEvents, TheWindowIsOneHolderOfTheDisplayBesideOthers)
{
    // Another holder (a video window) keeps the display awake after the
    // main window let go; the main window's asking twice counts once.
    ZTDisplay::instance()->keep_awake();
    window->hold_awake();
    window->hold_awake();
    EXPECT_EQ(holders(), 2u);
    window->release_awake();
    window->release_awake();
    EXPECT_EQ(holders(), 1u);
    ZTDisplay::instance()->allow_sleep();
    EXPECT_EQ(holders(), 0u);

    // While the own broadcast runs, viewers coming and going change nothing;
    // its end releases.
    ZTBinder::instance()->set_state(binder_broadcasting);
    window->on_broadcast_started();
    EXPECT_TRUE(window->holds_awake());
    const ZTMediaBindDescriptor leaving(broadcast_channel(0).data(), filled(0x31).data(), filled(0).data(),
                                        filled(0).data(), 2, "");
    window->on_viewer_disconnected("Anna", leaving);
    EXPECT_TRUE(window->holds_awake());
    window->on_broadcast_stopped();
    EXPECT_FALSE(window->holds_awake());
    EXPECT_EQ(holders(), 0u);
}

TEST_F(FrontEvents, TheOwnBroadcastIsToldAndFollowedByOneTotalsWindow)
{
    ZTConfig::instance()->broadcast_channels = 8;
    post_event(0x1411, nullptr, 0);
    ASSERT_TRUE(balloons_reach(1));
    EXPECT_EQ(balloons()[0], "Information: Live broadcast is started. Multichannel streamer / HD quality / 8 channel(s)");
    ASSERT_TRUE(wait_until([&] { return bool(get_window<TotalWindow>(handle(), WindowKey{})); }));
    const auto totals = get_window<TotalWindow>(handle(), WindowKey{});
    EXPECT_TRUE(window->holds_awake());

    // Reported again: the same window is raised, no second one.
    post_event(0x1411, nullptr, 0);
    ASSERT_TRUE(balloons_reach(2));
    drain();
    size_t count = 0;
    for (const auto& w : app->windows())
        count += bool(std::dynamic_pointer_cast<TotalWindow>(w));
    EXPECT_EQ(count, 1u);

    post_event(0x1412, nullptr, 0);
    ASSERT_TRUE(balloons_reach(3));
    EXPECT_EQ(balloons()[2], "Information: Live broadcast is stopped");
    ASSERT_TRUE(wait_until([&] { return !totals->get_visible(); })) << "waited for the totals window to hide";
    EXPECT_FALSE(window->holds_awake());
}

TEST_F(FrontEvents, ACaptureSourceInUseThatGoesAwayEndsTheConnectionsAndTheBroadcast)
{
    const ZTRawName camera = filled(0xCA);
    const ZTRawName other = filled(0xCB);
    struct Case {
        const char* what;
        ZTRawName current;   // what the engine calls the current source
        int32_t side;        // 0 a stream this node sends
        int32_t kind;        // of the source change
        int32_t removed;
        ZTRawName gone;
        bool broadcasting;
        bool ends;           // connections and broadcast end
    } cases[] = {
        {"the video source in use removed", camera, 0, 1, 1, camera, false, true},
        {"the default source stands for the first", default_source_id, 0, 1, 1, camera, false, true},
        {"in use during the own broadcast", camera, 0, 1, 1, camera, true, true},
        {"another source removed", camera, 0, 1, 1, other, false, false},
        {"the source in use added again", camera, 0, 1, 0, camera, false, false},
        {"a received stream uses no capture source", camera, 1, 1, 1, camera, false, false},
        {"the audio kind compares the audio source", camera, 0, 0, 1, camera, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZTBinder::instance()->reset();
        ZTConfig::instance()->broadcast_channels = c.broadcasting ? 8 : 0;
        if (c.broadcasting)
            ZTBinder::instance()->set_state(binder_broadcasting);
        bind(c.broadcasting ? broadcast_channel(0) : main_channel(), filled(0x51), 2);
        window->hold_awake();
        if (c.broadcasting)
            window->open_total_window();
        sources(c.current, camera);
        Balloons::instance().clear();
        const size_t unbinds = commands.of_type(engine_cmd_unbind).size();
        const size_t stops = commands.of_type(engine_cmd_broadcast_stop).size();

        post_stream(engine_event_stream_started, "stream.40000001", c.side);
        post_source_changed(c.kind, c.removed, c.gone);
        settle_reports();

        EXPECT_EQ(window->video_source_in_use, c.side == 0 ? camera : no_source_id);
        EXPECT_EQ(!window->holds_awake(), c.ends);
        EXPECT_EQ(ZTBinder::instance()->is_active(ZTRawName{}), !c.ends);
        // The commands reach the recorder through the command topic's
        // thread: an unbind is waited for, its absence read as it stands.
        if (c.ends)
            EXPECT_TRUE(commands.wait_for(engine_cmd_unbind, unbinds + 1)) << "waited for the unbind";
        else
            EXPECT_EQ(commands.of_type(engine_cmd_unbind).size(), unbinds);
        const auto shown = balloons();
        if (c.ends) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], "Streamer configuration: Environment configuration was changed. "
                                "All connections were terminated");
        } else {
            EXPECT_TRUE(shown.empty());
        }
        if (c.broadcasting) {
            EXPECT_TRUE(commands.wait_for(engine_cmd_broadcast_stop, stops + 1));
            EXPECT_EQ(ZTBinder::instance()->state, binder_idle);
            EXPECT_EQ(ZTConfig::instance()->broadcast_channels, 0) << "the next start runs without broadcast";
            EXPECT_FALSE(get_window<TotalWindow>(handle(), WindowKey{}));
        } else {
            EXPECT_EQ(commands.of_type(engine_cmd_broadcast_stop).size(), stops);
        }
        post_stream(engine_event_stream_stopped, "stream.40000001", 0);
        settle_reports();
        EXPECT_EQ(window->video_source_in_use, no_source_id);
    }
}

TEST_F(FrontEvents, AGonePeerTakesOnlyItsOwnChannels)
{
    // Two viewers of the own broadcast: the one that goes leaves the other.
    ZTBinder::instance()->set_state(binder_broadcasting);
    bind(broadcast_channel(0), filled(0x61), 2);
    bind(broadcast_channel(1), filled(0x62), 2);
    window->hold_awake();
    EXPECT_TRUE(window->release_peer_channels(filled(0x61), "Anna"));
    ASSERT_TRUE(commands.wait_for(engine_cmd_unbind, 1));
    EXPECT_FALSE(ZTBinder::instance()->find_channel(broadcast_channel(0)));
    EXPECT_TRUE(ZTBinder::instance()->is_bound(broadcast_channel(1)));
    EXPECT_TRUE(window->holds_awake()) << "the broadcast keeps the display awake";

    // A peer without a bound channel: nothing.
    EXPECT_FALSE(window->release_peer_channels(filled(0x63), "Bert"));
    EXPECT_TRUE(ZTBinder::instance()->is_bound(broadcast_channel(1)));

    // Outside a broadcast, the served viewer that goes lets the display
    // sleep.
    ZTBinder::instance()->reset();
    bind(main_channel(), filled(0x64), 2);
    EXPECT_TRUE(window->release_peer_channels(filled(0x64), "Carl"));
    EXPECT_FALSE(ZTBinder::instance()->is_active(ZTRawName{}));
    EXPECT_FALSE(window->holds_awake());

    // A streamer this node watched (kind 1) goes untold here: the video
    // window tells of it.
    bind(main_channel(), filled(0x65), 1);
    Balloons::instance().clear();
    EXPECT_TRUE(window->release_peer_channels(filled(0x65), "Dora"));
    EXPECT_TRUE(balloons().empty());
}

// A viewer this node serves ends its binding by closing its video window
// (the binding's close comes), by quitting or restarting its core (it
// leaves the network, and the close, if the engine still makes one, finds
// no peer), or both in turn: the user is told once, with the reason the
// core reported before, and the display may sleep again unless the own
// broadcast runs.
TEST_F(FrontEvents, AServedViewerIsToldGoneOnceHoweverItsBindingEnds)
{
    enum Report { error, closed, gone };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        bool broadcasting;
        const char* notice;
    } cases[] = {
        {"its binding closes", {closed}, false, "Information: User 'Anna' disconnected. Source: Main channel"},
        {"it leaves", {gone}, false, "Information: User 'Anna' disconnected. Source: Main channel"},
        {"its binding closes, then it leaves", {closed, gone}, false,
         "Information: User 'Anna' disconnected. Source: Main channel"},
        {"it leaves the own broadcast", {gone}, true, "Information: User 'Anna' disconnected. Source: Channel 3"},
        {"an error, then it leaves", {error, gone}, false,
         "Information: User 'Anna' disconnected. Source: Main channel. Start failed."},
    };
    uint8_t fill = 0x70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZTBinder::instance()->reset();
        window->release_awake();
        ZTConfig::instance()->broadcast_channels = c.broadcasting ? 8 : 0;
        if (c.broadcasting) {
            ZTBinder::instance()->set_state(binder_broadcasting);
            window->hold_awake();
        }
        const ZTRawName peer = filled(++fill);
        const ZTRawName channel = c.broadcasting ? broadcast_channel(2) : main_channel();
        // Each binding its own sequence id: an end told is told for that one.
        const std::string sequence = "bnd.seq.0000000000000" + std::to_string(fill);
        viewer(peer, "Anna", channel, 2, sequence.c_str());
        settle_reports();
        ASSERT_TRUE(ZTBinder::instance()->is_bound(channel));
        ASSERT_TRUE(window->holds_awake());
        EXPECT_EQ(holders(), 1u);
        Balloons::instance().clear();

        for (const Report report : c.reports) {
            if (report == gone)
                post_peer_gone(peer);
            else if (report == error)
                post_error(0x1101, "Start failed.");
            else
                post_binding(event_bind_closed, channel, peer, 2, sequence.c_str());
        }
        settle_reports();
        EXPECT_EQ(balloons(), std::vector<std::string>{c.notice});
        EXPECT_FALSE(ZTBinder::instance()->find_channel(channel)) << "the ended binding is unbound";
        EXPECT_EQ(window->holds_awake(), c.broadcasting);
        EXPECT_EQ(holders(), c.broadcasting ? 1u : 0u);
    }
    window->release_awake();
}

// The engine takes a viewer's new offer for a channel as soon as the
// channel's old binding is gone, and its report of the new binding may reach
// the windows before the old binding's close. The new binding is answered,
// and the late close ends nothing of it: the channel stays bound, the
// display awake and its statistics window open, and the user hears of no
// end. The new binding's own close then ends it as usual.
TEST_F(FrontEvents, ALateCloseOfAChannelsOldBindingLeavesTheNewOneAlone)
{
    const ZTRawName anna = filled(0x81);
    const ZTRawName bert = filled(0x82);
    announce_peer(bert, "Bert");
    ASSERT_TRUE(known(bert));
    struct Case {
        const char* what;
        ZTRawName peer;   // the new binding's viewer
        const char* name; // its name in the notices
    } cases[] = {
        {"the same viewer again", anna, "Anna"},
        {"another viewer", bert, "Bert"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZTBinder::instance()->reset();
        window->release_awake();
        const std::string old_sequence = "bnd.seq.00000000000001" + std::to_string(10 + round);
        const std::string new_sequence = "bnd.seq.00000000000002" + std::to_string(10 + round);
        ++round;
        viewer(anna, "Anna", main_channel(), 2, old_sequence.c_str());
        settle_reports();
        ASSERT_TRUE(ZTBinder::instance()->is_bound(main_channel()));
        const auto statistics = open_incoming(main_channel());
        ASSERT_TRUE(statistics);
        const size_t binds = commands.of_type(engine_cmd_bind).size();
        Balloons::instance().clear();

        post_binding(event_viewer_connected, main_channel(), c.peer, 2, new_sequence.c_str());
        post_binding(event_bind_closed, main_channel(), anna, 2, old_sequence.c_str());
        settle_reports();

        const auto channel = ZTBinder::instance()->find_channel(main_channel());
        ASSERT_TRUE(channel) << "the new binding was dropped";
        EXPECT_EQ(channel->state, channel_bound);
        EXPECT_EQ(channel->sequence_id, core_rig::raw(new_sequence));
        EXPECT_EQ(channel->peer_id, c.peer);
        ASSERT_TRUE(commands.wait_for(engine_cmd_bind, binds + 1)) << "the new offer is never answered";
        engine_session_desc bind;
        const auto sent = commands.of_type(engine_cmd_bind).back();
        ASSERT_EQ(sent.payload.size(), sizeof bind);
        std::memcpy(&bind, sent.payload.data(), sizeof bind);
        EXPECT_EQ(std::memcmp(bind.addresses.address[engine_address_sequence].raw, core_rig::raw(new_sequence).data(),
                              NETXID_SIZE),
                  0)
            << "the answer names the new binding";
        EXPECT_TRUE(window->holds_awake());
        EXPECT_EQ(holders(), 1u);
        EXPECT_TRUE(statistics->get_visible()) << "the new binding's statistics window went with the old close";
        EXPECT_EQ(balloons(), std::vector<std::string>{"Incoming connection: User '" + std::string(c.name) +
                                                       "' connected. Source: Main channel"});

        post_binding(event_bind_closed, main_channel(), c.peer, 2, new_sequence.c_str());
        settle_reports();
        EXPECT_FALSE(ZTBinder::instance()->find_channel(main_channel())) << "the new binding's close unbinds it";
        EXPECT_FALSE(window->holds_awake());
        EXPECT_EQ(holders(), 0u);
        EXPECT_FALSE(statistics->get_visible());
        ASSERT_EQ(balloons().size(), 2u);
        EXPECT_EQ(balloons()[1], "Information: User '" + std::string(c.name) +
                                     "' disconnected. Source: Main channel");
    }
}

}  // namespace
