// What the window tests share: a registered ZUApplication on the suite's X
// display (each case runs in a process of its own, so every case has a
// fresh application and fresh singletons), main-loop waits with deadlines
// meant for hangs, and the way a test ends a modal run: a main-loop timeout
// that waits for the dialog to show and then answers it; a dialog nobody
// answers fails the case instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gdkmm/frameclock.h>
#include <gio/gio.h>
#include <glibmm/main.h>
#include <glibmm/spawn.h>
#include <gtk/gtk.h>
#include <gtkmm/textbuffer.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "window/application.h"
#include "window/window_factory.h"

namespace window_test {

// Runs xdotool with args on the test's display; its failure fails the test
// unless may_fail.
inline void xdo(const std::vector<std::string>& args, bool may_fail = false)
{
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    std::string out;
    std::string err;
    Glib::spawn_sync("", argv, Glib::SPAWN_SEARCH_PATH, {}, &out, &err, &status);
    if (!may_fail)
        EXPECT_EQ(status, 0) << "xdotool failed: " << err;
}

// A widget of a window's document by its builder id, internal children
// included; null when none.
inline Gtk::Widget* by_id(Gtk::Widget& root, const std::string& id)
{
    struct Search {
        std::string id;
        GtkWidget* found = nullptr;
        static void visit(GtkWidget* widget, gpointer data)
        {
            auto* self = static_cast<Search*>(data);
            if (self->found)
                return;
            const char* name = gtk_buildable_get_name(GTK_BUILDABLE(widget));
            if (name && self->id == name) {
                self->found = widget;
                return;
            }
            if (GTK_IS_CONTAINER(widget))
                gtk_container_forall(GTK_CONTAINER(widget), &Search::visit, data);
        }
    } search{id};
    Search::visit(GTK_WIDGET(root.gobj()), &search);
    return search.found ? Glib::wrap(search.found) : nullptr;
}

// The same, as a W; null when none or of another type.
template <class W>
W* by_id(Gtk::Widget& root, const std::string& id)
{
    return dynamic_cast<W*>(by_id(root, id));
}

// The background colour GTK computes for widget, as "#rrggbb".
inline std::string background_of(Gtk::Widget& widget)
{
    GtkStyleContext* context = widget.get_style_context()->gobj();
    GdkRGBA* colour = nullptr;
    gtk_style_context_get(context, gtk_style_context_get_state(context), "background-color", &colour, nullptr);
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", unsigned(colour->red * 255 + 0.5),
                  unsigned(colour->green * 255 + 0.5), unsigned(colour->blue * 255 + 0.5));
    gdk_rgba_free(colour);
    return text;
}

// The desktop's light/dark choice ("default", "prefer-dark") through
// GSettings' memory backend (the tests have no session bus, so no portal):
// the theme follower's own path to the windows.
inline void set_desktop_color_scheme(const char* scheme)
{
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    ASSERT_TRUE(g_settings_set_string(settings, "color-scheme", scheme)) << scheme;
    g_object_unref(settings);
}

// An integer property of a text buffer's tag; -1 (and a failure) when the
// buffer has no such tag.
inline int32_t text_tag_int(const Glib::RefPtr<Gtk::TextBuffer>& buffer, const char* tag, const char* property)
{
    const auto found = buffer->get_tag_table()->lookup(tag);
    EXPECT_TRUE(found) << tag;
    int32_t value = -1;
    if (found)
        g_object_get(found->gobj(), property, &value, nullptr);
    return value;
}

// The text of the tooltip GTK shows now; empty when none shows.
inline std::string shown_tooltip()
{
    std::string text;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
        GtkWidget* top = GTK_WIDGET(l->data);
        if (gtk_window_get_type_hint(GTK_WINDOW(top)) != GDK_WINDOW_TYPE_HINT_TOOLTIP || !gtk_widget_get_mapped(top))
            continue;
        std::vector<GtkWidget*> pending{top};
        while (!pending.empty()) {
            GtkWidget* widget = pending.back();
            pending.pop_back();
            if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget))
                text = gtk_label_get_text(GTK_LABEL(widget));
            if (GTK_IS_CONTAINER(widget))
                gtk_container_forall(
                    GTK_CONTAINER(widget),
                    [](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
                    &pending);
        }
    }
    g_list_free(toplevels);
    return text;
}

// The screen point dx right of widget's middle.
inline std::pair<int, int> screen_point(Gtk::Widget& widget, int dx = 0)
{
    Gtk::Widget* top = widget.get_toplevel();
    int origin_x = 0;
    int origin_y = 0;
    if (top->get_window())
        top->get_window()->get_origin(origin_x, origin_y);
    int x = 0;
    int y = 0;
    EXPECT_TRUE(widget.translate_coordinates(*top, widget.get_allocated_width() / 2 + dx,
                                             widget.get_allocated_height() / 2, x, y))
        << "the widget is not shown";
    return {origin_x + x, origin_y + y};
}

// Moves the pointer there; the X server has moved it when this returns.
inline void point_at(Gtk::Widget& widget, int dx = 0)
{
    const auto [x, y] = screen_point(widget, dx);
    xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

// Long enough for a machine ten times slower and busy; only a hang reaches it.
inline constexpr std::chrono::seconds hang_deadline{180};

// Runs the default main context until done() holds; false when the deadline
// passed first.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline = hang_deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    const auto context = Glib::MainContext::get_default();
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Blocks for at most the 10 ms tick below, so the deadline is seen.
        auto tick = Glib::signal_timeout().connect([] { return false; }, 10);
        context->iteration(true);
        tick.disconnect();
    }
    return true;
}

// Runs the main loop until what was due when it began has been handled:
// the X server's events and answers so far, and every source then ready (a
// close's delete request, a report posted to the GUI thread, a release the
// factory handed to the main loop).
//
// An animation (the video window's spinning connect picture) asks for the
// next frame at the end of each one; when a frame takes longer than the
// frame interval, as on a loaded machine, the frame clock is due again at
// once, so the context never runs dry, and GLib, which dispatches only the
// highest ready priority, never reaches the idles below the clock's redraw
// priority. Waiting for an empty context, or for an idle marker, then never
// ends. So the drain also ends once a window's frame clock has painted two
// frames since it began: a frame is painted only when nothing of a higher
// priority is ready, the first lays out what was asked before the drain and
// holds back the server's events until its end, the second takes them in.
inline void settle()
{
    gdk_display_sync(gdk_display_get_default());
    const auto context = Glib::MainContext::get_default();

    // Runs after every idle of its priority that was ready before it.
    auto reached = std::make_shared<bool>(false);
    auto marker = Glib::signal_idle().connect(
        [reached] {
            *reached = true;
            return false;
        },
        Glib::PRIORITY_DEFAULT_IDLE);

    std::vector<std::pair<Glib::RefPtr<Gdk::FrameClock>, gint64>> clocks;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(item->data)))
            clocks.emplace_back(Glib::wrap(clock, true), gdk_frame_clock_get_frame_counter(clock));
    g_list_free(toplevels);
    const auto kept_busy_by_frames = [&clocks] {
        for (const auto& [clock, first] : clocks)
            if (clock->get_frame_counter() >= first + 2)
                return true;
        return false;
    };

    const auto end = std::chrono::steady_clock::now() + hang_deadline;
    while (!*reached && context->pending() && !kept_busy_by_frames()) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "settle: the main loop stayed busy for " << hang_deadline.count()
                          << " s with fewer than two frames painted";
            break;
        }
        context->iteration(false);
    }
    marker.disconnect();
}

// Makes every frame of window take longer than a frame at 60 Hz, as on a
// loaded machine: an animation in it then keeps its frame clock due at all
// times. Disconnect the result to end it.
inline sigc::connection slow_frames(Gtk::Window& window)
{
    return window.signal_draw().connect(
        [](const Cairo::RefPtr<Cairo::Context>&) {
            g_usleep(40000);
            return false;
        },
        false);
}

// Where a window's top-left corner is on the screen, as the X server says.
inline std::pair<int, int> screen_origin(Gtk::Window& window)
{
    int x = 0;
    int y = 0;
    if (const auto native = window.get_window())
        native->get_origin(x, y);
    return {x, y};
}

// A press and a release of the key keyval on window, handed to GTK as the
// X server's would be: to the window, then to its focus widget, its input
// method and its key bindings. The window need not hold the display's
// focus, which a case beside this one may take at any time.
inline void press_key(Gtk::Window& window, guint keyval)
{
    GdkDisplay* display = gdk_window_get_display(window.get_window()->gobj());
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    const bool mapped = gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                                          &count) && count > 0;
    EXPECT_TRUE(mapped) << "no key gives " << gdk_keyval_name(keyval);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        if (mapped) {
            event->key.hardware_keycode = guint16(keys[0].keycode);
            event->key.group = guint8(keys[0].group);
        }
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}

// Every 10 ms, until find() answers a shown dialog: act on it once. Ends the
// modal runs the tests start; a dialog that is shown and never answered
// fails the case at the hang deadline (UnansweredDialogs).
template <class Dialog>
void when_shown(std::function<std::shared_ptr<Dialog>()> find, std::function<void(Dialog&)> act)
{
    Glib::signal_timeout().connect(
        [find = std::move(find), act = std::move(act)] {
            const auto dialog = find();
            if (!dialog || !dialog->get_visible())
                return true;
            act(*dialog);
            return false;
        },
        10);
}

// The oldest registered dialog of app, answered with response when shown.
inline void answer_next_dialog(const Glib::RefPtr<ZUApplication>& app, int response)
{
    when_shown<Gtk::Dialog>([app] { return app->find_window<Gtk::Dialog>(WindowKey{}); },
                            [response](Gtk::Dialog& dialog) { dialog.response(response); });
}

// A dialog that nobody answers holds its modal run, and the case with it,
// until ctest's time-out ends the process without a word. While one of
// these lives, every dialog shown is watched from that show: one still
// shown from it after unanswered_deadline fails the case, named by its
// title, and is answered with a close, which ends its run. By default
// twice a wait's deadline, since a case may wait several times while its
// dialog shows (acting on it); still well inside a case's ten minutes.
inline constexpr std::chrono::seconds unanswered_deadline = 2 * hang_deadline;

class UnansweredDialogs {
public:
    explicit UnansweredDialogs(std::chrono::seconds deadline = unanswered_deadline)
        // A class's signals exist once the class does: before GTK made a
        // widget, they are made here.
        : deadline_(deadline),
          widget_class_(g_type_class_ref(GTK_TYPE_WIDGET)),
          show_(g_signal_lookup("show", GTK_TYPE_WIDGET)),
          hook_(g_signal_add_emission_hook(show_, 0, &UnansweredDialogs::on_show, this, nullptr))
    {
    }
    ~UnansweredDialogs()
    {
        g_signal_remove_emission_hook(show_, hook_);
        for (GSource* deadline : deadlines_) {
            g_source_destroy(deadline);
            g_source_unref(deadline);
        }
        g_type_class_unref(widget_class_);
    }
    UnansweredDialogs(const UnansweredDialogs&) = delete;
    UnansweredDialogs& operator=(const UnansweredDialogs&) = delete;

private:
    // The dialog a show concerns, which of its shows it was, and how long
    // it may stay shown.
    struct Watch {
        GWeakRef dialog;
        unsigned show;
        std::chrono::seconds deadline;
    };
    static constexpr char shows_key[] = "velmora-test-shows";

    static gboolean on_show(GSignalInvocationHint*, guint, const GValue* params, gpointer self)
    {
        GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
        if (!GTK_IS_DIALOG(widget))
            return TRUE;
        auto* guard = static_cast<UnansweredDialogs*>(self);
        const unsigned show = GPOINTER_TO_UINT(g_object_get_data(widget, shows_key)) + 1;
        g_object_set_data(widget, shows_key, GUINT_TO_POINTER(show));
        auto* watch = new Watch{{}, show, guard->deadline_};
        g_weak_ref_init(&watch->dialog, widget);
        GSource* deadline = g_timeout_source_new_seconds(guint(guard->deadline_.count()));
        g_source_set_callback(deadline, &UnansweredDialogs::on_deadline, watch, [](gpointer data) {
            auto* done = static_cast<Watch*>(data);
            g_weak_ref_clear(&done->dialog);
            delete done;
        });
        g_source_attach(deadline, nullptr);
        guard->deadlines_.push_back(deadline);
        return TRUE;
    }

    static gboolean on_deadline(gpointer data)
    {
        auto* watch = static_cast<Watch*>(data);
        auto* dialog = static_cast<GtkWidget*>(g_weak_ref_get(&watch->dialog));
        if (!dialog)
            return G_SOURCE_REMOVE;
        if (gtk_widget_get_visible(dialog) &&
            GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(dialog), shows_key)) == watch->show) {
            const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
            ADD_FAILURE() << "the dialog \"" << (title ? title : "") << "\" was shown for "
                          << watch->deadline.count() << " s and nobody answered it";
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
        }
        g_object_unref(dialog);
        return G_SOURCE_REMOVE;
    }

    std::chrono::seconds deadline_;
    gpointer widget_class_;
    guint show_;
    gulong hook_;
    std::vector<GSource*> deadlines_;
};

class GtkApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        unanswered = std::make_unique<UnansweredDialogs>();
        app = ZUApplication::create("net.velmora.windowtest", Gio::APPLICATION_NON_UNIQUE);
        app->register_application();
        ASSERT_TRUE(app->is_registered());
    }

    void TearDown() override
    {
        // A set-up that stopped before the application has nothing to end.
        if (!app)
            return;
        // Windows the test left shown go before the application.
        for (const auto& window : std::vector(app->windows()))
            window->hide();
        settle();
    }

    Glib::RefPtr<Gtk::Application> handle() const { return app; }

    Glib::RefPtr<ZUApplication> app;
    std::unique_ptr<UnansweredDialogs> unanswered;
};

}  // namespace window_test
