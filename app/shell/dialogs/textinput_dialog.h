// The text-input dialog: one line of text to enter, under an optional
// picture, with a details text under a separator and OK, Cancel and an
// auxiliary button. It follows the light/dark theme while it runs.
//
// A caller makes it with create_window<TextInputDialog> (application,
// parent, key), sets the members below, connects its own handlers to
// ok_button and aux_button (they end nothing by themselves: the handler
// reads textinput_entry and closes the dialog when it takes the text), and
// runs it with run_dialog. Cancel answers -6, the title bar's close -4.
//
// Thread: the GTK main thread only. `run` blocks in a nested main loop;
// the theme follower calls on_theme_changed on the same thread.
#pragma once

#include <glibmm/ustring.h>
#include <gtkmm/builder.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>

#include <cstdint>
#include <memory>

#include "style/theme.h"
#include "window/window_base.h"

class TextInputDialog : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
                        public IZUTheme,
                        public std::enable_shared_from_this<TextInputDialog> {
public:
    // What the factory calls: the dialog over the GTK instance of the
    // builder document "textinput_dialog", its widgets looked up in builder;
    // the buttons read "Ok" and "Cancel", translated.
    TextInputDialog(_GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Fills the dialog from the members below and runs it modally, a theme
    // observer meanwhile; hides and closes it. The response id.
    // The dialog must be owned by a shared pointer (the factory's is):
    // otherwise std::bad_weak_ptr.
    int run() override;

    // Colours the separator for state: #dedede light (0), #404040 dark (1),
    // #000000 for anything else.
    void on_theme_changed(int32_t state) override;

    // Set by the caller between construction and run.
    Glib::ustring title;
    Glib::ustring text;         // put into the entry
    Glib::ustring details;      // the label under the separator
    Glib::ustring ok_label;     // empty hides the OK button
    Glib::ustring cancel_label; // empty hides the Cancel button
    Glib::ustring placeholder;  // empty: none
    int32_t image_id = -1;      // picture resource at the top; -1 hides it
    int32_t image_height = 80;  // pixels; the width keeps the aspect
    int32_t details_width_chars = 0;  // > 0: wrap the details at this width
    bool editable = true;
    bool details_markup = false;  // details are markup, links open in the browser
    bool details_italic = false;
    bool show_aux = false;
    bool focus_ok = true;  // the OK button takes the focus, else Cancel

    // The widgets of the document; owned by the dialog's widget tree.
    Gtk::Image* top_image = nullptr;
    Gtk::Label* details_label = nullptr;
    Gtk::Entry* textinput_entry = nullptr;
    Gtk::Button* aux_button = nullptr;
    Gtk::Button* ok_button = nullptr;      // no response id
    Gtk::Button* cancel_button = nullptr;  // response -6
    Gtk::Separator* text_separator = nullptr;
};
