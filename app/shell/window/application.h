// ZUApplication: the program's Gtk::Application, with the registry of the
// windows shown at present. Through it the rest of the program finds a
// window by class, key (WindowKey) or transient parent, raises, hides or
// closes it, and picks the window a message box goes over.
//
// The registry holds each shown window once, strongly, oldest first: a
// window shown with nobody else holding it lives while it is shown and is
// destroyed when it hides. A registered window is also in GTK's list of the
// application's windows; a window that hides leaves both, so
// Gtk::Application::run returns when the last shown window hides. Showing a
// window again registers it again, at the end.
//
// The factory (window/window_factory.h) connects every window it shows to
// on_window_show and on_window_hide.
//
// Thread: the GTK main thread only; there is no lock. Code on other threads
// posts to the main loop before it looks windows up.
#pragma once

#include <gtkmm/application.h>
#include <gtkmm/dialog.h>
#include <gtkmm/window.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "window/window_base.h"
#include "window/window_key.h"

class ZUApplication : public Gtk::Application {
public:
    static Glib::RefPtr<ZUApplication> create(const Glib::ustring& application_id,
                                              Gio::ApplicationFlags flags = Gio::APPLICATION_FLAGS_NONE);
    ~ZUApplication() override;

    // Adds window to the registry: true, or false when it was there
    // already. Either way GTK's list then holds it.
    virtual bool register_window(const std::shared_ptr<Gtk::Window>& window);
    // Takes window out of GTK's list, then out of the registry: true, or
    // false when the registry did not hold it.
    virtual bool unregister_window(const std::shared_ptr<Gtk::Window>& window);

    // The handlers of every attached window's show and hide; nothing once
    // the window is gone.
    void on_window_show(const std::weak_ptr<Gtk::Window>& window);
    void on_window_hide(const std::weak_ptr<Gtk::Window>& window);

    // The registered windows, oldest first.
    const std::vector<std::shared_ptr<Gtk::Window>>& windows() const { return windows_; }

    // The registered window of class T with this key.
    // - A non-zero key: the oldest window of class T whose key equals it,
    //   whatever its transient parent.
    // - The zero key: the oldest window of class T, when parent is empty or
    //   is that window's transient parent. With last set, the youngest such
    //   window instead (only Gtk::Dialog lookups choose; Gtk::Window lookups
    //   always take the youngest).
    // When nothing matches: parent itself when it is of class T, else empty.
    template <class T>
    std::shared_ptr<T> find_window(const WindowKey& key, const std::shared_ptr<Gtk::Window>& parent = {},
                                   bool last = false) const;

    // The index-th registered window of class T, counting from 0; empty past
    // the end.
    template <class T>
    std::shared_ptr<T> window_at(uint64_t index) const;

    // Calls slot with every registered window of class T, by index: a slot
    // that hides the window it is given moves the younger ones down, so the
    // one after it is skipped. An empty or blocked slot is not called.
    template <class T>
    void for_each_window(const sigc::slot<void, std::shared_ptr<T>>& slot) const;

    // Hides registered windows of class T until none is left.
    template <class T>
    void hide_all();

    // Hides every registered window but keep, in registry order, walking a
    // copy (each hide changes the registry).
    void hide_all_except(const std::shared_ptr<Gtk::Window>& keep);

    // The factory's side (window/window_factory.h).

    // The builder document of class T, or "" for a class without one.
    template <class T>
    static std::string glade_xml();
    // The id of T's top-level object in that document, or "".
    template <class T>
    static std::string glade_id();

    // Builds a T from the document xml over its object id: sets the
    // application and, with a parent, the transient parent and the
    // window's parent. Empty when the document has no window of T's GTK
    // class under that id. A document that does not parse throws the
    // builder's error; an error of T's constructor passes too.
    template <class T>
    std::shared_ptr<T> build_window(const std::string& xml, const std::string& id,
                                    const std::shared_ptr<Gtk::Window>& parent);

    // Connects the window's show and hide to the registry and runs it:
    // the result of its run (0 for a window now shown, a dialog's response
    // after its modal run), or -1, nothing connected, when the window is
    // not a ZUGtkWindow over W.
    template <class W>
    int attach_window(const std::shared_ptr<Gtk::Window>& window);

    // Closes (delete request) the registered window of class T with key:
    // true, or false when there is none.
    template <class T>
    bool close_window(const WindowKey& key, const std::shared_ptr<Gtk::Window>& parent = {});

protected:
    ZUApplication(const Glib::ustring& application_id, Gio::ApplicationFlags flags);

    // GTK is set up; from then on the windowing system's events reach GTK
    // through the application's own dispatch, which drops a request to
    // close one of GTK's popups (a tooltip, a menu, a combo box's list).
    // GTK would destroy such a popup while the tooltip or menu that shows
    // it still holds it, and every later pointer event and window unmap
    // would then use the freed widget. No window manager sends that
    // request; a tool that asks every window on the display to close does.
    void on_startup() override;

private:
    bool in_gtk_list(Gtk::Window& window);

    std::vector<std::shared_ptr<Gtk::Window>> windows_;
};

// The application handle as a ZUApplication; empty when it is not one.
Glib::RefPtr<ZUApplication> as_zu_application(const Glib::RefPtr<Gtk::Application>& application);

// The window a new message box or dialog over parent goes over: with the
// zero key, the youngest shown dialog transient for parent, else the
// youngest shown window transient for parent, else parent. With a key, the
// dialog, else the window, of that key. Empty for an application that is
// not a ZUApplication.
std::shared_ptr<Gtk::Window> get_keyed_window(const Glib::RefPtr<Gtk::Application>& application,
                                              const WindowKey& key, const std::shared_ptr<Gtk::Window>& parent);

// hide_all_except with keep; nothing for an application that is not a
// ZUApplication. The main window calls it when it hides.
void hide_windows_except(const Glib::RefPtr<Gtk::Application>& application,
                         const std::shared_ptr<Gtk::Window>& keep);

// ---------------------------------------------------------------------------

template <class T>
std::shared_ptr<T> ZUApplication::find_window(const WindowKey& key, const std::shared_ptr<Gtk::Window>& parent,
                                              bool last) const
{
    if constexpr (std::is_same_v<T, Gtk::Window>)
        last = true;
    std::shared_ptr<T> result = std::dynamic_pointer_cast<T>(parent);
    const bool zero_key = key.is_zero();
    for (const auto& entry : windows_) {
        auto candidate = std::dynamic_pointer_cast<T>(entry);
        if (!candidate)
            continue;
        if (zero_key) {
            if (!parent || entry->get_transient_for() == parent.get())
                result = candidate;
            if (!last)
                break;
        } else {
            const auto* base = dynamic_cast<const ZUGtkBaseWindow*>(entry.get());
            if (base && base->key == key)
                return candidate;
        }
    }
    return result;
}

template <class T>
std::shared_ptr<T> ZUApplication::window_at(uint64_t index) const
{
    uint64_t count = 0;
    for (const auto& entry : windows_) {
        auto candidate = std::dynamic_pointer_cast<T>(entry);
        if (candidate && count++ == index)
            return candidate;
    }
    return {};
}

template <class T>
void ZUApplication::for_each_window(const sigc::slot<void, std::shared_ptr<T>>& slot) const
{
    for (uint64_t index = 0;; ++index) {
        auto window = window_at<T>(index);
        if (!window)
            return;
        if (slot && !slot.blocked())
            slot(window);
    }
}

template <class T>
void ZUApplication::hide_all()
{
    while (auto window = find_window<T>(WindowKey{})) {
        const size_t before = windows_.size();
        window->hide();
        // A window hidden already (shown without the factory) would be found
        // again for ever: take it out here.
        if (windows_.size() == before)
            unregister_window(window);
    }
}
