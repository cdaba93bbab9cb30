// What the window tests share: a registered ZUApplication on the suite's X
// display (each case runs in a process of its own, so every case has a
// fresh application and fresh singletons), main-loop waits with deadlines
// meant for hangs, and the way a test ends a modal run: a main-loop timeout
// that waits for the dialog to show and then answers it.
#pragma once

#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <glibmm/main.h>
#include <gtkmm/textbuffer.h>
#include <gtkmm/widget.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "window/application.h"
#include "window/window_factory.h"

namespace window_test {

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

// Runs the main loop until every pending event and idle (a close's delete
// request among them) has been handled.
inline void settle()
{
    gdk_display_sync(gdk_display_get_default());
    const auto context = Glib::MainContext::get_default();
    while (context->pending())
        context->iteration(false);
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

// Every 10 ms, until find() answers a shown dialog: act on it once. Ends the
// modal runs the tests start; a run that never shows its dialog is a hang
// that the test's time-out reports.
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

class GtkApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = ZUApplication::create("net.velmora.windowtest", Gio::APPLICATION_NON_UNIQUE);
        app->register_application();
        ASSERT_TRUE(app->is_registered());
    }

    void TearDown() override
    {
        // Windows the test left shown go before the application.
        for (const auto& window : std::vector(app->windows()))
            window->hide();
        settle();
    }

    Glib::RefPtr<Gtk::Application> handle() const { return app; }

    Glib::RefPtr<ZUApplication> app;
};

}  // namespace window_test
