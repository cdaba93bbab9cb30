// The bases of every window and dialog.
//
// ZUGtkBaseWindow holds what the registry and the factory need without
// knowing a window's GTK class: its key, the window it was built over and
// the windows built over it. ZUGtkWindow joins that to one gtkmm window
// class, gives it `run` and centres it on every show; ZUGtkDialog makes
// `run` modal; VelmoraWindow and VelmoraDialog give every window the
// program's icon. A concrete window derives first from a VelmoraWindow
// instance or from VelmoraDialog, then from the listener interfaces it
// implements, then from std::enable_shared_from_this of itself.
//
// Ownership: window objects are owned by shared pointers (the registry,
// the factory's callers, parents and children). A child holds its parent
// strongly, so a parent lives at least as long as any window built over it.
// Hiding a window releases its children.
//
// Thread: the GTK main thread, all of it.
#pragma once

#include <gtkmm/applicationwindow.h>
#include <gtkmm/dialog.h>
#include <gtkmm/window.h>

#include <memory>
#include <vector>

#include "window/window_key.h"

class ZUGtkBaseWindow {
public:
    ZUGtkBaseWindow() = default;
    ZUGtkBaseWindow(const ZUGtkBaseWindow&) = delete;
    ZUGtkBaseWindow& operator=(const ZUGtkBaseWindow&) = delete;
    virtual ~ZUGtkBaseWindow() = default;

    // Keeps parent, releasing the parent kept before.
    virtual void set_parent(const std::shared_ptr<Gtk::Window>& parent);
    // Releases the parent.
    virtual void reset_parent();
    // Appends child; a child added twice is held twice.
    virtual void add_child(const std::shared_ptr<Gtk::Window>& child);
    // Removes the first child that is the same window object as child;
    // nothing when none is.
    virtual void remove_child(const std::shared_ptr<Gtk::Window>& child);
    // Releases every child.
    virtual void clear_children();

    const std::shared_ptr<Gtk::Window>& parent() const { return parent_; }
    const std::vector<std::shared_ptr<Gtk::Window>>& children() const { return children_; }

    // All zero until the factory writes the key of a keyed window.
    WindowKey key;

private:
    std::shared_ptr<Gtk::Window> parent_;
    std::vector<std::shared_ptr<Gtk::Window>> children_;
};

namespace window_base_detail {
// Centres the window on the primary monitor (client size plus title bar)
// and, on a dark theme, asks for a dark title bar. Nothing before the
// window has a native window, nor off X11.
void center_on_screen(Gtk::Window& window);
// The program's icon (picture 190) on the window. Throws what
// pixbuf_from_bytes throws when the picture does not decode: a window
// without its icon is not built.
void set_program_icon(Gtk::Window& window);
}  // namespace window_base_detail

// W: Gtk::Window, Gtk::ApplicationWindow or Gtk::Dialog; GtkW: its GTK
// instance structure (_GtkWindow, _GtkApplicationWindow, _GtkDialog).
template <class W, class GtkW>
class ZUGtkWindow : public ZUGtkBaseWindow, public W {
public:
    // Both bases have a set_parent; their arguments tell them apart.
    using W::set_parent;
    using ZUGtkBaseWindow::set_parent;

    // Wraps the GTK instance that Gtk::Builder::get_widget_derived hands
    // the window class's constructor.
    explicit ZUGtkWindow(GtkW* cobject) : W(cobject)
    {
        // After GTK's own handlers, and before the registry's (connected
        // later by the factory): centred before it is registered, children
        // released before it is unregistered.
        show_connection_ = this->signal_show().connect(sigc::mem_fun(*this, &ZUGtkWindow::center_on_screen), true);
        hide_connection_ = this->signal_hide().connect([this] { clear_children(); }, true);
    }

    ~ZUGtkWindow() override
    {
        // Gtk::Window's destructor may still hide the window; by then this
        // level is gone.
        show_connection_.disconnect();
        hide_connection_.disconnect();
    }

    // Shows the window and everything in it; 0. What the registry calls
    // when the factory attaches the window.
    virtual int run()
    {
        this->show_all();
        return 0;
    }

    void center_on_screen() { window_base_detail::center_on_screen(*this); }

private:
    sigc::connection show_connection_;
    sigc::connection hide_connection_;
};

template <class W = Gtk::Dialog, class GtkW = _GtkDialog>
class ZUGtkDialog : public ZUGtkWindow<W, GtkW> {
public:
    explicit ZUGtkDialog(GtkW* cobject) : ZUGtkWindow<W, GtkW>(cobject)
    {
        gtk_window_set_destroy_with_parent(GTK_WINDOW(this->gobj()), TRUE);
    }

    // Runs the dialog modally, then hides and closes it: the response id
    // that ended the run (a button's, or GTK_RESPONSE_DELETE_EVENT when the
    // user closed the dialog).
    int run() override
    {
        const int response = W::run();
        this->hide();
        this->close();
        return response;
    }
};

template <class W, class GtkW>
class VelmoraWindow : public ZUGtkWindow<W, GtkW> {
public:
    explicit VelmoraWindow(GtkW* cobject) : ZUGtkWindow<W, GtkW>(cobject)
    {
        window_base_detail::set_program_icon(*this);
    }
};

template <class W = Gtk::Dialog, class GtkW = _GtkDialog>
class VelmoraDialog : public ZUGtkDialog<W, GtkW> {
public:
    explicit VelmoraDialog(GtkW* cobject) : ZUGtkDialog<W, GtkW>(cobject)
    {
        window_base_detail::set_program_icon(*this);
    }
};
