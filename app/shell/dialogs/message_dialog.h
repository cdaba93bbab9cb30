// The message dialog: a picture chosen by the message kind, a message in
// Pango markup and one or two buttons. The four free functions below build,
// fill and run it in one call and hand it back, for the caller to read
// `result`.
//
// Thread: the GTK main thread only. `run` and the free functions block in a
// nested main loop until the dialog ends; timers and other windows keep
// running meanwhile.
#pragma once

#include <glibmm/ustring.h>
#include <gtkmm/builder.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <cstdint>
#include <memory>

#include "window/window_base.h"
#include "window/window_key.h"

// Message kinds: they choose the picture.
enum message_kind : int32_t {
    message_info = 0,      // white "i" on blue
    message_question = 1,  // white "?" on blue
    message_waiting = 2,   // white hourglass on blue
    message_error = 3,     // white cross on red
    message_warning = 4,   // white "!" on yellow
    message_logo = 5,      // the program's logo
};

class MessageDialog : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
                      public std::enable_shared_from_this<MessageDialog> {
public:
    // What the factory calls: the dialog over the GTK instance of the
    // builder document "message_dialog", its widgets looked up in builder.
    MessageDialog(_GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Fills the dialog from the members below, runs it modally, hides and
    // closes it. The response id: -5 (positive button), -6 (negative
    // button), or GTK's answer when the dialog was closed otherwise (-4 by
    // the title bar or Escape), which leaves `result` as it was.
    int run() override;

    // Shows the picture of kind in icon_image at 64 x 64; a kind outside the
    // six changes nothing.
    void set_icon(int32_t kind);
    using Gtk::Window::set_icon;

    // The widgets of the document; owned by the dialog's widget tree.
    Gtk::Label* message_label = nullptr;
    Gtk::Button* positive_button = nullptr;  // response -5
    Gtk::Button* negative_button = nullptr;  // response -6
    Gtk::Image* icon_image = nullptr;

    // 0 when the positive button ended the last run, 1 otherwise.
    int32_t result = 1;

    // Set by the caller between construction and run.
    int32_t kind = message_info;
    Glib::ustring title;
    // Pango markup. A text that is not well-formed markup (a display name
    // holding "<" or "&", say) is shown as it is.
    Glib::ustring message;
    // Empty hides the button.
    Glib::ustring positive_label;
    Glib::ustring negative_label;
};

// Builds a message dialog over parent (may be empty) with key, fills it and
// runs it; returns it after it ended, for the caller to read `result`.
// Empty, and nothing shown, when application is not a ZUApplication.
std::shared_ptr<MessageDialog> show_message_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                   const std::shared_ptr<Gtk::Window>& parent, int32_t kind,
                                                   const Glib::ustring& title, const Glib::ustring& message,
                                                   const Glib::ustring& positive_label,
                                                   const Glib::ustring& negative_label, const WindowKey& key);

// A notice: the information picture and one button, "Ok" translated.
std::shared_ptr<MessageDialog> show_info_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                const std::shared_ptr<Gtk::Window>& parent,
                                                const Glib::ustring& title, const Glib::ustring& message);

// A question: "Yes" and "No" translated; `result` 0 means yes.
std::shared_ptr<MessageDialog> show_question_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                    const std::shared_ptr<Gtk::Window>& parent,
                                                    const Glib::ustring& title, const Glib::ustring& message);

// A failure: the error picture and one button, "Ok" translated.
std::shared_ptr<MessageDialog> show_error_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                 const std::shared_ptr<Gtk::Window>& parent,
                                                 const Glib::ustring& title, const Glib::ustring& message);
