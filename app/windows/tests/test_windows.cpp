// The program's windows through the factory, over their own builder
// documents in the resources: each class builds from its document, the
// ordinary windows open shown and registered and go with the main window,
// the dialogs run and come back closed with what was handed in, and the
// update leftovers are deleted. Each case runs in a process of its own.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "window/tests/gtk_test_support.h"
#include "windows/about_window.h"
#include "windows/bcsh_window.h"
#include "windows/channels_dialog.h"
#include "windows/eula_window.h"
#include "windows/evaluate_details_dialog.h"
#include "windows/evaluate_dialog.h"
#include "windows/front_window.h"
#include "windows/gui_thread.h"
#include "windows/instruction_window.h"
#include "windows/p2m_dialog.h"
#include "windows/settings_dialog.h"
#include "windows/statistic_window.h"
#include "windows/total_window.h"
#include "windows/update_dialog.h"
#include "windows/video_window.h"

namespace {

using window_test::answer_next_dialog;
using window_test::wait_until;

// The fixture adds one helper to what GtkApp provides. The cases check through it which windows
// the application holds after each step.
class Windows : public window_test::GtkApp {
protected:
    // Gives plain pointers in the order the application holds its windows, so one comparison
    // checks both membership and order. The pointers own nothing and must not be used after their
    // windows are gone.
    std::vector<Gtk::Window*> registry() const
    {
        std::vector<Gtk::Window*> held;
        for (const auto& window : app->windows())
            held.push_back(window.get());
        return held;
    }
};

// One row of the table of window classes. The two functions hide the window's C++ type, so rows
// for unrelated classes fit in one vector.
struct Definition {
    std::string id;
    GType gtk_class;
    std::function<std::shared_ptr<Gtk::Window>(ZUApplication&)> build;
    std::function<std::string()> glade_id;
};

// Fixes T inside two lambdas that capture nothing. The returned pointer converts to Gtk::Window,
// which is what gives all rows the same signature.
template <class T>
Definition definition(const char* id, GType gtk_class)
{
    return {id, gtk_class,
            [](ZUApplication& app) -> std::shared_ptr<Gtk::Window> {
                return app.build_window<T>(ZUApplication::glade_xml<T>(), ZUApplication::glade_id<T>(), {});
            },
            [] { return ZUApplication::glade_id<T>(); }};
}

TEST_F(Windows, EveryClassIsBuiltFromItsOwnDocument)
{
    const std::vector<Definition> definitions = {
        definition<FrontWindow>("front_window", GTK_TYPE_APPLICATION_WINDOW),
        definition<VideoWindow>("video_window", GTK_TYPE_WINDOW),
        definition<StatisticWindow>("statistic_window", GTK_TYPE_WINDOW),
        definition<TotalWindow>("total_window", GTK_TYPE_WINDOW),
        definition<BCSHWindow>("bcsh_window", GTK_TYPE_WINDOW),
        definition<P2MDialog>("p2m_dialog", GTK_TYPE_DIALOG),
        definition<ChannelsDialog>("channels_dialog", GTK_TYPE_DIALOG),
        definition<SettingsDialog>("settings_dialog", GTK_TYPE_DIALOG),
        definition<EvaluateDialog>("evaluate_dialog", GTK_TYPE_DIALOG),
        definition<EvaluateDetailsDialog>("evaluatedetails_dialog", GTK_TYPE_DIALOG),
        definition<AboutWindow>("about_window", GTK_TYPE_WINDOW),
        definition<EULAWindow>("eula_window", GTK_TYPE_WINDOW),
        definition<InstructionWindow>("instruction_window", GTK_TYPE_WINDOW),
        definition<UpdateDialog>("update_dialog", GTK_TYPE_DIALOG),
    };
    for (const auto& d : definitions) {
        EXPECT_EQ(d.glade_id(), d.id);
        // The smart pointer's arrow operator yields the plain pointer, and dereferencing that
        // gives the reference build takes.
        const auto window = d.build(*app.operator->());
        ASSERT_TRUE(window) << d.id;
        // The check accepts derived GTK classes too: a row with GTK_TYPE_WINDOW would also pass
        // for a dialog, while a row with GTK_TYPE_DIALOG fails for a plain window.
        EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(window->gobj(), d.gtk_class)) << d.id;
        // A cast across from Gtk::Window: it gives null unless the object behind the pointer also
        // derives from ZUGtkBaseWindow.
        EXPECT_NE(dynamic_cast<ZUGtkBaseWindow*>(window.get()), nullptr) << d.id;
        EXPECT_TRUE(window->get_icon()) << d.id;
        EXPECT_FALSE(window->get_visible()) << d.id << ": built, not shown";
    }
    // Building a window must not by itself enter it in the application's list.
    EXPECT_TRUE(registry().empty());
}

TEST_F(Windows, OrdinaryWindowsOpenShownAndGoWhenTheMainWindowHides)
{
    // The main window comes first because the others are made transient for it and the expected
    // order below starts with it.
    const auto front = launch_window<FrontWindow>(handle(), {});
    ASSERT_TRUE(front);
    EXPECT_TRUE(front->get_visible());
    EXPECT_TRUE(front->get_window()) << "its native window exists once it runs";
    // A braced list is evaluated from left to right, so the windows open in the order written. The
    // registry comparison below relies on that; the same calls as function arguments would have no
    // fixed order.
    const std::vector<std::shared_ptr<Gtk::Window>> others = {
        open_window<TotalWindow>(handle(), front),       open_window<BCSHWindow>(handle(), front),
        open_window<AboutWindow>(handle(), front),       launch_window<EULAWindow>(handle(), front),
        launch_window<InstructionWindow>(handle(), front),
    };
    std::vector<Gtk::Window*> expected = {front.get()};
    for (const auto& window : others) {
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->get_visible());
        EXPECT_EQ(window->get_transient_for(), front.get());
        expected.push_back(window.get());
    }
    EXPECT_EQ(registry(), expected);
    // These windows were opened without a key, so the default key finds them.
    EXPECT_TRUE(raise_window<AboutWindow>(handle(), WindowKey{}));
    EXPECT_TRUE(raise_window<InstructionWindow>(handle(), WindowKey{}));
    EXPECT_EQ(get_window<TotalWindow>(handle(), WindowKey{}), others[0]);

    // The checks follow without running the main loop, so hiding the main window must take the
    // others down before hide() returns. The vector still shares ownership of them, which keeps
    // the pointers valid after the registry has let go.
    front->hide();
    for (const auto& window : others)
        EXPECT_FALSE(window->get_visible());
    EXPECT_TRUE(registry().empty());
}

TEST_F(Windows, TheThreeDialogsThatRunOnCreationReturnClosedWithTheirKey)
{
    const auto front = launch_window<FrontWindow>(handle(), {});
    const WindowKey key = WindowKey::from_text("node-7");
    // The functions return the common dialog base so that three dialog types share one loop. They
    // capture front and key by reference and must not outlive this case.
    const std::vector<std::pair<const char*, std::function<std::shared_ptr<VelmoraDialog<>>()>>> dialogs = {
        {"p2m", [&] { return create_window<P2MDialog>(handle(), front, key); }},
        {"settings", [&] { return create_window<SettingsDialog>(handle(), front, key); }},
        {"evaluate", [&] { return create_window<EvaluateDialog>(handle(), front, key); }},
    };
    for (const auto& [name, create] : dialogs) {
        // The answer has to be arranged first: create_window runs these dialogs and comes back
        // once they are closed, so there is no later point at which to answer.
        answer_next_dialog(app, Gtk::RESPONSE_CANCEL);
        const auto dialog = create();
        ASSERT_TRUE(dialog) << name;
        EXPECT_FALSE(dialog->get_visible()) << name;
        EXPECT_EQ(dialog->key, key) << name;
        EXPECT_EQ(dialog->get_transient_for(), front.get()) << name;
        // The closed dialog has left the registry although the case still holds it.
        EXPECT_EQ(registry(), std::vector<Gtk::Window*>{front.get()}) << name;
    }
}

TEST_F(Windows, AnEvaluationDialogIsDismissedByItsKeyWhileItRuns)
{
    const WindowKey key = WindowKey::from_text("evaluation");
    // Arranged before the dialog exists, because creating it also runs it. The first function
    // looks it up by key, the second dismisses it from within its own run.
    window_test::when_shown<EvaluateDialog>([this, key] { return get_window<EvaluateDialog>(handle(), key); },
                                            [this, key](EvaluateDialog&) {
                                                EXPECT_TRUE(dismiss_window<EvaluateDialog>(handle(), key));
                                            });
    const auto dialog = create_window<EvaluateDialog>(handle(), {}, key);
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->get_visible());
    // The lookup goes by what is open, not by what is alive: `dialog` still owns the object here.
    EXPECT_FALSE(dismiss_window<EvaluateDialog>(handle(), key)) << "closed, so no longer found";

    // Unlike the evaluation dialog, this one is not run by its creation, so the dismissal can be
    // arranged afterwards and run_dialog starts it.
    const auto details = create_window<EvaluateDetailsDialog>(handle(), {}, key);
    ASSERT_TRUE(details);
    EXPECT_FALSE(details->get_visible()) << "built only";
    window_test::when_shown<EvaluateDetailsDialog>(
        [this, key] { return get_window<EvaluateDetailsDialog>(handle(), key); },
        [this, key](EvaluateDetailsDialog&) { dismiss_window<EvaluateDetailsDialog>(handle(), key); });
    EXPECT_EQ(run_dialog(handle(), details), Gtk::RESPONSE_DELETE_EVENT);
}

// The video window, which needs a peer to run, is found the same way in
// its own tests.
TEST_F(Windows, StatisticsWindowsAreFoundOnlyOnceShown)
{
    const auto statistics = create_window<StatisticWindow>(handle(), {});
    ASSERT_TRUE(statistics);
    // The visitor is empty because the return value alone tells whether a shown window was found.
    EXPECT_FALSE(visit_window<StatisticWindow>(handle(), [](std::shared_ptr<StatisticWindow>) {}));

    EXPECT_EQ(show_window<StatisticWindow>(handle(), statistics), 0);
    std::shared_ptr<StatisticWindow> visited;
    EXPECT_TRUE(visit_window<StatisticWindow>(handle(), [&](std::shared_ptr<StatisticWindow> w) { visited = w; }));
    EXPECT_EQ(visited, statistics);

    // The case's own pointers keep the object alive, so an empty registry means it was taken out
    // and not merely destroyed.
    app->hide_all<StatisticWindow>();
    EXPECT_TRUE(registry().empty());
}

TEST_F(Windows, TheChannelChooserRunsWithTheNodeIdHandedIn)
{
    uint8_t node_id[32];
    // Gives neighbouring bytes different values, wrapping at 256: index 1 gives 37 + 200 = 237,
    // index 2 gives 74 + 200 = 274, stored as 18, and index 3 gives 111.
    for (size_t i = 0; i < sizeof node_id; ++i)
        node_id[i] = uint8_t(i * 37 + (i % 3 == 0 ? 0 : 200));
    // Puts a zero in the middle, where the pattern gives 129, so handling the id as a C string
    // would lose the bytes after it.
    node_id[5] = 0;
    const auto front = launch_window<FrontWindow>(handle(), {});
    answer_next_dialog(app, Gtk::RESPONSE_OK);
    const auto dialog = run_channels_dialog(handle(), front, node_id);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(std::equal(dialog->node_id.begin(), dialog->node_id.end(), node_id));
    EXPECT_EQ(dialog->chosen_channel, (std::array<uint8_t, 32>{}));
    EXPECT_EQ(dialog->key, WindowKey{});
    EXPECT_FALSE(dialog->get_visible());
    EXPECT_EQ(dialog->get_transient_for(), front.get());
    EXPECT_EQ(registry(), std::vector<Gtk::Window*>{front.get()});
}

TEST_F(Windows, TheUpdateDialogRunsWithTheReplyHandedIn)
{
    IZTWeb::Response reply;
    // Wider than 32 bits, so a narrowing copy would show: it would leave 0x55667788.
    reply.id = 0x1122334455667788ULL;
    reply.kind = 1;
    reply.status = 0;
    reply.response_code = 200;
    // The explicit length keeps the zero byte and what follows: 10 + 1 + 4 = 15 characters.
    // Without it the string would end after the first 10, and the body comparison below could not
    // notice a copy cut short there.
    reply.body = std::string("<manifest>\0tail", 15);
    reply.sha256 = std::string(64, 'A');
    answer_next_dialog(app, Gtk::RESPONSE_CLOSE);
    const auto dialog = run_update_dialog(handle(), {}, reply);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->reply.id, reply.id);
    EXPECT_EQ(dialog->reply.kind, reply.kind);
    EXPECT_EQ(dialog->reply.status, reply.status);
    EXPECT_EQ(dialog->reply.response_code, reply.response_code);
    EXPECT_EQ(dialog->reply.body, reply.body);
    EXPECT_EQ(dialog->reply.sha256, reply.sha256);
    EXPECT_FALSE(dialog->get_visible());
    EXPECT_TRUE(registry().empty());
}

TEST_F(Windows, WithoutAZUApplicationNoDialogRuns)
{
    const Glib::RefPtr<Gtk::Application> plain_app = Gtk::Application::create("net.velmora.plain",
                                                                              Gio::APPLICATION_NON_UNIQUE);
    const uint8_t node_id[32] = {1};
    // No answer is arranged here, as each call must return an empty pointer instead of starting a
    // dialog.
    EXPECT_FALSE(run_channels_dialog(plain_app, {}, node_id));
    EXPECT_FALSE(run_update_dialog(plain_app, {}, IZTWeb::Response{}));
    EXPECT_FALSE(launch_window<FrontWindow>(plain_app, {}));
}

TEST_F(Windows, AReportPostedFromAServiceThreadRunsOnTheGuiThreadWhileTheWindowLives)
{
    const auto gui_thread = std::this_thread::get_id();
    auto video = create_window<VideoWindow>(handle(), {});
    // A default thread id stands for no thread, so it doubles as the mark that the report has not
    // run yet.
    std::thread::id ran_on;
    bool ran_for_gone_window = false;
    // The thread holds a weak pointer and so does not keep the window alive itself.
    std::thread service([&, weak = std::weak_ptr<VideoWindow>(video)] {
        post_to_gui(weak, [&](VideoWindow&) { ran_on = std::this_thread::get_id(); });
    });
    // Joining before the read avoids a data race. This thread has not run its main loop meanwhile,
    // so a value set by now could only come from the service thread.
    service.join();
    EXPECT_EQ(ran_on, std::thread::id()) << "posted, not run in the service thread";
    EXPECT_TRUE(wait_until([&] { return ran_on != std::thread::id(); })) << "waited for the posted report";
    EXPECT_EQ(ran_on, gui_thread);

    std::thread late([&, weak = std::weak_ptr<VideoWindow>(video)] {
        post_to_gui(weak, [&](VideoWindow&) { ran_for_gone_window = true; });
    });
    // The join comes before the reset so that the report is queued while the window still lives
    // and finds it gone when its turn comes.
    late.join();
    video.reset();
    bool after = false;
    // A marker queued behind the late report. Once it has run, the report has had its turn, so a
    // flag still false means it was dropped, not that it is waiting.
    windows_detail::post_to_default_context([&] { after = true; });
    EXPECT_TRUE(wait_until([&] { return after; })) << "waited for the reports queued after it";
    EXPECT_FALSE(ran_for_gone_window);
}

namespace fs = std::filesystem;

// GLib reads the XDG folders once per process: the check runs in a process of
// its own (re-executed, not forked) so the folder it sets is the one read.
void check_update_leftovers_are_deleted()
{
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char pattern[] = "/tmp/velmora-update-XXXXXX";
    // A failed ASSERT returns from this function without reaching the exit at its end, which the
    // death test counts as a failure too.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path home = pattern;
    // Must precede the first call that asks GLib for the configuration folder, as a later change
    // would not be seen.
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    const fs::path folder = home / "velmorax";
    fs::create_directories(folder);
    const std::vector<std::string> deleted = {"update.msi", "update.exe", "update.bin", "update.deb"};
    // Near misses: the right stem with another extension, the right extension with a longer stem,
    // and an unrelated file.
    const std::vector<std::string> kept = {"update.txt", "updates.deb", "velmorax.main.xml"};
    for (const auto& names : {deleted, kept})
        for (const auto& name : names)
            std::ofstream(folder / name) << "x";

    delete_update_file();
    for (const auto& name : deleted)
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    delete_update_file();  // nothing left to delete: no error
    EXPECT_TRUE(fs::exists(folder / "update.txt"));
    fs::remove_all(home);
    // Failed expectations in this child process do not reach the parent by themselves, so the exit
    // code carries them.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(UpdateLeftovers, TheDownloadsOfEarlierRunsAreDeletedAndNothingElse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Requires a normal exit with code 0: a failed check gives 1, and a crash ends by signal, so
    // both fail the case.
    EXPECT_EXIT(check_update_leftovers_are_deleted(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
