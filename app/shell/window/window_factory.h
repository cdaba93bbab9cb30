// The window factory: every window and dialog is built from its class's
// builder document, given its application, transient parent and key,
// connected to the registry and run through these templates, and found,
// raised, hidden and closed through them later.
//
// Each free function takes the application handle first; when it is not a
// ZUApplication the function builds and finds nothing and answers at once:
// empty, false or -1.
//
// A window goes through three stages: built (GTK lists it among the
// application's windows; only the caller holds it), attached and run (shown
// and registered: the registry holds it too), hidden (unregistered, out of
// GTK's list, destroyed when its last holder lets go; showing it again
// registers it again). A dialog passes the last two inside its modal run:
// the calls that run one return after it was hidden and closed.
//
// Errors: a document that does not parse throws the builder's error
// (Glib::MarkupError, Gtk::BuilderError), and an error of the window's
// constructor passes as it is; no factory call catches them. A document
// without the class's top-level window gives an empty result.
//
// Thread: the GTK main thread. A dialog's run nests a main loop: other
// windows keep working, and the registry changes under a caller waiting
// for its dialog.
#pragma once

#include <glib.h>
#include <gtkmm/builder.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "resources/resources.h"
#include "window/application.h"
#include "window/window_classes.h"

namespace window_factory_detail {

// The gtkmm window class a window class stands on: the class its run
// belongs to and the attach_window instance that runs it.
template <class T>
using gtk_base_t = std::conditional_t<std::is_base_of_v<Gtk::Dialog, T>, Gtk::Dialog,
                                      std::conditional_t<std::is_base_of_v<Gtk::ApplicationWindow, T>,
                                                         Gtk::ApplicationWindow, Gtk::Window>>;

// Runs work in the default main context (the GUI thread's) at its next turn
// at that priority; safe from any thread, never runs in the caller's.
inline void post_to_main_context(std::function<void()> work, int priority = G_PRIORITY_DEFAULT)
{
    auto* posted = new std::function<void()>(std::move(work));
#if defined(__SANITIZE_THREAD__)
    // The work reaches the GUI thread through GLib's main-context lock,
    // which the sanitizer cannot see (GLib is not built with it): the
    // hand-off is paired here and where the work runs.
    __tsan_release(posted);
#endif
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
#if defined(__SANITIZE_THREAD__)
            __tsan_acquire(data);
#endif
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

// The deleter of every window the factory builds: a window is destroyed on
// the thread that built it (the GUI thread). A service thread that drops
// the last reference (a listener list's copy, a posted report) hands the
// destruction to the main loop instead of running GTK there.
template <class T>
struct release_on_gui_thread {
    std::thread::id gui = std::this_thread::get_id();

    void operator()(T* window) const
    {
        if (std::this_thread::get_id() == gui)
            delete window;
        else
            post_to_main_context([window] { delete window; });
    }
};

template <class T>
concept brings_own_document = requires { { window_document<T>::text() } -> std::convertible_to<std::string>; };

// T built from its own document over parent; empty when the handle is not
// a ZUApplication (*app then empty too) or the document has no T.
template <class T>
std::shared_ptr<T> build_own(const Glib::RefPtr<Gtk::Application>& application,
                             const std::shared_ptr<Gtk::Window>& parent, Glib::RefPtr<ZUApplication>* app);

}  // namespace window_factory_detail

template <class T>
std::string ZUApplication::glade_id()
{
    return window_document<T>::id;
}

template <class T>
std::string ZUApplication::glade_xml()
{
    if constexpr (window_factory_detail::brings_own_document<T>) {
        return window_document<T>::text();
    } else {
        const std::string id = glade_id<T>();
        return id.empty() ? std::string() : read_interface_definition(id);
    }
}

template <class T>
std::shared_ptr<T> ZUApplication::build_window(const std::string& xml, const std::string& id,
                                               const std::shared_ptr<Gtk::Window>& parent)
{
    const auto builder = Gtk::Builder::create_from_string(xml);
    // Asked first, so that an id the document lacks logs nothing, and a
    // top-level object of another class is never cast to T's.
    GObject* object = gtk_builder_get_object(builder->gobj(), id.c_str());
    if (!object || !G_TYPE_CHECK_INSTANCE_TYPE(object, T::get_base_type()))
        return {};
    T* raw = nullptr;
    builder->get_widget_derived(id, raw);
    if (!raw)
        return {};
    std::shared_ptr<T> window(raw, window_factory_detail::release_on_gui_thread<T>{});
    gtk_window_set_application(GTK_WINDOW(window->gobj()), gobj());
    if (parent) {
        window->set_transient_for(*parent);
        window->ZUGtkBaseWindow::set_parent(parent);
    }
    return window;
}

template <class T>
std::shared_ptr<T> window_factory_detail::build_own(const Glib::RefPtr<Gtk::Application>& application,
                                                   const std::shared_ptr<Gtk::Window>& parent,
                                                   Glib::RefPtr<ZUApplication>* app)
{
    auto zu = as_zu_application(application);
    if (!zu)
        return {};
    auto window = zu->template build_window<T>(ZUApplication::glade_xml<T>(), ZUApplication::glade_id<T>(), parent);
    if (app)
        *app = std::move(zu);
    return window;
}

template <class W>
int ZUApplication::attach_window(const std::shared_ptr<Gtk::Window>& window)
{
    auto* runnable = dynamic_cast<ZUGtkWindow<W, typename W::BaseObjectType>*>(window.get());
    if (!runnable)
        return -1;
    // Bound to a weak pointer: the connections do not keep the window alive.
    const std::weak_ptr<Gtk::Window> weak = window;
    window->signal_show().connect(sigc::bind(sigc::mem_fun(*this, &ZUApplication::on_window_show), weak), true);
    window->signal_hide().connect(sigc::bind(sigc::mem_fun(*this, &ZUApplication::on_window_hide), weak), true);
    return runnable->run();
}

template <class T>
bool ZUApplication::close_window(const WindowKey& key, const std::shared_ptr<Gtk::Window>& parent)
{
    const auto window = find_window<T>(key, parent);
    if (!window)
        return false;
    window->close();
    return true;
}

// Builds a T over parent (may be empty) and writes key into it, whatever
// its bytes. The dialogs whose class says so (window_document) are also
// run modally here and returned after they closed, for the caller to read
// their results. Otherwise the window is not shown: show_window does that.
template <class T>
std::shared_ptr<T> create_window(const Glib::RefPtr<Gtk::Application>& application,
                                 const std::shared_ptr<Gtk::Window>& parent, const WindowKey& key)
{
    Glib::RefPtr<ZUApplication> app;
    auto window = window_factory_detail::build_own<T>(application, parent, &app);
    if (!window)
        return {};
    window->key = key;
    if constexpr (window_document<T>::runs_when_created)
        app->template attach_window<Gtk::Dialog>(window);
    return window;
}

// Builds a T over parent without a key (the video and statistics windows),
// to be shown later with show_window.
template <class T>
std::shared_ptr<T> create_window(const Glib::RefPtr<Gtk::Application>& application,
                                 const std::shared_ptr<Gtk::Window>& parent)
{
    return window_factory_detail::build_own<T>(application, parent, nullptr);
}

// Attaches a window create_window made and runs it: 0 when it is shown and
// registered; -1 for an empty window. A window whose run answers otherwise
// is closed again (that window, whatever its key).
template <class T>
int show_window(const Glib::RefPtr<Gtk::Application>& application, const std::shared_ptr<T>& window)
{
    const auto app = as_zu_application(application);
    if (!app || !window)
        return -1;
    const int result = app->template attach_window<window_factory_detail::gtk_base_t<T>>(window);
    if (result != 0)
        window->close();
    return result;
}

// Builds a T over parent, without a key, and runs it: shown and registered
// when this returns. Two calls make two windows: a caller that wants one
// calls raise_window first and opens only when that answers false.
template <class T>
std::shared_ptr<T> open_window(const Glib::RefPtr<Gtk::Application>& application,
                               const std::shared_ptr<Gtk::Window>& parent)
{
    Glib::RefPtr<ZUApplication> app;
    auto window = window_factory_detail::build_own<T>(application, parent, &app);
    if (window)
        app->template attach_window<window_factory_detail::gtk_base_t<T>>(window);
    return window;
}

// open_window over copies of the handle and the parent, for callers whose
// own references may go while the window runs.
template <class T>
std::shared_ptr<T> launch_window(const Glib::RefPtr<Gtk::Application>& application,
                                 const std::shared_ptr<Gtk::Window>& parent)
{
    const Glib::RefPtr<Gtk::Application> app_copy = application;
    const std::shared_ptr<Gtk::Window> parent_copy = parent;
    return open_window<T>(app_copy, parent_copy);
}

// The registered T with key (the zero key: the oldest), or empty. For
// Gtk::Dialog, the oldest shown dialog.
template <class T>
std::shared_ptr<T> get_window(const Glib::RefPtr<Gtk::Application>& application, const WindowKey& key)
{
    const auto app = as_zu_application(application);
    return app ? app->template find_window<T>(key) : std::shared_ptr<T>();
}

// Raises the registered T with key (the zero key: the oldest): true, or
// false when there is none.
template <class T>
bool raise_window(const Glib::RefPtr<Gtk::Application>& application, const WindowKey& key)
{
    const auto window = get_window<T>(application, key);
    if (window)
        window->raise();
    return bool(window);
}

// Hides it (which unregisters it); false when there is none.
template <class T>
bool hide_window(const Glib::RefPtr<Gtk::Application>& application, const WindowKey& key)
{
    const auto window = get_window<T>(application, key);
    if (window)
        window->hide();
    return bool(window);
}

// Closes it (a delete request, handled in the main loop: the window hides
// there); false when there is none.
template <class T>
bool dismiss_window(const Glib::RefPtr<Gtk::Application>& application, const WindowKey& key)
{
    const auto app = as_zu_application(application);
    return app && app->template close_window<T>(key);
}

// Calls slot with the oldest registered T, unless the slot is empty or
// blocked: true when there was one.
template <class T>
bool visit_window(const Glib::RefPtr<Gtk::Application>& application,
                  const sigc::slot<void, std::shared_ptr<T>>& slot)
{
    const auto window = get_window<T>(application, WindowKey{});
    if (!window)
        return false;
    if (slot && !slot.blocked())
        slot(window);
    return true;
}

// Attaches the dialog and runs it modally: its response id, after it was
// hidden and closed; -1 for an empty dialog.
int run_dialog(const Glib::RefPtr<Gtk::Application>& application, const std::shared_ptr<VelmoraDialog<>>& dialog);
