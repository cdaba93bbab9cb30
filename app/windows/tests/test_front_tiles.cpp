// The main window's user tiles over the real notification centre on a
// daemon host without network: peers are announced with the core's peer
// events, their names and pictures with its node-field events. A tile's
// parts are its public members; the main window's widgets are found by
// their builder ids or by walking users_box.
#include <gtest/gtest.h>

#include <gdkmm/pixbufloader.h>
#include <gtk/gtk.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avatar/avatar.h"
#include "avatar/avatar_decoder.h"
#include "avatar/tests/pace_clock.h"
#include "avatar/tests/solid_picture.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "dialogs/message_dialog.h"
#include "services/tests/test_engine.h"
#include "streaming_fixture.h"
#include "windows/channels_dialog.h"
#include "windows/front_window.h"
#include "windows/instruction_window.h"
#include "windows/user_tile.h"
#include "windows/video_window.h"

namespace {

using namespace streaming_test;
using bytes = std::vector<uint8_t>;

std::string as_text(const bytes& data) { return std::string(data.begin(), data.end()); }

using avatar_test::solid_png;

// A PNG signature and an IHDR chunk naming width x height, and a little
// more: what a peer sends to make a decoder allocate a huge picture.
bytes png_header(uint32_t width, uint32_t height)
{
    bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height})
        out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    out.insert(out.end(), {8, 2, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 4, 'I', 'D', 'A', 'T', 1, 2, 3, 4});
    return out;
}

::testing::AssertionResult same_pixels(const Glib::RefPtr<Gdk::Pixbuf>& shown, const Glib::RefPtr<Gdk::Pixbuf>& want)
{
    if (!shown || !want)
        return ::testing::AssertionFailure() << "no picture" << (shown ? " expected" : " shown");
    if (shown->get_width() != want->get_width() || shown->get_height() != want->get_height() ||
        shown->get_n_channels() != want->get_n_channels())
        return ::testing::AssertionFailure() << "shown " << shown->get_width() << " x " << shown->get_height()
                                             << ", expected " << want->get_width() << " x " << want->get_height();
    const int row = shown->get_width() * shown->get_n_channels();
    for (int y = 0; y < shown->get_height(); ++y)
        if (std::memcmp(shown->get_pixels() + y * shown->get_rowstride(), want->get_pixels() + y * want->get_rowstride(),
                        size_t(row)) != 0)
            return ::testing::AssertionFailure() << "row " << y << " differs";
    return ::testing::AssertionSuccess();
}

// What set_image_from_inline puts into an image for a picture of ours.
Glib::RefPtr<Gdk::Pixbuf> resource_picture(uint32_t id, int side)
{
    Gtk::Image image;
    set_image_from_inline(&image, load_png_resource(id), picture_encoded, side, side);
    return image.get_pixbuf();
}

constexpr AppSize step_480{800, 480};

class UserTiles : public StreamingWindows {
protected:
    void TearDown() override
    {
        for (auto* tile : tiles)
            delete tile;
        StreamingWindows::TearDown();
    }
    // A tile of the test's own: managed tiles are owned by their container,
    // which the test is here.
    FrontWindowUser* tile(const ZTRawName& node, AppSize step = step_480)
    {
        auto* made = FrontWindowUser::create(node, step);
        tiles.push_back(made);
        return made;
    }
    // A peer the centre knows, named.
    ZTRawName peer(uint8_t fill, const std::string& name)
    {
        const ZTRawName node = filled(fill);
        announce_peer(node, name);
        EXPECT_TRUE(named(node, name)) << "waited for peer " << name;
        return node;
    }
    // Waits until the centre knows node by name (its record comes before
    // its name).
    static bool named(const ZTRawName& node, const std::string& name)
    {
        return window_test::wait_until([&] {
            const auto session = ZTCenterNotify::instance()->find_session(node.data());
            return session && session->display_name() == name;
        });
    }
    // Waits until the centre's record of node carries avatar.
    static bool carries_avatar(const ZTRawName& node, const bytes& avatar)
    {
        return window_test::wait_until([&] {
            const auto session = ZTCenterNotify::instance()->find_session(node.data());
            return session && session->avatar().payload == avatar;
        });
    }

    std::vector<FrontWindowUser*> tiles;
};

TEST_F(UserTiles, SizesFollowTheHeightOfTheScalerStep)
{
    struct Case {
        AppSize step;
        int side, band, marker, font;
    } cases[] = {
        {{800, 480}, 160, 32, 20, 16},
        {{1280, 720}, 240, 48, 30, 24},
        {{400, 241}, 80, 16, 10, 8},
        {{1920, 1080}, 360, 72, 45, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step.height);
        for (const bool rescaled : {false, true}) {
            SCOPED_TRACE(rescaled ? "rescaled from 480" : "built");
            FrontWindowUser* t = rescaled ? tile({}, step_480) : tile({}, c.step);
            if (rescaled)
                t->rescale(c.step);
            int w = 0;
            int h = 0;
            t->overlay.get_size_request(w, h);
            EXPECT_EQ(std::pair(w, h), std::pair(c.side, c.side));
            t->band.get_size_request(w, h);
            EXPECT_EQ(std::pair(w, h), std::pair(c.side, c.band));
            t->marker.get_size_request(w, h);
            EXPECT_EQ(std::pair(w, h), std::pair(c.marker, c.marker));
            EXPECT_EQ(t->marker.get_margin_end(), c.marker);
            EXPECT_EQ(t->marker.get_margin_top(), c.marker);
            ASSERT_TRUE(t->marker.get_pixbuf());
            EXPECT_EQ(t->marker.get_pixbuf()->get_width(), c.marker);
            ASSERT_TRUE(t->avatar.get_pixbuf());
            EXPECT_EQ(t->avatar.get_pixbuf()->get_width(), c.side);
            EXPECT_EQ(t->avatar.get_pixbuf()->get_height(), c.side);

            // The name's font in pixels, and still white over the band.
            GtkStyleContext* style = t->name_label.get_style_context()->gobj();
            PangoFontDescription* font = nullptr;
            GdkRGBA* colour = nullptr;
            gtk_style_context_get(style, gtk_style_context_get_state(style), "font", &font, "color", &colour, nullptr);
            ASSERT_TRUE(font && colour);
            // GTK keeps CSS pixels as points at 96 dpi.
            EXPECT_DOUBLE_EQ(pango_font_description_get_size(font) / double(PANGO_SCALE), c.font * 72.0 / 96.0);
            gchar* colour_text = gdk_rgba_to_string(colour);
            EXPECT_EQ(std::string(colour_text), "rgb(255,255,255)");
            g_free(colour_text);
            pango_font_description_free(font);
            gdk_rgba_free(colour);
        }
    }
}

TEST_F(UserTiles, APeerWithoutRecordIsThePlaceholderUntilItsRecordArrives)
{
    for (const ZTRawName& node : {ZTRawName{}, filled(0x31)}) {
        SCOPED_TRACE(node[0] ? "unknown peer" : "placeholder");
        FrontWindowUser* t = tile(node);
        EXPECT_EQ(t->node_id, node);
        EXPECT_EQ(t->name_label.get_text(), "No streamers");
        EXPECT_TRUE(same_pixels(t->avatar.get_pixbuf(), resource_picture(187, 160)));
        EXPECT_FALSE(t->marker.get_visible());
        EXPECT_TRUE(t->overlay.get_visible());
    }
    // Its name and picture come with the record.
    FrontWindowUser* t = tiles.back();
    announce_peer(filled(0x31), "Ada Lovelace");
    ASSERT_TRUE(named(filled(0x31), "Ada Lovelace"));
    t->refresh(160);
    EXPECT_EQ(t->name_label.get_text(), "Ada Lovelace");
    const auto session = ZTCenterNotify::instance()->find_session(filled(0x31).data());
    EXPECT_TRUE(same_pixels(t->avatar.get_pixbuf(), pixbuf_from_initials("AL", avatar_colour(*session), 160, 160)));
}

TEST_F(UserTiles, ANameIsShownAsTextNeverAsMarkup)
{
    for (const std::string name : {"<b>Tom & Jerry</b>", "a &amp; b", "<span foreground='red'>x</span>"}) {
        SCOPED_TRACE(name);
        const ZTRawName node = filled(uint8_t(0x40 + tiles.size()));
        announce_peer(node, name);
        ASSERT_TRUE(named(node, name)) << "waited for the name";
        FrontWindowUser* t = tile(node);
        EXPECT_EQ(t->name_label.get_text(), name);
        EXPECT_FALSE(t->name_label.get_use_markup());
        // What is drawn: the laid-out text holds every character.
        EXPECT_EQ(std::string(pango_layout_get_text(t->name_label.get_layout()->gobj())), name);
    }
}

TEST_F(UserTiles, PeerPicturesAreDecodedOnlyWithinTheAvatarRules)
{
    constexpr uint32_t green = 0x00ff00;
    struct Case {
        const char* what;
        bytes avatar;
        bool picture;  // else the initials
    } cases[] = {
        {"PNG", solid_png(32, green), true},
        {"PNG of 100000 x 100000", png_header(100000, 100000), false},
        {"PNG of 4097 x 1", png_header(4097, 1), false},
        {"bytes of no picture", bytes(64, 0x5a), false},
    };
    uint8_t fill = 0x60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ZTRawName node = peer(fill++, "Grace Hopper");
        post_node_field(node, node_avatar_field, as_text(c.avatar));
        ASSERT_TRUE(carries_avatar(node, c.avatar)) << "waited for the avatar";
        const auto session = ZTCenterNotify::instance()->find_session(node.data());
        FrontWindowUser* t = tile(node);
        const auto initials = pixbuf_from_initials("GH", avatar_colour(*session), 160, 160);
        // The initials come at once, also while a picture is decoded; the
        // main window draws the picture once the decoder tells it, as the
        // test does here for a tile of its own.
        EXPECT_TRUE(same_pixels(t->avatar.get_pixbuf(), initials));
        const ZTRawName decoded_node = node;
        sigc::connection told = AvatarDecoder::instance().signal_decoded().connect(
            [&](const ZTRawName& id, const Glib::RefPtr<Gdk::Pixbuf>& picture) {
                if (id == decoded_node)
                    t->show_decoded(picture, 160);
            });
        if (c.picture)
            EXPECT_TRUE(window_test::wait_until([&] { return !same_pixels(t->avatar.get_pixbuf(), initials); }))
                << "waited for the picture";
        told.disconnect();
        const auto shown = t->avatar.get_pixbuf();
        if (c.picture) {
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->get_width(), 160);
            const guint8* middle = shown->get_pixels() + 80 * shown->get_rowstride() + 80 * shown->get_n_channels();
            EXPECT_EQ((middle[0] << 16) | (middle[1] << 8) | middle[2], int(green));
        } else {
            EXPECT_TRUE(same_pixels(shown, initials));
            EXPECT_EQ(AvatarDecoder::instance().waiting(), 0u) << "nothing to decode";
        }
    }
}

TEST_F(UserTiles, TheMarkerShowsForTwoBroadcastChannelsOrMore)
{
    for (const uint32_t count : {0u, 1u, 2u, 5u}) {
        SCOPED_TRACE(count);
        const ZTRawName node = peer(uint8_t(0x70 + count), "Streamer");
        if (count)
            ZTCenterNotify::instance()->find_session(node.data())->set_broadcast_channels(
                count, raw("bnd.seq.00000000000000bb").data());
        FrontWindowUser* t = tile(node);
        EXPECT_EQ(t->marker.get_visible(), count >= 2);
        // A new size keeps it as it was.
        t->rescale({1280, 720});
        EXPECT_EQ(t->marker.get_visible(), count >= 2);
        EXPECT_EQ(t->name_label.get_text(), "Streamer");
    }
}

// --- The main window's list and clicks ---------------------------------------

class FrontTiles : public StreamingWindows {
protected:
    void SetUp() override
    {
        StreamingWindows::SetUp();
        ASSERT_TRUE(engine.connected());
        window = launch_window<FrontWindow>(handle(), {});
        ASSERT_TRUE(window && window->users_box);
        // The start watchdog is not these tests': without a discovery
        // state it gives up 90 s after the start, which a loaded machine
        // reaches within a case, and its error and first-run notices would
        // be taken for a click's.
        window->start_tick.disconnect();
    }
    void TearDown() override
    {
        answering.disconnect();
        window.reset();
        StreamingWindows::TearDown();
    }

    // What users_box shows, in order: the node's first byte and the name
    // of each tile ("0 No streamers" for the placeholder).
    std::vector<std::string> tiles() const
    {
        std::vector<std::string> shown;
        for (Gtk::Widget* child : window->users_box->get_children()) {
            auto* holder = dynamic_cast<Gtk::FlowBoxChild*>(child);
            auto* tile = holder ? dynamic_cast<FrontWindowUser*>(holder->get_child()) : nullptr;
            shown.push_back(tile ? std::to_string(tile->node_id[0]) + " " + std::string(tile->name_label.get_text())
                                 : "not a tile");
        }
        return shown;
    }
    ::testing::AssertionResult shows(const std::vector<std::string>& want)
    {
        if (window_test::wait_until([&] { return tiles() == want; }))
            return ::testing::AssertionSuccess();
        std::string seen;
        for (const auto& t : tiles())
            seen += "[" + t + "] ";
        return ::testing::AssertionFailure() << "waited for the tiles, saw " << seen;
    }
    // A streamer the main window lists, with count broadcast channels.
    ZTRawName streamer(uint8_t fill, const std::string& name, uint32_t count = 0)
    {
        const ZTRawName node = filled(fill);
        announce_peer(node, name, direction_bidirectional_value);
        EXPECT_TRUE(window_test::wait_until([&] { return window->find_tile(node) != nullptr; }))
            << "waited for the tile of " << name;
        if (const auto session = ZTCenterNotify::instance()->find_session(node.data()); session && count)
            session->set_broadcast_channels(count, raw("bnd.seq.00000000000000bb").data());
        return node;
    }
    // A click (a mouse button let go) on the tile of node.
    void click(const ZTRawName& node)
    {
        FrontWindowUser* tile = window->find_tile(node);
        ASSERT_TRUE(tile && tile->get_window()) << "no shown tile to click";
        GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
        event->button.window = GDK_WINDOW(g_object_ref(tile->get_window()->gobj()));
        event->button.button = 1;
        event->button.send_event = TRUE;
        gtk_widget_event(GTK_WIDGET(tile->gobj()), event);
        gdk_event_free(event);
    }
    // A key pressed on users_box while the tile of node has the focus.
    void press(const ZTRawName& node, guint key)
    {
        FrontWindowUser* tile = window->find_tile(node);
        ASSERT_TRUE(tile && tile->get_parent());
        tile->get_parent()->grab_focus();
        ASSERT_EQ(window->users_box->get_focus_child(), tile->get_parent());
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        event->key.window = GDK_WINDOW(g_object_ref(window->get_window()->gobj()));
        event->key.keyval = key;
        event->key.send_event = TRUE;
        gtk_widget_event(GTK_WIDGET(window->users_box->gobj()), event);
        gdk_event_free(event);
    }
    // Answers every message dialog and channel chooser that shows, and
    // notes what they said: the reactions run them modally.
    struct Answered {
        std::string title;
        std::string text;
        bool chooser_shown = false;
        int chooser_response = Gtk::RESPONSE_CANCEL;
        int chooser_row = 1;
    };
    void answer_dialogs()
    {
        answering = Glib::signal_timeout().connect(
            [this] {
                if (const auto message = app->find_window<MessageDialog>(WindowKey{});
                    message && message->get_visible()) {
                    answered.title = message->title;
                    answered.text = message->message;
                    message->response(Gtk::RESPONSE_OK);
                }
                if (const auto chooser = app->find_window<ChannelsDialog>(WindowKey{});
                    chooser && chooser->get_visible()) {
                    answered.chooser_shown = true;
                    chooser->channels_combobox->set_active(answered.chooser_row);
                    chooser->response(answered.chooser_response);
                }
                return true;
            },
            10);
    }
    std::shared_ptr<VideoWindow> video_window() { return get_window<VideoWindow>(handle(), WindowKey{}); }

    core_rig::TestEngine engine;
    std::shared_ptr<FrontWindow> window;
    sigc::connection answering;
    Answered answered;
};

TEST_F(FrontTiles, TilesFollowTheNodesThatAppearChangeAndGo)
{
    EXPECT_TRUE(shows({})) << "an empty list until a reaction puts the placeholder in";
    window->create_tile(ZTRawName{});
    EXPECT_TRUE(shows({"0 No streamers"}));

    // Streamers replace the placeholder and are appended; viewer-only copies
    // and copies that accept nothing get no tile.
    announce_peer(filled(0x11), "Ada", direction_incoming_value);
    EXPECT_TRUE(shows({"17 Ada"}));
    announce_peer(filled(0x22), "Viewer", direction_outgoing_value);
    announce_peer(filled(0x33), "Nobody", direction_none_value);
    announce_peer(filled(0x44), "Bob", direction_bidirectional_value);
    EXPECT_TRUE(shows({"17 Ada", "68 Bob"}));
    EXPECT_FALSE(window->find_tile(filled(0x22)));
    EXPECT_FALSE(window->find_tile(filled(0x33)));
    // A node without a record yet.
    window->on_node_appeared(filled(0x55));
    EXPECT_TRUE(shows({"17 Ada", "68 Bob", "85 No streamers"}));
    window->remove_tile(filled(0x55));

    // A new name and a new picture reach the tile; a picture past the size
    // cap shows the initials.
    post_node_field(filled(0x11), "node.userid.field", "<b>Tom & Jerry</b>");
    EXPECT_TRUE(shows({"17 <b>Tom & Jerry</b>", "68 Bob"}));
    const bytes green = solid_png(16, 0x00ff00);
    post_node_field(filled(0x11), node_avatar_field, as_text(green));
    FrontWindowUser* tile = window->find_tile(filled(0x11));
    const int side = int(window->scaler.current.height / 3);
    ASSERT_TRUE(window_test::wait_until([&] {
        const auto shown = tile->avatar.get_pixbuf();
        return shown && shown->get_width() == side && shown->get_pixels()[1] == 0xff && shown->get_pixels()[0] == 0;
    })) << "waited for the green picture";
    post_node_field(filled(0x11), node_avatar_field, as_text(png_header(100000, 100000)));
    const auto session = ZTCenterNotify::instance()->find_session(filled(0x11).data());
    const auto initials = pixbuf_from_initials(session->initials(), avatar_colour(*session), side, side);
    EXPECT_TRUE(window_test::wait_until([&] { return bool(same_pixels(tile->avatar.get_pixbuf(), initials)); }))
        << "waited for the initials";

    // Going: the placeholder comes back with the last tile only.
    post_peer_gone(filled(0x11));
    EXPECT_TRUE(shows({"68 Bob"}));
    post_peer_gone(filled(0x44));
    EXPECT_TRUE(shows({"0 No streamers"}));
    // A report for a node without a tile changes nothing.
    window->on_node_gone(filled(0x77), "");
    window->on_node_property_changed(filled(0x77), raw("node.userid.field"), ZTBuffer());
    EXPECT_TRUE(shows({"0 No streamers"}));
    window->clear_tiles();
    EXPECT_TRUE(shows({}));
}

// A copy started again at the address of its earlier run, which is still
// listed: its tile comes only when the earlier one goes, in that one's
// place and under its name, without a suffix. A second copy on a machine
// whose listed copy stays (it answered) comes after the hold, beside it, as
// a user of its own with the suffix of its name.
TEST_F(FrontTiles, ACopyStartedAgainTakesThePlaceOfItsEarlierRunsTile)
{
    const auto center = ZTCenterNotify::instance();
    center->listing_hold_ms = 600000; // nothing comes of the hold until it is shortened below
    window->create_tile(ZTRawName{});
    announce_peer(filled(0x61), "Ada", direction_bidirectional_value);
    announce_peer(filled(0x62), "Cyd", direction_bidirectional_value);
    ASSERT_TRUE(shows({"97 Ada", "98 Cyd"}));

    announce_peer(filled(0x63), "Ada", direction_bidirectional_value, peer_address(filled(0x61)));
    ASSERT_TRUE(window_test::wait_until([&] {
        const auto held = center->find_session(filled(0x63).data());
        return held && held->endpoints().size() == 1;
    }));
    EXPECT_FALSE(center->find_session(filled(0x63).data())->listed());
    EXPECT_TRUE(shows({"97 Ada", "98 Cyd"}));
    post_peer_gone(filled(0x61));
    EXPECT_TRUE(shows({"99 Ada", "98 Cyd"}));

    center->listing_hold_ms = 100;
    announce_peer(filled(0x64), "Cyd", direction_bidirectional_value, peer_address(filled(0x62)));
    EXPECT_TRUE(shows({"99 Ada", "98 Cyd", "100 Cyd (1)"}));

    center->listing_hold_ms = center_listing_hold_ms;
    for (uint8_t fill : {0x62, 0x63, 0x64})
        post_peer_gone(filled(fill));
    EXPECT_TRUE(shows({"0 No streamers"}));
    window->clear_tiles();
}

// A peer that announces pictures as fast as it can: its tile asks for the
// first at once, then at most once an interval, and shows each once it is
// decoded; the picture it announced last is the one the tile shows, through
// the real decoders. The pace runs on the test's clock, so the count of
// drawings does not hang on the machine's speed.
TEST_F(FrontTiles, AFloodOfPicturesIsDrawnAtMostOnceAnIntervalAndTheLastOneShown)
{
    pace_test::PaceClock clock;
    clock.attach(window->tile_redraws);
    const ZTRawName ada = streamer(0x11, "Ada");
    FrontWindowUser* tile = window->find_tile(ada);
    ASSERT_TRUE(tile);
    // Every picture set into the tile's avatar.
    std::vector<Glib::RefPtr<Gdk::Pixbuf>> shown;
    tile->avatar.property_pixbuf().signal_changed().connect([&] {
        const auto now = tile->avatar.get_pixbuf();
        if (now && (shown.empty() || shown.back() != now))
            shown.push_back(now);
    });
    clock.advance(10 * avatar_redraw_interval_ms);

    const bytes pictures[] = {solid_png(16, 0xff0000), solid_png(16, 0x0000ff), solid_png(16, 0xffff00)};
    for (int i = 0; i < 299; ++i)
        post_node_field(ada, node_avatar_field, as_text(pictures[i % 3]));
    const bytes last = solid_png(1024, 0x00ff00);
    post_node_field(ada, node_avatar_field, as_text(last));
    // The centre reports in order and the main loop runs the reports in
    // order: once Bob's tile is there, every report of Ada's was handled.
    streamer(0x22, "Bob");
    ASSERT_EQ(ZTCenterNotify::instance()->find_session(ada.data())->avatar().payload, last);
    EXPECT_TRUE(window_test::wait_until([&] { return shown.size() == 1; }))
        << "the first picture once decoded, and no other within the interval";
    EXPECT_EQ(clock.waiting(), 1u);

    clock.advance(avatar_redraw_interval_ms);
    EXPECT_TRUE(window_test::wait_until([&] { return shown.size() == 2; }))
        << "the last picture once the interval passed";
    window_test::settle();
    ASSERT_EQ(shown.size(), 2u);
    const auto drawn = shown.back();
    const guint8* middle = drawn->get_pixels() + drawn->get_height() / 2 * drawn->get_rowstride() +
                           drawn->get_width() / 2 * drawn->get_n_channels();
    EXPECT_EQ((middle[0] << 16) | (middle[1] << 8) | middle[2], 0x00ff00);
    EXPECT_EQ(clock.waiting(), 0u);
}

// Every write of a flood's picture into a gdk-pixbuf loader, from any
// caller in this program: the test program's own definition stands before
// the library's, which it calls. Only the pictures a case watches count.
namespace loader_watch {

std::mutex mutex;
std::vector<bytes> watched;
std::thread::id gui;
int writes = 0;
int on_gui = 0;
int running = 0;
int max_running = 0;

bool is_watched(const guchar* data, gsize size)
{
    for (const bytes& picture : watched)
        if (picture.size() == size && std::memcmp(picture.data(), data, size) == 0)
            return true;
    return false;
}

void watch(std::vector<bytes> pictures)
{
    std::lock_guard lock(mutex);
    watched = std::move(pictures);
    gui = std::this_thread::get_id();
    writes = on_gui = running = max_running = 0;
}

}  // namespace loader_watch

}  // namespace

extern "C" gboolean gdk_pixbuf_loader_write(GdkPixbufLoader* loader, const guchar* data, gsize size, GError** error)
{
    using write_type = gboolean (*)(GdkPixbufLoader*, const guchar*, gsize, GError**);
    static const auto library_write = reinterpret_cast<write_type>(dlsym(RTLD_NEXT, "gdk_pixbuf_loader_write"));
    bool watched = false;
    {
        std::lock_guard lock(loader_watch::mutex);
        watched = loader_watch::is_watched(data, size);
        if (watched) {
            ++loader_watch::writes;
            if (std::this_thread::get_id() == loader_watch::gui)
                ++loader_watch::on_gui;
            loader_watch::max_running = std::max(loader_watch::max_running, ++loader_watch::running);
        }
    }
    const gboolean written = library_write(loader, data, size, error);
    if (watched) {
        std::lock_guard lock(loader_watch::mutex);
        --loader_watch::running;
    }
    return written;
}

namespace {

// 1, 6 and 20 peers each announce ten pictures as fast as they can. The
// tiles' pace runs on the test's clock: each tile asks for its peer's
// picture twice, at the first change and at the end of the interval. The
// pictures are decoded off the GUI thread, one at a time; at most one
// picture a peer waits; and every tile ends with its peer's last picture.
TEST_F(FrontTiles, PeersFloodingPicturesCostTheGuiThreadNoDecodingWhateverTheirNumber)
{
    pace_test::PaceClock clock;
    clock.attach(window->tile_redraws);
    constexpr int changes = 10;
    auto colour = [](int peer, int change) { return uint32_t(0x40 + peer) << 16 | uint32_t(0x10 + change * 8); };
    uint8_t next_fill = 0x40;
    for (const int peers : {1, 6, 20}) {
        SCOPED_TRACE(peers);
        std::vector<ZTRawName> nodes;
        std::vector<bytes> all;
        std::vector<std::vector<bytes>> pictures(peers);
        for (int p = 0; p < peers; ++p) {
            nodes.push_back(streamer(next_fill++, "Peer " + std::to_string(p)));
            for (int c = 0; c < changes; ++c) {
                pictures[p].push_back(solid_png(96, colour(p, c)));
                all.push_back(pictures[p].back());
            }
        }
        loader_watch::watch(all);
        clock.advance(10 * avatar_redraw_interval_ms);

        size_t most_waiting = 0;
        for (int c = 0; c < changes; ++c)
            for (int p = 0; p < peers; ++p) {
                post_node_field(nodes[p], node_avatar_field, as_text(pictures[p][c]));
                if (p % 3 == 0)
                    window_test::settle();
                most_waiting = std::max(most_waiting, AvatarDecoder::instance().waiting());
            }
        // The centre reports in order and the main loop runs the reports in
        // order: once this tile is there, every picture was reported.
        const ZTRawName last = streamer(next_fill++, "Last");
        most_waiting = std::max(most_waiting, AvatarDecoder::instance().waiting());
        clock.advance(avatar_redraw_interval_ms);
        most_waiting = std::max(most_waiting, AvatarDecoder::instance().waiting());
        EXPECT_LE(most_waiting, size_t(peers));

        for (int p = 0; p < peers; ++p) {
            FrontWindowUser* tile = window->find_tile(nodes[p]);
            ASSERT_TRUE(tile);
            EXPECT_TRUE(window_test::wait_until([&] {
                const auto shown = tile->avatar.get_pixbuf();
                if (!shown)
                    return false;
                const guint8* middle = shown->get_pixels() + shown->get_height() / 2 * shown->get_rowstride() +
                                       shown->get_width() / 2 * shown->get_n_channels();
                return uint32_t(middle[0] << 16 | middle[1] << 8 | middle[2]) == colour(p, changes - 1);
            })) << "peer " << p << " never showed its last picture";
        }
        {
            std::lock_guard lock(loader_watch::mutex);
            EXPECT_GE(loader_watch::writes, peers) << "the flood's pictures were decoded";
            EXPECT_LE(loader_watch::writes, 2 * peers) << "each tile asked twice";
            EXPECT_EQ(loader_watch::on_gui, 0) << "decoded on the GUI thread";
            EXPECT_EQ(loader_watch::max_running, 1);
        }
        for (const ZTRawName& node : nodes)
            post_peer_gone(node);
        post_peer_gone(last);
        EXPECT_TRUE(shows({"0 No streamers"}));
        loader_watch::watch({});
    }
}

TEST_F(FrontTiles, AGonePeerTakesOnlyItsOwnChannels)
{
    const ZTRawName a = streamer(0x11, "Ada");
    const ZTRawName b = streamer(0x22, "Bob");
    // This node serves both in its broadcast.
    bind(broadcast_channel(0), a, 2);
    bind(broadcast_channel(1), b, 2);
    ZTBinder::instance()->set_state(binder_broadcasting);
    window->hold_awake();

    post_peer_gone(a);
    EXPECT_TRUE(shows({"34 Bob"}));
    const auto binder = ZTBinder::instance();
    EXPECT_FALSE(binder->find_channel(broadcast_channel(0)));
    ASSERT_TRUE(binder->find_channel(broadcast_channel(1)));
    EXPECT_EQ(binder->find_channel(broadcast_channel(1))->state, channel_bound);
    EXPECT_EQ(binder->state, binder_broadcasting);
    EXPECT_TRUE(window->holds_awake()) << "the broadcast keeps the display awake";
}

TEST_F(FrontTiles, AGoneViewerLetsTheDisplaySleep)
{
    const ZTRawName a = streamer(0x11, "Ada");
    bind(main_channel(), a, 2);
    window->hold_awake();
    post_peer_gone(a);
    EXPECT_TRUE(shows({"0 No streamers"}));
    EXPECT_FALSE(ZTBinder::instance()->is_active(ZTRawName{}));
    EXPECT_FALSE(window->holds_awake());
}

TEST_F(FrontTiles, ClicksOpenTheHelpRefuseRaiseChooseOrPlay)
{
    const ZTRawName zero{};
    const std::string multichannel = "You can not establish outgoing connection in multichannel mode.";
    const std::string busy = "You already have connection. Please finish active connection and try again.";
    struct Case {
        const char* what;
        uint32_t channels;   // of the clicked streamer
        bool placeholder;    // click the placeholder instead
        bool broadcasting;   // this node's own broadcast runs
        bool serving;        // this node serves a viewer
        bool video_open;     // a video window is open already
        int chooser;         // the chooser's answer (0: it must not show)
        std::string refusal; // the message shown, if any
        std::string played;  // the channel the new video window binds; "" none
    } cases[] = {
        {"placeholder", 0, true, false, false, false, 0, "", ""},
        {"placeholder during the broadcast", 0, true, true, false, false, 0, "", ""},
        {"own broadcast", 0, false, true, false, false, 0, multichannel, ""},
        {"own broadcast, multichannel streamer", 3, false, true, false, false, 0, multichannel, ""},
        {"serving a viewer", 0, false, false, true, false, 0, busy, ""},
        {"a video window is open", 2, false, false, false, true, 0, "", ""},
        {"no broadcast channel", 0, false, false, false, false, 0, "", "p2p.bnd.00000000.chnl"},
        {"one broadcast channel", 1, false, false, false, false, 0, "", "p2p.bnd.00000000.chnl"},
        {"two channels, second chosen", 2, false, false, false, false, Gtk::RESPONSE_OK, "", "p2m.bnd.00000001.chnl"},
        {"two channels, cancelled", 2, false, false, false, false, Gtk::RESPONSE_CANCEL, "", ""},
        // A tile whose peer left before the click (channels 99: no record).
        {"peer without record", 99, false, false, false, false, 0, "", ""},
    };
    answer_dialogs();
    uint8_t fill = 0x20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool unknown = c.channels == 99;
        const ZTRawName node = c.placeholder ? zero
                               : unknown     ? filled(0xDD)
                                             : streamer(fill++, "Streamer", c.channels);
        if (c.placeholder || unknown)
            window->create_tile(node);
        const auto binder = ZTBinder::instance();
        if (c.broadcasting)
            binder->set_state(binder_broadcasting);
        if (c.serving)
            bind(main_channel(), filled(0xEE), 2);
        std::shared_ptr<VideoWindow> open_before;
        if (c.video_open) {
            open_before = create_window<VideoWindow>(handle(), {});
            ASSERT_TRUE(open_before);
            open_before->channel_name = main_channel();
            open_before->peer_id = streamer(fill++, "Other");
            ASSERT_EQ(show_window<VideoWindow>(handle(), open_before), 0);
            // Its connection ended: no binder channel is active any more.
            binder->unbind(ZTRawName{}, false);
        }
        answered = Answered{};
        if (c.chooser)
            answered.chooser_response = c.chooser;

        click(node);
        window_test::settle();

        EXPECT_EQ(answered.text, c.refusal);
        if (!c.refusal.empty()) {
            EXPECT_EQ(answered.title, "Information");
        }
        EXPECT_EQ(answered.chooser_shown, c.chooser != 0);
        const auto help = get_window<InstructionWindow>(handle(), WindowKey{});
        EXPECT_EQ(bool(help), c.placeholder);
        if (c.placeholder) {
            // A second click raises the same window.
            click(node);
            EXPECT_EQ(get_window<InstructionWindow>(handle(), WindowKey{}), help);
            EXPECT_EQ(std::count_if(app->windows().begin(), app->windows().end(),
                                    [](const auto& w) { return dynamic_cast<InstructionWindow*>(w.get()); }),
                      1);
        }
        const auto video = video_window();
        if (c.video_open) {
            EXPECT_EQ(video, open_before) << "the open window is raised, no second is made";
        } else if (c.played.empty()) {
            EXPECT_FALSE(video);
        } else {
            ASSERT_TRUE(video);
            EXPECT_EQ(video->channel_name, raw(c.played));
            EXPECT_EQ(video->peer_id, node);
            EXPECT_TRUE(video->get_visible());
        }

        // Back to a quiet node for the next case.
        for (const auto& w : std::vector(app->windows()))
            if (w.get() != window.get())
                w->hide();
        window_test::settle();
        binder->reset();
        window->clear_tiles();
    }
}

// A click on a tile while the video window closes (its user closed it, and
// it waits for the core's end of its binding) opens the clicked streamer's
// window once the closing one has gone, the same streamer's as another's:
// the closing window took the click as an open one's and went, and nothing
// opened. Until it has gone it stays the only video window.
TEST_F(FrontTiles, AClickWhileTheVideoWindowClosesOpensItsWindowOnceThatHasGone)
{
    const ZTRawName ada = streamer(0x11, "Ada");
    const ZTRawName bob = streamer(0x22, "Bob");
    const struct {
        const char* what;
        ZTRawName clicked;
    } cases[] = {
        {"the same streamer", ada},
        {"another streamer", bob},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        click(ada);
        const auto closing = video_window();
        ASSERT_TRUE(closing && closing->get_visible() && closing->bound()) << "the first click played nothing";
        closing->close();
        window_test::settle();
        ASSERT_TRUE(closing->get_visible()) << "the window waits for its binding's end";

        click(c.clicked);
        window_test::settle();
        EXPECT_EQ(video_window(), closing) << "a second window while the first still shows";

        post_bind_closed(main_channel(), ada, 1);
        ASSERT_TRUE(window_test::wait_until([&] { return !closing->get_visible(); }))
            << "the closing window never went";
        // The click's window comes at an idle after the hide; a settle may
        // end on painted frames before it.
        std::shared_ptr<VideoWindow> opened;
        ASSERT_TRUE(window_test::wait_until([&] {
            opened = video_window();
            return opened && opened != closing;
        })) << "the click opened nothing";
        EXPECT_EQ(opened->peer_id, c.clicked);
        EXPECT_EQ(opened->channel_name, main_channel());
        EXPECT_TRUE(opened->get_visible());
        EXPECT_NE(opened->bound(), 0u);

        opened->hide();
        window_test::settle();
        ZTBinder::instance()->reset();
    }
}

TEST_F(FrontTiles, ReturnAndSpaceOnTheFocusedTileConnect)
{
    struct Case {
        const char* what;
        guint key;
        bool connects;
    } cases[] = {
        {"Return", 0xFF0D, true},
        {"Space", 0x20, true},
        {"a", 'a', false},
        {"Escape", 0xFF1B, false},
    };
    window->create_tile(ZTRawName{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        press(ZTRawName{}, c.key);
        window_test::settle();
        const auto help = get_window<InstructionWindow>(handle(), WindowKey{});
        EXPECT_EQ(bool(help), c.connects);
        if (help)
            help->hide();
        window_test::settle();
    }
}

}  // namespace
