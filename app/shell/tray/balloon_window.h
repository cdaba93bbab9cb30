// The window that puts a balloon's title and text on the screen: small,
// undecorated, kept above, never taking the focus, at the bottom right of
// the primary monitor's work area. Trays do not show it for us: Debian's
// trayer never shows the XEmbed tray's balloon messages, and without a
// tray nothing else would. A click on it hides it early.
//
// Thread: the GTK main thread only.
#pragma once

#include <string>

namespace Gtk {
class Window;
}

namespace balloon_window {

// Shows title and text (plain text, never markup), replacing what the
// window showed before. False, and nothing shown, when GTK has no display.
bool show(const std::string& title, const std::string& text);

// Hides the window; nothing when it is not shown.
void hide();

// The window while it is shown; null otherwise.
Gtk::Window* shown();

}  // namespace balloon_window
