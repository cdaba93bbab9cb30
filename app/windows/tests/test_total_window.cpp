// The broadcast totals window against the real notification centre and
// binder over a daemon host: what a second's totals show, and what each
// button ends (one channel, every viewer, the broadcast itself).
#include <gtest/gtest.h>

#include "streaming_fixture.h"
#include "windows/incoming_windows.h"
#include "windows/statistic_window.h"
#include "windows/total_window.h"

namespace {

using namespace streaming_test;
using window_test::answer_next_dialog;
using window_test::wait_until;

// Every test here starts with a running broadcast of 16 channels, which is the state in which
// disconnecting a viewer leaves windows open.
class TotalWindows : public StreamingWindows {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, and the channel count and state are in place before a
        // test opens a window, since the totals window shows the count in its title and its list.
        StreamingWindows::SetUp();
        ZTConfig::instance()->broadcast_channels = 16;
        ZTBinder::instance()->set_state(binder_broadcasting);
    }
    void TearDown() override
    {
        StreamingWindows::TearDown();
        ZTConfig::instance()->broadcast_channels = 0;
    }
    // The window is looked up by key after opening, as the manager's open() is not used for its
    // result here. The empty name gives the channel chooser.
    std::shared_ptr<StatisticWindow> statistics(const ZTRawName& channel)
    {
        IncomingWindowsManager::instance()->open(handle(), channel);
        return get_window<StatisticWindow>(handle(), WindowKey(channel.data()));
    }
    // A channel's statistics window showing a second's figures.
    std::shared_ptr<StatisticWindow> showing(const ZTRawName& channel)
    {
        auto window = statistics(channel);
        ChannelRecord r;
        r.channel = channel;
        post_channel_statistics(r);
        // EXPECT, because GoogleTest's ASSERT macros return without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(shows(window->resolution_value_label, "1920x1080@30 Hz")) << "waited for the figures";
        return window;
    }
    // Counts by type whatever the key, so the chooser is included along with the windows of single
    // channels.
    size_t statistic_windows() const
    {
        size_t n = 0;
        for (const auto& w : app->windows())
            n += bool(std::dynamic_pointer_cast<StatisticWindow>(w));
        return n;
    }
};

TEST_F(TotalWindows, ASecondsTotalsFillTheFigures)
{
    const auto window = open_window<TotalWindow>(handle(), {});
    ASSERT_TRUE(window);
    EXPECT_EQ(window->get_title(), "Multichannel streamer / HD quality / 16 channel(s)");
    EXPECT_EQ(window->resolution_value_label->get_text(), "N/A");
    EXPECT_FALSE(window->hd_p2m_label->get_visible());
    window->on_theme_changed(theme_dark);
    EXPECT_EQ(background_of(*window->main_separator), "#404040");
    auto* model = window->channel_combobox->get_model().operator->();
    ASSERT_EQ(model->children().size(), 16u);
    // The last row checks the far end of the numbering: row 15 is broadcast_channel(15) and reads
    // "Channel 16".
    window->channel_combobox->set_active(15);
    EXPECT_EQ(window->channel_combobox->get_active_text(), "Channel 16");
    EXPECT_EQ(window->selected_channel_key(), broadcast_channel(15));

    struct Case {
        // Unlike a channel's own window, the totals keep the sides in the given order, so 1080 by
        // 1920 stays 1080x1920. The rate is cut as there: 30000 / 1001 = 29.97 reads 29.
        netvideo_mode mode;
        // Here the flags name a set: 1 shows AES-128, 2 shows AES-256, 3 shows both and 0 shows
        // N/A.
        int32_t flags;
        // 1000 bits still read in bits and 1001 in kilobits. The time is cut to whole seconds, so
        // 999 ms reads 00:00:00, and whole days are dropped, so 25 hours read 01:00:00.
        uint64_t bits, elapsed_ms, bindings;
        const char *resolution, *encryption, *bitrate, *time, *connected;
    } cases[] = {
        {{1920, 1080, 30000, 1001}, 3, 2'500'000, 3'725'000, 3, "1920x1080@29 Hz", "AES-128 / AES-256",
         "2.50 Mbit/sec", "01:02:05", "3"},
        {{1080, 1920, 30, 1}, 1, 1000, 90'000'000, 0, "1080x1920@30 Hz", "AES-128", "1000 bit/sec", "01:00:00", "0"},
        {{1280, 720, 25, 0}, 2, 1001, 0, 16, "1280x720@25 Hz", "AES-256", "1.00 kbit/sec", "00:00:00", "16"},
        {{640, 360, 30, 1}, 0, 0, 999, 1, "640x360@30 Hz", "N/A", "0 bit/sec", "00:00:00", "1"},
    };
    for (const auto& c : cases) {
        post_total_statistics(c.mode, c.flags, c.bits, c.elapsed_ms, c.bindings);
        // No two neighbouring cases share a resolution text, so its arrival marks the new totals
        // and the other labels can be read at once.
        ASSERT_TRUE(shows(window->resolution_value_label, c.resolution)) << "waited for " << c.resolution;
        EXPECT_EQ(window->encryption_value_label->get_text(), c.encryption);
        EXPECT_EQ(window->bitrate_value_label->get_text(), c.bitrate);
        EXPECT_EQ(window->time_value_label->get_text(), c.time);
        EXPECT_EQ(window->connected_value_label->get_text(), c.connected);
    }
}

TEST_F(TotalWindows, DisconnectEndsTheChosenChannelAndClearsOnlyItsWindow)
{
    bind(broadcast_channel(0), filled(0x71), 2);
    bind(broadcast_channel(15), filled(0x72), 2);
    // Both channels' windows show figures beforehand, so the end of the test can tell a cleared
    // window from an untouched one.
    const auto other = showing(broadcast_channel(0));
    const auto chosen = showing(broadcast_channel(15));
    const auto window = open_window<TotalWindow>(handle(), {});
    ASSERT_TRUE(window && other && chosen);
    // The choice in the totals window decides which channel the button ends. Both channels are
    // bound, so a wrong one would show in the command's address.
    window->channel_combobox->set_active(15);

    answer_next_dialog(app, Gtk::RESPONSE_CANCEL);
    window->on_disconnect_clicked();
    EXPECT_TRUE(ZTBinder::instance()->is_bound(broadcast_channel(15))) << "No ends nothing";

    answer_next_dialog(app, Gtk::RESPONSE_OK);
    window->on_disconnect_clicked();
    ASSERT_TRUE(commands.wait_for(engine_cmd_unbind, 1));
    engine_session_desc desc;
    const auto unbind = commands.of_type(engine_cmd_unbind).at(0).payload;
    ASSERT_EQ(unbind.size(), sizeof desc);
    std::memcpy(&desc, unbind.data(), sizeof desc);
    EXPECT_EQ(0, std::memcmp(desc.addresses.address[engine_address_channel].raw, broadcast_channel(15).data(), 32));
    EXPECT_TRUE(ZTBinder::instance()->is_bound(broadcast_channel(0)));
    EXPECT_EQ(chosen->resolution_value_label->get_text(), "N/A");
    EXPECT_EQ(other->resolution_value_label->get_text(), "1920x1080@30 Hz");
}

TEST_F(TotalWindows, DisconnectAllEndsEveryViewerAndKeepsTheBroadcast)
{
    bind(broadcast_channel(0), filled(0x81), 2);
    bind(broadcast_channel(1), filled(0x82), 2);
    const auto first = showing(broadcast_channel(0));
    const auto second = showing(broadcast_channel(1));
    const auto window = open_window<TotalWindow>(handle(), {});
    ASSERT_TRUE(window);

    answer_next_dialog(app, Gtk::RESPONSE_OK);
    window->on_disconnect_all_clicked();
    // One command for each of the two bound channels, after a single question.
    ASSERT_TRUE(commands.wait_for(engine_cmd_unbind, 2));
    // Ending the viewers must not end the broadcast: no stop command goes out, and the state and
    // the channel count stay as they were.
    EXPECT_TRUE(commands.of_type(engine_cmd_broadcast_stop).empty());
    EXPECT_EQ(ZTBinder::instance()->state, binder_broadcasting);
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(ZTConfig::instance()->broadcast_channels, 16);
    for (const auto& w : {first, second}) {
        EXPECT_TRUE(w->get_visible());
        EXPECT_EQ(w->resolution_value_label->get_text(), "N/A");
    }
}

TEST_F(TotalWindows, StopEndsTheBroadcastAndClosesTotalsAndStatistics)
{
    bind(broadcast_channel(3), filled(0x91), 2);
    const auto window = open_window<TotalWindow>(handle(), {});
    ASSERT_TRUE(window);
    window->channel_combobox->set_active(3);
    window->on_info_clicked();
    const auto opened = get_window<StatisticWindow>(handle(), WindowKey(broadcast_channel(3).data()));
    ASSERT_TRUE(opened) << "the information button opens the channel's window";
    // No record has come for this channel, so the title does not name a viewer yet.
    EXPECT_EQ(opened->get_title(), "Incoming connection");
    // The chooser is opened as well, so the stop has to close both sorts of statistics window.
    statistics(ZTRawName{});
    EXPECT_EQ(statistic_windows(), 2u);

    answer_next_dialog(app, Gtk::RESPONSE_OK);
    window->on_stop_clicked();
    ASSERT_TRUE(commands.wait_for(engine_cmd_broadcast_stop, 1)) << "waited for the stop command";
    // The window may close some time after the command is recorded, so this is a wait of its own.
    // What follows is checked only once the window is gone.
    ASSERT_TRUE(wait_until([&] { return !window->get_visible(); })) << "waited for the totals window to close";
    EXPECT_EQ(commands.of_type(engine_cmd_broadcast_stop).size(), 1u);
    // The one bound viewer is unbound as part of the stop.
    EXPECT_EQ(commands.of_type(engine_cmd_unbind).size(), 1u);
    EXPECT_EQ(ZTBinder::instance()->state, binder_idle);
    // Stopping also sets the channel count to 0, where "disconnect all" leaves it at 16.
    EXPECT_EQ(ZTConfig::instance()->broadcast_channels, 0);
    EXPECT_EQ(statistic_windows(), 0u);
    EXPECT_TRUE(app->windows().empty());
}

}  // namespace
