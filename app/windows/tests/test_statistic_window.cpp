// The statistics windows against the real notification centre and binder
// over a daemon host: what a second's record shows, which records a window
// follows, the broadcast channel chooser, one window per channel, and how a
// disconnect or a closed binding ends a window.
#include <gtest/gtest.h>

#include "streaming_fixture.h"
#include "windows/incoming_windows.h"
#include "windows/statistic_window.h"

namespace {

using namespace streaming_test;
using window_test::answer_next_dialog;
using window_test::wait_until;

// These helpers read the application's own window list instead of remembering what was opened, so
// a test also sees when a window drops out of that list.
class StatisticWindows : public StreamingWindows {
protected:
    // Windows of other types fail the cast and are skipped. The result shares ownership, so a
    // window a test holds can still be read after it has left the application's list.
    std::vector<std::shared_ptr<StatisticWindow>> registered() const
    {
        std::vector<std::shared_ptr<StatisticWindow>> out;
        for (const auto& w : app->windows())
            if (auto s = std::dynamic_pointer_cast<StatisticWindow>(w))
                out.push_back(s);
        return out;
    }
    // Opens through the manager, then finds the window by its key in the registered list. The
    // empty name finds the channel chooser the same way. The result is null when no registered
    // window has the key, so callers assert on it before use.
    std::shared_ptr<StatisticWindow> open_incoming(const ZTRawName& channel)
    {
        IncomingWindowsManager::instance()->open(handle(), channel);
        for (const auto& window : registered())
            if (window->key == WindowKey(channel.data()))
                return window;
        return {};
    }
    // All three signs must hold together. A window that has not had a record yet looks the same as
    // one that was cleared, so a test of clearing must first see figures in it.
    static bool is_empty(const StatisticWindow& w)
    {
        return w.resolution_value_label->get_text() == "N/A" && w.bitrate_value_label->get_text() == "N/A" &&
               !w.disconnect_button->get_sensitive();
    }
};

TEST_F(StatisticWindows, ASecondsRecordFillsTheFigures)
{
    const ZTRawName peer = filled(0x21);
    // The peer has to be known before its records arrive, because the title changes from "Incoming
    // connection" to the name announced here.
    announce_peer(peer, "Vera");
    ASSERT_TRUE(known(peer));
    const auto window = open_incoming(main_channel());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->get_title(), "Incoming connection");
    EXPECT_TRUE(is_empty(*window));
    EXPECT_EQ(window->resolution_field_label->get_text(), "Display resolution");
    EXPECT_FALSE(window->channel_combobox->get_visible()) << "a window with a channel offers no chooser";

    struct Case {
        // The larger side is shown first, so 1080 by 1920 reads 1920x1080. The rate is the third
        // number over the fourth, cut to whole hertz: 60000 / 1001 = 59.94 gives 59. A zero
        // divisor leaves the rate as it stands, so 25 over 0 reads 25.
        netvideo_mode mode;
        int32_t flags;
        // Video and audio bits are added: 900 + 100 = 1000 still reads in bits, and 1000 + 1 =
        // 1001 is the first to read in kilobits. The time drops whole days: 90,000,000 ms is 25
        // hours and reads 01:00:00, and 86,401,000 ms is a day and a second and reads 00:00:01.
        uint64_t video_bits, audio_bits, connected_ms;
        const char *resolution, *encryption, *bitrate, *connected;
    } cases[] = {
        {{1080, 1920, 30, 1}, 3, 900, 100, 90'000'000, "1920x1080@30 Hz", "AES-256", "1000 bit/sec", "01:00:00"},
        {{1280, 720, 25, 0}, 1, 1000, 1, 3'725'000, "1280x720@25 Hz", "AES-128", "1.00 kbit/sec", "01:02:05"},
        {{1920, 1080, 60000, 1001}, 0, 2'000'000, 500'000, 86'401'000, "1920x1080@59 Hz", "N/A", "2.50 Mbit/sec",
         "00:00:01"},
    };
    // Each case has another resolution text than the one before it, so waiting for that text
    // proves the new record was handled. The other labels are then read without a wait, which
    // relies on one record updating them all together. A new case must keep its resolution
    // distinct from its neighbour's.
    for (const auto& c : cases) {
        ChannelRecord r;
        r.peer = peer;
        r.mode = c.mode;
        r.flags = c.flags;
        r.video_bits = c.video_bits;
        r.audio_bits = c.audio_bits;
        r.connected_ms = c.connected_ms;
        post_channel_statistics(r);
        ASSERT_TRUE(shows(window->resolution_value_label, c.resolution)) << "waited for " << c.resolution;
        EXPECT_EQ(window->encryption_value_label->get_text(), c.encryption);
        EXPECT_EQ(window->bitrate_value_label->get_text(), c.bitrate);
        EXPECT_EQ(window->connected_value_label->get_text(), c.connected);
        EXPECT_EQ(window->source_value_label->get_text(), "Main channel");
        EXPECT_EQ(window->get_title(), "Vera");
        EXPECT_TRUE(window->disconnect_button->get_sensitive());
    }
}

TEST_F(StatisticWindows, OnlyRecordsOfItsChannelAndKindReachAWindow)
{
    const auto sending = open_incoming(main_channel());
    // Made directly because open() takes no kind. This window follows both another channel and
    // another kind than the sending one, and it offers no disconnect.
    const auto receiving = IncomingWindowsManager::instance()->create_window(
        handle(), "Information", filled(0x31), broadcast_channel(3), statistic_kind_information);
    ASSERT_TRUE(sending && receiving);
    EXPECT_EQ(receiving->resolution_field_label->get_text(), "Resolution");
    EXPECT_FALSE(receiving->disconnect_button->get_visible());

    // A default record already matches the main channel's incoming window in channel and kind, so
    // only the mode is set.
    ChannelRecord shown;
    shown.mode = {1280, 720, 30, 1};
    post_channel_statistics(shown);
    ASSERT_TRUE(shows(sending->resolution_value_label, "1280x720@30 Hz"));

    // Each of the two strays differs from the shown record in one matching field, the kind here
    // and the channel below. Their sizes are used nowhere else in the test, so a stray that got
    // through would be visible in the sending window.
    ChannelRecord other_kind = shown;
    other_kind.kind = 1;
    other_kind.mode = {640, 480, 30, 1};
    ChannelRecord other_channel = shown;
    other_channel.channel = broadcast_channel(0);
    other_channel.mode = {800, 600, 30, 1};
    post_channel_statistics(other_kind);
    post_channel_statistics(other_channel);
    // The receiving window's record comes after them: once it shows, they
    // were handled.
    ChannelRecord received;
    // Channel indexes count from 0 and the labels from 1, so index 3 reads "Channel 4".
    received.channel = broadcast_channel(3);
    received.kind = 1;
    received.sending = false;
    received.mode = {3840, 2160, 60, 1};
    received.video_bits = 1'500'000'000;
    post_channel_statistics(received);
    ASSERT_TRUE(shows(receiving->resolution_value_label, "3840x2160@60 Hz"));
    EXPECT_EQ(receiving->bitrate_value_label->get_text(), "1.50 Gbit/sec");
    EXPECT_EQ(receiving->source_value_label->get_text(), "Channel 4");
    // Still the first record's text: neither the strays nor the receiving window's own record
    // changed it.
    EXPECT_EQ(sending->resolution_value_label->get_text(), "1280x720@30 Hz");
}

TEST_F(StatisticWindows, WithoutAChannelTheWindowListsTheBroadcastChannelsAndFollowsTheChoice)
{
    // Set before the window opens, because the chooser's list has one row for each of these
    // channels.
    ZTConfig::instance()->broadcast_channels = 8;
    const auto window = open_incoming(ZTRawName{});
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->channel_combobox->get_visible());
    // The temporary reference is gone after this statement. The raw pointer stays valid because
    // the combo box itself holds the model.
    auto* model = window->channel_combobox->get_model().operator->();
    ASSERT_EQ(model->children().size(), 8u);
    for (int i = 0; i < 8; ++i) {
        window->channel_combobox->set_active(i);
        EXPECT_EQ(window->channel_combobox->get_active_text(), "Channel " + std::to_string(i + 1));
    }
    // The loop left the last row active, so the choice goes back to row 0 before any record is
    // posted.
    window->channel_combobox->set_active(0);
    EXPECT_EQ(window->selected_channel_key(), broadcast_channel(0));

    ChannelRecord first;
    first.channel = broadcast_channel(0);
    first.mode = {1280, 720, 30, 1};
    post_channel_statistics(first);
    ASSERT_TRUE(shows(window->resolution_value_label, "1280x720@30 Hz"));

    // Row 2 stands for broadcast_channel(2), which the source label later names "Channel 3". The
    // figures clear at the choice itself, before any record of the new channel comes.
    window->channel_combobox->set_active(2);
    EXPECT_TRUE(is_empty(*window)) << "another channel clears the figures";
    EXPECT_EQ(window->selected_channel_key(), broadcast_channel(2));
    post_channel_statistics(first);
    ChannelRecord third = first;
    third.channel = broadcast_channel(2);
    third.mode = {1920, 1080, 25, 1};
    post_channel_statistics(third);
    ASSERT_TRUE(shows(window->resolution_value_label, "1920x1080@25 Hz"));
    EXPECT_EQ(window->source_value_label->get_text(), "Channel 3");
    // The configuration is one shared instance, so the count goes back to 0 for whatever runs
    // later in this process.
    ZTConfig::instance()->broadcast_channels = 0;
}

TEST_F(StatisticWindows, OneWindowPerChannelIsOpenedAndRaised)
{
    const auto first = open_incoming(main_channel());
    const auto again = open_incoming(main_channel());
    const auto other = open_incoming(broadcast_channel(1));
    ASSERT_TRUE(first && other);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // Three calls gave two windows, because the second call for the main channel found the first
    // one's window by its key.
    EXPECT_EQ(registered().size(), 2u);
    EXPECT_EQ(first->key, WindowKey(main_channel().data()));
    // The empty name has a key of its own. The chooser is therefore a third window, and asking for
    // it again returns the same one.
    const auto chooser = open_incoming(ZTRawName{});
    ASSERT_TRUE(chooser) << "a channel's window does not stand for the chooser";
    EXPECT_NE(chooser, first);
    EXPECT_EQ(open_incoming(ZTRawName{}), chooser);
    EXPECT_EQ(registered().size(), 3u);

    IncomingWindowsManager::instance()->close_all(handle());
    EXPECT_TRUE(registered().empty());
    // The windows have left the list but the test still owns them, so their visibility can be
    // read.
    EXPECT_FALSE(first->get_visible() || other->get_visible());
}

TEST_F(StatisticWindows, DisconnectAsksThenUnbindsAndHidesThePointToPointWindow)
{
    const ZTRawName peer = filled(0x41);
    // The channel needs a live binding: the refused question must leave it bound, and the accepted
    // one must have something to end.
    bind(main_channel(), peer, 2);
    const auto window = open_incoming(main_channel());
    ASSERT_TRUE(window);

    // The answer is arranged before the click because the question is asked inside
    // on_disconnect_clicked(). The checks follow without a wait, so the dialog must have been
    // answered by the time the call returns.
    answer_next_dialog(app, Gtk::RESPONSE_CANCEL);
    window->on_disconnect_clicked();
    EXPECT_TRUE(window->get_visible()) << "No keeps the session";
    EXPECT_TRUE(ZTBinder::instance()->is_bound(main_channel()));

    answer_next_dialog(app, Gtk::RESPONSE_OK);
    window->on_disconnect_clicked();
    ASSERT_TRUE(commands.wait_for(engine_cmd_unbind, 1)) << "waited for the unbind command";
    const auto unbinds = commands.of_type(engine_cmd_unbind);
    // Exactly one also shows that the cancelled question sent no command.
    ASSERT_EQ(unbinds.size(), 1u);
    engine_session_desc desc;
    // The size is asserted before the copy, so memcpy reads neither past the payload nor a
    // description of another layout.
    ASSERT_EQ(unbinds[0].payload.size(), sizeof desc);
    std::memcpy(&desc, unbinds[0].payload.data(), sizeof desc);
    EXPECT_EQ(0, std::memcmp(desc.addresses.address[engine_address_channel].raw, main_channel().data(), 32));
    // No broadcast is running here, so the window has no other channel to offer and goes. In the
    // broadcasting state it would stay open, as the next test shows.
    EXPECT_FALSE(window->get_visible());
    EXPECT_TRUE(registered().empty());
}

// A disconnect clears the windows that follow the disconnected channel and
// leaves the others' figures, whichever was opened first.
TEST_F(StatisticWindows, DisconnectingABroadcastChannelResetsOnlyItsWindowsAndKeepsThemOpen)
{
    ZTConfig::instance()->broadcast_channels = 4;
    // This state is what keeps the windows open after the disconnect.
    ZTBinder::instance()->set_state(binder_broadcasting);
    bind(broadcast_channel(1), filled(0x51), 2);
    const auto first = open_incoming(broadcast_channel(0));
    const auto chooser = open_incoming(ZTRawName{});
    const auto target = open_incoming(broadcast_channel(1));
    ASSERT_TRUE(first && chooser && target);
    // Chosen before the records are posted, since changing the channel clears the figures. The
    // chooser now follows the same channel as the target window, though its key differs.
    chooser->channel_combobox->set_active(1);

    ChannelRecord r;
    r.mode = {1280, 720, 30, 1};
    r.channel = broadcast_channel(0);
    post_channel_statistics(r);
    r.channel = broadcast_channel(1);
    post_channel_statistics(r);
    // All three windows must show figures first. Otherwise the emptiness checked after the
    // disconnect would prove nothing.
    ASSERT_TRUE(shows(first->resolution_value_label, "1280x720@30 Hz"));
    ASSERT_TRUE(shows(target->resolution_value_label, "1280x720@30 Hz"));
    ASSERT_TRUE(shows(chooser->resolution_value_label, "1280x720@30 Hz"));

    answer_next_dialog(app, Gtk::RESPONSE_OK);
    target->on_disconnect_clicked();
    ASSERT_TRUE(commands.wait_for(engine_cmd_unbind, 1));
    EXPECT_TRUE(is_empty(*target));
    EXPECT_TRUE(is_empty(*chooser)) << "it follows the same channel";
    EXPECT_EQ(first->resolution_value_label->get_text(), "1280x720@30 Hz") << "another channel's window";
    EXPECT_TRUE(target->get_visible()) << "the broadcast runs: the window stays for another choice";
    EXPECT_EQ(registered().size(), 3u);
    ZTConfig::instance()->broadcast_channels = 0;
}

TEST_F(StatisticWindows, AClosedBindingHidesItsWindowUnlessTheBroadcastRuns)
{
    const ZTRawName peer = filled(0x61);
    announce_peer(peer, "Otto");
    ASSERT_TRUE(known(peer));
    const auto point = open_incoming(main_channel());
    const auto channel = open_incoming(broadcast_channel(5));
    ASSERT_TRUE(point && channel);

    // No open window follows channel 7. This closing is posted ahead of the main channel's, so
    // once the main window has hidden, this one was handled too and the other window's visibility
    // can be judged.
    post_bind_closed(broadcast_channel(7), peer, 2);
    post_bind_closed(main_channel(), peer, 2);
    ASSERT_TRUE(wait_until([&] { return !point->get_visible(); })) << "waited for the window to hide";
    EXPECT_TRUE(channel->get_visible()) << "another channel's binding closed";

    // The default mode reads 1920x1080@30 Hz. The window is filled first because a new window
    // already counts as empty, and the wait for the reset would then end at once.
    ChannelRecord r;
    r.channel = broadcast_channel(5);
    post_channel_statistics(r);
    ASSERT_TRUE(shows(channel->resolution_value_label, "1920x1080@30 Hz"));
    // The state changes before the closing is posted, because it decides the outcome: the same
    // event that hid the main channel's window now only clears this one.
    ZTBinder::instance()->set_state(binder_broadcasting);
    post_bind_closed(broadcast_channel(5), peer, 2);
    ASSERT_TRUE(wait_until([&] { return is_empty(*channel); })) << "waited for the reset";
    EXPECT_TRUE(channel->get_visible());
}

TEST_F(StatisticWindows, APeerGoneClearsTheWindowOfItsBoundChannel)
{
    const ZTRawName peer = filled(0x65);
    announce_peer(peer, "Gina");
    ASSERT_TRUE(known(peer));
    // The notice that a peer is gone names the peer and no channel. This binding is what ties the
    // peer to the main channel's window.
    bind(main_channel(), peer, 2);
    const auto served = open_incoming(main_channel());
    const auto other = open_incoming(broadcast_channel(2));
    ASSERT_TRUE(served && other);
    ChannelRecord r;
    r.peer = peer;
    post_channel_statistics(r);
    // The second window gets the same figures under another channel and another peer, so only the
    // binding of the departed peer tells the two apart.
    r.channel = broadcast_channel(2);
    r.peer = filled(0x66);
    post_channel_statistics(r);
    ASSERT_TRUE(shows(served->resolution_value_label, "1920x1080@30 Hz"));
    ASSERT_TRUE(shows(other->resolution_value_label, "1920x1080@30 Hz"));

    post_peer_gone(peer);
    ASSERT_TRUE(wait_until([&] { return is_empty(*served); })) << "waited for the served peer's window to clear";
    EXPECT_TRUE(served->get_visible()) << "the binding itself has not closed yet";
    EXPECT_EQ(other->resolution_value_label->get_text(), "1920x1080@30 Hz");
}

TEST_F(StatisticWindows, TheSeparatorsFollowTheTheme)
{
    // Set before the window opens, because the separators take their colour as it is shown.
    ZUTheme::instance()->set_mode(theme_light);
    const auto window = open_incoming(main_channel());
    ASSERT_TRUE(window);
    EXPECT_EQ(background_of(*window->info1_separator), "#dedede") << "coloured when shown";
    // 7 is neither of the named themes and gives black. Only the first pair spells out its type
    // and the others take theirs from it, so it has to stay explicit.
    for (const auto& [theme, colour] : {std::pair{theme_dark, "#404040"}, {7, "#000000"}, {theme_light, "#dedede"}}) {
        // The handler is called directly, so the colours can be read at once.
        window->on_theme_changed(theme);
        EXPECT_EQ(background_of(*window->info1_separator), colour) << theme;
        EXPECT_EQ(background_of(*window->info2_separator), colour) << theme;
    }
}

}  // namespace
