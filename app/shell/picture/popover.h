// A short help or notice text in a popover that points at a widget and goes
// away by itself after five seconds. Links in the text open in the user's
// browser.
//
// Thread: the GTK main thread only. The popover is owned through the
// shared pointer show_popover returns; its timer and its closed handler hold
// weak references only.
#pragma once

#include <glibmm/ustring.h>
#include <gtkmm/popover.h>
#include <sigc++/sigc++.h>

#include <cstdint>
#include <memory>

// How long a popover made by show_popover stays up, in milliseconds.
inline constexpr unsigned popover_lifetime_ms = 5000;

class ZUGtkPopover : public Gtk::Popover, public std::enable_shared_from_this<ZUGtkPopover> {
public:
    // Builds the popover below `relative_to`, holding one centred label
    // with the markup `text`, wrapped at `max_width_chars` characters when
    // that is greater than 0, and pops it up at once.
    ZUGtkPopover(Gtk::Widget& relative_to, const Glib::ustring& text, int32_t max_width_chars);
    ~ZUGtkPopover() override;

    // Handler of a label's activate-link: an address that contains "https",
    // "http" or "html" opens with open_url (which puts "http://" in front of
    // an address without a scheme) and counts as handled (true); any other
    // (a mail address, say) is left to GTK (false). The text-input dialog's
    // details label uses it as well.
    static bool on_activate_link(const Glib::ustring& uri);

    // Called once when the popover has closed, by its timer or by GTK (a
    // click outside it), with the popover itself; typically the owner drops
    // its reference here. Empty after construction.
    sigc::slot<void, std::shared_ptr<ZUGtkPopover>> on_closed;
};

// A popover for `widget` with the markup `text`, 40 characters wide at most,
// already up. It pops down after popover_lifetime_ms unless it closed before;
// when it closes it calls its on_closed, which the caller sets right after
// this call.
std::shared_ptr<ZUGtkPopover> show_popover(Gtk::Widget& widget, const Glib::ustring& text);
