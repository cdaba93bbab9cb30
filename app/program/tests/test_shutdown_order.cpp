// labels: network threaded
// Closing the main window ends the program in a fixed order: the HTTP
// worker ends, the channels' unbinds are delivered, the services go
// offline and stop, the tray icon goes and the core is torn down. The
// program runs in process (a child in a rig namespace, since its core
// opens the network, on an X server of its own where trayer keeps a tray)
// with a recording subscriber of the command topic and a recording daemon
// listener; the child writes what they saw into a file that the test reads.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/prctl.h>

#include <glibmm/main.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "deam_host.h"
#include "deam_service_control.h"
#include "program/velmora_app.h"
#include "rig/netns_rig.h"
#include "runtime/nettopic.h"
#include "services/binder.h"
#include "services/deam_client.h"
#include "services/web_client.h"
#include "settings/settings_manager.h"
#include "notify/notifications.h"
#include "tray/tests/own_display.h"
#include "tray/tray_icon.h"
#include "window/window_factory.h"
#include "windows/front_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The HTTP worker is the one thread of this name: threads take their
// creator's name, and the test names the GUI thread so while it starts it.
constexpr char web_thread_name[] = "vm-web-probe";

bool thread_named(const char* name)
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool found = false;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        found = found || text == name;
    }
    closedir(tasks);
    return found;
}

// Everything both recorders saw, in order.
class Journal {
public:
    void add(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(what);
    }
    bool has(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), what) != lines_.end();
    }
    void write(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ofstream out(path);
        for (const auto& line : lines_)
            out << line << "\n";
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

Journal journal;

class DaemonRecorder : public IZTDeam {
public:
    void started() override
    {
        deam_context* context = deam_context_current.load();
        journal.add(context && context->state.load() == deam_services_online ? "started online" : "started");
    }
    void terminating() override { journal.add("terminating"); }
    void stopping() override { journal.add("stopping"); }
    // Called after the application's own (it listens first).
    void terminated() override
    {
        auto tray = ZUMenu::instance();
        journal.add(tray->icon_present(tray->guid) ? "terminated, icon present" : "terminated");
        journal.add(deam_context_current.load() ? "core up" : "core torn down");
    }
};

int on_command(const netqueue_entry* message, void**)
{
    switch (message->type) {
    case engine_cmd_unbind:
        // The application's own "terminating" unbinds before a later
        // listener hears of it: the HTTP worker is looked for here.
        journal.add(thread_named(web_thread_name) ? "unbind delivered, web worker running" : "unbind delivered");
        break;
    case deam_control_offline:
        journal.add("offline delivered");
        break;
    case deam_control_stop:
        journal.add("stop delivered");
        break;
    default:
        break;
    }
    return 0;
}

// How long the main window and the core may take to come up: a wait for a
// hang. What is checked is the order of the shutdown, not how fast the
// core starts. Under the sanitizers the program's start (keys, GStreamer,
// GTK) is some 15 s of processor time, which at a load of 120 on 8
// processors, a fifteenth of a processor each, takes minutes: starts of
// 300 to 400 s were seen there.
constexpr std::chrono::milliseconds start_limit = 10min;

// The program's life in this process: create, run, stop the core, as the
// program entry does. The window closes once it shows and the core is up,
// with one channel open. 0, or a number saying where it went wrong.
int run_program(const std::string& journal_path)
{
    // The daemon client would give the start up after its half minute, and
    // the main window's start watchdog would show its error dialog, which
    // waits for a click that never comes and holds the program open after
    // the close: both wait as long as this case does.
    deam_client_set_start_wait_for_test(start_limit.count());
    FrontWindow::set_start_watchdog_for_test(start_limit.count());
    // Not the first run: its notices open the licence agreement, a modal
    // window of its own, when the core's start is through, and a close of
    // the main window before it or after it are two different shutdowns
    // (the second leaves the program open on the agreement, as it should).
    auto app = VelmoraApp::create();
    if (!app)
        return 10;
    if (save_app_settings(std::make_shared<AppSettings>()) != 0)
        return 17;

    char own_name[16] = {};
    prctl(PR_GET_NAME, own_name);
    prctl(PR_SET_NAME, web_thread_name);
    ZTWeb::instance()->start(); // the program's start then finds it running
    prctl(PR_SET_NAME, own_name);
    if (!thread_named(web_thread_name))
        return 11;

    auto recorder = std::make_shared<DaemonRecorder>();
    ZTDeam::instance()->add_listener(recorder);
    deam_host* host = deam_host_current.load();
    if (!host)
        return 12;
    netcallback_spec spec = netcallback_make<nettopic_callback>(on_command, nullptr);
    const uint64_t subscription = nettopic_subscribe(&host->command_topic, &spec);
    if (!subscription)
        return 13;

    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    Glib::signal_timeout().connect(
        [&] {
            if (std::chrono::steady_clock::now() > deadline) {
                journal.add("gave up waiting " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(start_limit).count()) +
                            " s for the main window and the started core");
                app->quit();
                return false;
            }
            const Glib::RefPtr<Gtk::Application> handle(app.get());
            app->reference();
            const auto window = get_window<FrontWindow>(handle, WindowKey{});
            if (!window || !window->get_visible() || !(journal.has("started online") || journal.has("started")))
                return true;
            ZTRawName key{}, peer{}, sequence{};
            key[0] = 0x4B;
            peer[0] = 0x50;
            sequence[0] = 0x53;
            binder_open_channel(key, peer, sequence, 1);
            // A notice without a session bus: a balloon on the tray icon.
            Notifications::instance()->show("Information", "Live broadcast is stopped");
            auto tray = ZUMenu::instance();
            journal.add(tray->icon_present(tray->guid) ? "icon shown" : "no icon");
            journal.add("closing");
            window->close();
            closed = true;
            return false;
        },
        20);

    char name[] = "velmora";
    char* argv[] = {name, nullptr};
    const int code = app->run(1, argv);
    journal.add("main loop ended");
    VelmoraApp::stop_core();
    nettopic_unsubscribe(&host->command_topic, subscription);
    journal.write(journal_path);
    if (!closed)
        return 14;
    return code == 0 ? 0 : 15;
}

TEST(ShutdownOrder, ClosingTheMainWindowStopsEverythingInOrder)
{
    NETRIG_REQUIRE_ROOT();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    netrig::Rig rig(1);
    ASSERT_TRUE(rig.ok()) << rig.error();
    char pattern[] = "/tmp/velmora-shutdown-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    const std::string journal_path = home + "/journal";

    const int code = rig.run_child(0, [&] {
        own_display::OwnDisplay display(true);
        if (!display.problem().empty()) {
            std::ofstream(journal_path) << display.problem() << "\n";
            return 16;
        }
        if (!display.open_gtk()) {
            std::ofstream(journal_path) << "GTK does not open the test's X server\n";
            return 16;
        }
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        return run_program(journal_path);
    });
    std::ifstream in(journal_path);
    std::vector<std::string> seen;
    for (std::string line; std::getline(in, line);)
        seen.push_back(line);
    fs::remove_all(home);
    ASSERT_EQ(code, 0) << "the program in the namespace failed (10 not made, 11 no web worker, 12 no host, "
                          "13 no subscription, 14 window never closed, 15 loop result, 16 no X server with a tray, "
                          "17 settings not stored), saw:\n"
                       << testing::PrintToString(seen);

    EXPECT_NE(std::find(seen.begin(), seen.end(), "started online"), seen.end()) << "the core never went online";

    // From the close on, in this order; tearing the core down may stop
    // what is left once more before it is gone.
    const auto from = std::find(seen.begin(), seen.end(), "closing");
    ASSERT_NE(from, seen.end());
    ASSERT_NE(from, seen.begin());
    EXPECT_EQ(*(from - 1), "icon shown");
    std::vector<std::string> after(from + 1, seen.end());
    // The unbind is delivered before the offline command queued behind it.
    // Whether before or after the other listeners hear "terminating"
    // depends on how soon the core takes it: the application waits five
    // seconds for that, which a busy machine outlasts (the core then takes
    // it in its turn, still first). The other steps each wait for the last.
    const auto terminating = std::find(after.begin(), after.end(), "terminating");
    ASSERT_NE(terminating, after.end()) << testing::PrintToString(seen);
    EXPECT_LT(terminating - after.begin(),
              std::find(after.begin(), after.end(), "offline delivered") - after.begin())
        << testing::PrintToString(seen);
    after.erase(terminating);
    const std::vector<std::string> expected = {
        "main loop ended", "unbind delivered", "offline delivered", "stopping", "stop delivered",
    };
    ASSERT_GE(after.size(), expected.size() + 2) << testing::PrintToString(seen);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + expected.size()), expected)
        << testing::PrintToString(seen);
    for (auto it = after.begin() + expected.size(); it != after.end() - 2; ++it)
        EXPECT_TRUE(*it == "offline delivered" || *it == "stop delivered") << *it;
    EXPECT_EQ(*(after.end() - 2), "terminated");
    EXPECT_EQ(*(after.end() - 1), "core torn down");
}

} // namespace
