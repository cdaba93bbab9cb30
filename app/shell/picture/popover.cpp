#include "picture/popover.h"

#include <glibmm/main.h>
#include <gtkmm/label.h>

#include "base/system_info.h"

ZUGtkPopover::ZUGtkPopover(Gtk::Widget& relative_to, const Glib::ustring& text, int32_t max_width_chars)
    : Gtk::Popover(relative_to)
{
    auto* label = Gtk::manage(new Gtk::Label(text, Gtk::ALIGN_CENTER, Gtk::ALIGN_CENTER, false));
    label->set_justify(Gtk::JUSTIFY_CENTER);
    label->set_use_markup(true);
    label->signal_activate_link().connect(&ZUGtkPopover::on_activate_link, false);
    if (max_width_chars > 0) {
        label->set_line_wrap(true);
        label->set_max_width_chars(max_width_chars);
    }
    add(*label);
    label->show();
    set_border_width(8);
    set_position(Gtk::POS_BOTTOM);
    popup();
}

ZUGtkPopover::~ZUGtkPopover() = default;

bool ZUGtkPopover::on_activate_link(const Glib::ustring& uri)
{
    const std::string& address = uri.raw();
    for (const char* word : {"https", "http", "html"}) {
        if (address.find(word) != std::string::npos) {
            open_url(address);
            return true;
        }
    }
    return false;
}

std::shared_ptr<ZUGtkPopover> show_popover(Gtk::Widget& widget, const Glib::ustring& text)
{
    // GTK takes a popover down with its window, and the last reference to
    // it there ended its object and had gtkmm delete the popover under
    // whoever still held it (an owner, or the closed handler's hold below
    // when the window closed in the same turn of the main loop). One more
    // reference keeps the object to the popover's last holder: a popover
    // whose window has gone stays a widget that shows nothing. It is given
    // back after the popover is deleted, unless the object ended with the
    // deletion (its window took the reference gtkmm counted on).
    auto* made = new ZUGtkPopover(widget, text, 40);
    auto* kept = new gpointer(made->gobj());
    g_object_ref(*kept);
    g_object_add_weak_pointer(G_OBJECT(*kept), kept);
    std::shared_ptr<ZUGtkPopover> popover(made, [kept](ZUGtkPopover* p) {
        delete p;
        if (*kept) {
            g_object_remove_weak_pointer(G_OBJECT(*kept), kept);
            g_object_unref(*kept);
        }
        delete kept;
    });
    std::weak_ptr<ZUGtkPopover> weak = popover;
    Glib::signal_timeout().connect_once(
        [weak] {
            if (auto alive = weak.lock())
                alive->popdown();
        },
        popover_lifetime_ms);
    popover->signal_closed().connect(
        [weak] {
            auto alive = weak.lock();
            if (!alive)
                return;
            if (alive->on_closed && !alive->on_closed.blocked())
                alive->on_closed(alive);
            // The owner may have dropped its reference in on_closed; the
            // popover goes once GTK has finished emitting its signal.
            Glib::signal_idle().connect_once([alive] {});
        },
        true);
    return popover;
}
