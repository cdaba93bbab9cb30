// The main window's user tiles over the real notification centre on a
// daemon host without network: peers are announced with the core's peer
// events, their names and pictures with its node-field events. A tile's
// parts are its public members; the main window's widgets are found by
// their builder ids or by walking users_box.
#include <gtest/gtest.h>

#include <gdkmm/pixbufloader.h>
#include <gtk/gtk.h>

#include <cstring>
#include <string>
#include <vector>

#include "avatar/avatar.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "streaming_fixture.h"
#include "windows/user_tile.h"

namespace {

using namespace streaming_test;
using bytes = std::vector<uint8_t>;

constexpr uint32_t event_node_field_code = 0x8102;

void post_node_field(const ZTRawName& node, const std::string& field, const std::string& value)
{
    const auto payload = Payload(280).id(0, node).id(136, field).put<uint64_t>(272, value.size()).text(280, value);
    post_event(event_node_field_code, payload.bytes.data(), payload.bytes.size());
}

std::string as_text(const bytes& data) { return std::string(data.begin(), data.end()); }

bytes solid_png(int side, uint32_t colour)
{
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, side, side);
    picture->fill(colour << 8 | 0xff);
    gchar* data = nullptr;
    gsize size = 0;
    picture->save_to_buffer(data, size, "png");
    bytes out(data, data + size);
    g_free(data);
    return out;
}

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
        EXPECT_TRUE(known(node)) << "waited for peer " << name;
        return node;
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
    ASSERT_TRUE(known(filled(0x31)));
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
        ASSERT_TRUE(window_test::wait_until([&] {
            const auto s = ZTCenterNotify::instance()->find_session(node.data());
            return s && s->display_name() == name;
        })) << "waited for the name";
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
        const auto shown = t->avatar.get_pixbuf();
        if (c.picture) {
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->get_width(), 160);
            const guint8* middle = shown->get_pixels() + 80 * shown->get_rowstride() + 80 * shown->get_n_channels();
            EXPECT_EQ((middle[0] << 16) | (middle[1] << 8) | middle[2], int(green));
        } else {
            EXPECT_TRUE(same_pixels(shown, pixbuf_from_initials("GH", avatar_colour(*session), 160, 160)));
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

}  // namespace
