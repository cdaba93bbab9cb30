// The tray icon and its balloons on X servers of the test's own: one with
// Debian's trayer managing the tray (an XEmbed tray the icon embeds in),
// one with no tray at all. Each case runs in a process of its own, so GTK
// opens the display the case chose.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// What the tray shows, seen by watching it.
struct TrayWatch {
    std::optional<long long> text_cleared_ms;  // when the tooltip was first seen empty
    std::optional<long long> removed_ms;       // when the icon was first seen gone
};

// Watches the icon from start until it is gone, noting when its tooltip and
// then the icon itself went; each is seen no earlier than it happened.
TrayWatch watch_until_gone(steady_clock::time_point start)
{
    TrayWatch watch;
    const auto tray = ZUMenu::instance();
    wait_until([&] {
        if (!watch.text_cleared_ms && tray->icon_tooltip(tray->guid).empty())
            watch.text_cleared_ms = since(start);
        if (!tray->icon_present(tray->guid))
            watch.removed_ms = since(start);
        return watch.removed_ms.has_value();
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

    const TrayWatch watch = watch_until_gone(start);
    ASSERT_TRUE(watch.removed_ms) << "the icon was still in the tray a minute later";
    ASSERT_TRUE(watch.text_cleared_ms);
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

    tray->show_balloon("First", "one");
    ASSERT_TRUE(wait_until([&] { return tray->icon_embedded(tray->guid); }))
        << "the tray did not embed the icon within a minute";
    steady_clock::time_point second;
    g_timeout_add(
        2000,
        [](gpointer at) {
            *static_cast<steady_clock::time_point*>(at) = steady_clock::now();
            ZUMenu::instance()->show_balloon("Second", "two");
            return G_SOURCE_REMOVE;
        },
        &second);
    ASSERT_TRUE(wait_until([&] { return tray->icon_tooltip(tray->guid) == "Second\ntwo"; }))
        << "the second balloon did not reach the icon";
    EXPECT_TRUE(tray->icon_embedded(tray->guid));

    const TrayWatch watch = watch_until_gone(second);
    ASSERT_TRUE(watch.removed_ms) << "the icon was still in the tray a minute later";
    ASSERT_TRUE(watch.text_cleared_ms);
    EXPECT_GE(*watch.text_cleared_ms, 5000);
    EXPECT_GE(*watch.removed_ms, 5500);
}

TEST(TrayIcon, WithoutATrayABalloonIsALogLineOnly)
{
    g_log_set_writer_func(record_tray_log, nullptr, nullptr);
    // No display at all, then an X display nothing manages a tray on (the
    // display stays up while GTK uses it).
    std::optional<OwnDisplay> display;
    for (bool with_display : {false, true}) {
        SCOPED_TRACE(with_display ? "X display without tray" : "no display");
        if (with_display) {
            display.emplace(false);
            ASSERT_EQ(display->problem(), "");
            ASSERT_TRUE(display->open_gtk());
        }
        tray_log.clear();
        const auto tray = ZUMenu::instance();
        tray->icon_id = 146;
        tray->show_balloon("Connection", "Ben left");
        EXPECT_FALSE(tray->icon_present(tray->guid));
        EXPECT_EQ(tray->add_icon(146, nullptr, tray->guid), -1);
        EXPECT_EQ(tray_log, std::vector<std::string>{"Connection: Ben left"});
    }
}
