// A widget whose click opens a window (a side menu button, the settings'
// avatar, a help button's popover) would otherwise keep its tooltip over
// that window: a click by assistive software leaves a shown tooltip where it
// is, while a modal window runs GTK still shows the tooltip of the widget
// under the pointer, behind the modal grab, as soon as the pointer moves,
// and a popover opened below its button is drawn over by the button's
// tooltip at the next move on the button. When the opened window goes away
// under the pointer, the widget is entered anew and GTK showed its tooltip
// over what the user just chose.
//
// Thread: the GTK main thread.
#pragma once

#include <gtkmm/widget.h>

#include <functional>

// Runs open (the click's work, a modal window's whole run included) with
// the tooltip of opener taken away: a shown one goes at once, and none
// shows again until the pointer has moved off the widget's area, which it
// may have done while open ran. Windows that come and go over the widget
// while the pointer stays bring it back no more. A widget without a tooltip
// only runs open.
void open_hiding_tooltip(Gtk::Widget& opener, const std::function<void()>& open);
