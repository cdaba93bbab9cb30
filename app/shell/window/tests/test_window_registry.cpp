// The window registry and the factory over stand-in classes: lookups by
// class, key and transient parent, the registry's order and GTK's list,
// the walks, the factory's operations and its failures. Each case runs in a
// process of its own.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "window/tests/gtk_test_support.h"
#include "window/tests/stand_in_windows.h"

namespace {

using stand_in::AnswerDialog;
using stand_in::MainWindow;
using stand_in::OtherWindow;
using stand_in::PlainWindow;
using stand_in::RefusingWindow;
using stand_in::RunningDialog;
using window_test::settle;
using window_test::wait_until;

// Two different keys that are not zero. WindowKey{} stands for the zero key in the cases, which
// lookups take as "no particular key".
const WindowKey key_a = WindowKey::from_text("alpha");
const WindowKey key_b = WindowKey::from_text("bravo");

class WindowRegistry : public window_test::GtkApp {
protected:
    template <class T>
    std::shared_ptr<T> shown(const std::shared_ptr<Gtk::Window>& parent = {}, const WindowKey& key = {})
    {
        // Goes through the public create and show functions, so the window ends up registered,
        // behind those shown earlier. The checks do not stop the case: on a failed build a null
        // pointer is returned and nothing is shown.
        auto window = create_window<T>(handle(), parent, key);
        EXPECT_TRUE(window);
        if (window)
            EXPECT_EQ(show_window<T>(handle(), window), 0);
        return window;
    }

    // Shown without a modal run, as a dialog over a window stays while
    // its owner goes on.
    std::shared_ptr<AnswerDialog> dialog_over(const std::shared_ptr<Gtk::Window>& parent)
    {
        auto dialog = create_window<AnswerDialog>(handle(), parent, WindowKey{});
        // The application's show and hide handlers are connected by hand, because they are what
        // puts the dialog in the registry and takes it out again. They are bound to a weak
        // pointer: a strong one would sit in the dialog's own signal and keep the dialog alive for
        // good. The last argument runs them after the default handlers.
        dialog->signal_show().connect(
            sigc::bind(sigc::mem_fun(*app.operator->(), &ZUApplication::on_window_show), std::weak_ptr<Gtk::Window>(dialog)),
            true);
        dialog->signal_hide().connect(
            sigc::bind(sigc::mem_fun(*app.operator->(), &ZUApplication::on_window_hide), std::weak_ptr<Gtk::Window>(dialog)),
            true);
        dialog->show();
        return dialog;
    }

    // The registered windows from the longest shown to the latest shown. Raw pointers are enough
    // for comparing and add no holder that would keep a window alive.
    std::vector<Gtk::Window*> registry() const
    {
        std::vector<Gtk::Window*> held;
        for (const auto& window : app->windows())
            held.push_back(window.get());
        return held;
    }

    // GTK keeps its own list of the application's windows; the cases compare it with the registry
    // to see that the two stay in step.
    bool in_gtk_list(Gtk::Window& window)
    {
        const auto listed = app->get_windows();
        return std::find(listed.begin(), listed.end(), &window) != listed.end();
    }
};

// The lookup is kept as a function so that it runs in the loop, under its row's name, and not
// while the table is being built.
struct Lookup {
    const char* name;
    std::function<Gtk::Window*()> find;
    Gtk::Window* expected;
};

TEST_F(WindowRegistry, LookupsByClassKeyAndTransientParent)
{
    // The order of these lines is the registry's order, and "oldest" and "youngest" below depend
    // on it. Over main stand plain_over and other_over, over other_over stands plain_over_too, and
    // plain_free and other_free have no parent.
    const auto main = shown<MainWindow>();
    const auto plain_free = shown<PlainWindow>({}, key_a);      // oldest plain, no parent
    const auto plain_over = shown<PlainWindow>(main, key_a);    // same key, younger
    const auto other_over = shown<OtherWindow>(main, key_b);
    const auto other_free = shown<OtherWindow>();
    const auto plain_over_too = shown<PlainWindow>(other_over);

    // With a zero key and a parent, a class lookup checks one candidate, the oldest of the class.
    // For PlainWindow over main that is plain_free, which has no parent, so the answer is null
    // although plain_over would fit. For OtherWindow it is other_over, which does stand over main.
    // Gtk::Window is treated differently: there the youngest match answers. The key starting with
    // a zero byte shows that all bytes count, not just those before the first zero.
    const std::vector<Lookup> lookups = {
        {"zero key, no parent: the oldest of the class",
         [&] { return app->find_window<PlainWindow>(WindowKey{}).get(); }, plain_free.get()},
        {"a class with no shown window", [&] { return app->find_window<RefusingWindow>(WindowKey{}).get(); },
         nullptr},
        {"a key: the older of two with that key", [&] { return app->find_window<PlainWindow>(key_a).get(); },
         plain_free.get()},
        {"a key held by another class only", [&] { return app->find_window<PlainWindow>(key_b).get(); }, nullptr},
        {"a key, whatever the parent", [&] { return app->find_window<OtherWindow>(key_b, plain_free).get(); },
         other_over.get()},
        {"a non-zero key never matches a zero key",
         [&] { return app->find_window<OtherWindow>(WindowKey::from_text(std::string(1, '\0') + "x")).get(); },
         nullptr},
        {"zero key over a parent: only the oldest of the class is looked at",
         [&] { return app->find_window<PlainWindow>(WindowKey{}, main).get(); }, nullptr},
        {"... and the parent itself answers when it is of the class",
         [&] { return app->find_window<PlainWindow>(WindowKey{}, plain_over_too).get(); },
         plain_over_too.get()},
        {"zero key over a parent the oldest is transient for",
         [&] { return app->find_window<OtherWindow>(WindowKey{}, main).get(); }, other_over.get()},
        {"Gtk::Window: the youngest over the parent",
         [&] { return app->find_window<Gtk::Window>(WindowKey{}, main).get(); }, other_over.get()},
        {"Gtk::Window, no parent: the youngest shown",
         [&] { return app->find_window<Gtk::Window>(WindowKey{}).get(); }, plain_over_too.get()},
        {"get_window: the oldest", [&] { return get_window<OtherWindow>(handle(), WindowKey{}).get(); },
         other_over.get()},
        {"no dialog shown", [&] { return get_window<Gtk::Dialog>(handle(), WindowKey{}).get(); }, nullptr},
        {"keyed window over the main window without dialogs: the youngest window over it",
         [&] { return get_keyed_window(handle(), WindowKey{}, main).get(); }, other_over.get()},
        {"keyed window over a window nothing is over: that window",
         [&] { return get_keyed_window(handle(), WindowKey{}, other_free).get(); }, other_free.get()},
        {"keyed window with a key", [&] { return get_keyed_window(handle(), key_b, {}).get(); }, other_over.get()},
    };
    for (const auto& lookup : lookups)
        EXPECT_EQ(lookup.find(), lookup.expected) << lookup.name;

    // Added after the first table has run, because that table has rows which rely on no dialog
    // being shown.
    const auto first = dialog_over(main);
    const auto second = dialog_over(main);
    const auto elsewhere = dialog_over(other_free);
    // The oldest dialog is first, which stands over main. A dialog lookup over other_free
    // therefore finds nothing by default, and reaches elsewhere when the third argument asks for
    // the last dialog. get_keyed_window() prefers a dialog over the parent to a plain window, and
    // the younger dialog to the older.
    const std::vector<Lookup> with_dialogs = {
        {"keyed window over the main window: the younger of its two dialogs",
         [&] { return get_keyed_window(handle(), WindowKey{}, main).get(); }, second.get()},
        {"get_window of a dialog: the oldest", [&] { return get_window<Gtk::Dialog>(handle(), WindowKey{}).get(); },
         first.get()},
        {"a dialog lookup over a parent, not the last",
         [&] { return app->find_window<Gtk::Dialog>(WindowKey{}, other_free).get(); }, nullptr},
        {"a dialog lookup over a parent, the last",
         [&] { return app->find_window<Gtk::Dialog>(WindowKey{}, other_free, true).get(); }, elsewhere.get()},
    };
    for (const auto& lookup : with_dialogs)
        EXPECT_EQ(lookup.find(), lookup.expected) << lookup.name;
}

TEST_F(WindowRegistry, AWindowShownAgainIsTheYoungestAndGtksListFollowsTheRegistry)
{
    const auto first = create_window<PlainWindow>(handle(), {});
    // Building already puts the window in GTK's list, but the registry waits for the show. From
    // then on hiding takes it out of both.
    EXPECT_TRUE(in_gtk_list(*first)) << "built: GTK lists it";
    EXPECT_TRUE(registry().empty()) << "built: not registered";
    ASSERT_EQ(show_window<PlainWindow>(handle(), first), 0);
    const auto second = shown<PlainWindow>();
    EXPECT_EQ(registry(), (std::vector<Gtk::Window*>{first.get(), second.get()}));

    first->hide();
    EXPECT_EQ(registry(), (std::vector<Gtk::Window*>{second.get()}));
    EXPECT_FALSE(in_gtk_list(*first));
    // The second show appends the window again, so it moves from the front to the back and second
    // becomes the oldest, at index 0.
    first->show();
    EXPECT_EQ(registry(), (std::vector<Gtk::Window*>{second.get(), first.get()}));
    EXPECT_TRUE(in_gtk_list(*first));
    EXPECT_EQ(app->window_at<PlainWindow>(0), second);

    // The return values tell whether anything changed: registering a window that is in the list
    // and unregistering one that is not both answer false. Each successful call changes GTK's list
    // as well.
    EXPECT_FALSE(app->register_window(first)) << "registered once";
    EXPECT_TRUE(app->unregister_window(first));
    EXPECT_FALSE(app->unregister_window(first));
    EXPECT_FALSE(in_gtk_list(*first));
    EXPECT_TRUE(app->register_window(first));
    EXPECT_TRUE(in_gtk_list(*first));
}

TEST_F(WindowRegistry, AShownWindowLivesWhileShownAndGoesWhenItHides)
{
    // The returned pointer is a temporary and is kept only as a weak one, so after this line the
    // registry is what keeps the window alive.
    std::weak_ptr<PlainWindow> weak = open_window<PlainWindow>(handle(), {});
    ASSERT_FALSE(weak.expired()) << "the registry holds it";
    // The pointer from lock() lasts until the end of this statement, so the window outlives its
    // own hide handlers, and the next line finds it gone.
    weak.lock()->hide();
    EXPECT_TRUE(weak.expired());
}

TEST_F(WindowRegistry, HideAllExceptKeepsOnlyTheGivenWindowWhereverItStands)
{
    // -1 stands for a window that was built but never shown, so all three shown windows have to
    // hide. The other values put the kept window at the front, in the middle and at the back. A
    // window leaves the registry when it hides, so the walk has to cope with a list that shrinks
    // under it, wherever the kept window stands.
    for (int keep_at : {-1, 0, 1, 2}) {
        std::vector<std::shared_ptr<PlainWindow>> windows = {shown<PlainWindow>(), shown<PlainWindow>(),
                                                             shown<PlainWindow>()};
        const auto stranger = create_window<PlainWindow>(handle(), {});
        const std::shared_ptr<Gtk::Window> keep = keep_at < 0 ? stranger : windows[size_t(keep_at)];
        hide_windows_except(handle(), keep);
        for (size_t i = 0; i < windows.size(); ++i)
            EXPECT_EQ(windows[i]->get_visible(), int(i) == keep_at) << "keep at " << keep_at << ", window " << i;
        EXPECT_EQ(registry(), keep_at < 0 ? std::vector<Gtk::Window*>{} : std::vector<Gtk::Window*>{keep.get()});
        // An empty pointer keeps no window. This also clears the registry for the next round.
        app->hide_all_except({});
        EXPECT_TRUE(registry().empty());
    }
}

TEST_F(WindowRegistry, WalksOverTheWindowsOfAClass)
{
    const auto a = shown<PlainWindow>();
    shown<OtherWindow>();
    const auto b = shown<PlainWindow>();
    const auto c = shown<PlainWindow>();

    // The index counts windows of the class alone. The registry holds a, the OtherWindow, b and c,
    // so c is at 2 for PlainWindow although it stands at 3 in the whole list.
    EXPECT_EQ(app->window_at<PlainWindow>(2), c);
    EXPECT_EQ(app->window_at<PlainWindow>(3), nullptr) << "the index past the end";
    EXPECT_EQ(app->window_at<OtherWindow>(1), nullptr);

    std::vector<PlainWindow*> seen;
    sigc::slot<void, std::shared_ptr<PlainWindow>> record = [&](std::shared_ptr<PlainWindow> w) {
        seen.push_back(w.get());
    };
    record.block();
    app->for_each_window<PlainWindow>(record);
    EXPECT_TRUE(seen.empty()) << "a blocked slot is not called";
    EXPECT_FALSE(visit_window<PlainWindow>(handle(), record) && !seen.empty());
    record.unblock();
    // Visiting calls the slot for the oldest window of the class and stops there, unlike
    // for_each_window(): seen holds a alone, without b and c.
    EXPECT_TRUE(visit_window<PlainWindow>(handle(), record));
    EXPECT_EQ(seen, std::vector<PlainWindow*>{a.get()});

    seen.clear();
    // The walk goes by index and looks the window up anew at each step. Hiding a at index 0 moves
    // b there, so index 1 is now c and b is passed over. A caller that wants every window hidden
    // uses hide_all(), as below.
    app->for_each_window<PlainWindow>([&](std::shared_ptr<PlainWindow> w) {
        seen.push_back(w.get());
        w->hide();
    });
    EXPECT_EQ(seen, (std::vector<PlainWindow*>{a.get(), c.get()})) << "hiding a shifts b into its place";
    EXPECT_TRUE(b->get_visible());

    app->hide_all<PlainWindow>();
    EXPECT_FALSE(b->get_visible());
    EXPECT_EQ(app->window_at<PlainWindow>(0), nullptr);
    EXPECT_NE(app->window_at<OtherWindow>(0), nullptr);
    // No PlainWindow is left to visit, and the answer says so, even though an OtherWindow is still
    // shown.
    EXPECT_FALSE(visit_window<PlainWindow>(handle(), record));
}

TEST_F(WindowRegistry, TheApplicationRunsUntilTheLastShownWindowHides)
{
    std::shared_ptr<PlainWindow> first, second;
    bool first_hidden = false;
    bool second_hidden_after_first = false;
    // The windows are opened during activation because a GTK application without windows ends its
    // run as soon as activation is over.
    app->signal_activate().connect([&] {
        first = open_window<PlainWindow>(handle(), {});
        second = open_window<PlainWindow>(handle(), {});
        Glib::signal_idle().connect_once([&] {
            first->hide();
            first_hidden = true;
            // Queued from inside the first idle, so the second hide needs another turn of the main
            // loop after the first window has gone. If the run ended at the first hide, this idle
            // would not be reached and the flag would stay false.
            Glib::signal_idle().connect_once([&] {
                second_hidden_after_first = first_hidden;
                second->hide();
            });
        });
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_TRUE(second_hidden_after_first) << "the first hide left the run going";
    EXPECT_TRUE(registry().empty());
}

TEST_F(WindowRegistry, OpeningTwiceMakesTwoWindows)
{
    const auto one = open_window<PlainWindow>(handle(), {});
    // Both functions build and show a new window on each call; neither hands back the one of the
    // same class that is already open.
    const auto two = launch_window<PlainWindow>(handle(), {});
    ASSERT_TRUE(one && two);
    EXPECT_NE(one, two);
    EXPECT_TRUE(one->get_visible() && two->get_visible());
    EXPECT_EQ(registry(), (std::vector<Gtk::Window*>{one.get(), two.get()}));
    const auto main = open_window<MainWindow>(handle(), {});
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->get_visible()) << "an application window runs too";
}

TEST_F(WindowRegistry, ADialogClassThatRunsOnCreationReturnsClosed)
{
    const auto main = shown<MainWindow>();
    // Has to come before create_window(): this class runs its dialog modally while it is being
    // created, so the call does not return until the dialog is answered.
    window_test::answer_next_dialog(app, Gtk::RESPONSE_OK);
    const auto dialog = create_window<RunningDialog>(handle(), main, key_a);
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->get_visible());
    EXPECT_EQ(dialog->key, key_a);
    // The dialog was registered at most while it ran. Afterwards main stands alone in the
    // registry, yet the returned dialog still has its key and its parent.
    EXPECT_EQ(registry(), std::vector<Gtk::Window*>{main.get()});
    EXPECT_EQ(dialog->get_transient_for(), main.get());

    const auto plain = create_window<AnswerDialog>(handle(), main, key_b);
    EXPECT_FALSE(plain->get_visible()) << "the others are only built";
    // The earlier answer was used up by the first dialog, so this run needs one of its own.
    window_test::answer_next_dialog(app, Gtk::RESPONSE_CANCEL);
    EXPECT_EQ(run_dialog(handle(), plain), Gtk::RESPONSE_CANCEL);
    EXPECT_FALSE(plain->get_visible());
    EXPECT_EQ(registry(), std::vector<Gtk::Window*>{main.get()});
}

TEST_F(WindowRegistry, AWindowCreatedWithoutShowingIsFoundOnlyOnceShown)
{
    const auto window = create_window<PlainWindow>(handle(), {});
    ASSERT_TRUE(window);
    EXPECT_EQ(get_window<PlainWindow>(handle(), WindowKey{}), nullptr);
    // Raising goes through the same lookup, so a window that was built but not shown cannot be
    // raised either.
    EXPECT_FALSE(raise_window<PlainWindow>(handle(), WindowKey{}));
    EXPECT_EQ(show_window<PlainWindow>(handle(), window), 0);
    EXPECT_EQ(get_window<PlainWindow>(handle(), WindowKey{}), window);
    // Without a window the answer is -1, which differs from the 0 of a shown window and from the 1
    // of a window whose run refuses.
    EXPECT_EQ(show_window<PlainWindow>(handle(), nullptr), -1);
}

TEST_F(WindowRegistry, AWindowWhoseRunRefusesIsClosedAgainNotTheOldestOfItsClass)
{
    const auto older = open_window<RefusingWindow>(handle(), {});
    ASSERT_TRUE(older && older->get_visible());
    const auto refused = create_window<RefusingWindow>(handle(), {});
    // The refused window has the same class as the older one and, like it, no key. A close that
    // looked its target up by class would hit the older window, so the refusal has to close this
    // very instance.
    EXPECT_EQ(show_window<RefusingWindow>(handle(), refused), 1);
    // The close comes later, from the main loop, so it is waited for. The settle() after it gives
    // a wrongly closed older window time to disappear before it is checked.
    EXPECT_TRUE(wait_until([&] { return !refused->get_visible(); })) << "waited for the refused window to close";
    settle();
    EXPECT_TRUE(older->get_visible());
    EXPECT_EQ(registry(), std::vector<Gtk::Window*>{older.get()});
}

TEST_F(WindowRegistry, AnyThirtyTwoBytesAreAKey)
{
    // Each key catches a different short cut in comparing: bytes of 0xFF, a zero byte in the
    // middle that would end a C string, and 31 zero bytes before the last one, which a test of the
    // first bytes would take for the zero key.
    std::vector<WindowKey> keys;
    WindowKey all_ones;
    all_ones.bytes.fill(0xFF);
    keys.push_back(all_ones);
    const uint8_t zero_inside[32] = {'n', 0, 'd', 0x80, 0x7F, 0x01};
    keys.emplace_back(zero_inside);
    WindowKey last_only;
    last_only.bytes[31] = 1;
    keys.push_back(last_only);
    // Longer than a key: the first 32 bytes are kept, which end with the "b" of "bytes".
    keys.push_back(WindowKey::from_text("a text of more than thirty-two bytes is cut"));

    // The returned pointers are dropped, as the registry holds the windows. They are shown in the
    // order of the keys, so window i must carry key i.
    for (const auto& key : keys)
        shown<PlainWindow>({}, key);
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto found = get_window<PlainWindow>(handle(), keys[i]);
        ASSERT_TRUE(found) << "key " << i;
        EXPECT_EQ(found->key, keys[i]) << "key " << i;
        EXPECT_EQ(found, app->window_at<PlainWindow>(i)) << "key " << i;
    }
    // The key fills all 32 bytes and has no terminating zero, so the length is given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(keys.back().data()), 32),
              "a text of more than thirty-two b");
}

TEST_F(WindowRegistry, TheZeroKeyRaisesAndDismissesTheOldest)
{
    // The oldest has a key and the younger has none. The zero key must still pick the oldest,
    // which shows that it means "any key" and not "a window without a key".
    const auto older = shown<PlainWindow>({}, key_a);
    const auto younger = shown<PlainWindow>();
    EXPECT_TRUE(raise_window<PlainWindow>(handle(), WindowKey{}));
    EXPECT_FALSE(raise_window<PlainWindow>(handle(), key_b));
    // Dismissing asks the window to close, which happens in the main loop, so the result is waited
    // for. hide_window() below takes effect at once and is checked without waiting.
    EXPECT_TRUE(dismiss_window<PlainWindow>(handle(), WindowKey{}));
    EXPECT_TRUE(wait_until([&] { return !older->get_visible(); })) << "waited for the oldest to close";
    EXPECT_TRUE(younger->get_visible());
    EXPECT_FALSE(dismiss_window<PlainWindow>(handle(), key_a)) << "closed, so no longer found";
    EXPECT_TRUE(hide_window<PlainWindow>(handle(), WindowKey{}));
    EXPECT_FALSE(younger->get_visible());
    EXPECT_FALSE(hide_window<PlainWindow>(handle(), WindowKey{}));
    EXPECT_FALSE(app->close_window<PlainWindow>(WindowKey{}));
}

TEST_F(WindowRegistry, WithoutAZUApplicationNothingIsBuiltOrFound)
{
    // Registered with the real application, so there is a window that a call on the wrong
    // application could return or hide by mistake.
    const auto shown_plain = shown<PlainWindow>();
    const Glib::RefPtr<Gtk::Application> plain_app = Gtk::Application::create("net.velmora.other",
                                                                              Gio::APPLICATION_NON_UNIQUE);
    // Each call is turned into a yes or no, true when it failed in its own way: a null pointer,
    // false or -1. The functions take any Gtk::Application and have to notice that this one is of
    // another class.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"create_window", [&] { return !create_window<PlainWindow>(plain_app, {}, key_a); }},
        {"create_window without key", [&] { return !create_window<PlainWindow>(plain_app, {}); }},
        {"show_window", [&] { return show_window<PlainWindow>(plain_app, shown_plain) == -1; }},
        {"open_window", [&] { return !open_window<PlainWindow>(plain_app, {}); }},
        {"launch_window", [&] { return !launch_window<PlainWindow>(plain_app, {}); }},
        {"raise_window", [&] { return !raise_window<PlainWindow>(plain_app, WindowKey{}); }},
        {"hide_window", [&] { return !hide_window<PlainWindow>(plain_app, WindowKey{}); }},
        {"dismiss_window", [&] { return !dismiss_window<PlainWindow>(plain_app, WindowKey{}); }},
        {"get_window", [&] { return !get_window<PlainWindow>(plain_app, WindowKey{}); }},
        {"visit_window",
         [&] { return !visit_window<PlainWindow>(plain_app, [](std::shared_ptr<PlainWindow>) { ADD_FAILURE(); }); }},
        {"run_dialog", [&] { return run_dialog(plain_app, nullptr) == -1; }},
        {"get_keyed_window", [&] { return !get_keyed_window(plain_app, WindowKey{}, {}); }},
        {"hide_windows_except", [&] {
             // An empty window to keep would hide everything on the real application, so the
             // window staying visible shows that the call did nothing.
             hide_windows_except(plain_app, {});
             return shown_plain->get_visible();
         }},
    };
    for (const auto& [name, failed] : calls)
        EXPECT_TRUE(failed()) << name;
    EXPECT_EQ(registry(), std::vector<Gtk::Window*>{shown_plain.get()});
    EXPECT_EQ(run_dialog(handle(), nullptr), -1);
}

// Collects what GLib's default log handler is given for as long as it lives. The destructor puts
// the handler found at the start back. GLib is handed the object's address, so the object must
// stay where it was made until then.
struct LogCapture {
    LogCapture() { previous = g_log_set_default_handler(record, this); }
    ~LogCapture() { g_log_set_default_handler(previous, nullptr); }
    static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer self)
    {
        static_cast<LogCapture*>(self)->messages.push_back(message);
    }
    GLogFunc previous;
    std::vector<std::string> messages;
};

// Throws from its constructor when the base is already built, so the base's destructor runs but
// not this class's own. It stands for a window class that fails while it looks up its widgets.
class ThrowingWindow : public VelmoraWindow<Gtk::Window, _GtkWindow>, public std::enable_shared_from_this<ThrowingWindow> {
public:
    ThrowingWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject)
    {
        throw std::runtime_error("no widgets");
    }
};

TEST_F(WindowRegistry, ADocumentThatDoesNotParseThrowsTheBuildersError)
{
    // The first text is broken XML, with the object never closed. The second is well-formed, but
    // its object names no class. Both have to come out as the builder's exception and not as a
    // null pointer, which is the answer for a document that merely lacks the window.
    for (const std::string text : {"<interface><object class=\"GtkWindow\" id=\"plain_window\"></interface>",
                                   "<interface><object id=\"plain_window\"/></interface>"})
        EXPECT_THROW(app->build_window<PlainWindow>(text, "plain_window", {}), Glib::Error) << text;
    EXPECT_THROW(app->build_window<ThrowingWindow>(stand_in::window_document_text, "plain_window", {}),
                 std::runtime_error);
    EXPECT_TRUE(registry().empty());
    // The base had already taken over the GTK window when the constructor threw. An empty list
    // shows that the window did not stay behind in the application.
    EXPECT_TRUE(app->get_windows().empty()) << "the partly built window is gone";
}

TEST_F(WindowRegistry, ADocumentWithoutTheClassesWindowBuildsNothingAndSaysNothing)
{
    // Made before the first build so that a warning from any of the builds is caught. A missing
    // window is an ordinary answer here: null, with no exception and nothing in the log.
    LogCapture log;
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"an id the document lacks", "front_window"},
        {"an object that is not a window", "plain_label"},
    };
    for (const auto& [name, id] : cases)
        EXPECT_EQ(app->build_window<PlainWindow>(stand_in::window_document_text, id, {}), nullptr) << name;
    // The id exists and names a window, but not a dialog, so the type of the object is checked as
    // well as its id.
    EXPECT_EQ(app->build_window<AnswerDialog>(stand_in::window_document_text, "plain_window", {}), nullptr)
        << "a window where the class is a dialog";
    // GoogleTest evaluates the streamed part only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(log.messages.empty()) << log.messages.front();
    EXPECT_TRUE(app->get_windows().empty());
}

TEST_F(WindowRegistry, AClassWithoutDocumentHasNone)
{
    // The id and the document are looked up by type alone, without an application or a window. A
    // class that has been given neither gets empty strings.
    EXPECT_EQ(ZUApplication::glade_id<ThrowingWindow>(), "");
    EXPECT_EQ(ZUApplication::glade_xml<ThrowingWindow>(), "");
    EXPECT_EQ(ZUApplication::glade_id<PlainWindow>(), "plain_window");
}

}  // namespace
