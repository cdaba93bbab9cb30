// A widget whose click opens a window (a side menu button, the settings'
// avatar) would otherwise keep its tooltip over that window: a click by
// assistive software leaves a shown tooltip where it is, and while a modal
// window runs GTK still shows the tooltip of the widget under the pointer,
// behind the modal grab, as soon as the pointer moves.
//
// Thread: the GTK main thread.
#pragma once

#include <gtkmm/widget.h>

#include <functional>

// Runs open (the click's work, a modal window's whole run included) with
// the tooltip of opener taken away: a shown one goes at once, and none
// shows again until the pointer has left the widget, which it may have
// done while open ran. A widget without a tooltip only runs open.
void open_hiding_tooltip(Gtk::Widget& opener, const std::function<void()>& open);
