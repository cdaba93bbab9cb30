// The theme follower against a desktop portal mocked with python-dbusmock on
// the case's own session bus, and against GSettings' memory backend.
//
// Every case runs in a process of its own inside its own dbus-run-session
// (ctest runs the cases one by one): the follower is a process-wide object
// that reads the desktop once, so each case needs a fresh process, and each
// mock portal a bus nobody else uses.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "style/theme.h"

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* portal_settings = "org.freedesktop.portal.Settings";

// Waits are for hangs, not for speed: a machine ten times slower passes.
constexpr unsigned deadline_ms = 60000;

// Iterates the default main context until done() or the deadline.
::testing::AssertionResult run_until(const std::function<bool()>& done, const char* what) {
    bool expired = false;
    const unsigned deadline = g_timeout_add(deadline_ms, [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return int(G_SOURCE_REMOVE);
    }, &expired);
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    if (!expired)
        g_source_remove(deadline);
    if (done())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "gave up after " << deadline_ms << " ms waiting for "
                                         << what;
}

// Lets the main loop run past one whole change pass of the follower. A pass
// armed before this call ends earlier than the marker and is dispatched no
// later than the marker, so whatever it does has happened on return.
void run_past_a_pass() {
    bool marker = false;
    g_timeout_add(250, [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return int(G_SOURCE_REMOVE);
    }, &marker);
    EXPECT_TRUE(run_until([&] { return marker; }, "the marker after a change pass"));
}

struct recorder : IZUTheme {
    void on_theme_changed(int32_t state) override {
        states.push_back(state);
        on_gui_thread.push_back(std::this_thread::get_id() == gui_thread &&
                                g_main_context_is_owner(g_main_context_default()));
    }
    std::thread::id gui_thread = std::this_thread::get_id();
    std::vector<int32_t> states;
    std::vector<bool> on_gui_thread;
};

bool gtk_prefers_dark() {
    return Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme().get_value();
}

// One color-scheme value as a portal sends it; `variant` is the D-Bus value
// inside the setting's variant.
struct scheme_value {
    const char* python;  // for the mock's Read: the value to return
    GVariant* (*variant)();
};

GVariant* uint_value(uint32_t value) { return g_variant_new_uint32(value); }

const scheme_value dark_value{"dbus.UInt32(1, variant_level=2)", [] { return uint_value(1); }};
const scheme_value no_preference{"dbus.UInt32(0, variant_level=2)", [] { return uint_value(0); }};
const scheme_value light_value{"dbus.UInt32(2, variant_level=2)", [] { return uint_value(2); }};
const scheme_value string_value{"dbus.String('prefer-dark', variant_level=2)",
                                [] { return g_variant_new_string("prefer-dark"); }};

class ThemeFollower : public testing::Test {
protected:
    void SetUp() override {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(address && *address && std::string(address) != "disabled:")
            << "this program runs each case in a dbus-run-session of its own";
    }

    void TearDown() override {
        if (subscription)
            g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (mock_pid > 0) {
            kill(mock_pid, SIGTERM);
            waitpid(mock_pid, nullptr, 0);
        }
        if (bus)
            g_object_unref(bus);
    }

    GDBusConnection* session_bus() {
        if (!bus) {
            GError* error = nullptr;
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            EXPECT_NE(bus, nullptr) << "session bus: " << (error ? error->message : "");
            g_clear_error(&error);
        }
        return bus;
    }

    // Starts python-dbusmock as the portal's Settings object on the case's
    // bus, answering Read with read_answer (no Read at all when null), and
    // returns once the portal's name is on the bus.
    void start_portal(const scheme_value* read_answer) {
        GDBusConnection* connection = session_bus();
        ASSERT_NE(connection, nullptr);
        bool appeared = false;
        bool exited = false;
        const unsigned watch = g_bus_watch_name_on_connection(
            connection, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, gpointer flag) {
                *static_cast<bool*>(flag) = true;
            },
            nullptr, &appeared, nullptr);
        const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", portal_name, portal_path,
                              portal_settings, nullptr};
        GError* error = nullptr;
        ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                                  G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &mock_pid, &error))
            << "python3 -m dbusmock: " << error->message;
        const unsigned child = g_child_watch_add(mock_pid, [](GPid, int, gpointer flag) {
            *static_cast<bool*>(flag) = true;
        }, &exited);
        EXPECT_TRUE(run_until([&] { return appeared || exited; }, "the mock portal's name"));
        g_bus_unwatch_name(watch);
        if (exited)
            mock_pid = 0;  // reaped by the child watch
        else
            g_source_remove(child);
        ASSERT_TRUE(appeared) << "python3 -m dbusmock ended before taking " << portal_name;

        if (read_answer)
            call_mock("AddMethod",
                      g_variant_new("(sssss)", portal_settings, "Read", "ss", "v",
                                    (std::string("ret = ") + read_answer->python).c_str()));
    }

    void call_mock(const char* method, GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            session_bus(), portal_name, portal_path, "org.freedesktop.DBus.Mock", method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, int(deadline_ms), nullptr, &error);
        ASSERT_NE(reply, nullptr) << method << ": " << error->message;
        g_variant_unref(reply);
    }

    // The portal reports a new color-scheme. The call returns once the
    // signal has gone out; the follower sees it at the next iterations.
    void emit_color_scheme(const scheme_value& value) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&args, "v", g_variant_new_string("org.freedesktop.appearance"));
        g_variant_builder_add(&args, "v", g_variant_new_string("color-scheme"));
        g_variant_builder_add(&args, "v", g_variant_new_variant(value.variant()));
        call_mock("EmitSignal",
                  g_variant_new("(sssav)", portal_settings, "SettingChanged", "ssv", &args));
        ++emitted;
    }

    // The follower subscribed to the portal's signal before this, with the
    // same match on the same connection, so GDBus hands each signal to the
    // follower first: once this counter catches up, the follower has seen
    // every signal emitted so far.
    void count_signals() {
        subscription = g_dbus_connection_signal_subscribe(
            session_bus(), portal_name, portal_settings, "SettingChanged", portal_path,
            "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
               gpointer count) { ++*static_cast<int*>(count); },
            &delivered, nullptr);
    }

    void wait_until_delivered() {
        EXPECT_TRUE(run_until([&] { return delivered == emitted; },
                              "the portal's signals to reach this process"));
    }

    // The follower, made after the desktop is set up as the case wants.
    std::shared_ptr<ZUTheme> open_theme() {
        gtk_init_check(nullptr, nullptr);
        Gtk::Main::init_gtkmm_internals();
        EXPECT_NE(gdk_display_get_default(), nullptr) << "GTK found no display";
        // The program gives a desktop's portal a second to answer its first
        // read, then does without it; the mock portal, a Python process on a
        // busy machine, may take longer, and the follower would then never
        // hear it. Here that read waits as for a hang.
        ZUTheme::set_portal_wait_for_test(int(deadline_ms));
        auto theme = ZUTheme::instance();
        theme->add_observer(observer);
        return theme;
    }

    GDBusConnection* bus = nullptr;
    GPid mock_pid = 0;
    unsigned subscription = 0;
    int emitted = 0;
    int delivered = 0;
    std::shared_ptr<recorder> observer = std::make_shared<recorder>();
};

// What the portal's Read answers at start.
struct read_case {
    const char* what;
    const scheme_value* answer;
    int32_t state;
};

class PortalRead : public ThemeFollower, public testing::WithParamInterface<read_case> {};

void PrintTo(const read_case& c, std::ostream* out) { *out << c.what; }

TEST_P(PortalRead, StartsInTheDesktopsState) {
    ASSERT_NO_FATAL_FAILURE(start_portal(GetParam().answer));
    auto theme = open_theme();
    EXPECT_EQ(theme->system_state, GetParam().state);
    EXPECT_EQ(theme->effective_state(), GetParam().state);
    EXPECT_EQ(gtk_prefers_dark(), GetParam().state == theme_dark);
    theme->stop();
}

INSTANTIATE_TEST_SUITE_P(ColorScheme, PortalRead,
                         testing::Values(read_case{"one_is_dark", &dark_value, theme_dark},
                                         read_case{"zero_is_light", &no_preference, theme_light},
                                         read_case{"two_is_light", &light_value, theme_light},
                                         read_case{"string_is_light", &string_value, theme_light}),
                         [](const testing::TestParamInfo<read_case>& info) {
                             return std::string(info.param.what);
                         });

// A change the portal reports, from the opposite state.
struct change_case {
    const char* what;
    const scheme_value* start;
    const scheme_value* change;
    int32_t state;
};

class PortalChange : public ThemeFollower, public testing::WithParamInterface<change_case> {};

void PrintTo(const change_case& c, std::ostream* out) { *out << c.what; }

TEST_P(PortalChange, ReachesObserversOnTheGuiThread) {
    ASSERT_NO_FATAL_FAILURE(start_portal(GetParam().start));
    auto theme = open_theme();
    ASSERT_NE(theme->system_state, GetParam().state);

    emit_color_scheme(*GetParam().change);
    ASSERT_TRUE(run_until([&] { return !observer->states.empty(); }, "the observer's call"));
    EXPECT_EQ(observer->states, std::vector<int32_t>{GetParam().state});
    EXPECT_EQ(observer->on_gui_thread, std::vector<bool>{true});
    EXPECT_EQ(theme->system_state, GetParam().state);
    EXPECT_EQ(gtk_prefers_dark(), GetParam().state == theme_dark);
    theme->stop();
}

INSTANTIATE_TEST_SUITE_P(
    ColorScheme, PortalChange,
    testing::Values(change_case{"one_is_dark", &no_preference, &dark_value, theme_dark},
                    change_case{"zero_is_light", &dark_value, &no_preference, theme_light},
                    change_case{"two_is_light", &dark_value, &light_value, theme_light},
                    change_case{"string_is_light", &dark_value, &string_value, theme_light}),
    [](const testing::TestParamInfo<change_case>& info) { return std::string(info.param.what); });

TEST_F(ThemeFollower, ChangesWithinOnePassGiveOneCallWithTheLastState) {
    ASSERT_NO_FATAL_FAILURE(start_portal(&no_preference));
    auto theme = open_theme();
    count_signals();

    // Nothing iterates the main loop between the two: both arrive at once.
    emit_color_scheme(dark_value);
    emit_color_scheme(light_value);
    ASSERT_TRUE(run_until([&] { return !observer->states.empty(); }, "the observer's call"));
    wait_until_delivered();
    run_past_a_pass();
    EXPECT_EQ(observer->states, std::vector<int32_t>{theme_light});
    EXPECT_EQ(observer->on_gui_thread, std::vector<bool>{true});
    theme->stop();
}

class ForcedMode : public ThemeFollower, public testing::WithParamInterface<int32_t> {};

TEST_P(ForcedMode, CallsNobodyAndKeepsGtksPreference) {
    const int32_t forced = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_portal(forced == theme_dark ? &no_preference : &dark_value));
    auto theme = open_theme();
    count_signals();
    theme->set_mode(forced);
    EXPECT_EQ(gtk_prefers_dark(), forced == theme_dark);

    emit_color_scheme(forced == theme_dark ? dark_value : no_preference);
    wait_until_delivered();
    run_past_a_pass();
    EXPECT_TRUE(observer->states.empty());
    EXPECT_EQ(theme->system_state, forced == theme_dark ? theme_dark : theme_light);
    EXPECT_EQ(gtk_prefers_dark(), forced == theme_dark);
    EXPECT_EQ(theme->effective_state(), forced);
    theme->stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, ForcedMode, testing::Values(theme_light, theme_dark),
                         [](const testing::TestParamInfo<int32_t>& info) {
                             return std::string(info.param == theme_dark ? "dark" : "light");
                         });

TEST_F(ThemeFollower, FollowingAgainAfterDarkClearsThePreferenceUntilTheNextChange) {
    ASSERT_NO_FATAL_FAILURE(start_portal(&dark_value));
    auto theme = open_theme();
    count_signals();
    theme->set_mode(theme_dark);
    EXPECT_TRUE(gtk_prefers_dark());

    theme->set_mode(theme_follow_system);
    EXPECT_FALSE(gtk_prefers_dark()) << "the desktop is dark, but following resets the preference";
    EXPECT_EQ(theme->effective_state(), theme_dark);
    run_past_a_pass();
    EXPECT_TRUE(observer->states.empty());

    emit_color_scheme(dark_value);
    ASSERT_TRUE(run_until([&] { return !observer->states.empty(); }, "the observer's call"));
    EXPECT_EQ(observer->states, std::vector<int32_t>{theme_dark});
    EXPECT_TRUE(gtk_prefers_dark());
    theme->stop();
}

TEST_F(ThemeFollower, ObserverRegisteredTwiceIsCalledTwiceUntilRemovedOnce) {
    ASSERT_NO_FATAL_FAILURE(start_portal(&no_preference));
    auto theme = open_theme();
    auto second = std::make_shared<recorder>();
    theme->add_observer(observer);
    theme->add_observer(second);

    emit_color_scheme(dark_value);
    ASSERT_TRUE(run_until([&] { return !second->states.empty(); }, "the last observer's call"));
    EXPECT_EQ(observer->states, (std::vector<int32_t>{theme_dark, theme_dark}));

    theme->remove_observer(observer);
    theme->remove_observer(std::make_shared<recorder>());  // never registered: nothing
    emit_color_scheme(light_value);
    ASSERT_TRUE(run_until([&] { return second->states.size() == 2; }, "the second change"));
    EXPECT_EQ(observer->states, (std::vector<int32_t>{theme_dark, theme_dark, theme_light}));
    EXPECT_EQ(second->states, (std::vector<int32_t>{theme_dark, theme_light}));
    theme->stop();
}

TEST_F(ThemeFollower, StopDropsAWaitingPassAndEveryLaterChange) {
    ASSERT_NO_FATAL_FAILURE(start_portal(&no_preference));
    auto theme = open_theme();
    count_signals();

    emit_color_scheme(dark_value);
    wait_until_delivered();
    ASSERT_EQ(theme->system_state, theme_dark) << "the change has reached the follower";
    theme->stop();  // its pass is still waiting
    run_past_a_pass();
    EXPECT_TRUE(observer->states.empty());

    emit_color_scheme(light_value);
    wait_until_delivered();
    run_past_a_pass();
    EXPECT_EQ(theme->system_state, theme_dark) << "a stopped follower hears nothing";
    EXPECT_TRUE(observer->states.empty());
    EXPECT_FALSE(gtk_prefers_dark()) << "untouched since the start";

    theme->stop();  // stopping twice is harmless
    theme->add_observer(std::make_shared<recorder>());  // and the object stays usable
    theme->set_mode(theme_dark);
    EXPECT_EQ(theme->effective_state(), theme_dark);
}

// GSettings' memory backend in place of the user's dconf; the schema comes
// from gsettings-desktop-schemas.
void use_memory_settings(const char* color_scheme) {
    setenv("GSETTINGS_BACKEND", "memory", 1);
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.desktop.interface", TRUE)
                : nullptr;
    ASSERT_NE(schema, nullptr) << "org.gnome.desktop.interface (gsettings-desktop-schemas)";
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    ASSERT_TRUE(g_settings_set_string(settings, "color-scheme", color_scheme));
    g_object_unref(settings);
}

class GSettingsFallback : public ThemeFollower, public testing::WithParamInterface<bool> {};

TEST_P(GSettingsFallback, ReadsAndFollowsTheInterfaceKey) {
    const bool portal_without_setting = GetParam();
    if (portal_without_setting)
        ASSERT_NO_FATAL_FAILURE(start_portal(nullptr));
    ASSERT_NO_FATAL_FAILURE(use_memory_settings("prefer-dark"));
    auto theme = open_theme();
    EXPECT_EQ(theme->system_state, theme_dark);
    EXPECT_TRUE(gtk_prefers_dark());

    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_string(settings, "color-scheme", "default");
    ASSERT_TRUE(run_until([&] { return !observer->states.empty(); }, "the observer's call"));
    EXPECT_EQ(observer->states, std::vector<int32_t>{theme_light});
    EXPECT_EQ(observer->on_gui_thread, std::vector<bool>{true});
    EXPECT_FALSE(gtk_prefers_dark());

    theme->stop();
    g_settings_set_string(settings, "color-scheme", "prefer-dark");
    run_past_a_pass();
    EXPECT_EQ(observer->states.size(), 1u) << "stopped";
    g_object_unref(settings);
}

INSTANTIATE_TEST_SUITE_P(Desktop, GSettingsFallback, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "portal_without_the_setting"
                                                           : "no_portal");
                         });

// A folder of compiled schemas holding org.gnome.desktop.interface without
// the color-scheme key (as before GNOME 42), or nothing at all.
class NoDesktopSetting : public ThemeFollower, public testing::WithParamInterface<bool> {};

TEST_P(NoDesktopSetting, IsLightWithoutAborting) {
    char folder[] = "/tmp/velmora-schemas-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    if (GetParam()) {
        const std::string xml = std::string(folder) + "/org.gnome.desktop.interface.gschema.xml";
        FILE* file = std::fopen(xml.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("<schemalist><schema id=\"org.gnome.desktop.interface\" "
                   "path=\"/org/gnome/desktop/interface/\"><key name=\"gtk-theme\" type=\"s\">"
                   "<default>'Adwaita'</default></key></schema></schemalist>\n",
                   file);
        std::fclose(file);
        const std::string compile = std::string("glib-compile-schemas ") + folder;
        ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
    }
    // Only this folder: no system schemas.
    setenv("GSETTINGS_SCHEMA_DIR", folder, 1);
    setenv("XDG_DATA_DIRS", folder, 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);

    auto theme = open_theme();
    EXPECT_EQ(theme->system_state, theme_light);
    EXPECT_FALSE(gtk_prefers_dark());
    theme->stop();
}

INSTANTIATE_TEST_SUITE_P(Desktop, NoDesktopSetting, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "schema_without_the_key"
                                                           : "no_schema");
                         });

}  // namespace
