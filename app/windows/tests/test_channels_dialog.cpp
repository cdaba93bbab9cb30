// The channel chooser over the notification centre's peer list: one row per
// broadcast channel of the streamer, the chosen row's channel name, and no
// channel when nothing was chosen.
#include <gtest/gtest.h>

#include "streaming_fixture.h"
#include "windows/channels_dialog.h"

namespace {

using namespace streaming_test;
using window_test::when_shown;

class ChannelsChooser : public StreamingWindows {
protected:
    // A streamer the centre knows, broadcasting count channels.
    ZTRawName streamer(uint8_t fill, uint32_t count)
    {
        const ZTRawName node = filled(fill);
        announce_peer(node, "Streamer");
        EXPECT_TRUE(known(node)) << "waited for the peer";
        if (const auto session = ZTCenterNotify::instance()->find_session(node.data()); session && count)
            session->set_broadcast_channels(count, raw("bnd.seq.00000000000000bb").data());
        return node;
    }
    // Runs the chooser; when it shows, act on it, then answer response.
    std::shared_ptr<ChannelsDialog> choose(const ZTRawName& node, int response,
                                           std::function<void(ChannelsDialog&)> act = {})
    {
        when_shown<ChannelsDialog>([this] { return app->find_window<ChannelsDialog>(WindowKey{}); },
                                   [act, response](ChannelsDialog& dialog) {
                                       if (act)
                                           act(dialog);
                                       dialog.response(response);
                                   });
        return run_channels_dialog(handle(), {}, node.data());
    }
};

TEST_F(ChannelsChooser, TheChosenRowGivesItsBroadcastChannel)
{
    const ZTRawName node = streamer(0xA1, 8);
    std::vector<std::string> rows;
    const auto dialog = choose(node, Gtk::RESPONSE_OK, [&rows](ChannelsDialog& d) {
        for (const auto& row : d.channels_combobox->get_model()->children()) {
            Glib::ustring text;
            row.get_value(0, text);
            rows.push_back(text);
        }
        d.channels_combobox->set_active(2);
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(rows, (std::vector<std::string>{"Channel 1", "Channel 2", "Channel 3", "Channel 4", "Channel 5",
                                              "Channel 6", "Channel 7", "Channel 8"}));
    EXPECT_EQ(dialog->chosen_channel, raw("p2m.bnd.00000002.chnl"));
    EXPECT_EQ(dialog->get_title(), "Channels list");
    EXPECT_EQ(dialog->connect_button->get_label(), "Connect");
}

TEST_F(ChannelsChooser, NothingChosenGivesNoChannel)
{
    const ZTRawName zero{};
    const ZTRawName broadcasting = streamer(0xA2, 4);
    const auto cancelled = choose(broadcasting, Gtk::RESPONSE_CANCEL);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->chosen_channel, zero);

    // A list without channels has no row: confirming it is no choice.
    const ZTRawName empty = streamer(0xA3, 0);
    const auto confirmed = choose(empty, Gtk::RESPONSE_OK);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->chosen_channel, zero);

    // A node the centre does not know: nothing is shown at all.
    const auto unknown = run_channels_dialog(handle(), {}, filled(0xEE).data());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->run(), -1);
    EXPECT_EQ(unknown->chosen_channel, zero);
}

}  // namespace
