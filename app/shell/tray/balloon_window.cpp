#include "tray/balloon_window.h"

#include <algorithm>

#include <atk/atk.h>
#include <gtkmm/box.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <pangomm/attrlist.h>

namespace balloon_window {

namespace {

// Distance from the work area's edges, and the text's widest line, in
// characters before it wraps.
constexpr int edge_margin = 12;
constexpr int text_width_chars = 48;

struct Balloon {
    Gtk::Window window;
    Gtk::Frame frame;
    Gtk::Box rows{Gtk::ORIENTATION_VERTICAL, 4};
    Gtk::Label title;
    Gtk::Label text;

    Balloon()
    {
        window.set_type_hint(Gdk::WINDOW_TYPE_HINT_NOTIFICATION);
        window.set_decorated(false);
        window.set_resizable(false);
        window.set_keep_above(true);
        window.set_skip_taskbar_hint(true);
        window.set_skip_pager_hint(true);
        // A notice must not take the keys from what the user is typing in.
        window.set_accept_focus(false);
        window.set_focus_on_map(false);
        atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(window.gobj())), ATK_ROLE_NOTIFICATION);

        Pango::AttrList bold;
        Pango::Attribute weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
        bold.insert(weight);
        title.set_attributes(bold);
        for (Gtk::Label* label : {&title, &text}) {
            label->set_use_markup(false);
            label->set_xalign(0);
            label->set_line_wrap(true);
            label->set_max_width_chars(text_width_chars);
        }
        rows.set_border_width(10);
        rows.pack_start(title, Gtk::PACK_SHRINK);
        rows.pack_start(text, Gtk::PACK_SHRINK);
        frame.set_shadow_type(Gtk::SHADOW_OUT);
        frame.add(rows);
        window.add(frame);
        frame.show_all();

        window.add_events(Gdk::BUTTON_PRESS_MASK);
        window.signal_button_press_event().connect([this](GdkEventButton*) {
            window.hide();
            return true;
        });
    }

    // Bottom right of the primary monitor's work area (the first
    // monitor's where none is primary).
    void place()
    {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.gobj()));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor)
            return;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // The size for the new text, not the one before.
        window.resize(1, 1);
        Gtk::Requisition least, natural;
        window.get_preferred_size(least, natural);
        window.move(std::max(area.x, area.x + area.width - natural.width - edge_margin),
                    std::max(area.y, area.y + area.height - natural.height - edge_margin));
    }
};

Balloon* balloon = nullptr;

}  // namespace

bool show(const std::string& title, const std::string& text)
{
    if (!gdk_display_get_default())
        return false;
    // Made once and kept for the process's life: balloons come and go.
    if (!balloon)
        balloon = new Balloon();
    balloon->window.set_title(title);
    balloon->title.set_text(title);
    balloon->title.set_visible(!title.empty());
    balloon->text.set_text(text);
    balloon->text.set_visible(!text.empty());
    balloon->place();
    balloon->window.show();
    return true;
}

void hide()
{
    if (balloon)
        balloon->window.hide();
}

Gtk::Window* shown()
{
    return balloon && balloon->window.get_visible() ? &balloon->window : nullptr;
}

}  // namespace balloon_window
