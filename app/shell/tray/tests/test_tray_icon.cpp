// The tray icon and its balloons on X servers of the test's own: one with
// Debian's trayer managing the tray (an XEmbed tray the icon embeds in),
// one with no tray at all. The balloon's window is found and read back as
// another client sees it (xdotool, xprop, xwininfo). Each case runs in a
// process of its own, so GTK opens the display the case chose.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <glib.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tray/balloon_window.h"
#include "tray/tests/own_display.h"
#include "tray/tray_icon.h"
#include "tests/log_fields.h"

namespace {

using namespace own_display;

// The lines GLib logs from the tray, in order.
std::vector<std::string> tray_log;

GLogWriterOutput record_tray_log(GLogLevelFlags, const GLogField* fields, gsize n, gpointer)
{
    const auto [domain, message] = shell_test::read_log_fields(fields, n);
    if (domain == "velmora-tray")
        tray_log.push_back(message);
    return G_LOG_WRITER_HANDLED;
}

// The output of a command run on the case's display; "" when it failed.
std::string output_of(const std::string& command)
{
    gchar* out = nullptr;
    gint status = 0;
    if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr))
        return "";
    std::string text = out ? out : "";
    g_free(out);
    return g_spawn_check_wait_status(status, nullptr) ? text : "";
}

// A balloon window as another client of the display sees it.
struct SeenBalloon {
    std::string id;        // the X window ("0x..."); "" when none is shown
    std::string type;      // its _NET_WM_WINDOW_TYPE line
    int x = -1, y = -1, width = 0, height = 0; // on the screen, from xwininfo
    std::string text;      // what its labels show, title first
};

// The shown window named title on the display, found by its name (xdotool
// --onlyvisible: mapped and viewable).
SeenBalloon look_for_balloon(const std::string& title)
{
    // What this process asked of its X server is done there before another
    // client looks.
    gdk_display_sync(gdk_display_get_default());
    SeenBalloon seen;
    gchar* quoted = g_shell_quote(("^" + title + "$").c_str());
    const std::string ids = output_of(std::string("xdotool search --onlyvisible --name ") + quoted);
    g_free(quoted);
    if (ids.empty())
        return seen;
    const unsigned long xid = std::stoul(ids);
    seen.id = std::to_string(xid);
    seen.type = output_of("xprop -id " + seen.id + " _NET_WM_WINDOW_TYPE");
    const std::string info = output_of("xwininfo -id " + seen.id);
    auto field = [&](const char* name) {
        const auto at = info.find(name);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + strlen(name));
    };
    seen.x = field("Absolute upper-left X:");
    seen.y = field("Absolute upper-left Y:");
    seen.width = field("Width:");
    seen.height = field("Height:");
    // The text of that X window's labels, as GTK draws it there.
    Gtk::Window* window = balloon_window::shown();
    if (window && gdk_x11_window_get_xid(window->get_window()->gobj()) == xid) {
        std::vector<Gtk::Widget*> pending{window};
        while (!pending.empty()) {
            Gtk::Widget* widget = pending.back();
            pending.pop_back();
            if (auto* label = dynamic_cast<Gtk::Label*>(widget); label && label->get_visible())
                seen.text += (seen.text.empty() ? "" : "\n") + label->get_text();
            if (auto* container = dynamic_cast<Gtk::Container*>(widget)) {
                std::vector<Gtk::Widget*> inside = container->get_children();
                pending.insert(pending.end(), inside.rbegin(), inside.rend());
            }
        }
    }
    return seen;
}

// What the tray shows, seen by watching it.
struct TrayWatch {
    std::optional<long long> balloon_hidden_ms; // when the balloon window was first seen gone
    std::optional<long long> text_cleared_ms;   // when the tooltip was first seen empty
    std::optional<long long> removed_ms;        // when the icon was first seen gone
};

// Watches the icon from start until it is gone, noting when the balloon's
// window, its tooltip and then the icon itself went; each is seen no
// earlier than it happened.
TrayWatch watch_until_gone(steady_clock::time_point start, const std::string& title)
{
    TrayWatch watch;
    const auto tray = ZUMenu::instance();
    wait_until([&] {
        if (!watch.balloon_hidden_ms && look_for_balloon(title).id.empty())
            watch.balloon_hidden_ms = since(start);
        if (!watch.text_cleared_ms && tray->icon_tooltip(tray->guid).empty())
            watch.text_cleared_ms = since(start);
        if (!tray->icon_present(tray->guid))
            watch.removed_ms = since(start);
        return watch.removed_ms.has_value() && watch.balloon_hidden_ms.has_value();
    });
    return watch;
}

}  // namespace

TEST(TrayCut, TitlesAndTextsAreCutBetweenCharactersToTheirUtf16Length)
{
    const std::string a62(62, 'a');
    const std::string a61(61, 'a');
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    struct Case {
        const char* what;
        std::string text;
        size_t units;
        std::string cut;
    } cases[] = {
        {"empty", "", 63, ""},
        {"short text unchanged", "Peer joined", 63, "Peer joined"},
        {"100 characters keep 63", std::string(100, 'x'), 63, std::string(63, 'x')},
        {"a pair that would cross the limit goes whole", a62 + emoji + "b", 63, a62},
        {"a pair that ends on the limit stays", a61 + emoji + "b", 63, a61 + emoji},
        {"two-byte characters count one unit", std::string(70, 'a') + "\xC3\xA9", 71, std::string(70, 'a') + "\xC3\xA9"},
        {"text limit", std::string(254, 'a') + emoji, 255, std::string(254, 'a')},
        {"broken bytes become U+FFFD", "ab\xFF" "c", 3, "ab\xEF\xBF\xBD"},
        {"a zero byte does not end the text", std::string("a\0b", 3), 63, "a\xEF\xBF\xBD" "b"},
    };
    for (const Case& c : cases) {
        const std::string cut = cut_to_utf16_units(c.text, c.units);
        EXPECT_EQ(cut, c.cut) << c.what;
        EXPECT_TRUE(g_utf8_validate(cut.data(), static_cast<gssize>(cut.size()), nullptr)) << c.what;
    }
}

TEST(TrayIcon, ABalloonShowsTitleAndTextOnAnEmbeddedIconUntilItsTimeIsUp)
{
    OwnDisplay display(true);
    ASSERT_EQ(display.problem(), "");
    ASSERT_TRUE(display.open_gtk());
    const auto tray = ZUMenu::instance();
    tray->icon_id = 146;

    // The title crosses 63 units inside an emoji: it ends before it.
    const std::string title = std::string(62, 'T') + "\xF0\x9F\x98\x80" + " and more";
    const auto start = steady_clock::now();
    tray->show_balloon(title, "Anna is watching your screen");

    ASSERT_TRUE(tray->icon_present(tray->guid));
    EXPECT_EQ(tray->icon_tooltip(tray->guid), std::string(62, 'T') + "\nAnna is watching your screen");
    ASSERT_TRUE(wait_until([&] { return tray->icon_embedded(tray->guid); }))
        << "the tray did not embed the icon within a minute";
    // One icon per identity.
    EXPECT_EQ(tray->add_icon(146, nullptr, tray->guid), -1);
    // The balloon is on the screen, not only in a tooltip.
    SeenBalloon seen;
    ASSERT_TRUE(wait_until([&] { return !(seen = look_for_balloon(std::string(62, 'T'))).id.empty(); }))
        << "no balloon window was shown";
    EXPECT_EQ(seen.text, std::string(62, 'T') + "\nAnna is watching your screen");

    const TrayWatch watch = watch_until_gone(start, std::string(62, 'T'));
    ASSERT_TRUE(watch.removed_ms) << "the icon was still in the tray a minute later";
    ASSERT_TRUE(watch.text_cleared_ms);
    ASSERT_TRUE(watch.balloon_hidden_ms) << "the balloon window was still shown a minute later";
    EXPECT_GE(*watch.balloon_hidden_ms, 5000);
    EXPECT_GE(*watch.text_cleared_ms, 5000);
    EXPECT_GE(*watch.removed_ms, 5500);
    // Taking out an icon that is gone (as shutdown may) does nothing.
    EXPECT_FALSE(tray->remove_icon(tray->guid));
}

TEST(TrayIcon, ASecondBalloonTwoSecondsLaterGetsItsFullTime)
{
    OwnDisplay display(true);
    ASSERT_EQ(display.problem(), "");
    ASSERT_TRUE(display.open_gtk());
    const auto tray = ZUMenu::instance();  // before activation: no image, no owner

    // The icon is in the tray and embedded before the balloons come, as a
    // balloon's icon is when another follows it. Put in by a balloon, it
    // could be taken out before the tray embedded it: on a busy machine
    // the tray took 25 to 40 s, and the balloon lasts 5.5.
    ASSERT_EQ(tray->add_icon(tray->icon_id, tray->window, tray->guid), 0);
    ASSERT_TRUE(wait_until([&] { return tray->icon_embedded(tray->guid); }))
        << "the tray did not embed the icon within a minute";

    // The second balloon comes two seconds after the first, while the
    // first one's timeouts are still pending: they run in the main loop,
    // which does not run in between however long the sleep takes.
    tray->show_balloon("First", "one");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const steady_clock::time_point second = steady_clock::now();
    tray->show_balloon("Second", "two");
    EXPECT_EQ(tray->icon_tooltip(tray->guid), "Second\ntwo");
    EXPECT_TRUE(tray->icon_embedded(tray->guid)) << "the same icon carries the second balloon";

    // The one balloon window now shows the second balloon.
    EXPECT_TRUE(look_for_balloon("First").id.empty());
    EXPECT_EQ(look_for_balloon("Second").text, "Second\ntwo");

    // Its full time from the second balloon: the first one's timeouts,
    // three seconds earlier, were dropped.
    const TrayWatch watch = watch_until_gone(second, "Second");
    ASSERT_TRUE(watch.removed_ms) << "the icon was still in the tray a minute later";
    ASSERT_TRUE(watch.text_cleared_ms);
    ASSERT_TRUE(watch.balloon_hidden_ms);
    EXPECT_GE(*watch.balloon_hidden_ms, 5000);
    EXPECT_GE(*watch.text_cleared_ms, 5000);
    EXPECT_GE(*watch.removed_ms, 5500);
}

// Without a tray the balloon still reaches the screen in its own window: a
// notification that takes no focus, at the bottom right of the screen; its
// text is plain, never markup. Without any display it is a log line.
TEST(TrayIcon, WithoutATrayTheBalloonWindowShowsIt)
{
    g_log_set_writer_func(record_tray_log, nullptr, nullptr);
    const auto tray = ZUMenu::instance();
    tray->icon_id = 146;
    tray->show_balloon("Connection", "Ben left");
    EXPECT_FALSE(tray->icon_present(tray->guid));
    EXPECT_EQ(balloon_window::shown(), nullptr);
    EXPECT_EQ(tray_log, std::vector<std::string>{"Connection: Ben left"});

    // An X display nothing manages a tray on (up while GTK uses it).
    OwnDisplay display(false, "800x600x24");
    ASSERT_EQ(display.problem(), "");
    ASSERT_TRUE(display.open_gtk());
    tray_log.clear();
    const std::string text = "User '<b>Ben</b> & Co' connected. Source: Main channel";
    tray->show_balloon("Incoming connection", text);
    EXPECT_FALSE(tray->icon_present(tray->guid));
    EXPECT_EQ(tray->add_icon(146, nullptr, tray->guid), -1);
    EXPECT_EQ(tray_log, std::vector<std::string>{"Incoming connection: " + text});

    SeenBalloon seen;
    ASSERT_TRUE(wait_until([&] { return !(seen = look_for_balloon("Incoming connection")).id.empty(); }))
        << "no balloon window was shown";
    EXPECT_EQ(seen.text, "Incoming connection\n" + text);
    EXPECT_NE(seen.type.find("_NET_WM_WINDOW_TYPE_NOTIFICATION"), std::string::npos) << seen.type;
    // Inside the 800x600 screen, near its bottom right corner.
    EXPECT_GT(seen.width, 100);
    EXPECT_GT(seen.height, 20);
    const int right = 800 - (seen.x + seen.width);
    const int bottom = 600 - (seen.y + seen.height);
    EXPECT_GE(seen.x, 0);
    EXPECT_GE(seen.y, 0);
    EXPECT_TRUE(right >= 0 && right <= 40) << right;
    EXPECT_TRUE(bottom >= 0 && bottom <= 40) << bottom;
}
