// The main window's side menu, theme and scaling, in-process: every entry
// clicked through its button found by builder id opens or raises its window
// or dialog, the toggle opens and closes the text column (and keeps what the
// start watchdog stripped hidden), the light and dark styling with its fonts
// and icons at a set screen resolution, the sizes that follow the window
// from its ladder, and a desktop theme change reaching the screen. The
// cases run on a 1280 x 800 X server of their own.
#include <gtest/gtest.h>

#include <cairomm/context.h>
#include <gdk/gdk.h>

#include <cstring>
#include <functional>
#include <utility>

#include "front_window_fixture.h"
#include "window/tests/own_screen.h"
#include "runtime/nettime.h"
#include "dialogs/message_dialog.h"
#include "style/css.h"
#include "windows/about_window.h"
#include "windows/evaluate_dialog.h"
#include "windows/instruction_window.h"
#include "windows/p2m_dialog.h"
#include "windows/settings_dialog.h"
#include "windows/statistic_window.h"
#include "windows/total_window.h"
#include "windows/update_dialog.h"
#include "windows/user_tile.h"

namespace {

using namespace front_test;
using window_test::background_of;
using window_test::by_id;
using window_test::point_at;
using window_test::screen_point;
using window_test::shown_tooltip;
using window_test::wait_until;
using window_test::when_shown;
using window_test::xdo;

// The font size GTK computes for widget, in pixels.
int font_px(Gtk::Widget& widget)
{
    GtkStyleContext* context = widget.get_style_context()->gobj();
    double size = -1;
    gtk_style_context_get(context, gtk_style_context_get_state(context), "font-size", &size, nullptr);
    return int(size + 0.5);
}

bool is_bold(Gtk::Widget& widget)
{
    return widget.get_style_context()->get_font(widget.get_state_flags()).get_weight() == Pango::WEIGHT_BOLD;
}

void set_screen_dpi(double dpi)
{
    gdk_screen_set_resolution(gdk_screen_get_default(), dpi);
}

class FrontMenu : public FrontWindowTest {
protected:
    void SetUp() override
    {
        // The window's ladder and the sizes it is resized to are those of
        // a 1280 x 800 screen.
        const std::string missing = window_test::own_screen("1280x800x24");
        ASSERT_TRUE(missing.empty()) << missing;
        FrontWindowTest::SetUp();
    }
    void TearDown() override
    {
        if (app)
            FrontWindowTest::TearDown();
    }
    Gtk::Button* button(const char* id) const
    {
        auto* found = by_id<Gtk::Button>(*window, id);
        EXPECT_TRUE(found) << id;
        return found;
    }
    // The dialog of class D over the main window; answered with a close
    // once it shows, and recorded.
    template <class D> std::shared_ptr<bool> close_when_shown()
    {
        auto seen = std::make_shared<bool>(false);
        auto main = window;
        when_shown<D>([this] { return app->find_window<D>(WindowKey{}); },
                      [seen, main](D& dialog) {
                          *seen = dialog.get_transient_for() == main.get();
                          dialog.response(Gtk::RESPONSE_DELETE_EVENT);
                      });
        return seen;
    }
    std::vector<Gtk::Widget*> right_column() const
    {
        return {window->p2m_right_button,      window->incoming_right_button, window->instruction_right_button,
                window->settings_right_button, window->evaluate_right_button, window->update_right_button,
                window->about_right_button};
    }
};

TEST_F(FrontMenu, TheToggleOpensAndClosesTheTextColumn)
{
    for (Gtk::Widget* right : right_column())
        ASSERT_FALSE(right->get_visible()) << "closed when the window first runs";
    ASSERT_FALSE(window->menu_right_label->get_visible());

    button("menu_button")->clicked();
    for (Gtk::Widget* right : right_column())
        EXPECT_TRUE(right->get_visible()) << right->get_name();
    EXPECT_TRUE(window->menu_right_label->get_visible());

    button("menu_button")->clicked();
    for (Gtk::Widget* right : right_column())
        EXPECT_FALSE(right->get_visible()) << right->get_name();
    EXPECT_FALSE(window->menu_right_label->get_visible());
}

TEST_F(FrontMenu, AfterTheWatchdogTheStrippedEntriesStayHidden)
{
    // The watchdog arms the first-run notices, due two seconds later, and
    // then runs its error dialog. The notices are not this case's: they are
    // taken back when the dialog shows, before it is answered. Where the
    // dialog took longer than two seconds to show (a busy machine), they came
    // due inside its run and ran a modal notice of their own that nothing
    // answered.
    const auto notices_armed = std::make_shared<bool>(false);
    when_shown<Gtk::Dialog>([this] { return app->find_window<Gtk::Dialog>(WindowKey{}); },
                            [this, notices_armed](Gtk::Dialog& dialog) {
                                *notices_armed = disarm_notices();
                                dialog.response(Gtk::RESPONSE_OK);
                            });
    // No discovery state for longer than the watchdog waits.
    window->discovery_state = 0;
    window->start_time_ms = nettime_mono_ms() - FrontWindow::start_watchdog_ms - 1;
    ASSERT_FALSE(window->on_start_tick()) << "the watchdog ran out";
    EXPECT_TRUE(*notices_armed) << "the watchdog goes on to the notices";

    button("menu_button")->clicked();
    for (Gtk::Widget* stripped : {window->p2m_right_button, window->incoming_right_button,
                                  window->settings_right_button, window->evaluate_right_button})
        EXPECT_FALSE(stripped->get_visible()) << "the core is not there";
    for (Gtk::Widget* kept : {window->instruction_right_button, window->update_right_button,
                              window->about_right_button})
        EXPECT_TRUE(kept->get_visible());
    EXPECT_TRUE(window->menu_right_label->get_visible());
}

TEST_F(FrontMenu, EachWindowEntryOpensItsWindowOnceAndRaisesItAfter)
{
    struct Case {
        const char* left;
        const char* right;
        std::function<size_t()> open_count;
    };
    const auto count = [this]<class W>(W*) {
        size_t n = 0;
        for (Gtk::Window* shown : app->get_windows())
            n += dynamic_cast<W*>(shown) && shown->get_visible();
        return n;
    };
    const Case cases[] = {
        {"instruction_button", "instruction_right_button", [&] { return count((InstructionWindow*)nullptr); }},
        {"about_button", "about_right_button", [&] { return count((AboutWindow*)nullptr); }},
    };
    for (const Case& c : cases) {
        button(c.left)->clicked();
        ASSERT_EQ(c.open_count(), 1u) << c.left;
        button(c.right)->clicked();
        button(c.left)->clicked();
        EXPECT_EQ(c.open_count(), 1u) << c.right << ": raised, not opened again";
    }
}

TEST_F(FrontMenu, TheDialogEntriesRunTheirDialogOverTheMainWindow)
{
    const struct {
        const char* left;
        const char* right;
        std::function<std::shared_ptr<bool>()> expect;
    } cases[] = {
        {"settings_button", "settings_right_button", [this] { return close_when_shown<SettingsDialog>(); }},
        {"evaluate_button", "evaluate_right_button", [this] { return close_when_shown<EvaluateDialog>(); }},
        {"p2m_button", "p2m_right_button", [this] { return close_when_shown<P2MDialog>(); }},
    };
    for (const auto& c : cases)
        for (const char* id : {c.left, c.right}) {
            const auto seen = c.expect();
            button(id)->clicked();
            EXPECT_TRUE(*seen) << id << ": the dialog ran modally over the main window";
        }
}

// A side menu button's tooltip stays off the dialog its click runs. It goes
// with the click, the pointer's or assistive software's (which sends the
// button no press, and GTK left the tooltip up); while the dialog runs, the
// pointer moving on the button, which the dialog does not cover, brings it
// back no more (GTK then asks the button for none); and once the pointer
// has left the button and come back, it shows again.
TEST_F(FrontMenu, AButtonsTooltipStaysOffTheDialogItsClickRuns)
{
    // As the notices step leaves the window: without the splash over it,
    // which would take the pointer's clicks, and with the menu in use.
    gtk_widget_destroy(GTK_WIDGET(window->splash_box->gobj()));
    window->splash_box = nullptr;
    window->set_menu_sensitive(true);
    Gtk::Button* settings = button("settings_button");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(wait_until([&] { return settings->get_mapped() && settings->get_allocated_width() > 4; }));
    // Off the button and onto it again: its tooltip shows.
    const auto tooltip_shows = [&] {
        xdo({"mousemove", "--sync", "1279", "799"});
        point_at(*settings);
        point_at(*settings, 1);
        std::string last;
        EXPECT_TRUE(wait_until([&] { return (last = shown_tooltip()) == "Settings"; }))
            << "the tooltip read \"" << last << "\"";
    };
    // What the dialog's run saw; the poll that finds the dialog may outlive
    // a case that fails.
    struct Seen {
        bool ran = false;
        std::string tooltip;
        bool covered = false;
        size_t queries = 0;
        size_t asked = 0;
    };
    const auto seen = std::make_shared<Seen>();
    settings->signal_query_tooltip().connect(
        [seen](int, int, bool, const Glib::RefPtr<Gtk::Tooltip>&) {
            ++seen->queries;
            return false;
        },
        false);

    const struct {
        const char* how;
        std::function<void()> click;
    } cases[] = {
        {"the pointer's click", [] { xdo({"click", "1"}); }},
        {"assistive software's press", [settings] { settings->clicked(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        tooltip_shows();
        *seen = {};
        when_shown<SettingsDialog>([this] { return app->find_window<SettingsDialog>(WindowKey{}); },
                                   [seen, settings](SettingsDialog& dialog) {
                                       seen->tooltip = shown_tooltip();
                                       int x = 0;
                                       int y = 0;
                                       dialog.get_window()->get_origin(x, y);
                                       const auto [px, py] = screen_point(*settings, 2);
                                       seen->covered = px >= x && py >= y && px < x + dialog.get_width() &&
                                                       py < y + dialog.get_height();
                                       // GTK asks for the tooltip under the moved pointer at once.
                                       seen->queries = 0;
                                       point_at(*settings, 2);
                                       gtk_tooltip_trigger_tooltip_query(gdk_display_get_default());
                                       seen->asked = seen->queries;
                                       seen->ran = true;
                                       dialog.response(Gtk::RESPONSE_DELETE_EVENT);
                                   });
        c.click();
        ASSERT_TRUE(wait_until([&] { return seen->ran; })) << "no settings dialog ran";
        EXPECT_EQ(seen->tooltip, "") << "the tooltip showed over the dialog";
        ASSERT_FALSE(seen->covered) << "the dialog covers the button";
        EXPECT_EQ(seen->asked, 0u) << "GTK asked the button for its tooltip while its dialog ran";
    }
    tooltip_shows();
}

TEST_F(FrontMenu, IncomingWithoutAServedViewerSaysSo)
{
    // A channel this node receives is no incoming connection.
    bind(main_channel(), raw("node.peer.000000000000000a"), 1);
    auto message = std::make_shared<std::pair<std::string, std::string>>();
    when_shown<MessageDialog>([this] { return app->find_window<MessageDialog>(WindowKey{}); },
                              [message](MessageDialog& dialog) {
                                  *message = {dialog.get_title(), dialog.message_label->get_text()};
                                  dialog.response(Gtk::RESPONSE_OK);
                              });
    button("incoming_button")->clicked();
    EXPECT_EQ(message->first, "Incoming connection");
    EXPECT_EQ(message->second, "No active incoming connection.");
}

TEST_F(FrontMenu, IncomingFollowsTheServedViewerOrTheBroadcastsChannels)
{
    bind(main_channel(), raw("node.peer.000000000000000a"), 2);
    button("incoming_right_button")->clicked();
    auto served = get_window<StatisticWindow>(handle(), WindowKey{});
    ASSERT_TRUE(served) << "the served viewer's window";
    EXPECT_EQ(served->channel_id, main_channel());
    EXPECT_EQ(served->kind, statistic_kind_incoming);
    served->hide();

    ZTConfig::instance()->broadcast_channels = 8;
    ZTBinder::instance()->set_state(binder_broadcasting);
    button("incoming_button")->clicked();
    const auto chooser = get_window<StatisticWindow>(handle(), WindowKey{});
    ASSERT_TRUE(chooser) << "the broadcast's window";
    EXPECT_EQ(chooser->channel_id, ZTRawName{});
    ASSERT_TRUE(chooser->channel_combobox->get_visible());
    EXPECT_EQ(chooser->channel_combobox->get_model()->children().size(), 8u);

    // The multichannel entry now shows the broadcast's totals.
    button("p2m_button")->clicked();
    const auto totals = get_window<TotalWindow>(handle(), WindowKey{});
    ASSERT_TRUE(totals);
    button("p2m_right_button")->clicked();
    EXPECT_EQ(get_window<TotalWindow>(handle(), WindowKey{}), totals) << "raised, not opened again";
}

TEST_F(FrontMenu, CheckForUpdatesRunsAFreshCheckAndStopsTheAutomaticOne)
{
    window->update_request_id = 77;
    auto shown = std::make_shared<std::string>();
    when_shown<UpdateDialog>([this] { return app->find_window<UpdateDialog>(WindowKey{}); },
                             [shown](UpdateDialog& dialog) {
                                 EXPECT_EQ(dialog.state, UpdateDialog::state_checking);
                                 ASSERT_NE(dialog.request_id, 0u) << "the dialog asked for the manifest";
                                 auto reply = std::make_shared<IZTWeb::Response>();
                                 reply->id = dialog.request_id;
                                 reply->kind = ZTWeb::kind_manifest;
                                 reply->status = 0;
                                 reply->response_code = 404;
                                 dialog.on_web_reply(reply);
                                 *shown = dialog.message_label->get_text();
                                 dialog.response(Gtk::RESPONSE_DELETE_EVENT);
                             });
    button("update_button")->clicked();
    EXPECT_EQ(*shown, "Current application version is actual.");
    EXPECT_TRUE(window->update_check_stopped);
    EXPECT_EQ(window->update_request_id, 0u);
    EXPECT_TRUE(window->get_visible());
}

// --- Theme and scale ------------------------------------------------------------

TEST(FrontStyle, TheLightLeftButtonRulesReadExactly)
{
    EXPECT_EQ(front_left_button_css(theme_light),
              "button { background-color: #e4e4e2; color: #e4e4e2; border-radius: 10px; border-width: 0px; "
              "background-image: none; box-shadow: none; }\n"
              "button:hover { background-color: #d0d0d0; color: #d0d0d0; border-radius: 0px; border-width: 0px; "
              "background-image: none; box-shadow: none; }\n"
              "button:active { background-color: #bababa; color: #bababa; border-radius: 0px; border-width: 0px; "
              "background-image: none; box-shadow: none; }\n"
              "button:hover:active { background-color: #bababa; color: #bababa; border-radius: 0px; "
              "border-width: 0px; background-image: none; box-shadow: none; }");
    EXPECT_EQ(front_right_button_css(theme_dark, 13).substr(0, front_right_button_css(theme_dark, 13).find('\n')),
              "button { background: #101010; background-color: #101010; color: #ffffff; border: 0px; "
              "border-radius: 0px; border-width: 0px; border-image: none; background-image: none; "
              "box-shadow: none; font-weight: 500; font-size: 13px; }");
}

TEST(FrontStyle, SizesFollowTheHeight)
{
    const struct {
        AppSize size;
        FrontScaleSizes expected;
    } cases[] = {
        {{1280, 720}, {48, 36, 25, 448, 24}},
        {{640, 480}, {32, 24, 16, 224, 16}},
        {{800, 600}, {40, 30, 21, 280, 20}},
        {{0, 14}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const FrontScaleSizes got = front_scale_sizes(c.size.width, c.size.height);
        EXPECT_EQ(got.bar, c.expected.bar) << c.size.height;
        EXPECT_EQ(got.logo, c.expected.logo) << c.size.height;
        EXPECT_EQ(got.font, c.expected.font) << c.size.height;
        EXPECT_EQ(got.splash, c.expected.splash) << c.size.width;
        EXPECT_EQ(got.spinner, c.expected.spinner) << c.size.height;
    }
}

TEST_F(FrontMenu, TheThemeGivesColoursRightFontsAndIconsAtTheScreensResolution)
{
    window->on_menu_clicked();
    const struct {
        int32_t theme;
        double dpi;
        int right_font;
        int icon_side;
        const char* side;
        const char* users;
    } cases[] = {
        {theme_dark, 96, 13, 16, "#101010", "#212121"},
        {theme_dark, 120, 16, 20, "#101010", "#212121"},
        {theme_light, 120, 16, 24, "#e4e4e2", "#f0f0f0"},
        {theme_light, 96, 13, 24, "#e4e4e2", "#f0f0f0"},
    };
    for (const auto& c : cases) {
        set_screen_dpi(c.dpi);
        window->apply_theme(c.theme);
        const std::string at = std::to_string(c.theme) + " at " + std::to_string(int(c.dpi)) + " dpi";
        for (Gtk::Widget* right : right_column())
            EXPECT_EQ(font_px(*right), c.right_font) << at;
        for (Gtk::Image* icon : {window->menu_image, window->p2m_image, window->about_image, window->update_image}) {
            ASSERT_TRUE(icon->get_pixbuf()) << at;
            EXPECT_EQ(icon->get_pixbuf()->get_width(), c.icon_side) << at;
            EXPECT_EQ(icon->get_pixbuf()->get_height(), c.icon_side) << at;
        }
        EXPECT_EQ(background_of(*window->side_grid), c.side) << at;
        EXPECT_EQ(background_of(*window->menu_button), c.side) << at;
        EXPECT_EQ(background_of(*window->main_box), c.users) << at;
    }
    // One provider per widget however often the theme switches.
    for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{window->menu_button, window->about_right_button,
                                                                   window->discovery_status, window->side_grid})
        EXPECT_EQ(applied_css_count(*widget), 1u);
}

TEST_F(FrontMenu, ScaleAt720GivesBarsPicturesAndFontsKeepingTheLabelsColour)
{
    set_screen_dpi(96);
    window->apply_theme(theme_dark);
    window->apply_scale({1280, 720}, true);
    int width = 0, height = 0;
    window->top_overlay->get_size_request(width, height);
    EXPECT_EQ(height, 48);
    window->down_overlay->get_size_request(width, height);
    EXPECT_EQ(height, 48);
    ASSERT_TRUE(window->logo_image->get_pixbuf());
    EXPECT_EQ(window->logo_image->get_pixbuf()->get_height(), 36);
    ASSERT_TRUE(window->discovery_image->get_pixbuf());
    EXPECT_EQ(window->discovery_image->get_pixbuf()->get_width(), 24);
    EXPECT_EQ(window->discovery_image->get_pixbuf()->get_height(), 24);
    EXPECT_EQ(font_px(*window->discovery_status), 25);
    EXPECT_EQ(font_px(*window->viewer_label), 24);
    EXPECT_TRUE(is_bold(*window->viewer_label));

    // A theme switch recolours the labels and keeps their fonts.
    window->apply_theme(theme_light);
    const Gdk::RGBA text = window->discovery_status->get_style_context()->get_color(
        window->discovery_status->get_state_flags());
    EXPECT_EQ(text.get_red_u() | text.get_green_u() | text.get_blue_u(), 0u) << "black in the light theme";
    EXPECT_EQ(font_px(*window->discovery_status), 25);
    EXPECT_EQ(font_px(*window->viewer_label), 24);
}

TEST_F(FrontMenu, CrossingALadderStepResizesTilesAndFontsWithinAStepNothing)
{
    set_screen_dpi(96);
    auto& scaler = window->scaler;
    // The ladder of a 1024x768 monitor, which has a step of height 480.
    scaler.build_ladder({1024, 768}, {}, false);
    std::string ladder;
    size_t at_480 = scaler.ladder.size();
    for (size_t i = 0; i < scaler.ladder.size(); ++i) {
        ladder += " " + std::to_string(scaler.ladder[i].width) + "x" + std::to_string(scaler.ladder[i].height);
        if (scaler.ladder[i].height == 480)
            at_480 = i;
    }
    ASSERT_LT(at_480 + 1, scaler.ladder.size()) << "a step of height 480 below another:" << ladder;
    window->create_tile(ZTRawName{});
    FrontWindowUser* tile = window->find_tile(ZTRawName{});
    ASSERT_TRUE(tile);
    const auto tile_side = [&] {
        int w = 0, h = 0;
        tile->overlay.get_size_request(w, h);
        return std::pair{w, h};
    };
    const auto status_font = [&] { return font_px(*window->discovery_status); };
    const auto resize_to = [&](AppSize size) {
        window->resize(int(size.width), int(size.height));
        return wait_until([&] {
            return window->get_allocated_width() == int(size.width) &&
                   window->get_allocated_height() == int(size.height);
        });
    };

    // A step above it.
    const AppSize above = scaler.ladder[at_480 + 1];
    ASSERT_TRUE(resize_to(above)) << "the window at " << above.width << "x" << above.height;
    const auto above_tile = tile_side();
    const int above_font = status_font();

    // Inside that step: nothing changes.
    ASSERT_TRUE(resize_to({above.width + 6, above.height + 4})) << "the resize inside the step";
    EXPECT_EQ(tile_side(), above_tile);
    EXPECT_EQ(status_font(), above_font);

    // Down to the step of height 480: 160 x 160 tiles, fonts of that height.
    ASSERT_TRUE(resize_to(scaler.ladder[at_480])) << "the resize to the step of height 480";
    EXPECT_EQ(tile_side(), (std::pair{160, 160}));
    EXPECT_EQ(status_font(), 16);
    EXPECT_EQ(scaler.current, scaler.ladder[at_480]);
}

class FrontTheme : public FrontMenu {
protected:
    void SetUp() override
    {
        // Before the theme follower first reads the desktop.
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
        set_color_scheme("default");
        FrontMenu::SetUp();
    }
    static void set_color_scheme(const char* scheme)
    {
        GSettings* settings = g_settings_new("org.gnome.desktop.interface");
        ASSERT_TRUE(g_settings_set_string(settings, "color-scheme", scheme)) << scheme;
        g_object_unref(settings);
    }
    // A pixel of the side grid drawn as GTK draws it on screen (the splash
    // cover may lie over it there), as "#rrggbb".
    std::string side_grid_pixel() const
    {
        const int width = window->side_grid->get_allocated_width();
        const int height = window->side_grid->get_allocated_height();
        if (width < 2 || height < 2)
            return "not allocated: grid " + std::to_string(width) + "x" + std::to_string(height) + ", window " +
                   std::to_string(window->get_allocated_width()) + "x" +
                   std::to_string(window->get_allocated_height()) + (window->get_mapped() ? " mapped" : " unmapped");
        const auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
        const auto cr = Cairo::Context::create(surface);
        gtk_widget_draw(GTK_WIDGET(window->side_grid->gobj()), cr->cobj());
        surface->flush();
        // Cairo's RGB24 pixel is a native 32-bit 0x00rrggbb.
        uint32_t pixel = 0;
        std::memcpy(&pixel, surface->get_data() + (height - 2) * surface->get_stride() + 4, sizeof pixel);
        char text[8];
        std::snprintf(text, sizeof text, "#%06x", unsigned(pixel & 0xffffff));
        return text;
    }
};

TEST_F(FrontTheme, ADesktopThemeChangeRecoloursTheWindowOnScreen)
{
    set_screen_dpi(96);
    ASSERT_TRUE(wait_until([&] { return side_grid_pixel() == "#e4e4e2"; })) << "light: " << side_grid_pixel();
    set_color_scheme("prefer-dark");
    ASSERT_TRUE(wait_until([&] { return side_grid_pixel() == "#101010"; })) << "dark: " << side_grid_pixel();
    EXPECT_EQ(window->menu_image->get_pixbuf()->get_width(), 16) << "the dark icons at 96 dpi";
    set_color_scheme("default");
    ASSERT_TRUE(wait_until([&] { return side_grid_pixel() == "#e4e4e2"; })) << "light again: " << side_grid_pixel();
    EXPECT_EQ(window->menu_image->get_pixbuf()->get_width(), 24);
}

}  // namespace
