// The notices of the windows as desktop notifications on a stand-in server
// of the case's own session bus, their texts bare and translated, and the
// balloon road where no toast can carry them. Each case runs in a process
// and a dbus-run-session of its own.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <libintl.h>

#include <clocale>
#include <filesystem>
#include <fstream>

#include "../../toast/tests/notification_daemon.h"
#include "notify/notifications.h"
#include "tests/log_fields.h"

extern "C" const char* __lsan_default_suppressions()
{
    // The GDBus worker and GLib's type system keep process-lifetime caches.
    return "leak:libgio-2.0.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n";
}

namespace {

using toast_test::eventually;
using toast_test::notification_daemon;
namespace fs = std::filesystem;

// What GLib logged: the tray's balloons and every critical.
struct Logged {
    std::vector<std::string> balloons;
    std::vector<std::string> criticals;
};
Logged logged;

GLogWriterOutput record(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer)
{
    const auto [domain, message] = shell_test::read_log_fields(fields, n);
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
        logged.criticals.push_back(domain + ": " + message);
    else if (domain == "velmora-tray")
        logged.balloons.push_back(message);
    return G_LOG_WRITER_HANDLED;
}

class NotificationsTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora-notify-XXXXXX";
        ASSERT_NE(g_mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "data");
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
        g_log_set_writer_func(record, nullptr, nullptr);
        notes_ = Notifications::instance();
        notes_->app_name = "velmora x";
        notes_->app_user_model_id = "net.velmorax";
        notes_->activation_argument = "--toast_activated";
    }
    void TearDown() override
    {
        if (app_) {
            g_application_set_default(nullptr);
            g_object_unref(app_);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void startApplication()
    {
        app_ = g_application_new("net.velmorax", G_APPLICATION_NON_UNIQUE);
        g_application_set_default(app_);
        ASSERT_TRUE(g_application_register(app_, nullptr, nullptr));
    }

    // A plain-text server, so the bodies arrive as the service wrote them.
    void startServer()
    {
        daemon_ = std::make_unique<notification_daemon>("body actions");
        ASSERT_TRUE(daemon_->start()) << "the stand-in notification server never took its name";
    }

    // The server's n-th Notify (1-based) as "summary | body".
    std::string notice(std::size_t n)
    {
        std::vector<toast_test::notify_call> calls;
        EXPECT_TRUE(eventually([&] { return (calls = daemon_->notifies()).size() >= n; }))
            << "the server received " << calls.size() << " Notify calls, not " << n;
        return calls.size() >= n ? calls[n - 1].summary + " | " + calls[n - 1].body : "";
    }

    fs::path root_;
    std::shared_ptr<Notifications> notes_;
    GApplication* app_ = nullptr;
    std::unique_ptr<notification_daemon> daemon_;
};

// The service's own texts with no catalogue, as the windows raise them.
TEST_F(NotificationsTest, UserTextsWithoutACatalogue)
{
    startServer();
    startApplication();
    ASSERT_EQ(notes_->initialize(), 0);
    struct Case {
        std::function<void()> raise;
        const char* expected;
    } cases[] = {
        {[&] { notes_->user_connected("Anna", "Main channel"); },
         "Incoming connection | User 'Anna' connected. Source: Main channel"},
        {[&] { notes_->user_disconnected("Anna", "Main channel", ""); },
         "Information | User 'Anna' disconnected. Source: Main channel"},
        {[&] { notes_->user_disconnected("Anna", "Main channel", "Connection timed out"); },
         "Information | User 'Anna' disconnected. Source: Main channel. Connection timed out"},
        {[&] { notes_->user_busy("Anna", "Screen 2"); }, "Information | User 'Anna' is busy. Source: Screen 2"},
        {[&] { notes_->user_connected("\xF0\x9F\x98\x80 Ben", "Main channel"); },
         "Incoming connection | User '\xF0\x9F\x98\x80 Ben' connected. Source: Main channel"},
        {[&] { notes_->show("Information", "Live broadcast is stopped"); }, "Information | Live broadcast is stopped"},
        {[&] { notes_->show("", ""); }, " | "},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        c.raise();
        EXPECT_EQ(notice(++n), c.expected);
    }
    EXPECT_TRUE(logged.balloons.empty());
    EXPECT_TRUE(logged.criticals.empty()) << logged.criticals[0];
}

// German texts from a catalogue the case builds; where the catalogue knows
// a prefix but not its postfix, the postfix key shows.
TEST_F(NotificationsTest, UserTextsFromACatalogue)
{
    const fs::path po = root_ / "de.po";
    std::ofstream(po) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                         "msgid \"Incoming connection\"\nmsgstr \"Eingehende Verbindung\"\n\n"
                         "msgid \"User_connected_prefix\"\nmsgstr \"Benutzer\"\n\n"
                         "msgid \"User_connected_postfix\"\nmsgstr \"hat sich verbunden\"\n\n"
                         "msgid \"User_disconnected_prefix\"\nmsgstr \"Benutzer\"\n\n"
                         "msgid \"Source\"\nmsgstr \"Quelle\"\n\n"
                         "msgid \"Information\"\nmsgstr \"Hinweis\"\n";
    fs::create_directories(root_ / "locale/de/LC_MESSAGES");
    ASSERT_EQ(mmfw_test::run_quiet("msgfmt -o " + (root_ / "locale/de/LC_MESSAGES/velmorax.mo").string() + " " +
                                   po.string()),
              0);
    // Under "C" gettext ignores LANGUAGE: the locale must be a real one.
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("LANGUAGE", "de", 1);
    ASSERT_NE(setlocale(LC_ALL, ""), nullptr);
    bindtextdomain("velmorax", (root_ / "locale").c_str());
    bind_textdomain_codeset("velmorax", "UTF-8");

    startServer();
    startApplication();
    notes_->initialize();
    notes_->user_connected("Jürgen", "Hauptkanal");
    EXPECT_EQ(notice(1), "Eingehende Verbindung | Benutzer 'Jürgen' hat sich verbunden. Quelle: Hauptkanal");
    notes_->user_disconnected("Jürgen", "Hauptkanal", "");
    EXPECT_EQ(notice(2), "Hinweis | Benutzer 'Jürgen' User_disconnected_postfix. Quelle: Hauptkanal");
    // Untranslated prefix: the English words, the rest still translated.
    notes_->user_busy("Jürgen", "Hauptkanal");
    EXPECT_EQ(notice(3), "Hinweis | User 'Jürgen' is busy. Quelle: Hauptkanal");
}

// Without a session bus no toast can be sent: the balloon carries the
// notice, and nothing raises a GLib critical on the way.
TEST_F(NotificationsTest, WithoutABusTheBalloonCarriesTheNotice)
{
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    startApplication();
    ASSERT_EQ(g_application_get_dbus_connection(app_), nullptr);
    EXPECT_EQ(notes_->initialize(), 0);
    notes_->user_connected("Anna", "Main channel");
    notes_->show("Information", "Live broadcast is stopped");
    EXPECT_EQ(logged.balloons, (std::vector<std::string>{"Incoming connection: User 'Anna' connected. Source: Main channel",
                                                         "Information: Live broadcast is stopped"}));
    EXPECT_TRUE(logged.criticals.empty()) << logged.criticals[0];

    // What the service avoids: GLib itself complains when sent a
    // notification without a bus.
    GNotification* n = g_notification_new("x");
    g_application_send_notification(app_, "probe", n);
    g_object_unref(n);
    EXPECT_FALSE(logged.criticals.empty()) << "the critical this case guards against was not seen";
}

// A session bus with no notification server on it (none runs, none can be
// started): GLib would take the notification and drop it later with a
// warning; the notice takes the balloon road instead. A server that comes
// later gets the next one.
TEST_F(NotificationsTest, WithABusButNoServerTheBalloonCarriesTheNotice)
{
    startApplication();
    ASSERT_NE(g_application_get_dbus_connection(app_), nullptr);
    EXPECT_EQ(notes_->initialize(), 0);
    notes_->user_connected("Anna", "Main channel");
    notes_->show("Information", "Live broadcast is started. 1920x1080@30 Hz");
    EXPECT_EQ(logged.balloons,
              (std::vector<std::string>{"Incoming connection: User 'Anna' connected. Source: Main channel",
                                        "Information: Live broadcast is started. 1920x1080@30 Hz"}));

    startServer();
    notes_->user_disconnected("Anna", "Main channel", "");
    EXPECT_EQ(notice(1), "Information | User 'Anna' disconnected. Source: Main channel");
    EXPECT_EQ(logged.balloons.size(), 2u);
    EXPECT_TRUE(logged.criticals.empty()) << logged.criticals[0];
}

// A set-up that fails (here: the id is not the application's) or a show
// before the set-up sends the notice down the balloon road, not into
// nothing.
TEST_F(NotificationsTest, AFailedSetUpOrNoneTakesTheBalloonRoad)
{
    startServer();
    startApplication();
    notes_->show("Information", "before set-up");
    notes_->app_user_model_id = "org.example.Other";
    notes_->initialize();
    notes_->user_busy("Anna", "Main channel");
    EXPECT_EQ(logged.balloons, (std::vector<std::string>{"Information: before set-up",
                                                         "Information: User 'Anna' is busy. Source: Main channel"}));
    // The server heard nothing: a Notify would have arrived before this
    // round trip's answer.
    EXPECT_TRUE(daemon_->notifies().empty());
}

TEST(NotificationsInstance, IsOneSharedInstance)
{
    EXPECT_EQ(Notifications::instance().get(), Notifications::instance().get());
    EXPECT_EQ(Notifications::instance()->logo_image, nullptr);
    EXPECT_EQ(Notifications::instance()->main_window, nullptr);
}

}  // namespace
